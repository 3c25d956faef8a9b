// Parsers and writers of the text forms of typed values. README.md documents every form; keep the
// two in step.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include "lib/base/checked.h"
#include "lib/base/time.h"
#include "lib/frame/compute.h"
#include "lib/frame/value_text.h"

namespace vayl::frame {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kSecondsPerDay = 86400;

// Compares against ASCII bounds directly, so unlike std::isdigit it ignores the locale and is well
// defined for negative char values.
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly n ASCII digits at s[pos].
bool digits_at(std::string_view s, size_t pos, size_t n, int* out) {
  // A short text is refused before any read, so callers may pass positions past the end. The
  // result is stored only once all n digits have passed, and no sign or space is accepted: "+1"
  // fails as a two-digit field.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (!is_digit(c)) return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// Gregorian rule: 1900 is not a leap year, 2000 is, and so is year 0, which the date parser
// accepts.
bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must already be within 1 to 12, because it indexes the table unchecked.
int days_in_month(int64_t y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// "YYYY-MM-DD" at the start of s; days since the epoch.
bool parse_date_prefix(std::string_view s, int64_t* days) {
  int y, m, d;
  // The length test must come first, since it is what makes reading s[4] and s[7] valid. Text
  // after the tenth character is ignored here; callers decide whether a tail is allowed.
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return false;
  if (!digits_at(s, 0, 4, &y) || !digits_at(s, 5, 2, &m) || !digits_at(s, 8, 2, &d)) return false;
  // The month range is tested before days_in_month runs, so the short-circuit keeps the table
  // index in bounds. 2023-02-29 fails here, while 2024-02-29 passes.
  if (m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) return false;
  *days = days_from_civil(y, unsigned(m), unsigned(d));
  return true;
}

// "HH:MM", "HH:MM:SS" or "HH:MM:SS.f" (1 to 9 fraction digits), the whole of s; ns of the day.
bool parse_clock(std::string_view s, int64_t* ns) {
  int h, mi, sec = 0;
  if (s.size() < 5 || s[2] != ':') return false;
  if (!digits_at(s, 0, 2, &h) || !digits_at(s, 3, 2, &mi)) return false;
  // Hour 24 is refused, and the check on seconds below likewise refuses a leap second written as
  // :60. A successful result therefore stays under 86400 seconds.
  if (h > 23 || mi > 59) return false;
  int64_t frac = 0;
  if (s.size() > 5) {
    // Once anything follows "HH:MM", a complete ":SS" is required, so "12:30:" and "12:30:5" both
    // fail.
    if (s.size() < 8 || s[5] != ':' || !digits_at(s, 6, 2, &sec) || sec > 59) return false;
    if (s.size() > 8) {
      if (s[8] != '.') return false;
      const size_t nd = s.size() - 9;
      // A bare trailing point is refused, and so are more than nine digits: finer fractions are an
      // error and are not rounded.
      if (nd < 1 || nd > 9) return false;
      for (size_t i = 0; i < nd; ++i) {
        char c = s[9 + i];
        if (!is_digit(c)) return false;
        frac = frac * 10 + (c - '0');
      }
      // Scales the fraction to nanoseconds by its digit count: ".5" reads as 5 with nd = 1, and
      // eight multiplications make it 500000000.
      for (size_t i = nd; i < 9; ++i) frac *= 10;
    }
  }
  *ns = (int64_t(h) * 3600 + int64_t(mi) * 60 + sec) * kNanosPerSecond + frac;
  return true;
}

// C++ division truncates toward zero, so an inexact quotient with operands of opposite sign is
// lowered by one: floor_div(-1, 1000) is -1, not 0. Times before the epoch depend on this to land
// in the preceding second and day.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Writes v (< 100) in two digits.
inline char* write2(char* p, unsigned v) {
  p[0] = char('0' + v / 10);
  p[1] = char('0' + v % 10);
  return p + 2;
}

// Writes v with at least `width` digits, zero padded.
char* write_padded(char* p, uint64_t v, int width) {
  // The two common widths skip std::to_chars. A value too wide for its field falls through to the
  // general path and is written in full, so the width is a minimum and nothing is cut off.
  if (width == 2 && v < 100) return write2(p, unsigned(v));
  if (width == 4 && v < 10000) {
    write2(p, unsigned(v / 100));
    write2(p + 2, unsigned(v % 100));
    return p + 4;
  }
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  int len = int(r.ptr - tmp);
  for (int i = len; i < width; ++i) *p++ = '0';
  std::memcpy(p, tmp, size_t(len));
  return p + len;
}

// Appends ".fraction" for `frac` units out of `digits` decimal places, without trailing zeros;
// nothing when frac is 0.
char* write_fraction(char* p, int64_t frac, int digits) {
  // Returning early on zero also guarantees that the trimming loop below stops at a nonzero digit,
  // so a point is never written without digits after it.
  if (frac == 0) return p;
  char tmp[12];
  // Fills from the right so that leading zeros survive: frac 5000000 with 9 digits gives
  // "005000000", which trims to ".005". frac must be below 10^digits, and digits may not exceed
  // the 12 characters of tmp.
  for (int i = digits - 1; i >= 0; --i) {
    tmp[i] = char('0' + frac % 10);
    frac /= 10;
  }
  int len = digits;
  while (len > 0 && tmp[len - 1] == '0') --len;
  *p++ = '.';
  std::memcpy(p, tmp, size_t(len));
  return p + len;
}

// Shortest round-trip layout of a finite or special floating-point value, from its scientific
// form as std::to_chars writes it ("d.ddde+XX").
template <class F>
size_t write_float(char* out, F v) {
  // Special values are handled before the digit code, which expects a mantissa and an exponent.
  // The sign of a NaN is dropped, that of an infinity is kept.
  if (std::isnan(v)) {
    std::memcpy(out, "nan", 3);
    return 3;
  }
  if (std::isinf(v)) {
    if (v < 0) {
      std::memcpy(out, "-inf", 4);
      return 4;
    }
    std::memcpy(out, "inf", 3);
    return 3;
  }
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  const char* end = r.ptr;
  char* o = out;
  // The sign is taken from the text and not from a comparison with zero, so negative zero keeps
  // its minus and comes out as "-0.0".
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  // The mantissa is "d" or "d.ddd": its digits are p[0] and p[2 .. e).
  const char* e = static_cast<const char*>(std::memchr(p, 'e', size_t(end - p)));
  if (e == nullptr) e = end;
  char digits[32];
  digits[0] = p[0];
  int nd = 1;
  // Copies the digits after the point, closing the gap it leaves: "1.25e+02" gives digits "125",
  // nd 3 and, further down, exp 2.
  if (e - p > 2) {
    std::memcpy(digits + 1, p + 2, size_t(e - p - 2));
    nd += int(e - p - 2);
  }
  p = e;
  int exp = 0;
  if (p < end) {  // "e+XX" or "e-XXX"
    const bool neg_exp = p[1] == '-';
    for (const char* q = p + 2; q < end; ++q) exp = exp * 10 + (*q - '0');
    if (neg_exp) exp = -exp;
  }
  // Exponents from -4 to 15 use positional layout and the rest scientific: 0.0001 stays "0.0001",
  // 0.00001 becomes "1e-05", and 1e16 becomes "1e+16". Positional output always has a point and at
  // least one digit after it, so 100 is written "100.0".
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      *o++ = '0';
      *o++ = '.';
      // The digit's place after the point is -exp, so one zero fewer precedes it: 2.5e-3 has exp
      // -3 and becomes "0.0025".
      for (int i = 0; i < -exp - 1; ++i) *o++ = '0';
      std::memcpy(o, digits, size_t(nd));
      o += nd;
    } else {
      const int int_digits = exp + 1;
      // Either the digits reach the units place and are split there, or zeros fill the gap: "125"
      // with exp 1 gives "12.5", and "12" with exp 3 gives "1200.0".
      if (nd >= int_digits) {
        std::memcpy(o, digits, size_t(int_digits));
        o += int_digits;
      } else {
        std::memcpy(o, digits, size_t(nd));
        std::memset(o + nd, '0', size_t(int_digits - nd));
        o += int_digits;
      }
      *o++ = '.';
      if (nd > int_digits) {
        std::memcpy(o, digits + int_digits, size_t(nd - int_digits));
        o += nd - int_digits;
      } else {
        *o++ = '0';
      }
    }
  } else {
    *o++ = digits[0];
    if (nd > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, size_t(nd - 1));
      o += nd - 1;
    }
    *o++ = 'e';
    *o++ = exp < 0 ? '-' : '+';
    o = write_padded(o, uint64_t(exp < 0 ? -exp : exp), 2);
  }
  return size_t(o - out);
}

