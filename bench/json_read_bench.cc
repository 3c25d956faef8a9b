// JSON array and NDJSON to typed frames the way a run reads them (the column probe, then the read
// with the raw text frame kept and declared columns cast): throughput and peak memory of
// read_json_columns + read_json_inputs on a generated file.
//
//   json_read_bench generate <path> <megabytes> array|ndjson   writes the test file (deterministic)
//   json_read_bench read <path> <threads> array|ndjson [runs]  reads it, prints one JSON line:
//                                                              rows, seconds (best run), MB/s, peak RSS
// bench/json_bench.sh runs both and DuckDB's read_json of the same file side by side.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/read_bench_util.h"
#include "engine/io/read/json_reader.h"
#include "engine/io/read/read_output.h"
#include "lib/base/parallel.h"

namespace {

// Generates a JSON test file or times reading one, as the first argument selects; the two modes
// share nothing but the file on disk. Generation collects rows in a string that is written out
// each time it passes 1 MiB, until written and buffered bytes together reach the target. Reading
// sets the thread count first, then repeats probe and read, and reports the fastest run. The mode
// given for reading must match the one the file was generated with.
int generate(const char* path, long megabytes, bool ndjson) {
  std::mt19937_64 rng(20261219);
  const size_t target = size_t(megabytes) << 20;
  const char* words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel",
                         "india", "juliett", "kilo", "lima", "mike", "november", "oscar", "papa"};
  std::FILE* f = std::fopen(path, "wb");
  if (!f) return 1;
  std::string buf = ndjson ? "" : "[\n";
  size_t written = 0;
  char tmp[160];
  for (long row = 1; written + buf.size() < target; ++row) {
    uint64_t r = rng();
    if (row > 1 && !ndjson) buf += ",\n";
    // Only one rng() call stands among the arguments, because C++ leaves their evaluation order
    // open and two calls could swap values between compilers. The other fields are cut from r.
    // Without the id the text takes at most 126 bytes, which leaves 33 of the 160 for the id's
    // digits besides the ending zero. Days stop at 28 to be valid in every month.
    std::snprintf(tmp, sizeof tmp,
                  "{\"id\":%ld,\"qty\":%d,\"price\":%.2f,\"ratio\":%.6f,\"day\":\"%04d-%02d-%02d\",\"code\":\"C%05u\","
                  "\"name\":\"%s %s\",\"comment\":\"",
                  row, int(r % 100000) - 500, double(r % 10000000) / 100.0, double(rng() % 1000000007) / 1000000007.0,
                  1990 + int(r % 35), 1 + int((r >> 8) % 12), 1 + int((r >> 16) % 28), unsigned((r >> 20) % 100000),
                  words[(r >> 24) % 16], words[(r >> 28) % 16]);
    buf += tmp;
    // Between 6 and 29 words, so the third word, after which the quoted text goes, exists in every
    // row.
    int nwords = 6 + int((r >> 36) % 24);
    bool quoted = (r >> 44) % 3 == 0;
    for (int i = 0; i < nwords; ++i) {
      if (i) buf += ' ';
      buf += words[(rng() >> 7) % 16];
      // Puts escaped quotes and a comma inside the string value, so the reader cannot take every
      // quote or comma as the end of a field.
      if (quoted && i == 2) buf += " \\\"quoted\\\", here";
    }
    buf += "\"}";
    if (ndjson) buf += '\n';
    if (buf.size() > (1 << 20)) {
      std::fwrite(buf.data(), 1, buf.size(), f);
      written += buf.size();
      buf.clear();
    }
  }
  if (!ndjson) buf += "\n]\n";
  // Writes what is left since the last flush, including the closing bracket of an array.
  std::fwrite(buf.data(), 1, buf.size(), f);
  std::fclose(f);
  return 0;
}

int read(const char* path, int threads, bool ndjson, int runs) {
  vayl::configure_threads(threads);
  vayl::SourceConfig source;
  source.format = "json";
  if (ndjson) source.options.json_mode = "ndjson";
  std::vector<vayl::ColumnConfig> declared = vayl::bench::mixed_declared_columns();
  std::vector<vayl::LocalInputFile> inputs = {vayl::bench::input_at(path)};
  // Megabytes here are 1e6 bytes, while generate counts in units of 2^20: a file generated with
  // 100 shows as about 104.9.
  double mb = double(std::filesystem::file_size(path)) / 1e6;
  double best = 1e30;
  double probe = 0;
  int64_t rows = 0;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    // The probe lies inside the timed span, so the reported seconds cover probe and read together.
    vayl::InputColumns probed = vayl::read_json_columns(source, inputs[0]);
    auto tp = std::chrono::steady_clock::now();
    if (const auto* bad = std::get_if<vayl::FileReadError>(&probed)) {
      std::fprintf(stderr, "probe failed: %s\n", bad->message.c_str());
      return 1;
    }
    auto out = vayl::read_json_inputs(source, inputs, declared, std::nullopt, true);
    auto t1 = std::chrono::steady_clock::now();
    if (!out.ok()) {
      std::fprintf(stderr, "read failed: %s\n", out.error().display().c_str());
      return 1;
    }
    if (const auto* failed = out->front().as_failed()) {
      std::fprintf(stderr, "read failed: %s\n", failed->error.message.c_str());
      return 1;
    }
    rows = out->front().as_read()->typed.num_rows();
    // Total and probe time are taken from the same run, so their difference is the read time of
    // that run.
    if (std::chrono::duration<double>(t1 - t0).count() < best) {
      best = std::chrono::duration<double>(t1 - t0).count();
      probe = std::chrono::duration<double>(tp - t0).count();
    }
  }
  struct rusage ru;
  // The peak covers the whole life of the process, all runs included. Linux gives ru_maxrss in
  // KiB, hence the division by 1024.
  getrusage(RUSAGE_SELF, &ru);
  std::printf("{\"reader\":\"vayl\",\"format\":\"%s\",\"threads\":%d,\"rows\":%lld,\"seconds\":%.3f,\"probe_seconds\":%.3f,"
              "\"mb_per_s\":%.1f,\"peak_rss_mb\":%.1f,\"file_mb\":%.1f}\n",
              ndjson ? "ndjson" : "array", threads, static_cast<long long>(rows), best, probe, mb / best,
              double(ru.ru_maxrss) / 1024.0, mb);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  // Any word other than "ndjson" selects the array form.
  auto is_ndjson = [](const char* w) { return std::string(w) == "ndjson"; };
  if (mode == "generate" && argc == 5) return generate(argv[2], std::atol(argv[3]), is_ndjson(argv[4]));
  if (mode == "read" && argc >= 5)
    return read(argv[2], std::atoi(argv[3]), is_ndjson(argv[4]), argc > 5 ? std::atoi(argv[5]) : 3);
  std::fprintf(stderr,
               "usage: json_read_bench generate <path> <MB> array|ndjson | read <path> <threads> array|ndjson [runs]\n");
  return 2;
}
