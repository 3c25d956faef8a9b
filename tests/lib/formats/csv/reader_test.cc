/*
 * Checks the CSV reader by comparing its frames and error messages with written-out expectations,
 * and then with second opinions: the frame library's own value parsers, std::from_chars, and a
 * single-threaded read of the same bytes. Most checks turn a frame into rows of optional text
 * through one helper, so a null and an empty field stay distinguishable. Small chunk sizes push
 * row, quote and line-end boundaries into awkward places, and the result has to stay the same. The
 * later tests generate input from seeded random generators, ending with a file read region by
 * region, where each region has to continue from the end the previous one reported.
 */
#include "lib/formats/csv/reader.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "lib/formats/csv/value_parse.h"
#include "lib/base/time.h"
#include "lib/frame/compute.h"

namespace vayl::csv {
namespace {

using frame::DataType;
using Row = std::vector<std::optional<std::string>>;
// Marks a null cell in the expected rows. It is not the same as "", which expects a present but
// empty text, so swapping the two changes what a case demands.
constexpr std::nullopt_t N = std::nullopt;

std::string fixture(const std::string& name) { return std::string(VAYL_FIXTURES_DIR) + "/csv/" + name; }

// Binary mode matters here: the fixtures hold CR and CRLF line ends, and a text-mode read on some
// platforms would rewrite them before the in-memory reader saw them. A file that can't be opened
// yields an empty string rather than an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every value as its text form (nullopt for null), row by row.
std::vector<Row> rows_of(const frame::Frame& f) {
  // One Row exists per frame row before any cell is added, and cells are then appended in column
  // order. A frame without rows gives an empty vector, which compares equal to an empty
  // expectation.
  std::vector<Row> out(size_t(f.num_rows()));
  for (int64_t r = 0; r < f.num_rows(); ++r)
    for (size_t c = 0; c < f.num_columns(); ++c) out[size_t(r)].push_back(frame::value_to_text(f.column(c), r));
  return out;
}

// One fixture file read with one set of options. The same file may appear more than once:
// quoted.csv is read without null markers, where an empty field stays "", and again with "" as a
// marker, where that field becomes null.
struct FixtureCase {
  std::string file;
  std::vector<std::string> nulls;
  Utf8Mode utf8;
  std::vector<std::string> names;
  std::vector<Row> rows;
};

// Expected frames checked against Python's csv module at authoring time, except where the rules
// differ on purpose: empty lines are skipped, short rows padded with nulls, null markers applied.
TEST(CsvReader, DirtyFixturesGiveExactFrames) {
  // The UTF-8 bytes of U+FFFD, which lossy decoding puts in place of bytes it can't decode. The
  // expected rows count them exactly: two in a row inside one field, and a single one for a
  // sequence cut off at the end of another.
  const std::string replacement = "\xEF\xBF\xBD";
  // No schema is given, so values are compared as text. That is why "2024-02-30" in nulls.csv is
  // expected unchanged although no such day exists; only a date column would turn it into a null.
  std::vector<FixtureCase> cases = {
      {"quoted.csv", {}, Utf8Mode::Strict, {"id", "name", "note"},
       {{"1", "Smith, John", "He said \"hi\""}, {"2", "multi\r\nline", "a\nb"}, {"3", "plain", ""}, {"4", "", "x"}}},
      {"quoted.csv", {""}, Utf8Mode::Strict, {"id", "name", "note"},
       {{"1", "Smith, John", "He said \"hi\""}, {"2", "multi\r\nline", "a\nb"}, {"3", "plain", N}, {"4", N, "x"}}},
      {"bom_header.csv", {}, Utf8Mode::Strict, {"code", "label"}, {{"7", "seven"}, {"8", "eight"}}},
      {"cr_line_ends.csv", {}, Utf8Mode::Strict, {"id", "name", "note"},
       {{"1", "two\rlines", "x"}, {"2", "plain", ""}, {"3", "q\"uote", "end"}}},
      {"mid_field_quotes.csv", {}, Utf8Mode::Strict, {"a", "b"}, {{"ab\"c", "5\" tall"}, {"abc", "xy\"z\""}}},
      {"ragged.csv", {}, Utf8Mode::Strict, {"a", "b", "c"}, {{"1", "2", "3"}, {"4", N, N}, {"5", "6", N}, {"7", "8", "9"}}},
      {"blank_lines.csv", {}, Utf8Mode::Strict, {"a", "b"}, {{"1", "2"}, {"3", "4"}}},
      {"invalid_utf8.csv", {}, Utf8Mode::Lossy, {"k", "v"},
       {{"1", "caf\xC3\xA9"}, {"2", "bad" + replacement + replacement + "end"}, {"3", "trunc" + replacement}}},
      {"nulls.csv", {"NA", ""}, Utf8Mode::Strict, {"id", "score", "when"},
       {{"1", N, "2024-01-31"}, {"2", N, N}, {"3", N, N}, {"4", "2.5", "2024-02-30"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    CsvReadOptions o;
    o.null_values = c.nulls;
    o.utf8 = c.utf8;
    auto f = read_csv_file(fixture(c.file), o);
    ASSERT_TRUE(f.ok()) << f.error().display();
    EXPECT_EQ(f->names(), c.names);
    EXPECT_EQ(rows_of(*f), c.rows);
    // The in-memory entry point and the parallel path agree with the file read.
    o.chunk_bytes = 7;
    // Seven bytes is less than many of the quoted fields: the value "multi\r\nline" alone is 11
    // bytes, so no chunk of that size can hold it whole. A chunk start inside quotes must not be
    // taken for a row start.
    auto g = read_csv(slurp(fixture(c.file)), o);
    ASSERT_TRUE(g.ok()) << g.error().display();
    EXPECT_EQ(rows_of(*g), c.rows);
  }
}

// Each message is compared in full, so its wording and its line number are both part of what
// callers can rely on.
TEST(CsvReader, DamagedInputsFailWithTheLine) {
  struct Case {
    std::string file;
    std::string message;
  };
  std::vector<Case> cases = {
      {"ragged_long.csv", "row has more than 2 fields at line 3"},
      {"unterminated.csv", "unterminated quoted field at line 2"},
      {"cr_unterminated.csv", "unterminated quoted field at line 3"},
      {"invalid_utf8.csv", "invalid UTF-8 at line 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Both chunk settings must name the same line. With 5-byte chunks the bad row lies well past
    // the first chunk, so a line count that restarted in each chunk would show up here.
    for (int64_t chunk : {0, 5}) {
      CsvReadOptions o;
      o.chunk_bytes = chunk;
      auto f = read_csv_file(fixture(c.file), o);
      ASSERT_FALSE(f.ok());
      EXPECT_EQ(f.error().display(), c.message);
    }
  }
  // The file rejected above for a row with more than two fields is accepted under Truncate: the
  // surplus fields are dropped and the row keeps its first two.
  CsvReadOptions truncate;
  truncate.long_rows = LongRows::Truncate;
  auto f = read_csv_file(fixture("ragged_long.csv"), truncate);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(rows_of(*f), (std::vector<Row>{{"1", "2"}, {"3", "4"}}));

  EXPECT_EQ(read_csv("", {}).error().display(), "the input is empty: no header row");
  // Input made only of line ends counts as empty: blank lines are skipped while looking for the
  // header, so none is found and the message equals the one for zero bytes.
  EXPECT_EQ(read_csv("\r\n\n", {}).error().display(), "the input is empty: no header row");
  EXPECT_FALSE(read_csv_file(fixture("no_such.csv"), {}).ok());
  // A missing file has to be recognisable as an I/O error, so that callers can tell it from
  // malformed CSV without reading the message.
  EXPECT_TRUE(read_csv_file(fixture("no_such.csv"), {}).error().is_io());
  // A header with nothing after it is valid input, unlike empty input: the frame has its column
  // names and zero rows.
  auto header_only = read_csv("a,b\n", {});
  ASSERT_TRUE(header_only.ok());
  EXPECT_EQ(header_only->num_rows(), 0);
  EXPECT_EQ(header_only->names(), (std::vector<std::string>{"a", "b"}));
}

TEST(CsvReader, DialectOptions) {
  struct Case {
    std::string data;
    char delimiter, quote, escape;
    bool header;
    std::vector<Row> rows;
  };
  // A '\0' quote and escape switch both features off, so the text "x,y with its opening quote
  // splits at the comma into "x and y. A lone "" is a row holding one empty field, not a blank
  // line to skip. In the case with CR CR LF, the first CR ends the row "a" and the remaining CR LF
  // is a blank line, which leaves just a and b. An escaped CR, like a quoted one, stays in the
  // value.
  std::vector<Case> cases = {
      {"a\tb\n1\t\"x\ty\"\n", '\t', '"', '"', true, {{"1", "x\ty"}}},
      {"a;b\n1,5;2\n", ';', '"', '"', true, {{"1,5", "2"}}},
      {"a,b\n\"x\\\"y\",\\,z\n", ',', '"', '\\', true, {{"x\"y", ",z"}}},
      {"a,b\n\"x,y\n", ',', '\0', '\0', true, {{"\"x", "y"}}},
      {"1,2\n3,4", ',', '"', '"', false, {{"1", "2"}, {"3", "4"}}},
      {"x\n\"\"\n", ',', '"', '"', true, {{""}}},
      {"x\n\"a\"\r\n", ',', '"', '"', true, {{"a"}}},
      {"x\n\"a\r\"\n", ',', '"', '"', true, {{"a\r"}}},
      // A carriage return alone ends a row outside quotes, as Python's csv module reads it.
      {"x\na\rb\n", ',', '"', '"', true, {{"a"}, {"b"}}},
      {"x\r\"a\"\r\r\nb\r", ',', '"', '"', true, {{"a"}, {"b"}}},
      {"a,b\r1,x\\\ry\r", ',', '"', '\\', true, {{"1", "x\ry"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    CsvReadOptions o;
    o.delimiter = c.delimiter;
    o.quote = c.quote;
    o.escape = c.escape;
    o.has_header = c.header;
    auto f = read_csv(c.data, o);
    ASSERT_TRUE(f.ok()) << f.error().display();
    EXPECT_EQ(rows_of(*f), c.rows);
    // Without a header row the names are made up from the column's position, counting from 1, and
    // the first line is kept as data.
    if (!c.header) {
      EXPECT_EQ(f->names(), (std::vector<std::string>{"column_1", "column_2"}));
    }
  }
  // A delimiter equal to the quote character, or one that is also a line end, would make the input
  // ambiguous. Such options are refused even though the data itself, a single plain field, would
  // parse under either reading.
  CsvReadOptions bad;
  bad.delimiter = '"';
  EXPECT_FALSE(read_csv("a\n", bad).ok());
  bad.delimiter = '\n';
  EXPECT_FALSE(read_csv("a\n", bad).ok());
}

TEST(CsvReader, HeaderNamesAndRowLimit) {
  // Five fields, because the trailing comma opens a last empty one. A repeated name gets its
  // occurrence number as a suffix, so the second "a" becomes "a_2". The empty name follows the
  // same rule: the first stays "" and the second becomes "_2".
  auto names = read_csv_header("a,\"b,c\",a,,\n1,2,3,4,5\n", {});
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b,c", "a_2", "", "_2"}));
  // Strict is the default, so an invalid byte in the header fails the header read too; in lossy
  // mode the same byte becomes one U+FFFD in the name.
  CsvReadOptions strict;
  EXPECT_FALSE(read_csv_header("a,\xff\n", strict).ok());
  CsvReadOptions lossy;
  lossy.utf8 = Utf8Mode::Lossy;
  EXPECT_EQ(read_csv_header("a,\xff\n", lossy).value()[1], "\xEF\xBF\xBD");
  CsvReadOptions no_header;
  no_header.has_header = false;
  EXPECT_EQ(read_csv_header("1,2,3\n", no_header).value(), (std::vector<std::string>{"column_1", "column_2", "column_3"}));

  // A file whose first rows are longer than the first prefix read; the broken tail is never read.
  std::string path = ::testing::TempDir() + "csv_row_limit.csv";
  std::string longtext(200000, 'x');
  {
    // The inner scope closes the stream, which flushes the file before the reader opens it.
    std::ofstream out(path, std::ios::binary);
    out << "h1,h2\n\"" << longtext << "\",1\nshort,2\n\"unterminated\n";
  }
  CsvReadOptions o;
  // A limit of zero still reads the header, so the names are there with no rows behind them.
  o.max_rows = 0;
  auto none = read_csv_file(path, o);
  ASSERT_TRUE(none.ok()) << none.error().display();
  EXPECT_EQ(none->names(), (std::vector<std::string>{"h1", "h2"}));
  EXPECT_EQ(none->num_rows(), 0);
  o.max_rows = 2;
  auto two = read_csv_file(path, o);
  ASSERT_TRUE(two.ok()) << two.error().display();
  EXPECT_EQ(rows_of(*two), (std::vector<Row>{{longtext, "1"}, {"short", "2"}}));
  // A negative limit means no limit. The same file now fails, which proves that the tail really is
  // broken and that the limit alone made the earlier reads succeed.
  o.max_rows = -1;
  EXPECT_EQ(read_csv_file(path, o).error().display(), "unterminated quoted field at line 4");
  std::remove(path.c_str());
}

TEST(CsvReader, TypedSchemaBuildsTypedColumns) {
  // The last row quotes its number, date, datetime and boolean fields: quotes are removed before a
  // value is parsed, so "42" still becomes an integer. Other cells are bad on purpose: a day that
  // doesn't exist, the word bad, and 256 for a uint8 column.
  std::string data =
      "i,f,d,ts,b,t,u8\n"
      "12,1.5,2024-01-31,2024-01-31 10:20:30,true,x,255\n"
      "-7,-0.25,2024-02-30,bad,0,\"q,\"\"r\",256\n"
      "abc,1e3,,,NA,NA,\n"
      "\"42\",\"2\",\"2000-02-29\",\"2000-02-29 00:00:01\",\"FALSE\",,7\n";
  CsvReadOptions o;
  // Nulls arise in two ways in this test: from these markers, and from values the column's type
  // can't hold, such as "abc" in an int64 column. The second way depends on null_on_bad_value,
  // which is switched off at the end.
  o.null_values = {"", "NA"};
  o.schema = {{"i", DataType::int64()},
              {"f", DataType::float64()},
              {"d", DataType::date()},
              {"ts", DataType::datetime(frame::TimeUnit::Milli)},
              {"b", DataType::boolean()},
              {"t", DataType::text()},
              {"u8", DataType::uint8()}};
  // Three bytes is shorter than any row of the data, so typed columns also have to be assembled
  // from many small pieces without losing order, values or nulls.
  for (int64_t chunk : {0, 3}) {
    o.chunk_bytes = chunk;
    auto f = read_csv(data, o);
    ASSERT_TRUE(f.ok()) << f.error().display();
    ASSERT_EQ(f->num_rows(), 4);
    for (size_t c = 0; c < o.schema.size(); ++c) EXPECT_EQ(f->column(c).type(), o.schema[c].type);
    const auto& i = f->column(0);
    EXPECT_EQ(i.value<int64_t>(0), 12);
    EXPECT_EQ(i.value<int64_t>(1), -7);
    EXPECT_TRUE(i.is_null(2));
    EXPECT_EQ(i.value<int64_t>(3), 42);
    EXPECT_EQ(i.null_count(), 1);
    const auto& fl = f->column(1);
    EXPECT_EQ(fl.value<double>(0), 1.5);
    EXPECT_EQ(fl.value<double>(1), -0.25);
    EXPECT_EQ(fl.value<double>(2), frame::parse_float64("1e3").value_or(-1));
    EXPECT_EQ(fl.value<double>(3), 2.0);
    const auto& d = f->column(2);
    // Dates are stored as int32 and datetimes as int64 in the column's unit. Formatting them back
    // keeps the expectation readable and checks the stored number through the frame's own
    // formatter.
    EXPECT_EQ(frame::format_date(d.value<int32_t>(0)), "2024-01-31");
    EXPECT_TRUE(d.is_null(1));
    EXPECT_TRUE(d.is_null(2));
    EXPECT_EQ(frame::format_date(d.value<int32_t>(3)), "2000-02-29");
    const auto& ts = f->column(3);
    EXPECT_EQ(frame::format_datetime(ts.value<int64_t>(0), frame::TimeUnit::Milli), "2024-01-31 10:20:30");
    EXPECT_TRUE(ts.is_null(1));
    EXPECT_TRUE(ts.is_null(2));
    const auto& b = f->column(4);
    EXPECT_TRUE(b.boolean(0));
    EXPECT_FALSE(b.boolean(1));
    EXPECT_TRUE(b.is_null(2));
    // Whether uppercase FALSE counts as a boolean is left to the frame's parser; the CSV reader
    // only has to agree with it.
    EXPECT_EQ(b.is_null(3), !frame::parse_bool("FALSE").has_value());
    const auto& t = f->column(5);
    EXPECT_EQ(t.text(1), "q,\"r");
    EXPECT_TRUE(t.is_null(2));
    EXPECT_TRUE(t.is_null(3));
    const auto& u = f->column(6);
    EXPECT_EQ(u.value<uint8_t>(0), 255);
    EXPECT_TRUE(u.is_null(1));  // out of range
    EXPECT_TRUE(u.is_null(2));
    EXPECT_EQ(u.value<uint8_t>(3), 7);
  }
  o.null_on_bad_value = false;
  o.chunk_bytes = 0;
  auto strict = read_csv(data, o);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().display(), "value of column \"d\" is not a valid date at line 3");
}

// The plain forms decoded locally must give exactly what the frame's own parsers give.
TEST(CsvReader, FastValueParsersMatchTheFrameParsers) {
  // The texts sit on the edges where a shortcut could differ: the int64 and uint64 limits and one
  // step beyond them, and 9007199254740993, which is 2^53 + 1 and has no exact double. 10^22 is
  // the largest power of ten a double holds exactly, hence exponents on both sides of 22. The rest
  // are malformed or unusual spellings.
  std::vector<std::string> texts = {"0", "-0", "7", "007", "-12", "123456789012345678", "-999999999999999999",
                                    "9223372036854775807", "9223372036854775808", "-9223372036854775808",
                                    "18446744073709551615", "18446744073709551616", "+5", " 5", "5 ", "", "-",
                                    "1.5", "-0.0", "0.1", "3.14159265358979323846", "1.", ".5", "1e5", "1.7976931348623157e308",
                                    "123456789012345678901234567890.5", "NaN", "inf", "abc", "1_0",
                                    "1.5e-5", "1.5E+05", "-2e22", "2e23", "9007199254740993e0", "9007199254740992e-22",
                                    "1e-23", "1.25e-7", "0e0", "-0e5", "1e", "1e+", "1e-", "1.e5", "1e5x", "1e0005",
                                    "12345678901234567.5e3", "1.5e-300", "00012.50", "-00.001", "7.", "-.5", "1.5.5"};
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    // The optionals themselves are compared, so a text that one parser refuses and the other
    // accepts is a failure as well.
    EXPECT_EQ(parse_int64_value(t), frame::parse_int64(t));
    EXPECT_EQ(parse_uint64_value(t), frame::parse_uint64(t));
    auto a = parse_float64_value(t);
    auto b = frame::parse_float64(t);
    ASSERT_EQ(a.has_value(), b.has_value());
    // NaN compares unequal to itself, so it is left out once both sides have a value. The sign
    // needs its own check because -0.0 == 0.0 holds.
    if (a && !std::isnan(*a)) {
      EXPECT_EQ(*a, *b);
      EXPECT_EQ(std::signbit(*a), std::signbit(*b));
    }
  }
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string t = (rng() % 2) ? "-" : "";
    t += std::to_string(rng() % 100000000000ull);
    // About three texts in four get a fraction. Its upper limit is a random power of two up to
    // 2^59, so short and long fractions both turn up, some of 18 digits.
    if (rng() % 4) t += "." + std::to_string(rng() % (uint64_t(1) << (rng() % 60)));
    auto a = parse_float64_value(t);
    auto b = frame::parse_float64(t);
    ASSERT_TRUE(a && b) << t;
    ASSERT_EQ(*a, *b) << t;
  }
  // Exponent forms and long mantissas against the frame and std::from_chars (both correctly
  // rounded): the inline form must agree bit for bit wherever it answers.
  for (int i = 0; i < 40000; ++i) {
    std::string t = (rng() % 2) ? "-" : "";
    // Values reach up to 2^63 - 1, so many mantissas have more digits than a double can keep and
    // the result depends on correct rounding. Fractions may start with up to three zeros, and
    // exponents run from -39 to 39.
    t += std::to_string(rng() % (uint64_t(1) << (rng() % 64)));
    if (rng() % 2) t += "." + std::string(rng() % 4, '0') + std::to_string(rng() % 1000000);
    if (rng() % 2) t += std::string(rng() % 2 ? "e" : "E") + (rng() % 2 ? "-" : (rng() % 2 ? "+" : "")) + std::to_string(rng() % 40);
    auto a = parse_float64_value(t);
    auto b = frame::parse_float64(t);
    ASSERT_TRUE(a && b) << t;
    // Comparing bits rather than values catches a wrong sign on zero, which == would let through.
    ASSERT_EQ(std::bit_cast<uint64_t>(*a), std::bit_cast<uint64_t>(*b)) << t;
    double c = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), c);
    // from_chars may stop early and still report success, so the end pointer is checked too. It
    // takes no leading plus sign, which is why the generated texts start with a minus or a digit.
    ASSERT_TRUE(r.ec == std::errc() && r.ptr == t.data() + t.size()) << t;
    ASSERT_EQ(std::bit_cast<uint64_t>(*a), std::bit_cast<uint64_t>(c)) << t;
  }
  // The leap rule is covered from each side: 2000 is divisible by 400 and has a 29 February, 1900
  // is divisible by 100 only and has none, and 2023 is no leap year. The other texts break the
  // fixed ten-character form or a field's range.
  for (const std::string t : {"2024-01-31", "2024-02-29", "2023-02-29", "2000-02-29", "1900-02-29", "0000-01-01",
                              "9999-12-31", "2024-13-01", "2024-00-10", "2024-01-00", "2024-04-31", "2024-1-31",
                              "2024/01/31", "20240131", "2024-01-31 ", "+2024-01-31"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(parse_date_value(t), frame::parse_date(t));
  }
  // Every day of the years 0000-9999 (and the days just past month ends) as the frame reads it.
  for (int y = 0; y <= 9999; ++y) {
    for (int m = 1; m <= 12; ++m) {
      // Days 28 to 32 straddle the end of every month, so for each month both the last valid day
      // and the first invalid one are compared, with leap years included.
      for (int d = 28; d <= 32; ++d) {
        char text[40];  // room for any three ints, so that no build warns of truncation
        std::snprintf(text, sizeof text, "%04d-%02d-%02d", y, m, d);
        ASSERT_EQ(parse_date_value(text), frame::parse_date(text)) << text;
      }
      // Checks the day-count helper directly on the first of each month, apart from any text
      // parsing, so that a failure shows whether the arithmetic or the parser is at fault.
      ASSERT_EQ(value_parse_detail::days_of_civil(unsigned(y), unsigned(m), 1), days_from_civil(y, unsigned(m), 1));
    }
  }
  for (const std::string t :
       {"2024-01-31 12:34:56", "2024-01-31T12:34:56", "2024-01-31t00:00:00", "1970-01-01 00:00:00", "1969-12-31 23:59:59",
        "0000-01-01 00:00:00", "9999-12-31 23:59:59", "2024-02-29 23:59:59.999999999", "2023-02-29 10:00:00",
        "2024-01-31 12:34:56.1", "2024-01-31 12:34:56.12", "2024-01-31 12:34:56.123", "2024-01-31 12:34:56.1234",
        "2024-01-31 12:34:56.12345", "2024-01-31 12:34:56.123456", "2024-01-31 12:34:56.1234567",
        "2024-01-31 12:34:56.12345678", "1969-12-31 23:59:59.987654321", "2024-01-31 12:34:56.1234567890",
        "2024-01-31 12:34:56.", "2024-01-31 24:00:00", "2024-01-31 23:60:00", "2024-01-31 23:59:60",
        "2024-01-31 12:34", "2024-01-31", "2024-01-31 12:34:56Z", "2024-01-31T12:34:56+02:00",
        "2024-01-31 12:34:56.5-0130", "2024-01-31_12:34:56", "2024-01-31 12-34-56", "2024-01-31 1a:34:56",
        "2024-13-31 12:34:56", "2024-01-32 12:34:56", "2024-01-31 12:34:56 ", "+2024-01-31 12:34:56"}) {
    SCOPED_TRACE(t);
    // Each text is read in all three units because digits finer than the unit must be handled as
    // the frame handles them. Before 1970 this is delicate: 23:59:59.987654321 on the last day of
    // 1969 is -12.345679 ms, which gives -12 if cut toward zero but -13 if rounded down.
    for (frame::TimeUnit u : {frame::TimeUnit::Milli, frame::TimeUnit::Micro, frame::TimeUnit::Nano})
      EXPECT_EQ(parse_datetime_value(t, u), frame::parse_datetime(t, u));
  }
  for (const std::string t : {"true", "false", "TRUE", "False", "1", "0", "yes", "", "truex", "fals"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(parse_bool_value(t), frame::parse_bool(t));
  }
}

// Reads `texts` as the rows of a CSV with every column of `schema` holding the row's text, with
// and without a header row, and calls check(frame, row, text) with each row's text unquoted.
template <class Check>
void for_each_typed_row(const std::vector<std::string>& texts, const std::vector<CsvField>& schema, Check check) {
  // The texts go into the CSV without escaping, so a caller must quote a text that holds a comma
  // or a line end. An empty text with a single-column schema would make a blank line, which the
  // reader skips, and the row count below would no longer match.
  std::string data;
  std::string header_row;
  for (const auto& t : texts) {
    for (size_t c = 0; c < schema.size(); ++c) data += (c ? "," : "") + t;
    data += "\n";
  }
  for (size_t c = 0; c < schema.size(); ++c) header_row += (c ? "," : "") + schema[c].name;
  // Without a header the first text starts at the very first byte of the input; with one, other
  // bytes stand in front of it. Both positions must give the same value.
  for (bool header : {false, true}) {
    SCOPED_TRACE(header ? "with a header row" : "without a header row");
    CsvReadOptions o;
    o.has_header = header;
    o.schema = schema;
    auto f = read_csv(header ? header_row + "\n" + data : data, o);
    ASSERT_TRUE(f.ok()) << f.error().display();
    // Has to hold before the loop, which uses a text's position in the list as its row number.
    ASSERT_EQ(f->num_rows(), int64_t(texts.size()));
    for (size_t i = 0; i < texts.size(); ++i) {
      std::string t = texts[i];
      // Takes off just the outer quotes and doesn't undo doubled quotes inside, so the texts must
      // not contain any. The size check keeps a lone quote from being cut.
      if (t.size() > 1 && t.front() == '"') t = t.substr(1, t.size() - 2);
      SCOPED_TRACE(t);
      check(*f, int64_t(i), t);
    }
  }
}

// Integer fields as a typed read stores them (short plain digit runs are read from the input
// bytes directly, the first field of the input included): what the frame's parser gives, and
// null where it gives nothing or the value is out of the column's range.
TEST(CsvReader, TypedIntegersMatchTheFrameParser) {
  // Runs of 8 and 9 digits, with and without a sign, lie on both sides of a short-run limit. The
  // characters / and : come directly before 0 and after 9 in ASCII, so an inexact digit test would
  // accept them. The last literal is split because "\x1a5" would be read as one longer hex escape.
  const std::vector<std::string> texts = {
      "7",        "0",         "-0",        "00000000",   "12345678",   "99999999",    "-99999999", "123456789",
      "-12345678", "000000001", "2147483647", "2147483648", "-2147483648", "-2147483649", "1a",        "a1",
      "-",        "--1",       "+1",        "1-",         "\"42\"",     "12:4",        "1/2",       "1 ",
      " 1",       "9223372036854775807", "9223372036854775808", "-9223372036854775808", "1e3", "\x01\x02",
      "/0",       ":9",        "\x1a" "5"};
  for_each_typed_row(texts, {{"a", frame::DataType::int64()}, {"b", frame::DataType::int32()}},
                     [](const frame::Frame& f, int64_t i, const std::string& t) {
                       const auto want = frame::parse_int64(t);
                       const auto& a = f.column(0);
                       const auto& b = f.column(1);
                       ASSERT_EQ(a.is_null(i), !want.has_value());
                       if (want) {
                         EXPECT_EQ(a.value<int64_t>(i), *want);
                       }
                       // The same text feeds both columns, so 2147483648 must be a value in the
                       // int64 column and a null in the int32 one, not a wrapped negative number.
                       const bool fits = want && *want >= INT32_MIN && *want <= INT32_MAX;
                       ASSERT_EQ(b.is_null(i), !fits);
                       if (fits) {
                         EXPECT_EQ(b.value<int32_t>(i), int32_t(*want));
                       }
                     });
}

// Decimal fields as a typed float64 read stores them (the plain forms decoded inline, the first
// field of the input included): bit for bit what the frame's parser gives, and null where it
// gives nothing.
TEST(CsvReader, TypedDecimalsMatchTheFrameParser) {
  // Includes eight digits on each side of the point and nine on either side, plus
  // 9007199.254740993, whose digits without the point are 2^53 + 1. Forms with a missing digit, a
  // second point or an exponent check that a text outside the plain form still gets the frame's
  // answer.
  const std::vector<std::string> texts = {
      "1.5",       "-1.5",        "0.0",       "-0.0",         "12345678.12345678", "99999999.99999999",
      "123456789.1", "1.123456789", "00000001.10000000", "9007199.254740993", "9007199.254740992", "1.",
      ".5",        "-.5",         "1.5.5",     "1.5e3",        "1.5x",             "1.a",  "a.1",  "-",
      "--1.5",     "+1.5",        "17710.31",  "8.647903",     "8.647903e-5",      "1:5",  "1/5",  "0.000001",
      "\"2.5\"",   "12",          "1.5 ",      " 1.5",         "12345678",          "1234.\x1a"};
  for_each_typed_row(texts, {{"a", frame::DataType::float64()}},
                     [](const frame::Frame& f, int64_t i, const std::string& t) {
                       const auto want = frame::parse_float64(t);
                       const auto& a = f.column(0);
                       ASSERT_EQ(a.is_null(i), !want.has_value());
                       if (want) {
                         EXPECT_EQ(std::bit_cast<uint64_t>(a.value<double>(i)), std::bit_cast<uint64_t>(*want));
                       }
                     });
}

// Random dirty inputs: the parallel path gives the frame of one sequential pass, whatever its
// guesses from quote parity; arbitrary bytes never crash the reader.
TEST(CsvReader, ParallelParseEqualsSequential) {
  std::mt19937 rng(42);
  // Pieces such as an opening quote without its partner, or a quote in the middle of a field,
  // upset the quote count, so a guess from parity about whether a chunk starts inside quotes will
  // sometimes be wrong.
  const std::vector<std::string> pieces = {"a", "bc", "12", "\"", "\"\"", ",", "\n", "\r\n", "\"x,\ny\"", "\"q\"\"q\"",
                                           "\xC3\xA9", " ", "\"open", "z\"w"};
  for (int round = 0; round < 60; ++round) {
    std::string data = "h1,h2,h3\n";
    int n = 200 + int(rng() % 3000);
    for (int i = 0; i < n; ++i) data += pieces[rng() % pieces.size()];
    for (bool truncate : {false, true}) {
      CsvReadOptions seq;
      seq.threads = 1;
      seq.long_rows = truncate ? LongRows::Truncate : LongRows::Error;
      seq.null_values = {""};
      CsvReadOptions par = seq;
      par.threads = 0;
      par.chunk_bytes = 1 + int64_t(rng() % 97);
      auto a = read_csv(data, seq);
      auto b = read_csv(data, par);
      // Failure is a valid outcome for these inputs, but both paths must then fail with the same
      // message, line number included.
      ASSERT_EQ(a.ok(), b.ok()) << (a.ok() ? b.error().display() : a.error().display());
      if (!a.ok()) {
        EXPECT_EQ(a.error().display(), b.error().display());
        continue;
      }
      ASSERT_EQ(a->num_rows(), b->num_rows());
      for (size_t c = 0; c < a->num_columns(); ++c) EXPECT_TRUE(frame::columns_equal(a->column(c), b->column(c)));
    }
  }
  for (int round = 0; round < 300; ++round) {
    std::string data(size_t(rng() % 400), '\0');
    // The length is given explicitly because the last of the nine characters is a NUL, which a
    // view built from the bare literal would drop.
    const std::string_view alphabet("a,\"\n\r\\\xff;\0", 9);
    for (auto& ch : data) ch = alphabet[rng() % alphabet.size()];
    for (Utf8Mode mode : {Utf8Mode::Strict, Utf8Mode::Lossy}) {
      CsvReadOptions o;
      o.utf8 = mode;
      o.escape = (round % 2) ? '\\' : '"';
      o.chunk_bytes = 1 + round % 13;
      // Truncating keeps overlong rows from ending the read early, so more of the random bytes
      // reach the parser.
      o.long_rows = LongRows::Truncate;
      auto f = read_csv(data, o);
      // An error is accepted here. When the read succeeds, every column must be as long as the
      // frame, since one short column would make later row access run off its end.
      if (f.ok()) {
        for (size_t c = 0; c < f->num_columns(); ++c) EXPECT_EQ(f->column(c).length(), f->num_rows());
      }
    }
  }
}

// Regions planned from guessed ends and chained as a caller does (a region whose guessed start is
// not the previous region's end is parsed again from that end) give the rows and the first error
// of the whole read, for any region and chunk size, with each region's ranges split or in one.
TEST(CsvReader, ChainedRegionsEqualTheWholeRead) {
  std::mt19937 rng(7);
  const std::vector<std::string> pieces = {"a", "bc", "12", "\"", "\"\"", ",", "\n", "\r\n", "\"x,\ny\"",
                                           "\"q\"\"q\"", "\xC3\xA9", " ", "\"open", "z\"w", "\\", "\n\n"};
  // The process id keeps test processes running at the same time from overwriting each other's
  // file.
  const std::string path = ::testing::TempDir() + "/csv_regions_" + std::to_string(::getpid()) + ".csv";
  int compared_errors = 0;
  for (int round = 0; round < 120; ++round) {
    std::string data = round % 3 == 0 ? "\xEF\xBB\xBFh1,h2,h3\n" : "h1,h2,h3\n";
    // The first four rounds add 0 to 3 pieces, which covers an empty or nearly empty body. Every
    // third round also starts with a byte order mark, so the body offset has to account for it.
    int n = round < 4 ? round : 20 + int(rng() % 600);
    for (int i = 0; i < n; ++i) data += pieces[rng() % pieces.size()];
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << data;
    }
    CsvReadOptions o;
    o.escape = round % 4 == 1 ? '\\' : '"';
    o.long_rows = round % 2 ? LongRows::Truncate : LongRows::Error;
    o.null_values = {""};
    o.chunk_bytes = round % 5 == 0 ? 0 : 1 + int64_t(rng() % 40);
    CsvReadOptions whole_options = o;
    whole_options.threads = 1;
    auto whole = read_csv_file(path, whole_options);
    auto reader = CsvRegionReader::open(path, o);
    if (!reader.ok()) {
      ASSERT_FALSE(whole.ok());
      EXPECT_EQ(reader.error().display(), whole.error().display());
      continue;
    }
    const size_t target = 1 + rng() % 120;
    // Changes every two rounds, while long_rows changes every round, so each split mode is
    // combined with both ways of treating long rows.
    const bool split = (round / 2) % 2 == 0;
    CsvRegionReader& r = **reader;
    std::vector<Row> rows;
    std::optional<std::string> error;
    std::vector<std::string> names;
    // Two positions are tracked: start is where the region was guessed to begin, and chain_end is
    // where the previous region's rows really ended. They agree for the first region and may
    // differ after any guess.
    size_t start = r.body_start();
    size_t chain_end = start;
    while (true) {
      const bool last = start + target >= r.size();
      const size_t stop = last ? r.size() : std::min(r.size(), r.guess_region_end(start + target));
      auto region = r.parse(start, stop, split);
      // A wrong guess discards the first result, error included, because text parsed from the
      // middle of a row can fail for reasons the real file doesn't have. Only the parse that
      // starts at chain_end counts.
      if (start != chain_end) region = r.parse(chain_end, stop, split);
      if (!region.ok()) {
        error = region.error().display();
        break;
      }
      if (names.empty()) names = region->frame.names();
      for (auto& row : rows_of(region->frame)) rows.push_back(std::move(row));
      chain_end = region->end;
      if (last || stop >= r.size()) break;
      start = stop;
      // Comes after the rows have been copied out as text. If the next start lies before
      // chain_end, the next speculative parse begins in bytes already released, so releasing must
      // not make them unreadable.
      r.release_before(chain_end);
    }
    if (!whole.ok()) {
      ASSERT_TRUE(error.has_value()) << data;
      // The messages carry line numbers of the whole file, so a region in the middle must count
      // its lines from the file's beginning, even when earlier bytes have been released.
      EXPECT_EQ(*error, whole.error().display());
      ++compared_errors;
      continue;
    }
    ASSERT_FALSE(error.has_value()) << *error;
    EXPECT_EQ(names, whole->names());
    EXPECT_EQ(rows, rows_of(*whole));
  }
  // Keeps the test from passing emptily: at least six rounds must have compared an error from the
  // chained regions. Rounds that already fail on open are not counted.
  EXPECT_GT(compared_errors, 5);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace vayl::csv