// The magnitude class of a decimal floating-point text that std::from_chars found out of range:
// true when it is too large (overflow), false when too small (underflow).
bool float_text_overflows(std::string_view s) {
  // Only the order of magnitude is needed here, because the text is already known to lie outside
  // the type's range at one end or the other. A rough power of ten is enough to tell which.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  int64_t int_digits = 0;  // significant digits before the point
  int64_t lead_zeros = 0;  // zeros after the point before the first significant digit
  bool seen_nonzero = false;
  for (; i < s.size() && is_digit(s[i]); ++i) {
    if (s[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++int_digits;
  }
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && is_digit(s[i]); ++i) {
      if (!seen_nonzero && s[i] == '0') ++lead_zeros;
      else seen_nonzero = true;
    }
  }
  int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    for (; i < s.size() && is_digit(s[i]); ++i) {
      // Stops accumulating once exp reaches 100000000, which keeps it below 10^9 however long the
      // exponent is. Later digits are still consumed but ignored.
      if (exp < 100000000) exp = exp * 10 + (s[i] - '0');
    }
    if (neg) exp = -exp;
  }
  // mag is the power of ten of the first significant digit: "123e400" gives 2 + 400 = 402, an
  // overflow, and "0.001e-400" gives -(2 + 1) - 400 = -403, an underflow.
  const int64_t mag = int_digits > 0 ? int_digits - 1 + exp : -(lead_zeros + 1) + exp;
  return mag >= 0;
}

