// Table tests of the single-value parsers and writers behind the casts (lib/frame/README.md).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "lib/frame/compute.h"

namespace vayl::frame {
namespace {

// Pins down the text forms of single values from both sides: tables fix which texts a parser
// accepts and what value it gives, with std::nullopt as the rejection, and other tables fix the
// exact text a formatter writes. Seeded random loops then compare floats with the C library's
// readers and check that a written value reads back unchanged. The tests share no state and can
// run in any order, and the generators have fixed seeds, so a failing text comes up again on the
// next run.
TEST(FrameParse, BooleanTextRule) {
  struct Case {
    const char* text;
    std::optional<bool> want;
  } cases[] = {
      {"1", true},     {"true", true},   {"TRUE", true},  {"True", true},   {"0", false},
      {"false", false}, {"FALSE", false}, {"", std::nullopt}, {" true", std::nullopt},
      {"true ", std::nullopt}, {"yes", std::nullopt}, {"t", std::nullopt}, {"01", std::nullopt},
      {"2", std::nullopt}, {"truE\n", std::nullopt}, {"f", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_bool(c.text), c.want) << "'" << c.text << "'";
}

// The whole text has to be a number in range. A leading plus and leading zeros are accepted, both
// int64 limits parse, and one step beyond either limit is a rejection rather than a wrapped or
// clamped value.
TEST(FrameParse, Int64) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"12", 12},
      {"+12", 12},
      {"-12", -12},
      {"007", 7},
      {"-0", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"abc", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE is not a digit here
  };
  for (const auto& c : cases) EXPECT_EQ(parse_int64(c.text), c.want) << "'" << c.text << "'";
}

TEST(FrameParse, UInt64) {
  EXPECT_EQ(parse_uint64("18446744073709551615"), std::numeric_limits<uint64_t>::max());
  // One above the maximum, 2^64, has to be rejected; plain wrapping arithmetic would give 0.
  EXPECT_EQ(parse_uint64("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_uint64("+5"), 5u);
  // The minus sign is not an error in itself: "-0" reads as 0, while "-1" is rejected because no
  // unsigned value can hold it.
  EXPECT_EQ(parse_uint64("-0"), 0u);
  EXPECT_EQ(parse_uint64("-1"), std::nullopt);
  EXPECT_EQ(parse_uint64(""), std::nullopt);
}

// Values beyond the range of double are not rejections: "1e400" gives infinity and "1e-400" gives
// zero. Hex floats and "nan(1)" are rejected although strtod accepts them, so the grammar here is
// narrower than the C library's.
TEST(FrameParse, Float64) {
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"0", 0.0},
      {"1.5", 1.5},
      {"+1.5", 1.5},
      {"-1.5", -1.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"1E3", 1000.0},
      {"1e+3", 1000.0},
      {"2.5e-3", 0.0025},
      {"0.1", 0.1},
      {"1e400", std::numeric_limits<double>::infinity()},
      {"-1e400", -std::numeric_limits<double>::infinity()},
      {"1e-400", 0.0},
      {"4.9e-324", 4.9e-324},
      {"inf", std::numeric_limits<double>::infinity()},
      {"+Infinity", std::numeric_limits<double>::infinity()},
      {"-INF", -std::numeric_limits<double>::infinity()},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1,5", std::nullopt},
      {"1e", std::nullopt},
      {"e3", std::nullopt},
      {".", std::nullopt},
      {"+-1", std::nullopt},
      {"++1", std::nullopt},
      {"0x1p3", std::nullopt},
      {"nan(1)", std::nullopt},
      {"1_0", std::nullopt},
      {"infinit", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_float64(c.text);
    // Has to be an ASSERT: it leaves the test when just one side holds a value, so the block below
    // can dereference both optionals.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << "'" << c.text << "'";
    if (got) {
      EXPECT_EQ(*got, *c.want) << "'" << c.text << "'";
      // 0.0 and -0.0 compare equal, so the sign needs a check of its own.
      EXPECT_EQ(std::signbit(*got), std::signbit(*c.want)) << "'" << c.text << "'";
    }
  }
  // NaN is unequal to itself, so these texts cannot be rows of the table above.
  EXPECT_TRUE(std::isnan(*parse_float64("nan")));
  EXPECT_TRUE(std::isnan(*parse_float64("NaN")));
  EXPECT_TRUE(std::isnan(*parse_float64("-nan")));
  // Underflow to zero keeps the sign, so the result is -0.0.
  EXPECT_TRUE(std::signbit(*parse_float64("-1e-400")));
}

// Random decimal texts read by strtod/strtof (the C library's independent, correctly rounded
// readers, in the "C" locale) and by our parsers must agree bit for bit.
TEST(FrameParse, FloatsAgreeWithStrtod) {
  std::mt19937_64 rng(7);
  auto digits = [&](int max) {
    std::string d;
    // Gives 1 to max digits, so a text never has an empty integer or fraction part and both
    // parsers have to accept it.
    const int n = int(rng() % uint64_t(max)) + 1;
    for (int i = 0; i < n; ++i) d.push_back(char('0' + rng() % 10));
    return d;
  };
  for (int i = 0; i < 50000; ++i) {
    std::string t;
    if (rng() % 3 == 0) t.push_back(rng() % 2 ? '-' : '+');
    // Short texts (up to 15 significant digits) take the fast path; long ones the general one.
    const int max_digits = rng() % 2 ? 7 : 20;
    // The limit applies to the integer and the fraction part separately: 7 allows up to 14 digits
    // in all, 20 up to 40.
    t += digits(max_digits);
    if (rng() % 2) t += "." + digits(max_digits);
    if (rng() % 2) {
      t += rng() % 2 ? "e" : "E";
      if (rng() % 2) t.push_back(rng() % 2 ? '-' : '+');
      // Exponents run from 0 to 699 with either sign, well past double's limit near 1e308, so
      // infinities and zeros are compared too.
      t += std::to_string(rng() % 700);
    }
    const auto d = parse_float64(t);
    ASSERT_TRUE(d) << t;
    const double want = std::strtod(t.c_str(), nullptr);
    // Comparing bytes tells -0.0 from 0.0, which == would not.
    ASSERT_EQ(std::memcmp(&*d, &want, sizeof want), 0) << t << " " << *d << " " << want;
    const auto f = parse_float32(t);
    ASSERT_TRUE(f) << t;
    // The reference is read straight as a float. Narrowing the strtod result would round twice and
    // could differ from a correct parse_float32 in the last bit.
    const float wantf = std::strtof(t.c_str(), nullptr);
    ASSERT_EQ(std::memcmp(&*f, &wantf, sizeof wantf), 0) << t << " " << *f << " " << wantf;
  }
}

TEST(FrameParse, Float32IsRoundedOnce) {
  // 1.00000005960464477539062500000001 lies just above the midpoint between 1 and the next
  // float: rounding straight to float gives the upper float, while rounding to double first
  // lands on the midpoint and then ties to even (1.0).
  auto v = parse_float32("1.00000005960464477539062500000001");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, std::nextafter(1.0f, 2.0f));
  // 1e39 fits a double but lies above the largest float, about 3.4e38, so it becomes infinity as
  // out-of-range doubles do.
  EXPECT_EQ(parse_float32("1e39"), std::numeric_limits<float>::infinity());
}

// The value counts days from 1970-01-01 and is negative before it. For 2000-02-29: 30 years of 365
// days and 7 leap days make 10957, and 59 more days from January 1 make 11016.
TEST(FrameParse, Date) {
  EXPECT_EQ(parse_date("1970-01-01"), 0);
  EXPECT_EQ(parse_date("1970-01-02"), 1);
  EXPECT_EQ(parse_date("1969-12-31"), -1);
  EXPECT_EQ(parse_date("2000-02-29"), 11016);
  EXPECT_EQ(parse_date("2024-03-15"), 19797);
  EXPECT_EQ(parse_date("0000-01-01"), -719528);
  EXPECT_EQ(parse_date("9999-12-31"), 2932896);
  // Fields have a fixed width and nothing may surround them. 1900 was no leap year, being
  // divisible by 100 but not by 400, whereas 2000-02-29 above is valid.
  for (const char* bad : {"1900-02-29", "2023-02-29", "2024-13-01", "2024-00-10", "2024-04-31",
                          "2024-1-01", "2024-01-1", "24-01-01", "2024/01/01", "2024-01-01 ",
                          " 2024-01-01", "2024-01-01T00:00:00", "", "20240101", "+2024-01-01",
                          "2024-01-00"}) {
    EXPECT_EQ(parse_date(bad), std::nullopt) << bad;
  }
}

TEST(FrameParse, Time) {
  EXPECT_EQ(parse_time("00:00:00"), 0);
  EXPECT_EQ(parse_time("00:00"), 0);
  EXPECT_EQ(parse_time("12:34"), (12 * 3600 + 34 * 60) * 1000000000LL);
  EXPECT_EQ(parse_time("23:59:59"), 86399 * 1000000000LL);
  // The value is nanoseconds since midnight: 3600 + 120 + 3 = 3723 seconds, and ".5" adds
  // 500000000 nanoseconds.
  EXPECT_EQ(parse_time("01:02:03.5"), 3723500000000LL);
  EXPECT_EQ(parse_time("01:02:03.123456789"), 3723123456789LL);
  // Hours end at 23 and seconds at 59, so a leap second is rejected. A point has to be followed by
  // one to nine digits, and a time alone takes no zone.
  for (const char* bad : {"24:00:00", "12:60:00", "12:00:60", "1:02:03", "01:02:03.",
                          "01:02:03.1234567890", "01:02:3", "01-02-03", "", "01:02:03Z",
                          "01:02:03 ", "T01:02:03"}) {
    EXPECT_EQ(parse_time(bad), std::nullopt) << bad;
  }
}

// The value counts ticks of the given unit since 1970-01-01 00:00:00 UTC. A text without a zone is
// read as UTC, and a date alone means its midnight.
TEST(FrameParse, Datetime) {
  const TimeUnit ms = TimeUnit::Milli, us = TimeUnit::Micro, ns = TimeUnit::Nano;
  EXPECT_EQ(parse_datetime("1970-01-01 00:00:00", ms), 0);
  EXPECT_EQ(parse_datetime("1970-01-01", ms), 0);
  EXPECT_EQ(parse_datetime("1970-01-01T00:00:01", ms), 1000);
  EXPECT_EQ(parse_datetime("1970-01-01 00:01", ms), 60000);
  EXPECT_EQ(parse_datetime("1970-01-01 00:00:01.5", ms), 1500);
  EXPECT_EQ(parse_datetime("1970-01-01 00:00:01.5", us), 1500000);
  EXPECT_EQ(parse_datetime("1970-01-01 00:00:01.123456789", ms), 1123);  // truncated
  // This instant is 0.5 ms before the epoch. Rounding down gives -1, while cutting toward zero
  // would give 0 and move it to the next day.
  EXPECT_EQ(parse_datetime("1969-12-31 23:59:59.9995", ms), -1);       // floor
  EXPECT_EQ(parse_datetime("2024-03-15 10:30:00", ms), 1710498600000LL);
  EXPECT_EQ(parse_datetime("2024-03-15T10:30:00Z", ms), 1710498600000LL);
  // The offset is subtracted to reach UTC: 12:30 at +02:00 is 10:30, and 05:30 at -0500 below is
  // 10:30 as well.
  EXPECT_EQ(parse_datetime("2024-03-15T12:30:00+02:00", ms), 1710498600000LL);
  EXPECT_EQ(parse_datetime("2024-03-15T05:30:00-0500", ms), 1710498600000LL);
  EXPECT_EQ(parse_datetime("2024-03-15T12:30:00+02", ms), 1710498600000LL);
  EXPECT_EQ(parse_datetime("2262-04-11 23:47:16.854775807", ns), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(parse_datetime("2262-04-11 23:47:16.854775808", ns), std::nullopt);  // overflow
  // The same int64 holds a far wider span in microseconds than in nanoseconds, so whether a date
  // overflows depends on the unit.
  EXPECT_EQ(parse_datetime("9999-12-31 23:59:59.999999", us), 253402300799999999LL);
  for (const char* bad : {"2024-03-15 ", "2024-03-15 10", "2024-03-15 25:00:00", "2024-03-15X10:00:00",
                          "2024-03-15 10:00:00+2", "2024-03-15 10:00:00+24:00", "2024-03-15 10:00:00ZZ",
                          "2024-02-30 10:00:00", "2024-03-15  10:00:00", ""}) {
    EXPECT_EQ(parse_datetime(bad, ms), std::nullopt) << bad;
  }
}

TEST(FrameParse, Decimal) {
  struct Case {
    const char* text;
    uint8_t precision, scale;
    // The unscaled integer: at scale 2, "1.23" is stored as 123 and "1" as 100. Surplus fraction
    // digits are rounded, and the precision is checked on the rounded result.
    std::optional<int128> want;
  } cases[] = {
      {"1.23", 5, 2, 123},
      {"-1.23", 5, 2, -123},
      {"+1.2", 5, 2, 120},
      {"1", 5, 2, 100},
      {".5", 5, 2, 50},
      {"5.", 5, 2, 500},
      {"1.235", 5, 2, 124},  // half away from zero
      {"-1.235", 5, 2, -124},
      {"1.234", 5, 2, 123},
      {"999.99", 5, 2, 99999},
      {"999.995", 5, 2, std::nullopt},  // rounds to 1000.00: too many digits
      {"1000", 5, 2, std::nullopt},
      {"0.001", 5, 2, 0},
      {"0.005", 5, 2, 1},
      {"00012.30", 5, 2, 1230},
      {"1.5e2", 5, 2, 15000},
      {"15E-1", 5, 2, 150},
      {"-0", 5, 2, 0},
      {"99999999999999999999999999999999999999", 38, 0,
       int128(10000000000000000000ULL) * int128(10000000000000000000ULL) - 1},
      {"100000000000000000000000000000000000000", 38, 0, std::nullopt},
      {"", 5, 2, std::nullopt},
      {".", 5, 2, std::nullopt},
      {"1.2.3", 5, 2, std::nullopt},
      {"1e", 5, 2, std::nullopt},
      {" 1", 5, 2, std::nullopt},
      {"abc", 5, 2, std::nullopt},
      {"1", 0, 0, std::nullopt},   // precision 0 is not a decimal type
      {"1", 5, 6, std::nullopt},   // scale above precision
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_decimal(c.text, c.precision, c.scale), c.want) << "'" << c.text << "'";
  }
}

// Expected texts produced with Python's repr(float), an independent shortest round-trip printer
// that lays numbers out the same way.
TEST(FrameFormat, Float64MatchesPythonRepr) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {1234.5678, "1234.5678"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-5, "1.5e-05"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1e22, "1e+22"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-2.5e-7, "-2.5e-07"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  // Plain notation covers magnitudes from 0.0001 up to just below 1e16, and whole numbers there
  // keep a ".0". Outside that span the exponent has a sign and at least two digits, so 0.00001
  // prints as "1e-05".
  for (const auto& c : cases) EXPECT_EQ(format_float64(c.v), c.want);
}

TEST(FrameFormat, Float64MatchesPythonReprOnGeneratedCases) {
  struct Case {
    // Inputs are stored as bit patterns, so the double under test is exact and does not pass
    // through a decimal reader first.
    uint64_t bits;
    const char* want;
  } cases[] = {
#include "tests/lib/frame/float_repr_cases.inc"
  };
  for (const auto& c : cases) {
    double v;
    std::memcpy(&v, &c.bits, sizeof v);
    EXPECT_EQ(format_float64(v), c.want);
  }
}

TEST(FrameFormat, Float64RoundTripsThroughStrtod) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // Random bits also produce infinities and NaNs. They are skipped here, as a NaN would fail the
    // equality below even when written correctly.
    if (!std::isfinite(v)) continue;
    const std::string s = format_float64(v);
    // The independent reader comes first: a fault shared by our formatter and parser could cancel
    // out in the second check but not in this one.
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
    EXPECT_EQ(*parse_float64(s), v) << s;
  }
}

