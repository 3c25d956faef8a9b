// Memory and insert time of the unique-key tables: distinct keys spread by hash over 256 flat key
// tables, as a unique constraint holds them, fed in morsels of 250,000 keys.
//
//     build/bench/key_table_bench [int|text] [keys]
//
// int: the 9-byte encoding of an int64 key part (kind byte, 8 little-endian bytes); text: the
// encoding of a short text part ("cust-" and seven digits: kind, length, 12 bytes; 14 in all).
// Prints one JSON line: the keys, the growth of the resident set over the build (/proc/self/statm)
// and the tables' own count of allocated bytes, both per key, and the insert time per key.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "lib/base/flat_key_table.h"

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
  const bool text = argc > 1 && std::strcmp(argv[1], "text") == 0;
  const uint64_t keys = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 8000000;
  constexpr size_t kParts = 256;
  constexpr uint64_t kMorsel = 250000;
  std::vector<vayl::FlatKeyTable> parts(kParts);
  const size_t before = resident_bytes();
  const auto t0 = std::chrono::steady_clock::now();
  char buf[32];
  for (uint64_t begin = 0; begin < keys; begin += kMorsel) {
    const uint64_t end = std::min(keys, begin + kMorsel);
    for (uint64_t i = begin; i < end; ++i) {
      const std::string_view key(buf, encode(text, i, buf));
      const uint64_t h = vayl::FlatKeyTable::hash(key);
      if (!parts[h >> 56].insert(key, h).second) return 2;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const size_t after = resident_bytes();
  size_t allocated = 0;
  for (const vayl::FlatKeyTable& t : parts) allocated += t.memory_bytes();
  std::printf("{\"kind\": \"%s\", \"keys\": %llu, \"rss_bytes_per_key\": %.1f, \"allocated_bytes_per_key\": %.1f, "
              "\"ns_per_insert\": %.1f}\n",
              text ? "text" : "int", static_cast<unsigned long long>(keys), double(after - before) / double(keys),
              double(allocated) / double(keys), seconds * 1e9 / double(keys));
  return 0;
}
