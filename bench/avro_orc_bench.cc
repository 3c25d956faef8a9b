// Read throughput of the Avro and ORC readers beside our Parquet reader, on the same 1,000,000-row
// table written by chdb in all three formats. bench/avro_orc_bench.py makes the files, runs this
// program and DuckDB (reading the Parquet file) in the same run and prints rows/s and MB/s.
//
//   avro_orc_bench --avro FILE --orc FILE --parquet FILE [--threads N] [--only WHAT]
//
// --only runs one measurement (parquet_lib, orc_lib, parquet_adapter, orc_adapter, avro_adapter),
// for profiling one reader alone.
//
// Prints one JSON object per measurement (best of three): the library reads of ORC and Parquet
// into typed frames, and the source adapters of all three formats reading every column (the Avro
// reader's frame is text by its nature; under cast mode "coerce" its decimals are text too).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "bench/read_bench_util.h"
#include "engine/io/read/avro_reader.h"
#include "engine/io/read/orc_reader.h"
#include "engine/io/read/parquet_reader.h"
#include "engine/io/read/read_output.h"
#include "lib/base/parallel.h"
#include "lib/formats/orc/reader.h"
#include "lib/formats/parquet/reader.h"

using namespace vayl;

namespace {

double best_of_three(const std::function<int64_t()>& run, int64_t& rows) {
  double best = 1e30;
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    rows = run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

std::string only;

void report(const std::string& what, const std::string& path, const std::function<int64_t()>& run) {
  if (!only.empty() && only != what) return;
  int64_t rows = 0;
  double seconds = best_of_three(run, rows);
  std::printf("%s\n", fmt::format(R"({{"what": "{}", "seconds": {}, "rows": {}, "file_bytes": {}}})", what, seconds,
                                  rows, std::filesystem::file_size(path))
                          .c_str());
  std::fflush(stdout);
}

int64_t rows_of(const Result<std::vector<ReadOutput>>& out) {
  if (!out.ok()) {
    std::fprintf(stderr, "%s\n", out.error().display().c_str());
    std::exit(1);
  }
  const ReadOutput::Read* read = out->front().as_read();
  if (read == nullptr) {
    std::fprintf(stderr, "read failed\n");
    std::exit(1);
  }
  return read->typed.num_rows();
}

}  // namespace

int main(int argc, char** argv) {
  std::string avro_path, orc_path, parquet_path;
  int threads = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--avro") avro_path = argv[i + 1];
    if (k == "--orc") orc_path = argv[i + 1];
    if (k == "--parquet") parquet_path = argv[i + 1];
    if (k == "--threads") threads = std::stoi(argv[i + 1]);
    if (k == "--only") only = argv[i + 1];
  }
  configure_threads(threads);
  std::printf("%s\n", fmt::format(R"({{"what": "setup", "threads": {}}})", thread_count()).c_str());

  report("parquet_lib", parquet_path, [&] {
    auto f = parquet::read_parquet(parquet_path);
    if (!f.ok()) std::exit(1);
    return f->num_rows();
  });
  report("orc_lib", orc_path, [&] {
    auto r = orc::OrcReader::open(orc_path);
    if (!r.ok()) std::exit(1);
    auto f = (*r)->read();
    if (!f.ok()) {
      std::fprintf(stderr, "%s\n", f.error().display().c_str());
      std::exit(1);
    }
    return f->num_rows();
  });

  // The adapters with no declared column: every column read, each as text in the typed frame.
  SourceConfig source;
  source.cast_mode = "coerce";
  report("parquet_adapter", parquet_path, [&] {
    return rows_of(read_parquet_inputs(source, {bench::input_at(parquet_path)}, {}, std::nullopt, false));
  });
  report("orc_adapter", orc_path, [&] {
    return rows_of(read_orc_inputs(source, {bench::input_at(orc_path)}, {}, std::nullopt, false));
  });
  // Avro converts only declared fields: declare them all, as text.
  auto names = probe_avro_columns(source, bench::input_at(avro_path));
  std::vector<ColumnConfig> declared;
  for (const std::string& n : std::get<std::vector<std::string>>(names)) declared.push_back(bench::column(n, "string"));
  report("avro_adapter", avro_path, [&] {
    return rows_of(read_avro_inputs(source, {bench::input_at(avro_path)}, declared, std::nullopt, false));
  });
  return 0;
}