// Clinger's fast path: a text "[-+]digits[.digits]" with at most 15 significant digits and at
// most 22 fraction digits is m / 10^k with m and 10^k both exact doubles, so one IEEE division
// gives the correctly rounded value. Returns false for every other text (the caller then uses
// the general reader).
bool parse_float64_fast(std::string_view s, double* out) {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  size_t i = 0;
  const size_t n = s.size();
  bool neg = false;
  if (i < n && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  uint64_t m = 0;
  int sig = 0;  // significant digits taken into m
  int frac = 0;
  bool any = false;
  for (; i < n; ++i) {
    // Unsigned subtraction wraps characters below '0' to huge values, so the single test d > 9
    // rejects everything that is not a digit.
    const unsigned d = unsigned(uint8_t(s[i])) - unsigned('0');
    if (d > 9) break;
    any = true;
    // Leading zeros do not count as significant, so "0.001" uses one of the 15 digits. They do
    // count toward the fraction limit, because each one raises the power of ten to divide by.
    if (m != 0 || d != 0) ++sig;
    m = m * 10 + d;
    if (sig > 15) return false;
  }
  if (i < n && s[i] == '.') {
    for (++i; i < n; ++i) {
      const unsigned d = unsigned(uint8_t(s[i])) - unsigned('0');
      if (d > 9) break;
      any = true;
      if (m != 0 || d != 0) ++sig;
      m = m * 10 + d;
      if (sig > 15 || ++frac > 22) return false;
    }
  }
  // Refuses texts without a digit, such as "." or "-", and those with something left over, such as
  // an exponent, "inf" or "nan". This is not yet an error, as parse_float still tries the general
  // reader.
  if (!any || i != n) return false;
  // "-12.75" arrives here as m = 1275 and frac = 2, giving 1275 / 100 = 12.75. The sign is applied
  // afterwards, so "-0" yields negative zero.
  const double v = double(m) / kPow10[frac];
  *out = neg ? -v : v;
  return true;
}

template <class F>
std::optional<F> parse_float(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // Only the 8-byte type takes the shortcut. Narrowing its result to float would round a second
  // time and could miss the nearest float.
  if constexpr (sizeof(F) == 8) {
    // Sign, 15 digits and a point at most (longer texts would fail the fast path anyway).
    double v;
    if (s.size() <= 17 && parse_float64_fast(s, &v)) return v;
  }
  std::string_view p = s;
  // std::from_chars does not accept a leading plus, so it is removed here. The second test is
  // needed because "+-5" would otherwise be read as -5.
  if (p[0] == '+') {
    p.remove_prefix(1);
    if (p.empty() || p[0] == '+' || p[0] == '-') return std::nullopt;
  }
  F v{};
  auto r = std::from_chars(p.data(), p.data() + p.size(), v, std::chars_format::general);
  // The whole text must be consumed. This also rejects texts that match nothing, since the
  // returned pointer then stays at the start.
  if (r.ptr != p.data() + p.size()) return std::nullopt;
  if (std::isnan(v) && p.back() == ')') return std::nullopt;  // "nan(...)" payloads
  // std::from_chars leaves v unchanged when out of range and does not say which end was passed.
  // The text is therefore classified separately, and the result saturates to a signed infinity or
  // a signed zero instead of failing.
  if (r.ec == std::errc::result_out_of_range) {
    const bool neg = p[0] == '-';
    if (float_text_overflows(p)) {
      return neg ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
    }
    return neg ? -F(0) : F(0);
  }
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

// Unsigned magnitude of a signed decimal integer text: sign (+1, -1) and digits.
bool parse_magnitude(std::string_view s, bool* negative, uint64_t* magnitude) {
  size_t i = 0;
  *negative = false;
  if (s.empty()) return false;
  if (s[0] == '+' || s[0] == '-') {
    *negative = s[0] == '-';
    i = 1;
  }
  // Refuses a lone sign. The zero-skipping loop after it leaves at least one character, so "000"
  // is still read as 0.
  if (i == s.size()) return false;
  // Skip leading zeros, so that only the significant digits count toward the 20-digit limit.
  while (i + 1 < s.size() && s[i] == '0') ++i;
  const size_t digits = s.size() - i;
  // The largest uint64 value, 18446744073709551615, has 20 digits, so a longer significant part
  // cannot fit.
  if (digits > 20) return false;
  uint64_t acc = 0;
  // Up to 19 digits cannot overflow; the 20th is checked.
  const size_t safe = digits < 19 ? digits : 19;
  for (size_t k = 0; k < safe; ++k, ++i) {
    const unsigned d = unsigned(uint8_t(s[i])) - unsigned('0');
    if (d > 9) return false;
    acc = acc * 10 + d;
  }
  if (i < s.size()) {
    const unsigned d = unsigned(uint8_t(s[i])) - unsigned('0');
    if (d > 9) return false;
    if (!checked_mul(acc, uint64_t{10}, acc) || !checked_add(acc, uint64_t{d}, acc)) {
      return false;
    }
  }
  *magnitude = acc;
  return true;
}

// n may be at most 38, as 10^39 does not fit in a signed 128-bit integer.
int128 pow10_128(int n) {
  int128 v = 1;
  for (int i = 0; i < n; ++i) v *= 10;
  return v;
}

}  // namespace

// ---- parsers ----

std::optional<bool> parse_bool(std::string_view text) {
  switch (text.size()) {
    case 1:
      if (text[0] == '1') return true;
      if (text[0] == '0') return false;
      return std::nullopt;
    case 4:
      // Setting bit 0x20 folds ASCII case, and for each of these letters only its upper and lower
      // forms map to it. Mixed case such as "tRuE" is therefore accepted without matching other
      // characters.
      if ((text[0] | 0x20) == 't' && (text[1] | 0x20) == 'r' && (text[2] | 0x20) == 'u' &&
          (text[3] | 0x20) == 'e') {
        return true;
      }
      return std::nullopt;
    case 5:
      if ((text[0] | 0x20) == 'f' && (text[1] | 0x20) == 'a' && (text[2] | 0x20) == 'l' &&
          (text[3] | 0x20) == 's' && (text[4] | 0x20) == 'e') {
        return false;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

namespace detail {

bool parse_int64_into(std::string_view text, int64_t* out) {
  bool neg;
  uint64_t mag;
  if (!parse_magnitude(text, &neg, &mag)) return false;
  if (neg) {
    // The negative side reaches one further than the positive: a magnitude of exactly 2^63 is
    // allowed and becomes the int64 minimum. Negating in unsigned arithmetic below avoids the
    // signed overflow that -int64_t(mag) would cause for it.
    if (mag > uint64_t(1) << 63) return false;
    *out = int64_t(0 - mag);
    return true;
  }
  if (mag > uint64_t(std::numeric_limits<int64_t>::max())) return false;
  *out = int64_t(mag);
  return true;
}

bool parse_uint64_into(std::string_view text, uint64_t* out) {
  bool neg;
  uint64_t mag;
  if (!parse_magnitude(text, &neg, &mag)) return false;
  // "-0" is accepted as zero; any other negative text is refused.
  if (neg && mag != 0) return false;
  *out = mag;
  return true;
}

bool parse_date_into(std::string_view text, int32_t* out) {
  int64_t days;
  // Demands exactly ten characters, because parse_date_prefix alone would accept trailing text.
  // Four-digit years keep the day count well inside int32.
  if (text.size() != 10 || !parse_date_prefix(text, &days)) return false;
  *out = int32_t(days);
  return true;
}

}  // namespace detail

std::optional<int64_t> parse_int64(std::string_view text) {
  int64_t v;
  if (!detail::parse_int64_into(text, &v)) return std::nullopt;
  return v;
}

std::optional<uint64_t> parse_uint64(std::string_view text) {
  uint64_t v;
  if (!detail::parse_uint64_into(text, &v)) return std::nullopt;
  return v;
}

std::optional<double> parse_float64(std::string_view text) { return parse_float<double>(text); }
std::optional<float> parse_float32(std::string_view text) { return parse_float<float>(text); }

std::optional<int32_t> parse_date(std::string_view text) {
  int32_t days;
  if (!detail::parse_date_into(text, &days)) return std::nullopt;
  return days;
}

std::optional<int64_t> parse_time(std::string_view text) {
  int64_t ns;
  if (!parse_clock(text, &ns)) return std::nullopt;
  return ns;
}

std::optional<int64_t> parse_datetime(std::string_view text, TimeUnit unit) {
  int64_t days;
  // A date alone is a complete datetime and means midnight with no offset. Once an eleventh
  // character is present, a clock time must follow.
  if (text.size() < 10 || !parse_date_prefix(text, &days)) return std::nullopt;
  int64_t tod = 0;
  int64_t offset_seconds = 0;
  if (text.size() > 10) {
    const char sep = text[10];
    if (sep != ' ' && sep != 'T' && sep != 't') return std::nullopt;
    std::string_view rest = text.substr(11);
    // A zone designator: "Z", or "+HH", "+HHMM", "+HH:MM" (and "-").
    size_t zone = std::string_view::npos;
    // None of these characters can occur in a valid clock time, so the first one found starts the
    // zone. The search covers only the part after the separator, where the hyphens of the date
    // cannot be mistaken for an offset.
    for (size_t k = 0; k < rest.size(); ++k) {
      const char c = rest[k];
      if (c == 'Z' || c == 'z' || c == '+' || c == '-') {
        zone = k;
        break;
      }
    }
    if (zone != std::string_view::npos) {
      std::string_view z = rest.substr(zone);
      rest = rest.substr(0, zone);
      if (z.size() == 1 && (z[0] == 'Z' || z[0] == 'z')) {
        offset_seconds = 0;
      } else if (z[0] == '+' || z[0] == '-') {
        int oh = 0, om = 0;
        const std::string_view d = z.substr(1);
        bool ok = false;
        if (d.size() == 2) ok = digits_at(d, 0, 2, &oh);
        else if (d.size() == 4) ok = digits_at(d, 0, 2, &oh) && digits_at(d, 2, 2, &om);
        else if (d.size() == 5) ok = d[2] == ':' && digits_at(d, 0, 2, &oh) && digits_at(d, 3, 2, &om);
        if (!ok || oh > 23 || om > 59) return std::nullopt;
        // The sign applies to hours and minutes together: "-05:30" is -19800 seconds.
        offset_seconds = (int64_t(oh) * 3600 + om * 60) * (z[0] == '-' ? -1 : 1);
      } else {
        return std::nullopt;
      }
    }
    if (!parse_clock(rest, &tod)) return std::nullopt;
  }
  // Whole seconds and the fraction in the target unit (floor), in 64-bit arithmetic: days are
  // within years 0000-9999, so the seconds never overflow; only the final scaling can.
  const int64_t secs = days * kSecondsPerDay + tod / kNanosPerSecond - offset_seconds;
  const int64_t ups = detail::units_per_second(unit);
  // Digits finer than the unit are dropped: .123456789 in milliseconds is 123456789 / 1000000 =
  // 123. Since tod is never negative, this rounds down before the epoch as well.
  const int64_t frac = (tod % kNanosPerSecond) / (kNanosPerSecond / ups);
  int64_t v;
  if (!checked_mul(secs, ups, v) || !checked_add(v, frac, v)) {
    return std::nullopt;
  }
  return v;
}

std::optional<int128> parse_decimal(std::string_view text, uint8_t precision, uint8_t scale) {
  if (precision < 1 || precision > 38 || scale > precision || text.empty()) return std::nullopt;
  size_t i = 0;
  bool neg = false;
  if (text[0] == '+' || text[0] == '-') {
    neg = text[0] == '-';
    i = 1;
  }
  // Significant digits (leading zeros dropped) and the count of fraction digits among them.
  std::string digits;
  int64_t frac_digits = 0;
  bool any_digit = false;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    any_digit = true;
    if (!digits.empty() || text[i] != '0') digits.push_back(text[i]);
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && is_digit(text[i]); ++i) {
      any_digit = true;
      // Counts every digit after the point, including leading zeros that are not stored: "0.05"
      // gives digits "5" and frac_digits 2. The shift below relies on that.
      ++frac_digits;
      if (!digits.empty() || text[i] != '0') digits.push_back(text[i]);
    }
  }
  if (!any_digit) return std::nullopt;
  int64_t exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) eneg = text[i++] == '-';
    // An exponent mark needs at least one digit, so "1e" and "1e+" fail.
    if (i == text.size()) return std::nullopt;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      if (exp < 100000000) exp = exp * 10 + (text[i] - '0');
    }
    if (eneg) exp = -exp;
  }
  if (i != text.size()) return std::nullopt;
  // unscaled = digits * 10^shift
  const int64_t shift = exp - frac_digits + scale;
  const int64_t nd = int64_t(digits.size());
  const int128 limit = pow10_128(precision);
  int128 acc = 0;
  if (shift >= 0) {
    // The digit count is checked before any arithmetic, which keeps acc within 38 digits. Zero has
    // no stored digits and passes with any exponent; the acc != 0 condition below then spares it a
    // very long loop.
    if (nd + shift > precision && nd > 0) return std::nullopt;
    for (char c : digits) acc = acc * 10 + (c - '0');
    for (int64_t k = 0; k < shift && acc != 0; ++k) acc *= 10;
  } else {
    const int64_t drop = -shift;
    // keep is the number of leading digits that survive. At 0 only rounding can produce a nonzero
    // result: "0.005" at scale 2 becomes 1, that is 0.01. When keep is negative the value is under
    // a tenth of the last place and becomes 0.
    const int64_t keep = nd - drop;
    if (keep > precision) return std::nullopt;
    for (int64_t k = 0; k < keep; ++k) acc = acc * 10 + (digits[size_t(k)] - '0');
    // Round half away from zero on the first dropped digit.
    if (keep >= 0 && keep < nd && digits[size_t(keep)] >= '5') acc += 1;
  }
  // Catches rounding that carries into an extra digit: "9.995" with precision 3 and scale 2 keeps
  // 999, rounds to 1000 and is refused.
  if (acc >= limit) return std::nullopt;
  return neg ? -acc : acc;
}

