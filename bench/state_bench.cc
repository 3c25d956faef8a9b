// The state file at scale: every incremental run reads, changes and writes its entity's whole
// state file, so its cost grows with the number of files ever ingested.
//   state_bench generate <path> <files>   writes a state recording that many files
//   state_bench parse <path> [runs]       parses it (best of `runs`), then serialises it back, and
//                                         prints one JSON line per step
// bench/state_bench.sh runs both beside DuckDB reading the same document.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "engine/state/state_file.h"

using namespace vayl;

namespace {

int generate(const std::string& path, long files) {
  EntityState state = empty_entity_state("orders");
  state.updated_at = "2024-06-01T10:00:00Z";
  for (long i = 0; i < files; ++i) {
    state.files.emplace(fmt::format("s3://landing/orders/2024/06/01/part-{:08}.csv", i),
                        EntityFileState{"2024-06-01T09:00:00.123456Z",
                                        static_cast<std::uint64_t>(1000 + i),
                                        std::string("2024-05-31T23:59:59Z")});
  }
  Result<std::string> bytes = serialize_entity_state(state);
  if (!bytes.ok()) return 1;
  std::ofstream(path, std::ios::binary) << *bytes;
  return 0;
}

template <class F>
double best_seconds(int runs, F&& f) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

int parse(const std::string& path, int runs) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string bytes = ss.str();
  double mb = bytes.size() / 1e6;
  size_t entries = 0;
  EntityState state;
  double parse_s = best_seconds(runs, [&] {
    Result<EntityState> r = parse_entity_state(bytes);
    if (!r.ok()) std::abort();
    entries = r->files.size();
    state = std::move(r).value();
  });
  std::cout << fmt::format(R"({{"reader": "vayl", "step": "parse", "entries": {}, "seconds": {:.4f}, "mb_per_s": {:.1f}}})",
                           entries, parse_s, mb / parse_s)
            << "\n";
  double write_s = best_seconds(runs, [&] {
    if (!serialize_entity_state(state).ok()) std::abort();
  });
  std::cout << fmt::format(R"({{"reader": "vayl", "step": "serialize", "entries": {}, "seconds": {:.4f}, "mb_per_s": {:.1f}}})",
                           entries, write_s, mb / write_s)
            << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc == 4) return generate(argv[2], std::atol(argv[3]));
  if (mode == "parse" && argc >= 3) return parse(argv[2], argc > 3 ? std::atoi(argv[3]) : 5);
  std::cerr << "usage: state_bench generate <path> <files> | parse <path> [runs]\n";
  return 2;
}
