// The system's own stable hashes (their values are stored and compared across runs, so they must
// never change): SipHash-1-3 with a 128-bit key and FNV-1a 64. For in-memory hash tables use
// xxhash instead; these two are for values that are persisted or shown.
//
// Pure and thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace vayl {

// SipHash with one compression and three finalisation rounds, keyed by (k0, k1).
uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view data);

// FNV-1a 64-bit (offset basis 0xcbf29ce484222325, prime 0x100000001b3).
uint64_t fnv1a64(std::string_view data);
// Continues an FNV-1a 64 hash from `state`.
uint64_t fnv1a64_update(uint64_t state, std::string_view data);

}  // namespace vayl
