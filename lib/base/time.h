// Wall-clock time texts in RFC 3339, UTC.
//
// Thread-safe; never fails.
#pragma once

#include <cstdint>
#include <string>

namespace vayl {

// The current system time as "YYYY-MM-DDTHH:MM:SS[.fraction]Z": the fraction is the nanoseconds
// in nine digits less their trailing zeros, absent on a whole second. Falls back to
// "1970-01-01T00:00:00Z" when the time cannot be formatted.
std::string now_rfc3339();

// The same form for a time given as nanoseconds since the Unix epoch.
std::string format_rfc3339_ns(int64_t unix_ns);

// Nanoseconds since the Unix epoch, from the system clock.
int64_t now_unix_ns();

// Civil date from days since 1970-01-01 and back (proleptic Gregorian).
void civil_from_days(int64_t days, int64_t* year, unsigned* month, unsigned* day);
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);

}  // namespace vayl
