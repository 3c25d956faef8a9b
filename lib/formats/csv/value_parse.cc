#include "lib/formats/csv/value_parse.h"

#include <charconv>

#include "lib/frame/compute.h"

namespace vayl::csv {

std::optional<uint64_t> parse_uint64_value(std::string_view t) {
  size_t n = t.size();
  if (n > 0 && n <= 19) {
    uint64_t v = 0;
    size_t j = 0;
    for (; j < n && value_parse_detail::is_digit(t[j]); ++j) v = v * 10 + uint64_t(t[j] - '0');
    if (j == n) return v;
  }
  return frame::parse_uint64(t);
}

// A text the inline form did not read: a plain number too long for it goes through from_chars
// (exact for every plain decimal), anything else to the frame.
std::optional<double> parse_float64_slow(std::string_view t, bool plain) {
  if (plain) {
    double v = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return v;
  }
  return frame::parse_float64(t);
}

}  // namespace vayl::csv