TEST(FrameFormat, Float32RoundTripsThroughStrtof) {
  std::mt19937 rng(43);
  for (int i = 0; i < 20000; ++i) {
    uint32_t bits = rng();
    float v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    const std::string s = format_float32(v);
    EXPECT_EQ(std::strtof(s.c_str(), nullptr), v) << s;
    // Float digits, not double digits: never more than 9 significant digits.
    std::string sig;
    // Looks at the mantissa digits alone. Without an exponent, find returns npos and substr takes
    // the whole text.
    for (char c : s.substr(0, s.find('e'))) {
      if (c >= '0' && c <= '9') sig.push_back(c);
    }
    // Leading and trailing zeros do not count as significant: "16777216.0" yields "167772160" and
    // then 8 digits. For a zero value, npos as the count erases everything.
    sig.erase(0, sig.find_first_not_of('0'));
    while (!sig.empty() && sig.back() == '0') sig.pop_back();
    EXPECT_LE(sig.size(), 9u) << s;
  }
}

TEST(FrameFormat, Float32) {
  // Widened to double, 0.1f is 0.10000000149011612, so formatting by way of double would show
  // digits the float does not carry.
  EXPECT_EQ(format_float32(0.1f), "0.1");
  EXPECT_EQ(format_float32(16777216.0f), "16777216.0");
  EXPECT_EQ(format_float32(1e20f), "1e+20");
  EXPECT_EQ(format_float32(3.4028235e38f), "3.4028235e+38");
}

