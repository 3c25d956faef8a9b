#include <gtest/gtest.h>

#include <string>

#include "engine/io/read/json_reader.h"
#include "tests/engine/io/read/morsel_test_util.h"

namespace vayl {
namespace {

using testing_read::col;
using testing_read::expect_morsels_match_whole;
using testing_read::TempDir;

SourceConfig ndjson_source(std::string cast_mode = "strict") {
  SourceConfig s;
  s.format = "json";
  s.path = "in";
  s.options.json_mode = "ndjson";
  s.cast_mode = std::move(cast_mode);
  return s;
}

// Lines of every shape the reader skips or reads: blank lines, blanks around objects, CRLF,
// nested values, missing keys, repeated keys, numbers.
std::string ndjson_rows(int n, const std::string& eol = "\n") {
  std::string out;
  for (int i = 0; i < n; ++i) {
    switch (i % 5) {
      case 0: out += "{\"id\": " + std::to_string(i) + ", \"name\": \"n" + std::to_string(i) + "\", \"deep\": {\"x\": 1.5}}"; break;
      case 1: out += "  {\"id\": \"" + std::to_string(i) + "\", \"id\": 0, \"deep\": {\"x\": null}}  "; break;
      case 2: out += eol + "   " + eol + "{\"name\": \"caf\xC3\xA9\", \"id\": " + std::to_string(i) + "}"; break;
      case 3: out += "{\"id\": " + std::to_string(i) + ", \"deep\": {\"x\": \"t\"}, \"tags\": [1, 2]}"; break;
      case 4: out += "{\"id\": 1e3, \"name\": \"\"}"; break;
    }
    out += eol;
  }
  return out;
}

SourceConfig array_source(std::string cast_mode = "strict") {
  SourceConfig s = ndjson_source(std::move(cast_mode));
  s.options.json_mode.reset();
  return s;
}

// One input of a table of cases; `crosses`: the read must cross morsel boundaries.
struct Case {
  std::string name;
  std::string bytes;
  std::string cast_mode = "strict";
  bool crosses = true;
};

const std::vector<ColumnConfig> kDeclared = {col("id", "int"), col("name"), col("x", "float", std::string("deep.x"))};

TEST(JsonMorselRead, NdjsonMorselsOfEverySizeGiveTheWholeRead) {
  TempDir dir;
  const std::vector<Case> cases = {
      {"lf.ndjson", ndjson_rows(30)},
      {"crlf.ndjson", ndjson_rows(30, "\r\n")},
      {"bom_no_final_eol.ndjson", "\xEF\xBB\xBF" + ndjson_rows(8) + "{\"id\": 99}"},
      {"coerced.ndjson", ndjson_rows(12) + "{\"id\": 5, \"name\": {\"b\": [1], \"a\": 2}}\n", "coerce"},
      {"blank_only.ndjson", "\n   \n\r\n", "strict", false},
      // Failures in a late morsel: the whole read's FileReadError, line numbers counted from the start.
      {"late_parse_error.ndjson", ndjson_rows(25) + "{\"id\": \n" + ndjson_rows(3), "strict", false},
      {"late_not_object.ndjson", ndjson_rows(25) + "[1]\n", "strict", false},
      {"late_non_scalar.ndjson", ndjson_rows(25) + "{\"name\": [1]}\n", "strict", false},
      {"late_bad_utf8.ndjson", ndjson_rows(25) + "{\"name\": \"\xFF\"}\n", "strict", false},
      // Every form of invalid UTF-8 (a surrogate, an overlong form, beyond U+10FFFF, a cut
      // sequence), in a string, in a key, beside the white space trimmed around a line.
      {"late_surrogate.ndjson", ndjson_rows(25) + "{\"name\": \"\xED\xA0\x80\"}\n", "strict", false},
      {"late_overlong_key.ndjson", ndjson_rows(25) + "{\"\xC0\xAF\": 1}\n", "strict", false},
      {"late_beyond_max.ndjson", ndjson_rows(25) + "{\"name\": \"\xF4\x90\x80\x80\"}\n", "strict", false},
      {"late_cut_in_blank.ndjson", ndjson_rows(25) + "\xC2\xA0{\"id\": 1}\xE2\x80\n" + ndjson_rows(2), "strict",
       false},
      {"late_cut_blank_line.ndjson", ndjson_rows(25) + " \xC2\n" + ndjson_rows(2), "strict", false},
      {"unicode_blanks.ndjson", "\xC2\xA0{\"id\": 1}\xE2\x80\x83\r\n\xE3\x80\x80\n" + ndjson_rows(12), "strict"},
      // Invalid UTF-8 anywhere is reported before a row's failure, as by the whole read.
      {"parse_error_then_bad_utf8.ndjson", ndjson_rows(3) + "{oops}\n" + ndjson_rows(20) + "\xC3\n", "strict", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir.write(c.name, c.bytes);
    const size_t most = expect_morsels_match_whole(json_input_adapter(), ndjson_source(c.cast_mode), path, kDeclared,
                                                   std::nullopt, true, true);
    if (c.crosses) {
      EXPECT_GT(most, 5u);
    }
  }
}

// Morsels large enough to be read in pieces (a short read-ahead) or in one piece each (a
// read-ahead as long as the pool), with a late failure too: every way gives the whole read.
TEST(JsonMorselRead, LargeNdjsonMorselsInPiecesOrWholeGiveTheWholeRead) {
  TempDir dir;
  const std::string rows = ndjson_rows(200000);
  for (const std::string& bytes : {rows, rows + "{\"name\": [1]}\n" + ndjson_rows(40)}) {
    auto path = dir.write("large.ndjson", bytes);
    const LocalInputFile input = testing_read::local_input(path);
    auto whole = testing_read::whole_read(json_input_adapter(), ndjson_source(), input, kDeclared, std::nullopt, true,
                                          std::nullopt);
    if (whole.raw) whole.raw = testing_read::sparse_raw(*whole.raw, whole.typed);
    for (uint64_t target : {uint64_t(3) << 20, kDefaultMorselBytes}) {
      for (size_t ahead : {size_t(1), size_t(64)}) {
        SCOPED_TRACE(std::to_string(target) + " bytes, " + std::to_string(ahead) + " ahead");
        MorselOptions options;
        options.target_bytes = target;
        options.max_in_flight = ahead;
        const auto got = testing_read::morsel_read(json_input_adapter(), ndjson_source(), input, kDeclared,
                                                   std::nullopt, true, options, std::nullopt);
        EXPECT_EQ(got.error, whole.error);
        EXPECT_EQ(got.typed, whole.typed);
        EXPECT_EQ(got.raw, whole.raw);
        if (!whole.error) {
          EXPECT_GE(got.morsels, size_t(bytes.size() / target));
        }
      }
    }
  }
}

// Number columns read typed beside their text (morsels read in one piece: a read-ahead as long
// as any pool) hold what the cast of the text gives, at the edges of each type and when a morsel
// mixes in values that only the text cast decides (floats or strings in an integer column,
// integers beyond the type or beyond 2^53, booleans, nulls, missing keys).
TEST(JsonMorselRead, NumberColumnsReadTypedGiveTheTextCasts) {
  TempDir dir;
  const std::vector<ColumnConfig> declared = {col("i", "int"), col("n", "int32"), col("f", "float"),
                                              col("d", "decimal")};
  const std::vector<std::string> values = {
      "0", "-1", "9223372036854775807", "-9223372036854775808", "18446744073709551615", "2147483647",
      "-2147483648", "2147483648", "-2147483649", "9007199254740992", "-9007199254740992", "9007199254740993",
      "1.5", "-0.0", "0.1", "1e300", "5e-324", "1.7976931348623157e308", "1e3", "-2.5E-3", "\"12\"", "\"1.5\"",
      "\"x\"", "\"\"", "true", "null"};
  std::string uniform;  // every value converts exactly
  for (int k = 0; k < 300; ++k) {
    uniform += "{\"i\": " + std::to_string(k * 7919 - 1000) + ", \"n\": " + std::to_string(-k) + ", \"f\": " +
               std::to_string(k) + ".25, \"d\": " + std::to_string(k) + "}\n";
  }
  std::string mixed = uniform;  // each value in every column, and keys left out
  for (const std::string& v : values) {
    mixed += "{\"i\": " + v + ", \"n\": " + v + ", \"f\": " + v + ", \"d\": " + v + "}\n{\"f\": 1}\n";
  }
  for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"uniform.ndjson", uniform},
                                    {"mixed.ndjson", mixed}}) {
    auto path = dir.write(name, bytes);
    const LocalInputFile input = testing_read::local_input(path);
    for (const std::string cast_mode : {"strict", "coerce"}) {
      for (bool keep_raw : {true, false}) {
        auto whole = testing_read::whole_read(json_input_adapter(), ndjson_source(cast_mode), input, declared,
                                              std::nullopt, keep_raw, std::nullopt);
        if (whole.raw) whole.raw = testing_read::sparse_raw(*whole.raw, whole.typed);
        for (uint64_t target : {uint64_t(1), uint64_t(200), kDefaultMorselBytes}) {
          SCOPED_TRACE(name + " " + cast_mode + " " + std::to_string(keep_raw) + " " + std::to_string(target));
          MorselOptions options;
          options.target_bytes = target;
          options.max_in_flight = 64;
          const auto got = testing_read::morsel_read(json_input_adapter(), ndjson_source(cast_mode), input, declared,
                                                     std::nullopt, keep_raw, options, std::nullopt);
          EXPECT_FALSE(whole.error);
          EXPECT_EQ(got.error, whole.error);
          EXPECT_EQ(got.typed, whole.typed);
          EXPECT_EQ(got.raw, whole.raw);
        }
      }
    }
  }
}

