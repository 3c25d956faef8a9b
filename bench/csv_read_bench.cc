// CSV to typed frame: throughput and peak memory of lib/formats/csv on a generated file.
//
//   csv_read_bench generate <path> <megabytes>   writes the test file (deterministic)
//   csv_read_bench read <path> <threads> [runs]  reads it with the explicit schema, prints one
//                                                JSON line: rows, seconds (best run), MB/s, peak RSS
//   csv_read_bench engine <path> <threads> [runs]  the same file the way a run reads it: the CSV
//                                                adapter with declared columns, raw text frame kept
//   csv_read_bench regions <path> [runs]         the end-to-end bench's orders.csv (bench/e2e/e2e_gen) the
//                                                way a one-thread run reads it: 16 MiB regions with
//                                                the texts of failed casts kept; prints the CPU
//                                                seconds of the best run too
// bench/csv_bench.sh runs both and DuckDB's read_csv of the same file side by side.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/read_bench_util.h"
#include "engine/io/read/csv_reader.h"
#include "engine/io/read/read_output.h"
#include "lib/base/parallel.h"
#include "lib/formats/csv/reader.h"

namespace {

using vayl::frame::DataType;

// Lists the columns in the order of the header line that generate() writes; a column added, moved
// or retyped in one must change in the other.
std::vector<vayl::csv::CsvField> bench_schema() {
  return {{"id", DataType::int64()},     {"qty", DataType::int32()},  {"price", DataType::float64()},
          {"ratio", DataType::float64()}, {"day", DataType::date()},   {"code", DataType::text()},
          {"name", DataType::text()},     {"comment", DataType::text()}};
}

int generate(const char* path, long megabytes) {
  // Repeatable bytes need the fixed seed and the same order of draws: one for the row, one for
  // ratio, then one per comment word. An extra or moved rng() call changes the random values after
  // it.
  std::mt19937_64 rng(20261219);
  const size_t target = size_t(megabytes) << 20;
  std::string words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel",
                         "india", "juliett", "kilo", "lima", "mike", "november", "oscar", "papa"};
  std::FILE* f = std::fopen(path, "wb");
  if (!f) return 1;
  std::string buf = "id,qty,price,ratio,day,code,name,comment\n";
  size_t written = 0;
  char tmp[64];
  // `written` grows only at a flush, so the file ends slightly past the target. For 1 MB the
  // target is 1,048,576 bytes; the first flush needs more than that in the buffer, so one flush
  // ends the loop.
  for (long row = 1; written < target; ++row) {
    uint64_t r = rng();
    buf += std::to_string(row);
    buf += ',';
    buf += std::to_string(int(r % 100000) - 500);
    buf += ',';
    std::snprintf(tmp, sizeof tmp, "%.2f", double(r % 10000000) / 100.0);
    buf += tmp;
    buf += ',';
    std::snprintf(tmp, sizeof tmp, "%.6f", double(rng() % 1000000007) / 1000000007.0);
    buf += tmp;
    buf += ',';
    // Days stop at 28 so that each date exists in every month, February included; the years run
    // from 1990 to 2024.
    std::snprintf(tmp, sizeof tmp, "%04d-%02d-%02d", 1990 + int(r % 35), 1 + int((r >> 8) % 12), 1 + int((r >> 16) % 28));
    buf += tmp;
    buf += ',';
    std::snprintf(tmp, sizeof tmp, "C%05u", unsigned((r >> 20) % 100000));
    buf += tmp;
    buf += ',';
    const std::string& w1 = words[(r >> 24) % 16];
    const std::string& w2 = words[(r >> 28) % 16];
    if ((r >> 32) % 4 == 0) buf += "\"" + w1 + ", " + w2 + "\"";
    else buf += w1 + " " + w2;
    buf += ',';
    int nwords = 6 + int((r >> 36) % 24);
    bool quoted = (r >> 44) % 3 == 0;
    if (quoted) buf += '"';
    for (int i = 0; i < nwords; ++i) {
      if (i) buf += ' ';
      buf += words[(rng() >> 7) % 16];
      // A comment has at least 6 words, so index 2 is always reached and each quoted one holds
      // both doubled quotes and a comma. Unquoted comments must get neither.
      if (quoted && i == 2) buf += " \"\"quoted\"\", here";
    }
    if (quoted) buf += '"';
    buf += '\n';
    if (buf.size() > (1 << 20)) {
      std::fwrite(buf.data(), 1, buf.size(), f);
      written += buf.size();
      buf.clear();
    }
  }
  // The loop stops right after a flush, with an empty buffer, so this writes bytes only when the
  // target is 0 and the loop never ran: the file is then the header alone.
  std::fwrite(buf.data(), 1, buf.size(), f);
  std::fclose(f);
  return 0;
}

// Runs `read_once` (the rows read, or -1 after saying why it failed) `runs` times and prints one
// JSON line with the best run.
int best_of(const char* reader, const char* path, int threads, int runs, const std::function<int64_t()>& read_once) {
  // MB here means 1,000,000 bytes while generate() counts in MiB: a file made with 100 is reported
  // as about 105 MB.
  double mb = double(std::filesystem::file_size(path)) / 1e6;
  double best = 1e30;
  int64_t rows = 0;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    rows = read_once();
    auto t1 = std::chrono::steady_clock::now();
    if (rows < 0) return 1;
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  struct rusage ru;
  // The peak is that of the whole process up to now, not of the best run; Linux gives ru_maxrss in
  // KiB, hence the 1024.
  getrusage(RUSAGE_SELF, &ru);
  std::printf("{\"reader\":\"%s\",\"threads\":%d,\"rows\":%lld,\"seconds\":%.3f,\"mb_per_s\":%.1f,\"peak_rss_mb\":%.1f,\"file_mb\":%.1f}\n",
              reader, threads, static_cast<long long>(rows), best, mb / best, double(ru.ru_maxrss) / 1024.0, mb);
  return 0;
}

