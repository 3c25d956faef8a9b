// Memory and insert time of the unique-key tables: distinct keys spread by hash over the 256
// partitions of a SpillingKeySet, as a unique constraint holds them, fed in morsels of 250,000
// keys (room made before each morsel, spilled keys looked up before the inserts, on one thread).
//
//     build/bench/key_table_bench [int|text] [keys] [budget_bytes] [threads]
//
// int: the 9-byte encoding of an int64 key part (kind byte, 8 little-endian bytes); text: the
// encoding of a short text part ("cust-" and seven digits: kind, length, 12 bytes; 14 in all).
// budget_bytes: the set's memory budget (default 256 MiB; run files in the system's temporary
// directory). threads: the shared pool's size (default 4; at 1 spills run inline, else beside the
// inserts). Every tenth morsel also repeats 1,000 keys of the first morsel, which have been
// spilled once the budget is passed. Prints one JSON line: the keys, the growth of the resident set
// over the build (/proc/self/statm) and the set's own count of bytes in memory, both per key, the
// insert time per key, the time to finish the writes and merges still under way after the last
// insert (settle), the spills and the runs left.
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "lib/base/parallel.h"
#include "lib/base/spilling_key_set.h"

namespace {

size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  size_t resident = 0;
  statm >> pages >> resident;
  return resident * 4096;
}

size_t encode(bool text, uint64_t n, char* out) {
  if (!text) {
    out[0] = 1;
    for (int i = 0; i < 8; ++i) out[1 + i] = char((n >> (8 * i)) & 0xFF);
    return 9;
  }
  char digits[24];
  const int len = std::snprintf(digits, sizeof digits, "cust-%07llu", static_cast<unsigned long long>(n));
  out[0] = 4;
  out[1] = char(len);
  std::memcpy(out + 2, digits, size_t(len));
  return 2 + size_t(len);
}

}  // namespace

int main(int argc, char** argv) {
  using vayl::SpillingKeySet;
  const bool text = argc > 1 && std::strcmp(argv[1], "text") == 0;
  const uint64_t keys = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 8000000;
  vayl::KeySpillOptions options;
  if (argc > 3) options.memory_bytes = std::strtoull(argv[3], nullptr, 10);
  if (argc > 4) vayl::configure_threads(std::atoi(argv[4]));
  constexpr size_t kParts = SpillingKeySet::kPartitions;
  constexpr uint64_t kMorsel = 250000;
  constexpr uint64_t kRepeats = 1000;
  SpillingKeySet set(options);
  const size_t before = resident_bytes();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::string> bytes(kParts);
  std::vector<std::vector<size_t>> ends(kParts);
  std::vector<std::vector<uint64_t>> hashes(kParts);
  std::vector<std::string_view> views;
  std::vector<int> spilled;
  uint64_t repeats_found = 0;
  char buf[32];
  for (uint64_t begin = 0, morsel = 0; begin < keys; begin += kMorsel, ++morsel) {
    const uint64_t end = std::min(keys, begin + kMorsel);
    for (size_t p = 0; p < kParts; ++p) {
      bytes[p].clear();
      ends[p].clear();
      hashes[p].clear();
    }
    auto add = [&](uint64_t i) {
      const std::string_view key(buf, encode(text, i, buf));
      const uint64_t h = vayl::FlatKeyTable::hash(key);
      const size_t p = SpillingKeySet::partition_of(h);
      bytes[p].append(key);
      ends[p].push_back(bytes[p].size());
      hashes[p].push_back(h);
    };
    if (morsel % 10 == 9) {
      for (uint64_t i = 0; i < kRepeats; ++i) add(i);
    }
    for (uint64_t i = begin; i < end; ++i) add(i);
    std::array<size_t, kParts> counts{};
    std::array<size_t, kParts> sizes{};
    for (size_t p = 0; p < kParts; ++p) {
      counts[p] = hashes[p].size();
      sizes[p] = bytes[p].size();
    }
    if (!set.make_room(counts, sizes).ok()) return 3;
    for (size_t p = 0; p < kParts; ++p) {
      views.clear();
      for (size_t j = 0; j < ends[p].size(); ++j) {
        const size_t from = j == 0 ? 0 : ends[p][j - 1];
        views.emplace_back(bytes[p].data() + from, ends[p][j] - from);
      }
      spilled.clear();
      if (set.has_spilled(p) && !set.find_spilled(p, views, hashes[p], spilled).ok()) return 3;
      vayl::FlatKeyTable& table = set.memory(p);
      table.reserve_more(views.size());
      for (size_t j = 0; j < views.size(); ++j) {
        if (!spilled.empty() && spilled[j] >= 0) {
          ++repeats_found;
          continue;
        }
        if (!table.insert(views[j], hashes[p][j]).second) ++repeats_found;
      }
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const size_t after = resident_bytes();
  // The writes and merges still under way are finished, so that the process's CPU time covers
  // every key's spill work (dropping the set would cancel them).
  const auto s0 = std::chrono::steady_clock::now();
  if (!set.settle().ok()) return 3;
  const double settle_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count();
  const uint64_t expected_repeats = (keys / kMorsel / 10) * kRepeats;
  if (set.size() != keys || repeats_found < expected_repeats) return 2;
  std::printf("{\"kind\": \"%s\", \"keys\": %llu, \"budget\": %zu, \"rss_bytes_per_key\": %.1f, "
              "\"memory_bytes_per_key\": %.1f, \"ns_per_insert\": %.1f, \"settle_s\": %.2f, \"spills\": %llu, "
              "\"runs\": %zu}\n",
              text ? "text" : "int", static_cast<unsigned long long>(keys), options.memory_bytes,
              double(after - before) / double(keys), double(set.memory_bytes()) / double(keys),
              seconds * 1e9 / double(keys), settle_seconds, static_cast<unsigned long long>(set.spills()), set.runs());
  return 0;
}
