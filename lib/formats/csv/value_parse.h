// Parsing of field texts into typed column values, shared by the readers that read a text
// straight into its declared column (the CSV field sink, the JSON readers' typed columns).
//
// Each parser gives exactly the value of the non-strict cast from text (lib/frame/compute.h
// parse_*): a few plain forms that every accepted spelling agrees on (digits with an optional
// '-', a decimal point, YYYY-MM-DD, YYYY-MM-DD HH:MM:SS[.f] with ' ' or 'T', lower-case true and
// false) are decoded here directly, inline, because they are the bulk of real data; every other
// text goes to the frame's own parser. parse_typed_text dispatches a text to the parser of a
// declared type. Pure functions, thread-safe.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "lib/base/checked.h"
#include "lib/frame/column.h"
#include "lib/frame/compute.h"
#include "lib/frame/types.h"

namespace vayl::csv {

namespace value_parse_detail {

inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// Days since 1970-01-01 of a valid proleptic Gregorian date in the years 0000-9999, as
// days_from_civil gives them, in unsigned arithmetic: the year is moved up by one 400-year
// cycle (146097 days) so that no quotient is of a negative number.
[[gnu::always_inline]] inline int32_t days_of_civil(unsigned y, unsigned m, unsigned d) {
  const unsigned yy = y + 400 - (m <= 2 ? 1u : 0u);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  return int32_t(yy * 365 + yy / 4 - yy / 100 + yy / 400 + doy) - (719468 + 146097);
}

// The 8 bytes at p as a little-endian word.
[[gnu::always_inline]] inline uint64_t load8(const char* p) {
  uint64_t w = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&w, p, 8);
  } else {
    for (int k = 0; k < 8; ++k) w |= uint64_t(static_cast<unsigned char>(p[k])) << (8 * k);
  }
  return w;
}

// The 8 bytes at p against a layout of digits and separators: `layout` holds '0' where a digit
// goes and the separator byte elsewhere, `digit_bytes` 0xFF in the digits' bytes. On a match
// the bytes less the layout (the digit values, zero in the separators), else nothing.
[[gnu::always_inline]] inline bool match8(const char* p, uint64_t layout, uint64_t digit_bytes, uint64_t* digits) {
  const uint64_t x = load8(p) ^ layout;  // a digit byte is 0-9 exactly when it held '0'-'9'
  const uint64_t high = 0x8080808080808080ull;
  if (((x | (x + 0x7676767676767676ull)) & high & digit_bytes) != 0 || (x & ~digit_bytes) != 0) return false;
  *digits = x;
  return true;
}

// The value of byte k of w.
[[gnu::always_inline]] inline unsigned byte_at(uint64_t w, int k) { return unsigned(w >> (8 * k)) & 0xFF; }

// "YYYY-MM-DD" in the 10 bytes at p, a day the month has: its days since the epoch.
[[gnu::always_inline]] inline bool date10(const char* p, int32_t* days) {
  // "YYYY-MM-" as one word, "MM-DD" read again as the word at p + 2 for the day.
  uint64_t a, b;
  if (!match8(p, 0x2D30302D30303030ull, 0x00FFFF00FFFFFFFFull, &a) ||
      !match8(p + 2, 0x30302D30302D3030ull, 0xFFFF00FFFF00FFFFull, &b))
    return false;
  const unsigned y = byte_at(a, 0) * 1000 + byte_at(a, 1) * 100 + byte_at(a, 2) * 10 + byte_at(a, 3);
  const unsigned m = byte_at(a, 5) * 10 + byte_at(a, 6);
  const unsigned d = byte_at(b, 6) * 10 + byte_at(b, 7);
  if (m - 1 > 11 || d == 0) return false;
  static constexpr uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (d > kDays[m - 1]) {
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (!(m == 2 && d == 29 && leap)) return false;
  }
  *days = days_of_civil(y, m, d);
  return true;
}