TEST(FrameFormat, Temporal) {
  EXPECT_EQ(format_date(0), "1970-01-01");
  EXPECT_EQ(format_date(-1), "1969-12-31");
  EXPECT_EQ(format_date(19797), "2024-03-15");
  EXPECT_EQ(format_date(-719528), "0000-01-01");
  // The formatter goes on past the years 0000 to 9999: an earlier day gets a minus sign and a
  // later one a five-digit year.
  EXPECT_EQ(format_date(-719529), "-0001-12-31");
  EXPECT_EQ(format_date(2932897), "10000-01-01");
  EXPECT_EQ(format_time(0), "00:00:00");
  // Trailing zeros of the fraction are dropped, and the point goes with them when the fraction is
  // zero.
  EXPECT_EQ(format_time(3723500000000LL), "01:02:03.5");
  EXPECT_EQ(format_time(3723000000001LL), "01:02:03.000000001");
  EXPECT_EQ(format_datetime(0, TimeUnit::Milli), "1970-01-01 00:00:00");
  EXPECT_EQ(format_datetime(1500, TimeUnit::Milli), "1970-01-01 00:00:01.5");
  // Needs division that rounds down: -1 ms is day -1 plus 86399999 ms. Truncating division would
  // give day 0 and a negative time of day.
  EXPECT_EQ(format_datetime(-1, TimeUnit::Milli), "1969-12-31 23:59:59.999");
  EXPECT_EQ(format_datetime(1710498600000001LL, TimeUnit::Micro), "2024-03-15 10:30:00.000001");
  EXPECT_EQ(format_datetime(std::numeric_limits<int64_t>::max(), TimeUnit::Nano),
            "2262-04-11 23:47:16.854775807");
  // The lowest int64 has no positive counterpart, so a formatter that negated the value first
  // would overflow here.
  EXPECT_EQ(format_datetime(std::numeric_limits<int64_t>::min(), TimeUnit::Nano),
            "1677-09-21 00:12:43.145224192");
}

