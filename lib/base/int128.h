// 128-bit integers: the one place that names the compiler's 128-bit integer types. Decimal values
// (unscaled, up to 38 digits), their casts and text forms, and wide bit unpacking use these names.
//
// GCC and Clang provide the types on every 64-bit target, Clang also on Windows (clang-cl); a
// compiler without them stops the build here rather than somewhere deep in a kernel.
//
// Plain value types; thread-safe as any integer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vayl {

#if defined(__SIZEOF_INT128__)
__extension__ typedef __int128 int128;
__extension__ typedef unsigned __int128 uint128;
#else
#error "vayl needs a compiler with 128-bit integers (GCC or Clang; on Windows, clang-cl)"
#endif

inline constexpr int128 kInt128Max = int128(~uint128(0) >> 1);

// The value of `n` big-endian two's-complement bytes (decimals in Parquet and Avro), sign-extended
// from the first byte; of more than 16 bytes only the low 16 are kept. No bytes give 0.
inline int128 int128_from_big_endian(const uint8_t* bytes, size_t n) {
  if (n == 0) return 0;
  uint128 acc = (bytes[0] & 0x80) ? ~uint128(0) : 0;
  for (size_t i = 0; i < n; ++i) acc = (acc << 8) | bytes[i];
  return int128(acc);
}

}  // namespace vayl