// ---- writers ----

namespace detail {

int64_t units_per_second(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Milli: return 1000;
    case TimeUnit::Micro: return 1000000;
    case TimeUnit::Nano: return 1000000000;
  }
  // Reached only by a value outside the enumerators, which is then treated as microseconds.
  return 1000000;
}

// The buffer must hold kMaxValueText characters, as that is the bound given to std::to_chars. Like
// the other writers, this returns the length and adds no terminator.
size_t write_int64(char* out, int64_t v) {
  return size_t(std::to_chars(out, out + kMaxValueText, v).ptr - out);
}

size_t write_uint64(char* out, uint64_t v) {
  return size_t(std::to_chars(out, out + kMaxValueText, v).ptr - out);
}

size_t write_float64(char* out, double v) { return write_float(out, v); }
size_t write_float32(char* out, float v) { return write_float(out, v); }

namespace {
// "YYYY-MM-DD" for any day count (years beyond 0-9999 as README.md says).
char* write_civil_date(char* p, int64_t days) {
  int64_t y;
  unsigned m, d;
  civil_from_days(days, &y, &m, &d);
  if (y < 0) {
    *p++ = '-';
    p = write_padded(p, uint64_t(-y), 4);
  } else {
    p = write_padded(p, uint64_t(y), 4);
  }
  *p++ = '-';
  p = write2(p, m);
  *p++ = '-';
  return write2(p, d);
}
}  // namespace

