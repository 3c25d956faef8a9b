/*
 * Pins the exact output of the row error formatters and of the escaping helpers beneath them. Most
 * tests go through render, which looks a formatter up by name, with or without a column-to-source
 * map, and formats a list of errors. In all three formats the result is one JSON value: an array
 * of objects for json, a single string for csv and text. The early tests compare literal texts,
 * while the last one parses the output back and compares the decoded values.
 */
#include "engine/checks/row_errors.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include "engine/core/core_error.h"

namespace vayl {
namespace {

// The composite column contains a comma, so csv has to quote it.
const std::vector<RuleError> kExampleErrors = {
    {"not_null", "email_address", "required value missing"},
    {"unique", "[id,region]", "duplicate key"},
};
// Only the first error has a source. For the second, json leaves the key out, csv writes an empty
// field and text drops the "source=" part.
const SourceSelectorMap kExampleMap = {{"email_address", "Email Address"}};

std::string render(std::string_view formatter, const std::optional<SourceSelectorMap>& map,
                   const std::vector<RuleError>& errors) {
  auto f = error_formatter_for(formatter, map);
  EXPECT_TRUE(f.ok());
  return (*f)->format_errors(errors);
}

TEST(ChecksRowErrors, WorkedExampleExactTexts) {
  EXPECT_EQ(render("json", kExampleMap, kExampleErrors),
            R"([{"rule":"not_null","column":"email_address","source":"Email Address","message":"required value missing"},)"
            R"({"rule":"unique","column":"[id,region]","message":"duplicate key"}])");
  // Two layers apply in order: CSV quoting turns [id,region] into "[id,region]", then JSON
  // escaping puts a backslash before each of those quotes. In this raw literal \n is likewise a
  // backslash and an n.
  EXPECT_EQ(render("csv", kExampleMap, kExampleErrors),
            R"("not_null,email_address,Email Address,required value missing\nunique,\"[id,region]\",,duplicate key")");
  // Without a map the source field disappears from each row, leaving three fields instead of four.
  EXPECT_EQ(render("csv", std::nullopt, kExampleErrors),
            R"("not_null,email_address,required value missing\nunique,\"[id,region]\",duplicate key")");
  EXPECT_EQ(render("text", kExampleMap, kExampleErrors),
            R"("not_null:email_address source=Email Address required value missing; unique:[id,region] duplicate key")");
  EXPECT_EQ(render("json", std::nullopt, kExampleErrors),
            R"([{"rule":"not_null","column":"email_address","message":"required value missing"},)"
            R"({"rule":"unique","column":"[id,region]","message":"duplicate key"}])");
}

TEST(ChecksRowErrors, SingleErrorShapes) {
  const std::vector<RuleError> one = {{"cast_error", "amount", "invalid value for target type"}};
  EXPECT_EQ(render("json", std::nullopt, one),
            R"([{"rule":"cast_error","column":"amount","message":"invalid value for target type"}])");
  EXPECT_EQ(render("csv", std::nullopt, one), R"("cast_error,amount,invalid value for target type")");
  EXPECT_EQ(render("text", std::nullopt, one), R"("cast_error:amount invalid value for target type")");
}

TEST(ChecksRowErrors, FormatterNamesAreExact) {
  // The lookup neither folds case nor trims, and an empty name selects no default.
  for (const char* bad : {"JSON", "Csv", "json ", "", "yaml"}) {
    auto f = error_formatter_for(bad, std::nullopt);
    ASSERT_FALSE(f.ok()) << bad;
    const CoreError* core = core_error_of(f.error());
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(core->kind(), CoreErrorKind::Config);
    EXPECT_EQ(core->message(), std::string("unsupported report.formatter: ") + bad);
  }
}

TEST(ChecksRowErrors, EscapingHelpers) {
  EXPECT_EQ(escape_json_text("a\\b\"c\nd\re\tf\x01g\x1fh\x7f\xc3\xa9"),
            "a\\\\b\\\"c\\nd\\re\\tf\\u0001g\\u001fh\x7f\xc3\xa9");
  // Backspace and form feed keep the \u form in row errors.
  EXPECT_EQ(escape_json_text("\b\f"), "\\u0008\\u000c");
  EXPECT_EQ(csv_quote(""), "");
  EXPECT_EQ(csv_quote("plain"), "plain");
  EXPECT_EQ(csv_quote("a,b"), "\"a,b\"");
  EXPECT_EQ(csv_quote("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(csv_quote("line\nbreak"), "\"line\nbreak\"");
  EXPECT_EQ(csv_quote("cr\rx"), "\"cr\rx\"");
  // A tab does not trigger quoting, unlike a comma, quote, line feed or carriage return.
  EXPECT_EQ(csv_quote("tab\tx"), "tab\tx");
}

// Hostile texts in every field still give one valid JSON value in every format; parsed back (by
// an independent parser) the values read as written.
TEST(ChecksRowErrors, HostileTextsStayValidJson) {
  const std::string nasty = "q\"b\\s\tt\nl\rc,\x02 é";
  const std::vector<RuleError> errors = {{"not_null", nasty, nasty}, {"unique", "plain", "m"}};
  const SourceSelectorMap map = {{nasty, nasty}};
  simdjson::dom::parser parser;
  for (const char* name : {"json", "csv", "text"}) {
    for (bool with_map : {false, true}) {
      const std::string out = render(name, with_map ? std::optional(map) : std::nullopt, errors);
      // simdjson reads past the end of its input, hence the padded copy. The parser is reused, so
      // views taken from doc hold only until the next parse.
      simdjson::padded_string padded(out);
      simdjson::dom::element doc;
      ASSERT_EQ(parser.parse(padded).get(doc), simdjson::SUCCESS) << name << ": " << out;
      if (std::string_view(name) == "json") {
        simdjson::dom::array arr;
        ASSERT_EQ(doc.get_array().get(arr), simdjson::SUCCESS);
        std::string_view column, message;
        ASSERT_EQ(arr.at(0)["column"].get_string().get(column), simdjson::SUCCESS);
        ASSERT_EQ(arr.at(0)["message"].get_string().get(message), simdjson::SUCCESS);
        EXPECT_EQ(column, nasty);
        EXPECT_EQ(message, nasty);
        std::string_view source;
        // Without a map this lookup must fail, so an empty source string would not pass.
        EXPECT_EQ(arr.at(0)["source"].get_string().get(source) == simdjson::SUCCESS, with_map);
        if (with_map) {
          EXPECT_EQ(source, nasty);
        }
      } else {
        std::string_view text;
        ASSERT_EQ(doc.get_string().get(text), simdjson::SUCCESS) << name;
        if (std::string_view(name) == "text") {
          // The text format adds no quoting of its own, so plain concatenation matches once JSON
          // is decoded.
          const std::string first = with_map ? "not_null:" + nasty + " source=" + nasty + " " + nasty
                                             : "not_null:" + nasty + " " + nasty;
          EXPECT_EQ(text, first + "; unique:plain m");
        } else {
          const std::string q = csv_quote(nasty);
          const std::string first = with_map ? "not_null," + q + "," + q + "," + q : "not_null," + q + "," + q;
          // The unmapped second column gives ",," with a map and a single comma without one.
          EXPECT_EQ(text, first + (with_map ? "\nunique,plain,,m" : "\nunique,plain,m"));
        }
      }
    }
  }
}

}  // namespace
}  // namespace vayl