// "HH:MM:SS" in the 8 bytes at p, a time of day: its seconds since midnight.
[[gnu::always_inline]] inline bool clock8(const char* p, int64_t* seconds) {
  uint64_t a;
  if (!match8(p, 0x30303A30303A3030ull, 0xFFFF00FFFF00FFFFull, &a)) return false;
  const unsigned h = byte_at(a, 0) * 10 + byte_at(a, 1);
  const unsigned mi = byte_at(a, 3) * 10 + byte_at(a, 4);
  const unsigned s = byte_at(a, 6) * 10 + byte_at(a, 7);
  if (h > 23 || mi > 59 || s > 59) return false;
  *seconds = int64_t(h * 3600 + mi * 60 + s);
  return true;
}

// The value of the n ASCII digits (1 <= n <= 8) that end at `end`, reading the 8 bytes before
// `end` at once (REQUIRES: they are readable): false when any of the n is not a digit. The bytes
// before the digits are taken as '0', so they add nothing.
[[gnu::always_inline]] inline bool digits_before(const char* end, size_t n, uint32_t* out) {
  uint64_t w = load8(end - 8);
  const uint64_t ones = 0x0101010101010101ull;
  const uint64_t low = n >= 8 ? 0 : ~uint64_t(0) >> (8 * n);  // the bytes before the digits
  w = (w & ~low) | ((ones * '0') & low);
  if ((w & (ones * 0xF0)) != ones * 0x30 || ((w + ones * 0x06) & (ones * 0xF0)) != ones * 0x30) return false;
  w -= ones * '0';
  w = w * 10 + (w >> 8);
  w = (((w & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
       (((w >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >> 32;
  *out = uint32_t(w);
  return true;
}

// -?digits with at most 18 digits (which cannot overflow).
[[gnu::always_inline]] inline bool plain_int64(std::string_view t, int64_t* out) {
  const size_t n = t.size();
  const size_t i = (n > 0 && t[0] == '-') ? 1 : 0;
  if (n <= i || n - i > 18) return false;
  uint64_t v = 0;
  for (size_t j = i; j < n; ++j) {
    const unsigned d = unsigned(static_cast<unsigned char>(t[j])) - unsigned('0');
    if (d > 9) return false;
    v = v * 10 + d;
  }
  *out = i ? -int64_t(v) : int64_t(v);
  return true;
}

// -?digits(.digits)?([eE][+-]?digits)? with at most 19 digits, a mantissa of at most 2^53 and
// a power of ten (the exponent less the fraction digits) within 10^-22..10^22: the mantissa and
// the power are exact doubles, so one division or multiplication rounds correctly, as any
// correct parser must. `plain` tells whether the text was digits with an optional fraction at
// all (a longer one is still read by from_chars before the frame's parser).
[[gnu::always_inline]] inline bool plain_float64(std::string_view t, double* out, bool* plain) {
  static constexpr double kPow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const size_t n = t.size();
  const size_t i = (n > 0 && t[0] == '-') ? 1 : 0;
  size_t j = i;
  uint64_t m = 0;
  for (; j < n; ++j) {
    const unsigned d = unsigned(static_cast<unsigned char>(t[j])) - unsigned('0');
    if (d > 9) break;
    m = m * 10 + d;
  }
  size_t digits = j - i;
  size_t frac = 0;
  *plain = digits > 0;
  if (!*plain) return false;
  if (j < n && t[j] == '.') {
    const size_t k = ++j;
    for (; j < n; ++j) {
      const unsigned d = unsigned(static_cast<unsigned char>(t[j])) - unsigned('0');
      if (d > 9) break;
      m = m * 10 + d;
    }
    frac = j - k;
    if (frac == 0) {  // "1.", "1.e5": the frame's parser decides
      *plain = false;
      return false;
    }
    digits += frac;
  }
  int exp10 = -int(frac);
  if (j < n) {
    *plain = false;
    if ((t[j] | 0x20) != 'e') return false;
    ++j;
    const bool neg = j < n && t[j] == '-';
    if (j < n && (t[j] == '-' || t[j] == '+')) ++j;
    if (j == n || n - j > 3) return false;
    int e = 0;
    for (; j < n; ++j) {
      const unsigned d = unsigned(static_cast<unsigned char>(t[j])) - unsigned('0');
      if (d > 9) return false;
      e = e * 10 + int(d);
    }
    exp10 += neg ? -e : e;
  }
  if (digits > 19 || m > (uint64_t(1) << 53) || exp10 < -22 || exp10 > 22) return false;
  const double v = exp10 < 0 ? double(m) / kPow10[-exp10] : double(m) * kPow10[exp10];
  *out = i ? -v : v;
  return true;
}

// "YYYY-MM-DD HH:MM:SS" (or 'T'/'t' between), with an optional fraction of 1 to 9 digits and no
// zone: its value in `unit` (the fraction floored to the unit). False for every other text and on
// overflow (the caller then asks the frame's parser, which decides).
[[gnu::always_inline]] inline bool plain_datetime(std::string_view t, frame::TimeUnit unit, int64_t* out) {
  const size_t n = t.size();
  if (n < 19 || n == 20 || n > 29) return false;
  const char* p = t.data();
  if (p[10] != ' ' && p[10] != 'T' && p[10] != 't') return false;
  int32_t days;
  int64_t tod;
  if (!date10(p, &days) || !clock8(p + 11, &tod)) return false;
  int64_t frac_ns = 0;
  if (n > 19) {
    if (p[19] != '.') return false;
    for (size_t k = 20; k < n; ++k) {
      const unsigned d = unsigned(static_cast<unsigned char>(p[k])) - unsigned('0');
      if (d > 9) return false;
      frac_ns = frac_ns * 10 + d;
    }
    for (size_t k = n; k < 29; ++k) frac_ns *= 10;
  }
  const int64_t secs = int64_t(days) * 86400 + tod;
  int64_t ups, frac;
  switch (unit) {
    case frame::TimeUnit::Milli: ups = 1000, frac = frac_ns / 1000000; break;
    case frame::TimeUnit::Micro: ups = 1000000, frac = frac_ns / 1000; break;
    default: ups = 1000000000, frac = frac_ns; break;
  }
  int64_t v;
  if (!checked_mul(secs, ups, v) || !checked_add(v, frac, v)) return false;
  *out = v;
  return true;
}

}  // namespace value_parse_detail

[[gnu::always_inline]] inline std::optional<int64_t> parse_int64_value(std::string_view text) {
  int64_t v;
  if (value_parse_detail::plain_int64(text, &v)) return v;
  return frame::parse_int64(text);
}

std::optional<uint64_t> parse_uint64_value(std::string_view text);

std::optional<double> parse_float64_slow(std::string_view text, bool plain);
[[gnu::always_inline]] inline std::optional<double> parse_float64_value(std::string_view text) {
  double v;
  bool plain;
  if (value_parse_detail::plain_float64(text, &v, &plain)) return v;
  return parse_float64_slow(text, plain);
}

[[gnu::always_inline]] inline std::optional<int32_t> parse_date_value(std::string_view text) {
  int32_t days;
  if (text.size() == 10 && value_parse_detail::date10(text.data(), &days)) return days;
  return frame::parse_date(text);
}

[[gnu::always_inline]] inline std::optional<int64_t> parse_datetime_value(std::string_view text, frame::TimeUnit unit) {
  int64_t v;
  if (value_parse_detail::plain_datetime(text, unit, &v)) return v;
  return frame::parse_datetime(text, unit);
}

[[gnu::always_inline]] inline std::optional<bool> parse_bool_value(std::string_view text) {
  if (text.size() == 4 && std::memcmp(text.data(), "true", 4) == 0) return true;
  if (text.size() == 5 && std::memcmp(text.data(), "false", 5) == 0) return false;
  return frame::parse_bool(text);
}

namespace value_parse_detail {

template <class T, class Put>
inline bool put_value(const std::optional<T>& v, Put& put) {
  if (!v) return false;
  put(*v);
  return true;
}
template <class T, class Put>
inline bool put_signed(const std::optional<int64_t>& v, Put& put) {
  if (!v || *v < int64_t(std::numeric_limits<T>::min()) || *v > int64_t(std::numeric_limits<T>::max())) return false;
  put(T(*v));
  return true;
}
template <class T, class Put>
inline bool put_unsigned(const std::optional<uint64_t>& v, Put& put) {
  if (!v || *v > uint64_t(std::numeric_limits<T>::max())) return false;
  put(T(*v));
  return true;
}

}  // namespace value_parse_detail

// The value of `text` cast to a column of `type` (whose id is Id), handed to put(value) in the
// column's storage type: bool for booleans, the integer of its width, float or double, int32
// days for dates, int64 for times (ns) and datetimes (in the type's unit), int128 for decimals.
// Returns false, without calling put, when the text does not convert (out of the type's range
// included) or the type is not one of these (text, binary, null). A reader that dispatches on
// its columns' types itself calls this form; parse_typed_text dispatches at run time.
template <frame::TypeId Id, class Put>
inline bool parse_text_as(const frame::DataType& type, std::string_view text, Put&& put) {
  using namespace value_parse_detail;
  using frame::TypeId;
  if constexpr (Id == TypeId::Int64) return put_value(parse_int64_value(text), put);
  else if constexpr (Id == TypeId::Int32) return put_signed<int32_t>(parse_int64_value(text), put);
  else if constexpr (Id == TypeId::Int16) return put_signed<int16_t>(parse_int64_value(text), put);
  else if constexpr (Id == TypeId::Int8) return put_signed<int8_t>(parse_int64_value(text), put);
  else if constexpr (Id == TypeId::UInt64) return put_value(parse_uint64_value(text), put);
  else if constexpr (Id == TypeId::UInt32) return put_unsigned<uint32_t>(parse_uint64_value(text), put);
  else if constexpr (Id == TypeId::UInt16) return put_unsigned<uint16_t>(parse_uint64_value(text), put);
  else if constexpr (Id == TypeId::UInt8) return put_unsigned<uint8_t>(parse_uint64_value(text), put);
  else if constexpr (Id == TypeId::Float64) return put_value(parse_float64_value(text), put);
  else if constexpr (Id == TypeId::Float32) return put_value(frame::parse_float32(text), put);
  else if constexpr (Id == TypeId::Date) return put_value(parse_date_value(text), put);
  else if constexpr (Id == TypeId::Time) return put_value(frame::parse_time(text), put);
  else if constexpr (Id == TypeId::Datetime) return put_value(parse_datetime_value(text, type.unit), put);
  else if constexpr (Id == TypeId::Decimal) return put_value(frame::parse_decimal(text, type.precision, type.scale), put);
  else if constexpr (Id == TypeId::Boolean) return put_value(parse_bool_value(text), put);
  else return false;
}

// parse_text_as for the id of `type`.
template <class Put>
inline bool parse_typed_text(const frame::DataType& type, std::string_view text, Put&& put) {
  using frame::TypeId;
  switch (type.id) {
    case TypeId::Int64: return parse_text_as<TypeId::Int64>(type, text, put);
    case TypeId::Int32: return parse_text_as<TypeId::Int32>(type, text, put);
    case TypeId::Int16: return parse_text_as<TypeId::Int16>(type, text, put);
    case TypeId::Int8: return parse_text_as<TypeId::Int8>(type, text, put);
    case TypeId::UInt64: return parse_text_as<TypeId::UInt64>(type, text, put);
    case TypeId::UInt32: return parse_text_as<TypeId::UInt32>(type, text, put);
    case TypeId::UInt16: return parse_text_as<TypeId::UInt16>(type, text, put);
    case TypeId::UInt8: return parse_text_as<TypeId::UInt8>(type, text, put);
    case TypeId::Float64: return parse_text_as<TypeId::Float64>(type, text, put);
    case TypeId::Float32: return parse_text_as<TypeId::Float32>(type, text, put);
    case TypeId::Date: return parse_text_as<TypeId::Date>(type, text, put);
    case TypeId::Time: return parse_text_as<TypeId::Time>(type, text, put);
    case TypeId::Datetime: return parse_text_as<TypeId::Datetime>(type, text, put);
    case TypeId::Decimal: return parse_text_as<TypeId::Decimal>(type, text, put);
    case TypeId::Boolean: return parse_text_as<TypeId::Boolean>(type, text, put);
    case TypeId::Text:
    case TypeId::Binary:
    case TypeId::Null: return false;
  }
  return false;
}

}  // namespace vayl::csv