size_t write_date(char* out, int32_t days) { return size_t(write_civil_date(out, days) - out); }

size_t write_time(char* out, int64_t ns) {
  char* p = out;
  uint64_t mag;
  if (ns < 0) {
    *p++ = '-';
    // Negating in unsigned arithmetic gives the right magnitude even for the int64 minimum, which
    // has no positive counterpart.
    mag = uint64_t(0) - uint64_t(ns);
  } else {
    mag = uint64_t(ns);
  }
  const uint64_t secs = mag / uint64_t(kNanosPerSecond);
  const uint64_t frac = mag % uint64_t(kNanosPerSecond);
  // Hours are not wrapped at 24, so 90000 seconds is written "25:00:00". Two digits are only the
  // minimum width.
  p = write_padded(p, secs / 3600, 2);
  *p++ = ':';
  p = write2(p, unsigned(secs / 60 % 60));
  *p++ = ':';
  p = write2(p, unsigned(secs % 60));
  p = write_fraction(p, int64_t(frac), 9);
  return size_t(p - out);
}

size_t write_datetime(char* out, int64_t value, TimeUnit unit) {
  const int64_t per = units_per_second(unit);
  // Floors twice, so that the time of day is never negative. A value of -1 in milliseconds gives
  // secs -1 and sub 999, then day -1 and sod 86399, which is written as 23:59:59.999 on the day
  // before the epoch.
  const int64_t secs = floor_div(value, per);
  int64_t sub = value % per;  // not value - secs * per, which overflows near the int64 limits
  if (sub < 0) sub += per;
  const int64_t days = floor_div(secs, kSecondsPerDay);
  const int64_t sod = secs - days * kSecondsPerDay;
  char* p = write_civil_date(out, days);
  *p++ = ' ';
  // The time of day in nanoseconds: the fraction trims to the same digits in every unit.
  return size_t(p - out) + write_time(p, sod * kNanosPerSecond + sub * (kNanosPerSecond / per));
}

