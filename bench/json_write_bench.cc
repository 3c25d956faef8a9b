// The JSON writer on an errors-file-like document: a JSON array of {"row_index", "errors"}
// objects, each with two rule errors (one message holding a quote that must be escaped), built in
// the compact layout and written to a file. Prints one JSON line like bench/json_write_duckdb.mjs,
// which makes DuckDB write the same rows with COPY ... (FORMAT JSON, ARRAY true).
//
//   build/bench/json_write_bench <rows> <runs> <output file>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/formats/json/writer.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: json_write_bench <rows> <runs> <output file>\n");
    return 2;
  }
  const long rows = std::atol(argv[1]);
  const int runs = std::atoi(argv[2]);
  const char* path = argv[3];
  double best = 1e300;
  size_t bytes = 0;
  for (int run = 0; run < runs; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    vayl::json::Writer w(vayl::json::Layout::kCompact);
    w.begin_array();
    for (long i = 0; i < rows; ++i) {
      w.begin_object().field_uint("row_index", std::uint64_t(i)).key("errors").begin_array();
      w.begin_object()
          .field("rule", "not_null")
          .field("column", "email")
          .field("message", "required value missing")
          .end_object();
      w.begin_object()
          .field("rule", "cast_error")
          .field("column", "amount")
          .field("message", "cannot cast 'x\"y' to decimal(10,2)")
          .end_object();
      w.end_array().end_object();
    }
    w.end_array();
    vayl::Result<std::string> text = std::move(w).finish();
    if (!text.ok()) return 1;
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr) return 1;
    std::fwrite(text->data(), 1, text->size(), f);
    std::fclose(f);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best) best = s;
    bytes = text->size();
  }
  std::printf("{\"writer\":\"vayl\",\"threads\":1,\"rows\":%ld,\"seconds\":%.3f,\"mb_per_s\":%.1f,\"file_mb\":%.1f}\n",
              rows, best, double(bytes) / 1e6 / best, double(bytes) / 1e6);
  return 0;
}