// The failed casts the morsel read flags while reading values straight into their types are
// exactly the cells the whole read's cast of its text frame (build_typed_frame) leaves null, and
// the other cells hold the same values: every declared type, each column given the same tricky
// values (numbers at the edges of each type, floats, booleans, strings of every form the text
// casts see, nested values under coerce), with keys left out and nulls.
TEST(JsonMorselRead, FailedCastFlagsAreTheCastsOfTheWholeRead) {
  const std::vector<std::pair<std::string, std::string>> types = {
      {"i64", "int"},     {"i32", "int32"},  {"i16", "int16"},    {"i8", "int8"},     {"u64", "uint64"},
      {"u32", "uint32"},  {"u16", "uint16"}, {"u8", "uint8"},     {"b", "bool"},      {"f64", "float"},
      {"f32", "float32"}, {"d", "date"},     {"t", "time"},       {"ts", "datetime"}, {"s", "string"},
  };
  std::vector<std::string> values = {
      "null", "true", "false", "0", "-0", "1", "-1", "127", "128", "-128", "-129", "255", "256", "32767", "32768",
      "-32769", "65535", "65536", "2147483647", "2147483648", "-2147483649", "4294967295", "4294967296",
      "9007199254740992", "9007199254740993", "-9007199254740993", "9223372036854775807", "-9223372036854775808",
      "9223372036854775808", "18446744073709551615", "20240105", "1.5", "-0.0", "0.1", "1e3", "1E3", "1.0", "-2.5E-3",
      "1e300", "5e-324", "3.4028236e38", "1.7976931348623157e308", "123456789.125"};
  for (const std::string text :
       {"", " ", " 1", "1 ", "+1", "-0", "0", "1", "-1", "NULL", "null", "n/a", "1e3", "1.", ".5", "1.5", "-1.5e-3",
        "0x10", "1_000", "1,5", "nan", "NaN", "inf", "-inf", "Infinity", "1e400", "-1e400", "1e-400", "127", "128",
        "-129", "256", "65536", "2147483648", "4294967296", "9223372036854775808", "18446744073709551616",
        "000000000000000000000001", "true", "TRUE", "True", "false", "FALSE", "yes", "t", "2024-02-29", "2023-02-29",
        "2024-13-01", "2024-1-5", "0000-01-01", "9999-12-31", "12:30", "12:30:45.123456789", "24:00:00",
        "2024-01-01T10:00:00", "2024-01-01 10:00:00", "2024-01-01T10:00:00Z", "2024-01-01T10:00:00+02:00",
        "2024-01-01T25:00:00", "caf\\u00e9", "\\u0031", "\\u0661", "caf\xC3\xA9", "a\\\\b\\\"c"}) {
    values.push_back("\"" + text + "\"");
  }
  std::vector<ColumnConfig> declared;
  for (const auto& [name, type] : types) declared.push_back(col(name, type));
  // The same objects as ndjson lines and as one array: both morsel reads type them alike.
  auto rows_of = [&](const std::vector<std::string>& cells, bool array) {
    std::string out = array ? "[" : "";
    for (const std::string& v : cells) {
      if (array && out.size() > 1) out += ",\n";
      out += "{";
      for (size_t i = 0; i < types.size(); ++i) out += (i > 0 ? ", \"" : "\"") + types[i].first + "\": " + v;
      out += array ? "},\n{\"s\": " + v + "}" : "}\n{\"s\": " + v + "}\n";
    }
    return out + (array ? "]" : "");
  };
  const std::vector<std::string> nested = {"[1]", "{\"a\": 1}", "[]", "{}", "[\"x\", null]"};
  TempDir dir;
  for (const bool array : {false, true}) {
    SCOPED_TRACE(array ? "array" : "ndjson");
    const std::string ext = array ? ".json" : ".ndjson";
    auto source = [&](std::string cast_mode) { return array ? array_source(cast_mode) : ndjson_source(cast_mode); };
    const auto strict = dir.write("strict" + ext, rows_of(values, array));
    // The whole read succeeds, so that the comparisons below see cells.
    const auto whole = testing_read::whole_read(json_input_adapter(), source("strict"),
                                                testing_read::local_input(strict), declared, std::nullopt, true,
                                                std::nullopt);
    ASSERT_FALSE(whole.error) << whole.error->message;
    expect_morsels_match_whole(json_input_adapter(), source("strict"), strict, declared, std::nullopt, true, true);
    std::vector<std::string> coerced = values;
    coerced.insert(coerced.end(), nested.begin(), nested.end());
    const auto path = dir.write("coerce" + ext, rows_of(coerced, array));
    expect_morsels_match_whole(json_input_adapter(), source("coerce"), path, declared, std::nullopt, true, true);
    expect_morsels_match_whole(json_input_adapter(), source("coerce"), path, declared, std::nullopt, false);
  }
}