size_t write_decimal(char* out, int128 unscaled, uint8_t scale) {
  char tmp[48];
  int n = 0;
  uint128 mag = unscaled < 0 ? uint128(0) - uint128(unscaled)
                                       : uint128(unscaled);
  do {
    // Digits are produced lowest first and then padded to scale + 1, so that at least one stands
    // before the point: 5 at scale 2 is stored as "500" and written backwards as "0.05". tmp has
    // 48 places, so scale must stay below 48.
    tmp[n++] = char('0' + int(mag % 10));
    mag /= 10;
  } while (mag != 0);
  while (n < int(scale) + 1) tmp[n++] = '0';
  char* p = out;
  if (unscaled < 0) *p++ = '-';
  for (int i = n - 1; i >= 0; --i) {
    *p++ = tmp[i];
    // tmp[scale] is the units digit, so the point follows it. At scale 0 no point is written.
    if (i == int(scale) && scale > 0) *p++ = '.';
  }
  return size_t(p - out);
}

}  // namespace detail

// ---- formatters ----

namespace {
template <class Fn>
std::string via_buffer(Fn fn) {
  char buf[detail::kMaxValueText];
  // The buffer lives only for this call, and the string copies just the length that fn reports.
  return std::string(buf, fn(buf));
}
}  // namespace

