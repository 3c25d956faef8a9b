// The system's own stable hashes (their values are stored and compared across runs, so they must
// never change): SipHash-1-3 with a 128-bit key and FNV-1a 64. For in-memory hash tables use
// xxhash (bytes) or mix64 (one integer) instead; the first two are for values that are persisted
// or shown.
//
// Pure and thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace vayl {

// SipHash with one compression and three finalisation rounds, keyed by (k0, k1).
uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view data);

// A full 64-bit mixer (the splitmix64 finaliser): every input bit reaches every output bit, so
// keys that differ only in high bits (float patterns, scaled values) still spread over the low
// bits a table indexes by. For in-memory tables only; its values are never stored.
constexpr uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// FNV-1a 64-bit (offset basis 0xcbf29ce484222325, prime 0x100000001b3).
uint64_t fnv1a64(std::string_view data);
// Continues an FNV-1a 64 hash from `state`.
uint64_t fnv1a64_update(uint64_t state, std::string_view data);

}  // namespace vayl