int read(const char* path, int threads, int runs) {
  vayl::configure_threads(threads);
  vayl::csv::CsvReadOptions o;
  o.schema = bench_schema();
  o.null_values = {""};
  // A count of 1 is passed on as it is; for any other the field is 0 and the number goes only to
  // configure_threads.
  o.threads = threads == 1 ? 1 : 0;
  return best_of("vayl", path, threads, runs, [&]() -> int64_t {
    auto f = vayl::csv::read_csv_file(path, o);
    if (f.ok()) return f->num_rows();
    std::fprintf(stderr, "read failed: %s\n", f.error().display().c_str());
    return -1;
  });
}

int read_engine(const char* path, int threads, int runs) {
  vayl::configure_threads(threads);
  vayl::SourceConfig source;
  source.format = "csv";
  source.options.separator = ",";
  std::vector<vayl::ColumnConfig> declared = vayl::bench::mixed_declared_columns();
  std::vector<vayl::LocalInputFile> inputs = {vayl::bench::input_at(path)};
  return best_of("vayl-engine", path, threads, runs, [&]() -> int64_t {
    auto out = vayl::csv_input_adapter().read_inputs(source, inputs, declared, std::nullopt, true);
    // Failure can come at two levels, the whole call or its single input, and the message below is
    // taken from whichever failed.
    if (out.ok() && out->front().is_read()) return out->front().as_read()->typed.num_rows();
    std::fprintf(stderr, "read failed: %s\n", out.ok() ? out->front().as_failed()->error.message.c_str()
                                                       : out.error().display().c_str());
    return -1;
  });
}

// The columns of bench/e2e/run.py COLUMNS as a run reads them.
std::vector<vayl::csv::CsvField> orders_schema() {
  using vayl::frame::TimeUnit;
  return {{"id", DataType::int64()},      {"customer_id", DataType::int64()},
          {"amount", DataType::float64()}, {"ratio", DataType::float64()},
          {"order_date", DataType::date()}, {"created_at", DataType::datetime(TimeUnit::Milli)},
          {"active", DataType::boolean()}, {"status", DataType::text()},
          {"country", DataType::text()},   {"email", DataType::text()},
          {"comment", DataType::text()},   {"quantity", DataType::int32()}};
}

double cpu_seconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  // User and system time of all threads together. The microsecond parts may add up to more than a
  // second: 1 s 700,000 us and 0 s 600,000 us give 1 + 1.3 = 2.3.
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int read_regions(const char* path, int runs) {
  vayl::configure_threads(1);
  vayl::csv::CsvReadOptions o;
  o.schema = orders_schema();
  o.null_values = {""};
  o.threads = 1;
  // The file holds values that fail their cast, such as "n/a" in amount or month 13 in order_date,
  // so keeping their texts is part of the work measured.
  o.keep_bad_texts = true;
  double best_cpu = 1e30;
  int status = best_of("vayl-regions", path, 1, runs, [&]() -> int64_t {
    const double cpu0 = cpu_seconds();
    auto reader = vayl::csv::CsvRegionReader::open(path, o);
    if (!reader.ok()) {
      std::fprintf(stderr, "open failed: %s\n", reader.error().display().c_str());
      return -1;
    }
    auto& r = **reader;
    int64_t rows = 0;
    for (size_t at = r.body_start(); at < r.size();) {
      const size_t stop = r.guess_region_end(at + (size_t(16) << 20));
      auto region = r.parse(at, stop);
      if (!region.ok()) {
        std::fprintf(stderr, "read failed: %s\n", region.error().display().c_str());
        return -1;
      }
      rows += region->frame.num_rows();
      // The next region must start where parsing really ended, not at the guess, or rows could be
      // lost or read twice. Releasing comes last, once the region is parsed and `at` has moved
      // beyond it.
      at = region->end;
      r.release_before(at);
    }
    // This minimum is kept apart from the wall-clock one in best_of, so the two may come from
    // different runs. Opening the file is included.
    best_cpu = std::min(best_cpu, cpu_seconds() - cpu0);
    return rows;
  });
  std::printf("{\"cpu_seconds\":%.3f}\n", best_cpu);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  // The reading modes take an optional run count, 3 by default. Too few arguments fall through to
  // the usage text and exit code 2, while a failed run exits with 1.
  if (mode == "generate" && argc == 4) return generate(argv[2], std::atol(argv[3]));
  if (mode == "read" && argc >= 4) return read(argv[2], std::atoi(argv[3]), argc > 4 ? std::atoi(argv[4]) : 3);
  if (mode == "regions" && argc >= 3) return read_regions(argv[2], argc > 3 ? std::atoi(argv[3]) : 3);
  if (mode == "engine" && argc >= 4) return read_engine(argv[2], std::atoi(argv[3]), argc > 4 ? std::atoi(argv[4]) : 3);
  std::fprintf(stderr, "usage: csv_read_bench generate <path> <MB> | read|engine <path> <threads> [runs] | regions <path> [runs]\n");
  return 2;
}
