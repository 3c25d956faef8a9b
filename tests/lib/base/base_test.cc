/*
 * Checks the low-level helpers for text, time, hashing, ids and wide integers against fixed tables
 * and against each other. Where a second route to an answer exists, the two are compared: the
 * parallel UTF-8 scan with the serial one, the portable arithmetic with the builtin-backed form,
 * parsing with formatting. Elsewhere the expected values are literals. The tests share no state
 * and can run in any order; a failing table row is mostly identified by the input streamed into
 * its assertion.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <regex>
#include <set>
#include <type_traits>
#include <vector>
#include <utility>

#include "lib/base/checked.h"
#include "lib/base/hash.h"
#include "lib/base/int128.h"
#include "lib/base/result.h"
#include "lib/base/text.h"
#include "lib/base/time.h"
#include "lib/base/uuid.h"

namespace vayl {
namespace {

// A result is asked with ok(): converting it to bool would read a false or absent value as
// success-or-not, so neither form is offered.
static_assert(!std::is_constructible_v<bool, Result<bool>>);
static_assert(!std::is_constructible_v<bool, Result<std::optional<int>>>);
static_assert(!std::is_constructible_v<bool, Status>);

// The lossy column fixes how many U+FFFD replacements a fault yields. A truncated but so far
// plausible prefix such as E2 82 collapses into one, while in ED A0 80 the second byte can't
// follow ED, so each of the three bytes is replaced separately.
TEST(BaseUtf8, ValidationAndLossyDecoding) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFFz", false, "a\xEF\xBF\xBDz"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x82", false, "\xEF\xBF\xBD"},  // truncated: one maximal subpart
      {"x\xE2\x82y", false, "x\xEF\xBF\xBDy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_valid(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
  }
  EXPECT_EQ(utf8_valid_prefix("abc\xFF"), 3u);
  // The ASCII fast paths (words of 32 and 8 bytes) stop at a fault or a sequence at any offset.
  for (size_t at = 0; at < 80; ++at) {
    // The offsets up to 79 cross several 32-byte and 8-byte word edges, and at least 20 bytes
    // still follow the fault, so the scan can't pass merely by reaching the end.
    std::string text(100, 'a');
    text[at] = '\xFF';
    EXPECT_EQ(utf8_valid_prefix(text), at) << at;
    // Overwrites the bad byte and its neighbour with one two-byte sequence, so the length stays
    // 100. The lone lead byte E2 appended below is incomplete, so the valid prefix must end
    // exactly at text.size().
    text.replace(at, 2, "\xC3\xA9");
    EXPECT_EQ(utf8_valid_prefix(text + "\xE2"), text.size()) << at;
  }
}

// Large texts are checked in pieces of 1 MiB: a sequence, or a fault, on every offset around a
// piece boundary gives the answer of one pass.
TEST(BaseUtf8, ParallelPrefixAgreesAtPieceBoundaries) {
  // 3 MiB is a multiple of the piece size, and the 5 MiB text leaves whole pieces on both sides of
  // it.
  const size_t boundary = size_t(3) << 20;
  const std::string base((size_t(5) << 20), 'a');
  const std::vector<std::string> inserts = {
      "\xC3\xA9",          "\xE2\x82\xAC",      "\xF0\x9F\x98\x80",  // whole sequences
      "\xE2\x82",          "\x80",              "\x80\x80\x80\x80",  // truncated, stray continuations
      "\xF0\x9F\x98\x80\x80", "\xED\xA0\x80",                   // one too many, a surrogate
  };
  for (const std::string& insert : inserts) {
    // From five bytes before the boundary, where the longest insert ends just short of it, to one
    // byte past it, so that every split of a sequence across the edge occurs.
    for (size_t at = boundary - 5; at <= boundary + 1; ++at) {
      std::string text = base;
      // Replacing as many bytes as are inserted keeps the text length, and with it the piece
      // boundaries, fixed.
      text.replace(at, insert.size(), insert);
      EXPECT_EQ(utf8_valid_prefix_parallel(text), utf8_valid_prefix(text)) << at << " " << insert.size();
    }
  }
}

TEST(BaseText, TrimAndCase) {
  EXPECT_EQ(trim_unicode("  \t x y \n"), "x y");
  EXPECT_EQ(trim_unicode("\xC2\xA0\xE3\x80\x80word\xE2\x80\xA8"), "word");  // NBSP, U+3000, U+2028
  // The literal is split because a hex escape takes every hex digit that follows: "\x8Ba" would be
  // read as one escape.
  EXPECT_EQ(trim_unicode("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero-width space is not white space
  EXPECT_EQ(trim_unicode("   "), "");
  // An invalid byte counts as content, so trimming stops at it and leaves it in place.
  EXPECT_EQ(trim_unicode("a\xFF "), "a\xFF");
  EXPECT_EQ(trim_ascii(" \xC2\xA0x "), "\xC2\xA0x");
  EXPECT_EQ(ascii_lower("AbC\xC3\x89"), "abc\xC3\x89");
  EXPECT_EQ(ascii_upper("abc"), "ABC");
  EXPECT_TRUE(iequals_ascii("Data.CSV", "data.csv"));
  EXPECT_TRUE(iends_with_ascii("Data.CSV", ".csv"));
  // The text is shorter than the suffix, which must give false rather than read before its start.
  EXPECT_FALSE(iends_with_ascii("csv", ".csv"));
  // The whole text must be digits after at most one plus sign. The largest uint64_t parses, and
  // one more gives no value instead of wrapping to 0.
  struct {
    const char* in;
    std::optional<uint64_t> want;
  } numbers[] = {{"0", 0},   {"+12", 12}, {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", {}},
                 {"", {}},   {"+", {}},   {"-1", {}},  {" 1", {}}, {"1 ", {}}, {"++1", {}}, {"1e3", {}}};
  for (const auto& n : numbers) EXPECT_EQ(parse_u64_decimal(n.in), n.want) << n.in;
}

TEST(BaseTime, Rfc3339Texts) {
  EXPECT_EQ(format_rfc3339_ns(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339_ns(1767323045123456700LL), "2026-01-02T03:04:05.1234567Z");
  EXPECT_EQ(format_rfc3339_ns(1767323045000000000LL), "2026-01-02T03:04:05Z");
  EXPECT_EQ(format_rfc3339_ns(951782400000000001LL), "2000-02-29T00:00:00.000000001Z");
  // Negative instants round down to the earlier second: -1 ns is second -1 plus 999999999 ns.
  EXPECT_EQ(format_rfc3339_ns(-1), "1969-12-31T23:59:59.999999999Z");
  // A fraction, when present, must end in a nonzero digit, since trailing zeros are dropped.
  std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z)");
  EXPECT_TRUE(std::regex_match(now_rfc3339(), form));
  // Includes 0000-03-01, the days around the epoch, the leap day 2000-02-29 (11016) and
  // 9999-12-31.
  for (int64_t d : {-719468LL, -1LL, 0LL, 11016LL, 2932896LL}) {
    int64_t y;
    unsigned m, dd;
    civil_from_days(d, &y, &m, &dd);
    EXPECT_EQ(days_from_civil(y, m, dd), d);
  }
}

TEST(BaseTime, Rfc3339Parsing) {
  struct Case {
    const char* text;
    std::optional<UnixInstant> expected;
  };
  // Nanoseconds count forward from the floored second, so 23:59:59.9 before the epoch is {-1,
  // 900000000}. Offsets are subtracted: 12:00+02:00 and 09:30-00:30 are both 10:00 UTC. A missing
  // offset, an empty fraction or a tenth fraction digit is refused.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", UnixInstant{0, 0}},
      {"2024-06-01T10:00:00.5Z", UnixInstant{1717236000, 500'000'000}},
      {"2024-06-01t12:00:00.000000001+02:00", UnixInstant{1717236000, 1}},
      {"2024-06-01 09:30:00-00:30", UnixInstant{1717236000, 0}},
      {"1969-12-31T23:59:59.9Z", UnixInstant{-1, 900'000'000}},
      {"2024-02-29T00:00:00Z", UnixInstant{1709164800, 0}},
      {"2016-12-31T23:59:60Z", UnixInstant{1483228800, 0}},  // leap second: next minute
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-06-01T24:00:00Z", std::nullopt},
      {"2024-06-01T10:00:00", std::nullopt},
      {"2024-06-01T10:00:00.Z", std::nullopt},
      {"2024-06-01T10:00:00.1234567891Z", std::nullopt},
      {"2024-06-01T10:00:00Zx", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.expected) << c.text;
  // What the formatter writes parses back to the same instant.
  for (std::int64_t ns : {0ll, 1717236000123456789ll, -1ll, 9'000'000'000'000'000'000ll}) {
    EXPECT_EQ(parse_rfc3339(format_rfc3339_ns(ns)), unix_instant_from_ns(ns)) << ns;
  }
}

TEST(BaseHash, KnownVectors) {
  // SipHash-1-3 with key (0, 0), as computed by an independent implementation.
  struct {
    const char* in;
    uint64_t want;
  } sip[] = {{"", 0xd1fba762150c532cULL},
             {"a", 0x407448d2b89b1813ULL},
             {"hello world", 0xb1b1f2e707e4ac8aULL},
             {"0123456789abcdef-xyz", 0xb033fe7c0a50e399ULL}};
  for (const auto& c : sip) EXPECT_EQ(siphash13(0, 0, c.in), c.want) << c.in;
  EXPECT_NE(siphash13(1, 0, "a"), siphash13(0, 0, "a"));
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
  // Continuing from an earlier hash must equal hashing the joined text, so callers can feed input
  // in parts.
  EXPECT_EQ(fnv1a64_update(fnv1a64("foo"), "bar"), fnv1a64("foobar"));
}

TEST(BaseUuid, VersionsAndOrder) {
  std::regex v4(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
  std::regex v7(R"([0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string a = uuid_v4();
    EXPECT_TRUE(std::regex_match(a, v4)) << a;
    EXPECT_TRUE(seen.insert(a).second);
  }
  EXPECT_TRUE(std::regex_match(uuid_v7(), v7));
  // The 48-bit millisecond time fills the first twelve hex digits; the thirteenth character is the
  // dash.
  EXPECT_EQ(uuid_v7_at(0x0123456789ABLL).substr(0, 13), "01234567-89ab");
  // The time leads the text, so ids of different milliseconds sort by time whatever the remaining
  // digits are.
  EXPECT_LT(uuid_v7_at(1000), uuid_v7_at(1001));
}

// The forms without builtins (other compilers) agree with the builtins at every edge.
template <class T>
void expect_portable_forms_agree(const std::vector<T>& values) {
  using Op = bool (*)(T, T, T&);
  const std::pair<const char*, std::pair<Op, Op>> ops[] = {
      {"+", {&checked_add<T>, &detail::portable_checked_add<T>}},
      {"*", {&checked_mul<T>, &detail::portable_checked_mul<T>}},
  };
  for (const auto& [name, op] : ops) {
    for (T a : values) {
      for (T b : values) {
        T fast = 0, portable = 0;
        const bool fast_ok = op.first(a, b, fast);
        const bool portable_ok = op.second(a, b, portable);
        EXPECT_EQ(portable_ok, fast_ok) << a << name << b;
        // The output is compared only on success; after an overflow both sides become 0, so the
        // forms may leave different values there.
        EXPECT_EQ(portable_ok ? portable : 0, fast_ok ? fast : 0) << a << name << b;
      }
    }
  }
}

TEST(BaseChecked, PortableFormsAgreeWithTheBuiltins) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The values straddle the limits: 3037000499 squared fits in int64_t and 3037000500 squared does
  // not; kMax / 10 times 10 fits, and one more overflows.
  expect_portable_forms_agree<int64_t>({0, 1, -1, 2, -2, 10, 3037000499, 3037000500, -3037000500, kMax, kMin,
                                        kMax / 10, kMin / 10, kMax / 10 + 1});
  constexpr uint64_t kUMax = std::numeric_limits<uint64_t>::max();
  expect_portable_forms_agree<uint64_t>({0, 1, 2, 10, 4294967296ull, kUMax, kUMax / 10, kUMax / 10 + 1});
  expect_portable_forms_agree<int32_t>({0, 1, -1, 46341, -46341, std::numeric_limits<int32_t>::min(),
                                        std::numeric_limits<int32_t>::max()});
}

TEST(BaseChecked, SaturatingAddStopsAtTheLargestValue) {
  constexpr uint64_t kUMax = std::numeric_limits<uint64_t>::max();
  const struct {
    uint64_t a, b, sum;
  } cases[] = {{0, 0, 0}, {1, 2, 3}, {kUMax - 1, 1, kUMax}, {kUMax, 1, kUMax}, {kUMax / 2 + 1, kUMax / 2 + 1, kUMax},
               {kUMax, kUMax, kUMax}};
  // Both operand orders are tried. kUMax / 2 + 1 added to itself is 2^64, which would wrap to 0
  // without saturation.
  for (const auto& c : cases) {
    EXPECT_EQ(saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
    EXPECT_EQ(saturating_add(c.b, c.a), c.sum) << c.b << " + " << c.a;
  }
}

// Big-endian two's complement as Parquet and Avro store decimals: sign from the first byte,
// only the low 16 bytes of a longer value.
TEST(BaseInt128, FromBigEndianBytes) {
  struct Case {
    std::vector<uint8_t> bytes;
    int128 value;
  };
  const int128 two_pow_64 = int128(1) << 64;
  std::vector<uint8_t> seventeen(17, 0);
  seventeen[0] = 0x7F;  // dropped
  seventeen[16] = 0x05;
  std::vector<uint8_t> min_value(16, 0);
  min_value[0] = 0x80;
  // Short values are sign-extended: FF 7F is -129, while the leading zero in 00 80 keeps it at
  // 128. No bytes at all give 0.
  for (const Case& c : {Case{{}, 0}, Case{{0x00}, 0}, Case{{0xFF}, -1}, Case{{0x80}, -128}, Case{{0x00, 0x80}, 128},
                        Case{{0xFF, 0x7F}, -129}, Case{{0x01, 0, 0, 0, 0, 0, 0, 0, 0}, two_pow_64},
                        Case{std::vector<uint8_t>(16, 0xFF), -1}, Case{seventeen, 5}, Case{min_value, -kInt128Max - 1}}) {
    EXPECT_TRUE(int128_from_big_endian(c.bytes.data(), c.bytes.size()) == c.value) << c.bytes.size();
  }
}

}  // namespace
}  // namespace vayl
