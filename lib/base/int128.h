// 128-bit integers: the one place that names the compiler's 128-bit integer types. Decimal values
// (unscaled, up to 38 digits), their casts and text forms, and wide bit unpacking use these names.
//
// GCC and Clang provide the types on every 64-bit target, Clang also on Windows (clang-cl); a
// compiler without them stops the build here rather than somewhere deep in a kernel.
//
// Plain value types; thread-safe as any integer.
#pragma once

#include <cstdint>

namespace vayl {

#if defined(__SIZEOF_INT128__)
__extension__ typedef __int128 int128;
__extension__ typedef unsigned __int128 uint128;
#else
#error "vayl needs a compiler with 128-bit integers (GCC or Clang; on Windows, clang-cl)"
#endif

inline constexpr int128 kInt128Max = int128(~uint128(0) >> 1);

}  // namespace vayl
