// bit_count: the set bits of a 64-bit word, inline. The build targets baseline x86-64, which has
// no POPCNT instruction, so std::popcount there becomes a call to libgcc's __popcountdi2 (a
// table walk per call); bitmap and mask counting in hot loops use this instead: the same count
// from a few shifts, masks and one multiply (bit pairs, then nibbles, then bytes summed), or
// std::popcount itself where the target has the instruction.
//
// Threading: a pure function.
#pragma once

#include <bit>
#include <cstdint>

namespace vayl {

inline int bit_count(uint64_t w) {
#if defined(__POPCNT__) || !(defined(__x86_64__) || defined(__i386__))
  return std::popcount(w);
#else
  w = w - ((w >> 1) & 0x5555555555555555ULL);
  w = (w & 0x3333333333333333ULL) + ((w >> 2) & 0x3333333333333333ULL);
  w = (w + (w >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
  return int((w * 0x0101010101010101ULL) >> 56);
#endif
}

}  // namespace vayl
