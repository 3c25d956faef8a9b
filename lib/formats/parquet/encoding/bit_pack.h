// Little-endian bit packing as Parquet lays it out: values packed LSB first, one after another,
// across byte boundaries. Helpers shared by the RLE/bit-packed hybrid and the delta encodings.
//
// Threading: pure functions.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lib/base/int128.h"

namespace vayl::parquet::encoding {

// Value of `width` bits (0..64) starting at bit `bit` of `in`, which holds `size` bytes.
// REQUIRES: bit + width <= size * 8.
inline uint64_t read_bits(const uint8_t* in, size_t size, uint64_t bit, int width) {
  if (width == 0) return 0;
  size_t byte = size_t(bit >> 3);
  int shift = int(bit & 7);
  uint64_t mask = width == 64 ? ~uint64_t(0) : (uint64_t(1) << width) - 1;
  if (shift + width <= 64 && byte + 8 <= size) {
    uint64_t w;
    std::memcpy(&w, in + byte, 8);
    return (w >> shift) & mask;
  }
  // Slow path near the end of the buffer or for widths that straddle nine bytes.
  uint128 acc = 0;
  int nbytes = (shift + width + 7) / 8;
  for (int i = 0; i < nbytes; ++i) acc |= uint128(in[byte + size_t(i)]) << (8 * i);
  return uint64_t(acc >> shift) & mask;
}

// Unpacks `count` values of `width` bits from `in` (holding `size` bytes) into out.
// REQUIRES: count * width <= size * 8; width <= 8 * sizeof(T).
template <class T>
inline void unpack_bits(const uint8_t* in, size_t size, int width, T* out, size_t count) {
  if (width == 0) {
    for (size_t i = 0; i < count; ++i) out[i] = 0;
    return;
  }
  uint64_t bit = 0;
  for (size_t i = 0; i < count; ++i, bit += uint64_t(width)) out[i] = T(read_bits(in, size, bit, width));
}

// Bits needed to represent v (0 for 0).
inline int bit_width_of(uint64_t v) { return int(std::bit_width(v)); }

}  // namespace vayl::parquet::encoding
