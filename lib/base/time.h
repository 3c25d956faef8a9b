// Wall-clock time texts in RFC 3339, UTC.
//
// Thread-safe; never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vayl {

// The current system time as "YYYY-MM-DDTHH:MM:SS[.fraction]Z": the fraction is the nanoseconds
// in nine digits less their trailing zeros, absent on a whole second. Falls back to
// "1970-01-01T00:00:00Z" when the time cannot be formatted.
std::string now_rfc3339();

// The same form for a time given as nanoseconds since the Unix epoch.
std::string format_rfc3339_ns(int64_t unix_ns);

// An instant as whole seconds since the Unix epoch (negative before 1970) and the nanoseconds
// within that second (0 to 999999999). Ordered as the instants are.
struct UnixInstant {
  int64_t seconds = 0;
  uint32_t nanos = 0;
  auto operator<=>(const UnixInstant&) const = default;
};

// The instant of `unix_ns` nanoseconds since the Unix epoch.
UnixInstant unix_instant_from_ns(int64_t unix_ns);

// Parses an RFC 3339 date-time: "YYYY-MM-DD", "T" (or "t" or one space), "HH:MM:SS", an optional
// fraction of one to nine digits after '.', and "Z" (or "z") or a "+HH:MM"/"-HH:MM" offset. A
// leap second (":60") counts as the first instant of the next minute. Nothing for any other text,
// a day that the month does not have, or fields out of range.
std::optional<UnixInstant> parse_rfc3339(std::string_view text);

// Nanoseconds since the Unix epoch, from the system clock.
int64_t now_unix_ns();

// Civil date from days since 1970-01-01 and back (proleptic Gregorian).
void civil_from_days(int64_t days, int64_t* year, unsigned* month, unsigned* day);
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);

}  // namespace vayl
