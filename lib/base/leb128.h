// Unsigned LEB128: a whole number in 7-bit groups, least significant first, the high bit of each
// byte set while more follow (1 byte below 128, at most 10 for 64 bits). Used where short lengths
// are written in front of byte strings (encoded keys, spilled key records).
//
// Threading: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vayl {

// The bytes put_leb128 writes for `n`.
inline size_t leb128_size(uint64_t n) {
  size_t size = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++size;
  }
  return size;
}

// Writes `n` at `out` and returns the end. REQUIRES: room for leb128_size(n) bytes.
inline char* put_leb128(char* out, uint64_t n) {
  do {
    uint8_t byte = n & 0x7F;
    n >>= 7;
    if (n != 0) byte |= 0x80;
    *out++ = char(byte);
  } while (n != 0);
  return out;
}

// Reads a number from [p, end) into `n` and returns the byte after it, or nullptr when the bytes
// end before the number does or it runs past 64 bits.
inline const char* get_leb128(const char* p, const char* end, uint64_t& n) {
  n = 0;
  for (int shift = 0; p < end && shift < 64; shift += 7) {
    const uint8_t b = uint8_t(*p++);
    n |= uint64_t(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return p;
  }
  return nullptr;
}

}  // namespace vayl
