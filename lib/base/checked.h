// Overflow-checked integer arithmetic and a read prefetch hint: the compiler builtins behind one
// name, where C++20 offers no standard form (<bit> covers the bit operations).
//
// checked_add and checked_mul store the exact result in `out` and return true, or return false
// when it does not fit in T (then `out` is unspecified). T is a signed or unsigned integer type
// of at most 64 bits. saturating_add adds two uint64_t, stopping at the largest value.
//
// Pure functions; thread-safe.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "lib/base/int128.h"

namespace vayl {

namespace detail {

template <std::integral T>
bool fits_from_int128(int128 wide, T& out) {
  if (wide < int128(std::numeric_limits<T>::min()) || wide > int128(std::numeric_limits<T>::max())) {
    return false;
  }
  out = T(wide);
  return true;
}

// The forms without builtins, in 128-bit arithmetic (64 x 64 bits always fit); compiled
// everywhere so that tests compare them with the builtins.
template <std::integral T>
bool portable_checked_add(T a, T b, T& out) {
  if constexpr (std::is_unsigned_v<T>) {
    const uint128 wide = uint128(a) + uint128(b);
    if (wide > uint128(std::numeric_limits<T>::max())) return false;
    out = T(wide);
    return true;
  } else {
    return fits_from_int128(int128(a) + int128(b), out);
  }
}

template <std::integral T>
bool portable_checked_mul(T a, T b, T& out) {
  if constexpr (std::is_unsigned_v<T>) {
    const uint128 wide = uint128(a) * uint128(b);
    if (wide > uint128(std::numeric_limits<T>::max())) return false;
    out = T(wide);
    return true;
  } else {
    return fits_from_int128(int128(a) * int128(b), out);
  }
}

}  // namespace detail

template <std::integral T>
  requires(sizeof(T) <= 8)
bool checked_add(T a, T b, T& out) {
#if defined(__GNUC__) || defined(__clang__)
  return !__builtin_add_overflow(a, b, &out);
#else
  return detail::portable_checked_add(a, b, out);
#endif
}

template <std::integral T>
  requires(sizeof(T) <= 8)
bool checked_mul(T a, T b, T& out) {
#if defined(__GNUC__) || defined(__clang__)
  return !__builtin_mul_overflow(a, b, &out);
#else
  return detail::portable_checked_mul(a, b, out);
#endif
}

// a + b, or the largest uint64_t when the sum does not fit: for totals of sizes checked against
// a limit afterwards, which a wrapped sum could pass.
inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return checked_add(a, b, sum) ? sum : UINT64_MAX;
}

// Asks the processor to bring the cache line holding `address` in for reading; a hint only.
inline void prefetch_read(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

}  // namespace vayl
