#include "lib/formats/csv/value_parse.h"

#include <charconv>

#include "lib/base/time.h"
#include "lib/frame/compute.h"

namespace vayl::csv {
namespace {

inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

}  // namespace

std::optional<int64_t> parse_int64_value(std::string_view t) {
  size_t n = t.size();
  size_t i = (n > 0 && t[0] == '-') ? 1 : 0;
  // Up to 18 digits cannot overflow; anything else (signs, blanks, long numbers) goes to the frame.
  if (n > i && n - i <= 18) {
    uint64_t v = 0;
    size_t j = i;
    for (; j < n && is_digit(t[j]); ++j) v = v * 10 + uint64_t(t[j] - '0');
    if (j == n) return i ? -int64_t(v) : int64_t(v);
  }
  return frame::parse_int64(t);
}

std::optional<uint64_t> parse_uint64_value(std::string_view t) {
  size_t n = t.size();
  if (n > 0 && n <= 19) {
    uint64_t v = 0;
    size_t j = 0;
    for (; j < n && is_digit(t[j]); ++j) v = v * 10 + uint64_t(t[j] - '0');
    if (j == n) return v;
  }
  return frame::parse_uint64(t);
}

std::optional<double> parse_float64_value(std::string_view t) {
  // -?digits(.digits)? with a mantissa below 2^53 and at most 22 fraction digits: the mantissa and
  // the power of ten are exact doubles, so one division rounds correctly, as any correct parser
  // must. Other plain forms go through from_chars, the rest to the frame.
  static const double kPow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  size_t n = t.size();
  size_t i = (n > 0 && t[0] == '-') ? 1 : 0;
  size_t j = i;
  uint64_t m = 0;
  int digits = 0;
  while (j < n && is_digit(t[j])) {
    m = m * 10 + uint64_t(t[j] - '0');
    ++j;
    ++digits;
  }
  bool plain = j > i;
  int frac = 0;
  if (plain && j < n) {
    if (t[j] != '.') {
      plain = false;
    } else {
      size_t k = ++j;
      while (j < n && is_digit(t[j])) {
        m = m * 10 + uint64_t(t[j] - '0');
        ++j;
        ++digits;
      }
      frac = int(j - k);
      plain = j == n && j > k;
    }
  }
  if (plain) {
    if (digits <= 19 && m <= (uint64_t(1) << 53) && frac <= 22) {
      double v = double(m) / kPow10[frac];
      return i ? -v : v;
    }
    double v = 0;
    auto r = std::from_chars(t.data(), t.data() + n, v);
    if (r.ec == std::errc() && r.ptr == t.data() + n) return v;
  }
  return frame::parse_float64(t);
}

std::optional<int32_t> parse_date_value(std::string_view t) {
  if (t.size() == 10 && t[4] == '-' && t[7] == '-' && is_digit(t[0]) && is_digit(t[1]) &&
      is_digit(t[2]) && is_digit(t[3]) && is_digit(t[5]) && is_digit(t[6]) && is_digit(t[8]) &&
      is_digit(t[9])) {
    int64_t y = (t[0] - '0') * 1000 + (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
    unsigned m = unsigned((t[5] - '0') * 10 + (t[6] - '0'));
    unsigned d = unsigned((t[8] - '0') * 10 + (t[9] - '0'));
    static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m >= 1 && m <= 12 && d >= 1) {
      bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
      if (d <= kDays[m - 1] + (m == 2 && leap ? 1u : 0u)) return int32_t(days_from_civil(y, m, d));
    }
  }
  return frame::parse_date(t);
}

}  // namespace vayl::csv
