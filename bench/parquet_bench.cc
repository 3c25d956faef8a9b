// Parquet write and read throughput of lib/formats/parquet on a 10-million-row frame of mixed
// types (zstd), reported as in-memory frame megabytes per second. bench/parquet_bench.py runs this
// program and DuckDB on the same data in the same run and prints both.
//
//   parquet_bench [--rows N] [--threads N] [--out DIR] [--read FILE]
//
// Prints one JSON object per measurement.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include <fmt/format.h>

#include "lib/base/parallel.h"
#include "lib/formats/parquet/reader.h"
#include "lib/formats/parquet/writer.h"
#include "lib/frame/column.h"
#include "lib/frame/frame.h"

using namespace vayl;
using frame::ColumnBuilder;
using frame::DataType;

namespace {

// Mixed columns: ids, small and wide integers, prices, categories, free text, dates, datetimes,
// flags and decimals, with a few percent nulls.
frame::Frame make_frame(int64_t rows) {
  std::vector<std::string> names = {"id", "qty", "price", "category", "comment", "day", "ts", "flag", "amount"};
  std::vector<frame::Column> cols(names.size());
  parallel_for(int64_t(names.size()), 1, [&](int64_t b, int64_t e) {
    for (int64_t c = b; c < e; ++c) {
      std::mt19937_64 rng(uint64_t(c) * 7919 + 1);
      static const char* cats[] = {"books", "garden", "toys", "electronics", "food", "clothing", "music", "sport"};
      DataType types[] = {DataType::int64(), DataType::int32(), DataType::float64(), DataType::text(),
                          DataType::text(), DataType::date(), DataType::datetime(frame::TimeUnit::Micro),
                          DataType::boolean(), DataType::decimal(12, 2)};
      ColumnBuilder bld(types[c], rows);
      for (int64_t i = 0; i < rows; ++i) {
        uint64_t r = rng();
        if (c > 0 && r % 50 == 0) {
          bld.append_null();
          continue;
        }
        switch (c) {
          case 0: bld.append_value<int64_t>(i); break;
          case 1: bld.append_value<int32_t>(int32_t(r % 1000)); break;
          case 2: bld.append_value<double>(double(r % 100000) / 100.0); break;
          case 3: bld.append_text(cats[r % 8]); break;
          case 4: bld.append_text(fmt::format("order {} note {:x}", i, r >> 40)); break;
          case 5: bld.append_value<int32_t>(int32_t(18000 + r % 3000)); break;
          case 6: bld.append_value<int64_t>(int64_t(1600000000000000LL + int64_t(i) * 1000003 + int64_t(r % 1000))); break;
          case 7: bld.append_bool(r & 1); break;
          case 8: bld.append_value<frame::int128>(frame::int128(r % 10000000)); break;
        }
      }
      cols[size_t(c)] = bld.finish();
    }
  });
  return frame::Frame(names, cols);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int64_t rows = 10000000;
  int threads = 0;
  std::string out = "/tmp";
  std::string extra_read;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--rows") rows = std::stoll(argv[i + 1]);
    if (a == "--threads") threads = std::stoi(argv[i + 1]);
    if (a == "--out") out = argv[i + 1];
    if (a == "--read") extra_read = argv[i + 1];
  }
  if (threads > 0) configure_threads(threads);
  frame::Frame f = make_frame(rows);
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