std::string format_float64(double v) {
  return via_buffer([&](char* b) { return detail::write_float64(b, v); });
}
std::string format_float32(float v) {
  return via_buffer([&](char* b) { return detail::write_float32(b, v); });
}
std::string format_date(int32_t days) {
  return via_buffer([&](char* b) { return detail::write_date(b, days); });
}
std::string format_time(int64_t ns) {
  return via_buffer([&](char* b) { return detail::write_time(b, ns); });
}
std::string format_datetime(int64_t value, TimeUnit unit) {
  return via_buffer([&](char* b) { return detail::write_datetime(b, value, unit); });
}
std::string format_decimal(int128 unscaled, uint8_t scale) {
  // The cap limits the padding in write_decimal to 39 digits, which fits its temporary buffer.
  if (scale > 38) scale = 38;
  return via_buffer([&](char* b) { return detail::write_decimal(b, unscaled, scale); });
}

namespace {

// Scientific shortest round-trip digits laid out without exponent.
std::string plain_from_scientific(std::string_view sci) {
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // The text must contain an 'e', since both the mantissa and the exponent are cut at its
  // position. The plus is then removed because std::from_chars would stop at it and leave the
  // exponent 0.
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // point tells where the decimal point falls among the digits. "1.25e-03" gives -2 and "0.00125",
  // "1.2345e+02" gives 3 and "123.45", and "1.5e+20" gives 21, so 19 zeros follow "15". Whole
  // numbers get no point, unlike in write_float.
  long point = long(exponent) + 1;  // digits before the decimal point
  long n = long(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(size_t(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(size_t(point - n), '0');
  } else {
    out += digits.substr(0, size_t(point));
    out.push_back('.');
    out += digits.substr(size_t(point));
  }
  return out;
}

template <class F>
std::string plain_decimal(F v) {
  // Infinities and NaN have no exponent to lay out, so they take the text of the ordinary
  // formatter.
  if (!std::isfinite(v)) return format_float64(double(v));
  char buf[64];
  // v keeps its own type here, so a float gets the shortest digits that identify it as a float:
  // 0.1f becomes "0.1". Widening it to double first would expose many more digits.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return plain_from_scientific(std::string_view(buf, size_t(r.ptr - buf)));
}

}  // namespace

std::string format_plain_decimal(double v) { return plain_decimal(v); }
std::string format_plain_decimal(float v) { return plain_decimal(v); }

}  // namespace vayl::frame