TEST(FrameFormat, DatetimesMatchPythonOnGeneratedCases) {
  struct Case {
    int64_t micros;
    const char* want;
  } cases[] = {
#include "tests/lib/frame/datetime_cases.inc"
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_datetime(c.micros, TimeUnit::Micro), c.want);
    EXPECT_EQ(parse_datetime(c.want, TimeUnit::Micro), c.micros) << c.want;
    // Takes the first ten characters as the date, so the rows of the table need four-digit years.
    const std::string date = std::string(c.want).substr(0, 10);
    const auto days = parse_date(date);
    ASSERT_TRUE(days) << date;
    EXPECT_EQ(format_date(*days), date);
  }
}

TEST(FrameFormat, Decimal) {
  EXPECT_EQ(format_decimal(123, 2), "1.23");
  EXPECT_EQ(format_decimal(-123, 2), "-1.23");
  // With fewer digits than the scale, zeros fill the gap after the point and one zero stands
  // before it. Unlike fractions of a second, trailing zeros stay, as in "1.50" below.
  EXPECT_EQ(format_decimal(5, 2), "0.05");
  EXPECT_EQ(format_decimal(-5, 2), "-0.05");
  EXPECT_EQ(format_decimal(150, 2), "1.50");
  EXPECT_EQ(format_decimal(0, 3), "0.000");
  EXPECT_EQ(format_decimal(42, 0), "42");
  // C++ has no 128-bit integer literals, so the parser supplies the 38 nines; value() throws if it
  // rejects them.
  const int128 max38 = parse_decimal("99999999999999999999999999999999999999", 38, 0).value();
  EXPECT_EQ(format_decimal(max38, 0), "99999999999999999999999999999999999999");
  EXPECT_EQ(format_decimal(-max38, 38), "-0.99999999999999999999999999999999999999");
}

