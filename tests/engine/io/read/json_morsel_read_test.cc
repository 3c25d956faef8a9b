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

const std::vector<ColumnConfig> kDeclared = {col("id", "int"), col("name"), col("x", "float", std::string("deep.x"))};

TEST(JsonMorselRead, NdjsonMorselsOfEverySizeGiveTheWholeRead) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string bytes;
    std::string cast_mode = "strict";
    bool crosses = true;
  };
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
      // Invalid UTF-8 anywhere is reported before a row's failure, as by the whole read.
      {"parse_error_then_bad_utf8.ndjson", ndjson_rows(3) + "{oops}\n" + ndjson_rows(20) + "\xC3\n", "strict", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir.write(c.name, c.bytes);
    const size_t most = expect_morsels_match_whole(json_input_adapter(), ndjson_source(c.cast_mode), path, kDeclared);
    if (c.crosses) {
      EXPECT_GT(most, 5u);
    }
  }
}

TEST(JsonMorselRead, NdjsonStrategyTypedOnlyAndBadSelectors) {
  TempDir dir;
  auto path = dir.write("rows.ndjson", ndjson_rows(20));
  expect_morsels_match_whole(json_input_adapter(), ndjson_source(), path, {col("ID", "int"), col("Name")},
                             std::string("lower"));
  expect_morsels_match_whole(json_input_adapter(), ndjson_source(), path, kDeclared, std::nullopt, false);
  // A selector that does not parse is the whole read's failure.
  expect_morsels_match_whole(json_input_adapter(), ndjson_source(), path, {col("x", "string", std::string("a..b"))});
  // An empty file is read whole.
  expect_morsels_match_whole(json_input_adapter(), ndjson_source(), dir.write("empty.ndjson", ""), kDeclared);
}

}  // namespace
}  // namespace vayl