TEST(JsonMorselRead, NdjsonStrategyTypedOnlyAndBadSelectors) {
  TempDir dir;
  auto path = dir.write("rows.ndjson", ndjson_rows(20));
  expect_morsels_match_whole(json_input_adapter(), ndjson_source(), path, {col("ID", "int"), col("Name")},
                             std::string("lower"), true, true);
  expect_morsels_match_whole(json_input_adapter(), ndjson_source(), path, kDeclared, std::nullopt, false);
  // A selector that does not parse is the whole read's failure.
  expect_morsels_match_whole(json_input_adapter(), ndjson_source(), path, {col("x", "string", std::string("a..b"))});
  // An empty file is read whole.
  expect_morsels_match_whole(json_input_adapter(), ndjson_source(), dir.write("empty.ndjson", ""), kDeclared,
                             std::nullopt, true, true);
}

// An array of `n` objects of the shapes of ndjson_rows, one or several to a line, nested values
// and strings holding the bytes the separator scan follows ([ ] { } , " \\).
std::string array_rows(int n, bool one_line = false) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    if (!one_line && i % 3 != 2) out += "\n  ";
    switch (i % 4) {
      case 0: out += "{\"id\": " + std::to_string(i) + ", \"name\": \"a,[b]{c}\\\"\", \"deep\": {\"x\": 1.5}, \"tags\": [1.5, {}]}"; break;
      case 1: out += "{\"id\": \"" + std::to_string(i) + "\", \"id\": 0, \"deep\": {\"x\": null}}"; break;
      case 2: out += "{\"name\": \"caf\xC3\xA9\\\\\", \"id\": " + std::to_string(i) + ", \"tags\": [[1], [2, [3]]]}"; break;
      case 3: out += "{\"id\": 1e3, \"name\": \"\", \"deep\": {\"x\": 2}}"; break;
    }
  }
  return out + (one_line ? "]" : "\n]\n");
}