TEST(FrameFormat, TextFormsParseBack) {
  for (int32_t d : {-719528, -1, 0, 1, 11016, 19797, 2932896}) EXPECT_EQ(parse_date(format_date(d)), d);
  for (int64_t t : {0LL, 1LL, 3723500000000LL, 86399999999999LL}) EXPECT_EQ(parse_time(format_time(t)), t);
  // The last value is 0001-01-01 00:00:00, far before the epoch, where rounding in the wrong
  // direction would shift the day.
  for (int64_t v : {0LL, -1LL, 1LL, 1710498600000001LL, -62135596800000000LL}) {
    EXPECT_EQ(parse_datetime(format_datetime(v, TimeUnit::Micro), TimeUnit::Micro), v);
  }
}

}  // namespace
}  // namespace vayl::frame

namespace vayl::frame {
namespace {

// Random texts over the characters the parsers care about: none may crash, and whatever a parser
// accepts must write back to a text that reads back to the same value.
TEST(FrameParse, RandomTextsNeverCrashAndRoundTrip) {
  // Besides digits and separators it holds the letters of nan and inf, and two bytes that are
  // negative where char is signed.
  static const char kAlphabet[] = "0123456789+-.eE:Tt Zz/nafiNIF\xff\x80";
  std::mt19937_64 rng(11);
  for (int n = 0; n < 100000; ++n) {
    std::string t;
    const size_t len = rng() % 32;
    // The array size includes the terminating NUL, which is left out of the draw.
    for (size_t i = 0; i < len; ++i) t.push_back(kAlphabet[rng() % (sizeof kAlphabet - 1)]);
    // Random characters seldom form a date, so about a quarter of the texts get a date-like start.
    // A month digit of 0 still makes some of those invalid.
    if (rng() % 4 == 0) t = "2024-0" + std::to_string(rng() % 10) + "-1" + std::to_string(rng() % 10) + t;
    // Whatever parses must read back the same from its written form.
    const auto same = [&](const auto& v, const auto& again) {
      // A rejected text has nothing to read back and passes. Values are compared, not texts, since
      // "+007" is written as "7". A failed ASSERT leaves just this lambda, and the loop goes on.
      if (v) {
        ASSERT_EQ(again(*v), v) << t;
      }
    };
    // The results of these two calls are dropped: they are here to show that no text crashes the
    // parsers.
    parse_bool(t);
    parse_uint64(t);
    same(parse_int64(t), [](int64_t v) { return parse_int64(std::to_string(v)); });
    const auto f = parse_float64(t);
    if (f && !std::isnan(*f)) same(f, [](double v) { return parse_float64(format_float64(v)); });
    same(parse_date(t), [](int32_t v) { return parse_date(format_date(v)); });
    same(parse_time(t), [](int64_t v) { return parse_time(format_time(v)); });
    for (TimeUnit u : {TimeUnit::Milli, TimeUnit::Micro, TimeUnit::Nano}) {
      same(parse_datetime(t, u), [u](int64_t v) { return parse_datetime(format_datetime(v, u), u); });
    }
    // The scale for writing has to match the one for reading, so that the second parse has nothing
    // left to round.
    same(parse_decimal(t, 18, 4), [](int128 v) { return parse_decimal(format_decimal(v, 4), 18, 4); });
  }
}

}  // namespace
}  // namespace vayl::frame
