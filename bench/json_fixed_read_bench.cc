// JSON, NDJSON and fixed-width inputs to typed frames (raw frame kept, as the pipeline reads):
// rows and bytes per second of read_json_inputs and read_fixed_width_inputs over generated files
// of 200000 rows and eight columns (two of them nested paths for JSON).
//
//   build-*/bench/json_fixed_read_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/io/read/fixed_width_reader.h"
#include "engine/io/read/json_reader.h"
#include "engine/io/read/read_output.h"

#include "bench/read_bench_util.h"

namespace {

// Measures the JSON and fixed-width readers on files that the benchmarks generate themselves. Each
// benchmark first makes sure its file exists in the bench directory, then declares the columns and
// reads the whole file once per iteration. The writers and the declared columns have to agree on
// names, paths and widths. Rates come from kRows and the size of the file on disk.
constexpr int kRows = 200000;

using vayl::bench::bench_dir;
using vayl::bench::column;
using vayl::bench::input_at;

// One JSON object per row; `ndjson` puts one per line, else wraps them in an array.
std::filesystem::path write_json(bool ndjson) {
  auto path = bench_dir() / (ndjson ? "rows.ndjson" : "rows.json");
  // An existing file is reused as it stands. After a change to kRows or to the row layout, delete
  // the old file, or the benchmark reads the old rows while report counts the new kRows.
  if (std::filesystem::exists(path)) return path;
  std::mt19937_64 rng(7);
  std::ofstream out(path, std::ios::binary);
  if (!ndjson) out << "[\n";
  for (int i = 0; i < kRows; ++i) {
    // The day is made of a month from 1 to 9 and a day from 10 to 18, so it is a real date in
    // every row.
    out << "{\"id\":" << i << ",\"qty\":" << rng() % 1000 << ",\"price\":" << double(rng() % 100000) / 100
        << ",\"active\":" << ((rng() & 1) ? "true" : "false") << ",\"day\":\"2024-0" << 1 + rng() % 9 << "-1"
        << rng() % 9 << "\",\"name\":\"customer " << rng() % 50000
        << "\",\"address\":{\"city\":\"Zurich\",\"zip\":\"80" << rng() % 100 << "\"},\"tags\":[\"a\",\"b\"]}";
    // JSON allows no comma after the last element, so the last row of the array gets none.
    if (!ndjson && i + 1 < kRows) out << ',';
    out << '\n';
  }
  if (!ndjson) out << "]\n";
  return path;
}

std::filesystem::path write_fixed() {
  auto path = bench_dir() / "rows.fw";
  if (std::filesystem::exists(path)) return path;
  std::mt19937_64 rng(7);
  std::ofstream out(path, std::ios::binary);
  char line[128];
  for (int i = 0; i < kRows; ++i) {
    // The padding counts bytes, and the two-byte letter in the city makes 7 bytes of 6 characters.
    // Padding to 13 bytes therefore gives 12 characters, the width declared for city. A line takes
    // 86 bytes with its CRLF, well within the buffer.
    std::snprintf(line, sizeof line, "%10d%6d%10.2f%-5s%-10s%-30s%-13s\r\n", i, int(rng() % 1000),
                  double(rng() % 100000) / 100, (rng() & 1) ? "true" : "false", "2024-01-15", "customer name",
                  "Z\xC3\xBCrich");
    out << line;
  }
  return path;
}

void report(benchmark::State& state, const std::filesystem::path& path) {
  state.SetItemsProcessed(int64_t(state.iterations()) * kRows);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(std::filesystem::file_size(path)));
}

void json_bench(benchmark::State& state, bool ndjson) {
  auto path = write_json(ndjson);
  vayl::SourceConfig source;
  source.format = "json";
  // For the array file json_mode keeps its default; only NDJSON sets it.
  if (ndjson) source.options.json_mode = "ndjson";
  std::vector<vayl::ColumnConfig> declared = {
      column("id", "int64"),          column("qty", "int32"),  column("price", "double"),
      column("active", "bool"),       column("day", "date"),   column("name", "string"),
      column("city", "string", "address.city"), column("tag", "string", "tags[1]")};
  std::vector<vayl::LocalInputFile> inputs = {input_at(path)};
  for (auto _ : state) {
    auto out = vayl::read_json_inputs(source, inputs, declared, std::nullopt, true);
    // Two levels can fail: the call as a whole, and the single input inside a successful call. The
    // second test runs only if the first passes, since there is no front element to look at
    // otherwise.
    if (!out.ok() || !out->front().is_read()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(out);
  }
  report(state, path);
}

void BM_JsonArray(benchmark::State& state) { json_bench(state, false); }
void BM_Ndjson(benchmark::State& state) { json_bench(state, true); }

void BM_FixedWidth(benchmark::State& state) {
  auto path = write_fixed();
  vayl::SourceConfig source;
  source.format = "fixed";
  // Fixed-width fields are found by width, so the order and widths here must follow the format
  // string in write_fixed: 10, 6, 10, 5, 10, 30 and 12.
  std::vector<vayl::ColumnConfig> declared = {
      column("id", "int64", std::nullopt, 10),     column("qty", "int32", std::nullopt, 6),
      column("price", "double", std::nullopt, 10), column("active", "bool", std::nullopt, 5),
      column("day", "date", std::nullopt, 10),     column("name", "string", std::nullopt, 30),
      column("city", "string", std::nullopt, 12)};
  std::vector<vayl::LocalInputFile> inputs = {input_at(path)};
  for (auto _ : state) {
    auto out = vayl::read_fixed_width_inputs(source, inputs, declared, std::nullopt, true);
    if (!out.ok() || !out->front().is_read()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(out);
  }
  report(state, path);
}

BENCHMARK(BM_JsonArray)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ndjson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FixedWidth)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
