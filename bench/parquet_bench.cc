// Parquet write and read throughput of lib/formats/parquet on a 10-million-row frame of mixed
// types (zstd), reported as in-memory frame megabytes per second. bench/parquet_bench.py runs this
// program and DuckDB on the same data in the same run and prints both.
//
//   parquet_bench [--rows N] [--threads N] [--out DIR] [--read FILE] [--read-only 1] [--groups N]
//
// --read-only 1 skips making and writing the frame and only reads FILE (for profiling a read);
// with --groups N it reads FILE in runs of N row groups one after another, each run's frame
// dropped before the next, as a morsel read takes them (prints the CPU seconds too).
// Prints one JSON object per measurement.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include <fmt/format.h>

#include "bench/mixed_frame.h"
#include "lib/base/parallel.h"
#include "lib/formats/parquet/reader.h"
#include "lib/formats/parquet/writer.h"
#include "lib/frame/column.h"
#include "lib/frame/frame.h"

using namespace vayl;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int64_t rows = 10000000;
  int threads = 0;
  std::string out = "/tmp";
  std::string extra_read;
  bool read_only = false;
  int groups = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--rows") rows = std::stoll(argv[i + 1]);
    if (a == "--threads") threads = std::stoi(argv[i + 1]);
    if (a == "--out") out = argv[i + 1];
    if (a == "--read") extra_read = argv[i + 1];
    if (a == "--read-only") read_only = std::string(argv[i + 1]) == "1";
    if (a == "--groups") groups = std::stoi(argv[i + 1]);
  }
  if (threads > 0) configure_threads(threads);
  if (read_only && groups > 0) {
    auto reader = parquet::ParquetReader::open(extra_read);
    if (!reader.ok()) {
      fmt::print(stderr, "open failed: {}\n", reader.error().display());
      return 1;
    }
    const std::clock_t c0 = std::clock();
    auto t0 = std::chrono::steady_clock::now();
    int64_t got = 0;
    for (int g = 0; g < (*reader)->num_row_groups(); g += groups) {
      auto run = (*reader)->read_row_groups(g, std::min(g + groups, (*reader)->num_row_groups()));
      if (!run.ok()) {
        fmt::print(stderr, "read failed: {}\n", run.error().display());
        return 1;
      }
      got += run->num_rows();
    }
    fmt::print("{{\"what\": \"read_groups\", \"seconds\": {:.3f}, \"cpu_seconds\": {:.3f}, \"rows\": {}}}\n",
               seconds_since(t0), double(std::clock() - c0) / CLOCKS_PER_SEC, got);
    return 0;
  }
  if (read_only) {
    auto t0 = std::chrono::steady_clock::now();
    auto back = parquet::read_parquet(extra_read);
    if (!back.ok()) {
      fmt::print(stderr, "read failed: {}\n", back.error().display());
      return 1;
    }
    fmt::print("{{\"what\": \"read\", \"seconds\": {:.3f}, \"rows\": {}}}\n", seconds_since(t0), back->num_rows());
    return 0;
  }
  frame::Frame f = bench::make_mixed_frame(rows);
  double mb = double(f.estimated_size()) / 1e6;
  std::string path = out + "/vayl_bench.parquet";
  fmt::print("{{\"what\": \"frame\", \"rows\": {}, \"frame_mb\": {:.1f}, \"threads\": {}}}\n", rows, mb, thread_count());

  double best_write = 1e9;
  for (int rep = 0; rep < 3; ++rep) {
    auto t0 = std::chrono::steady_clock::now();
    auto st = parquet::write_parquet(f, path);
    double s = seconds_since(t0);
    if (!st.ok()) {
      fmt::print(stderr, "write failed: {}\n", st.error().display());
      return 1;
    }
    best_write = std::min(best_write, s);
  }
  fmt::print("{{\"what\": \"vayl_write\", \"seconds\": {:.3f}, \"mb_per_s\": {:.0f}, \"file_bytes\": {}, \"path\": \"{}\"}}\n",
             best_write, mb / best_write, std::filesystem::file_size(path), path);

  auto read = [&](const std::string& p, const char* what) -> int {
    double best = 1e9;
    int64_t got = 0;
    for (int rep = 0; rep < 3; ++rep) {
      auto t0 = std::chrono::steady_clock::now();
      auto back = parquet::read_parquet(p);
      double s = seconds_since(t0);
      if (!back.ok()) {
        fmt::print(stderr, "read failed: {}\n", back.error().display());
        return 1;
      }
      got = back->num_rows();
      best = std::min(best, s);
    }
    fmt::print("{{\"what\": \"{}\", \"seconds\": {:.3f}, \"mb_per_s\": {:.0f}, \"rows\": {}}}\n", what, best, mb / best, got);
    return 0;
  };
  if (read(path, "vayl_read") != 0) return 1;
  if (!extra_read.empty() && read(extra_read, "vayl_read_duckdb_file") != 0) return 1;
  return 0;
}