TEST(JsonMorselRead, ArrayMorselsOfEverySizeGiveTheWholeRead) {
  TempDir dir;
  const std::vector<Case> cases = {
      {"lines.json", array_rows(30)},
      {"one_line.json", array_rows(12, true)},
      {"bom_crlf_blanks.json", "\xEF\xBB\xBF \r\n" + array_rows(10) + "  \r\n"},
      {"coerced.json", array_rows(9).insert(1, "{\"id\": 5, \"name\": {\"b\": [1], \"a\": 2}},\n"), "coerce"},
      {"one_element.json", "[{\"id\": 1}]"},
      {"empty.json", "[ \n ]", "strict", false},
      {"not_an_array.json", "{\"id\": 1}", "strict", false},
      // Failures in a late run: the whole read's FileReadError.
      {"late_parse_error.json", array_rows(25).insert(array_rows(25).size() - 3, ", {\"id\": }"), "strict", false},
      {"late_not_object.json", array_rows(25).insert(array_rows(25).size() - 3, ",\n [1]"), "strict", false},
      {"late_non_scalar.json", array_rows(25).insert(array_rows(25).size() - 3, ",\n{\"name\": [1]}"), "strict",
       false},
      {"late_bad_utf8.json", array_rows(25).insert(array_rows(25).size() - 3, ",\n{\"name\": \"\xFF\"}"), "strict",
       false},
      {"trailing_comma.json", array_rows(20).insert(array_rows(20).size() - 3, ","), "strict", false},
      {"garbage_after.json", array_rows(20) + "x", "strict", false},
      {"unclosed.json", array_rows(20).substr(0, array_rows(20).size() - 2), "strict", false},
      // A non-scalar early and a parse error late: the parse error, as the whole read gives it.
      {"non_scalar_then_parse_error.json",
       array_rows(25).insert(array_rows(25).size() - 3, ", {oops}").insert(1, "{\"name\": {}},\n"), "strict",
       false},
      {"parse_error_then_bad_utf8.json",
       array_rows(25).insert(array_rows(25).size() - 3, ",\n\"\xC3\"").insert(1, "{oops},\n"), "strict", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir.write(c.name, c.bytes);
    const size_t most = expect_morsels_match_whole(json_input_adapter(), array_source(c.cast_mode), path, kDeclared,
                                                   std::nullopt, true, true);
    const bool fails = c.name.starts_with("late_") || c.name.find("error") != std::string::npos ||
                       c.name.starts_with("trailing") || c.name.starts_with("garbage") || c.name == "unclosed.json" ||
                       c.name == "not_an_array.json";
    EXPECT_EQ(testing_read::whole_read(json_input_adapter(), array_source(c.cast_mode), testing_read::local_input(path),
                                       kDeclared, std::nullopt, true, std::nullopt)
                  .error.has_value(),
              fails);
    if (c.crosses) {
      EXPECT_GT(most, c.name == "one_element.json" ? 0u : 5u);
    }
  }
}

// An array large enough to be read in several pieces per run, and runs of several sizes.
TEST(JsonMorselRead, LargeArrayRunsReadInPiecesGiveTheWholeRead) {
  TempDir dir;
  std::string rows = array_rows(70000);
  for (std::string bytes : {rows, rows.insert(rows.size() - 40, ",\n{\"name\": [1]}")}) {
    auto path = dir.write("large.json", bytes);
    const LocalInputFile input = testing_read::local_input(path);
    auto whole = testing_read::whole_read(json_input_adapter(), array_source(), input, kDeclared, std::nullopt, true,
                                          std::nullopt);
    if (whole.raw) whole.raw = testing_read::sparse_raw(*whole.raw, whole.typed);
    for (uint64_t target : {uint64_t(300) << 10, uint64_t(3) << 20, kDefaultMorselBytes}) {
      SCOPED_TRACE(target);
      MorselOptions options;
      options.target_bytes = target;
      const auto got = testing_read::morsel_read(json_input_adapter(), array_source(), input, kDeclared, std::nullopt,
                                                 true, options, std::nullopt);
      EXPECT_EQ(got.error, whole.error);
      EXPECT_EQ(got.typed, whole.typed);
      EXPECT_EQ(got.raw, whole.raw);
      if (!whole.error) {
        EXPECT_GE(got.morsels, size_t(bytes.size() / target));
      }
    }
    rows = bytes;
  }
}

TEST(JsonMorselRead, ArrayStrategyTypedOnlyAndBadSelectors) {
  TempDir dir;
  auto path = dir.write("rows.json", array_rows(20));
  expect_morsels_match_whole(json_input_adapter(), array_source(), path, {col("ID", "int"), col("Name")},
                             std::string("lower"), true, true);
  expect_morsels_match_whole(json_input_adapter(), array_source(), path, kDeclared, std::nullopt, false);
  expect_morsels_match_whole(json_input_adapter(), array_source(), path, {col("x", "string", std::string("a..b"))});
  expect_morsels_match_whole(json_input_adapter(), array_source(), dir.write("empty.json", ""), kDeclared,
                             std::nullopt, true, true);
}

}  // namespace
}  // namespace vayl
