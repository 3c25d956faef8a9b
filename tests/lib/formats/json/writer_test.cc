/*
 * Checks the JSON writing side at four levels: string escaping, float formatting, the streaming
 * Writer and the Value tree. Expected texts are spelled out where the layout matters; elsewhere an
 * independent judge is used, either simdjson reading the output back or a plain byte-by-byte
 * escaper. Writer calls are chained and report nothing on the way, so a mistake in their order
 * shows up when finish is called, which is what the misuse test relies on.
 */
#include "lib/formats/json/writer.h"

#include "lib/base/text.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace vayl::json {
namespace {

// append_string adds to the end of its target, quotes included, so starting from an empty string
// yields just the one literal.
std::string compact_string(std::string_view text, ControlEscapes escapes) {
  std::string out;
  append_string(out, text, escapes);
  return out;
}

TEST(JsonWriter, EscapesStringsInBothForms) {
  struct Case {
    std::string in, standard, line_breaks_and_tab;
  };
  const Case cases[] = {
      {"plain", "\"plain\"", "\"plain\""},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")", R"("\u0008\t\n\u000c\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"/ \x7f", "\"/ \x7f\"", "\"/ \x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\"", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      // Ill-formed UTF-8: each maximal ill-formed subsequence becomes U+FFFD.
      {"a\xff" "b\xe2\x82", "\"a\xef\xbf\xbd" "b\xef\xbf\xbd\"", "\"a\xef\xbf\xbd" "b\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compact_string(c.in, ControlEscapes::kStandard), c.standard) << c.in;
    EXPECT_EQ(compact_string(c.in, ControlEscapes::kLineBreaksAndTab), c.line_breaks_and_tab) << c.in;
  }
}

TEST(JsonWriter, EveryEscapedTextParsesBackToItself) {
  std::string all;
  // Starts at 1, so NUL is left to the escape table above; everything else in ASCII is included,
  // the quote and backslash among them.
  for (int c = 1; c < 0x80; ++c) all.push_back(char(c));
  all += "\xc3\xa9\xf0\x9f\x98\x80";
  for (ControlEscapes e : {ControlEscapes::kStandard, ControlEscapes::kLineBreaksAndTab}) {
    simdjson::dom::parser parser;
    std::string_view back;
    // The view points into the parser's own storage, not into the temporary text, so the parser
    // has to outlive the comparison.
    ASSERT_EQ(parser.parse(compact_string(all, e)).get_string().get(back), simdjson::SUCCESS);
    EXPECT_EQ(back, all);
  }
}

// The escaper's own UTF-8 check agrees with lib/base's: random byte strings (plain runs longer
// than a word, multi-byte sequences, truncated and stray bytes) escape as their repaired text does
// under a byte-by-byte reference escaper.
TEST(JsonWriter, InlineUtf8CheckAgreesWithTheBaseLibrary) {
  // Expects well-formed UTF-8 and copies bytes from 0x80 up unchanged, so the caller repairs the
  // text first.
  auto reference = [](std::string_view text) {
    std::string out = "\"";
    // Must be unsigned: with a signed char, bytes from 0x80 up would be negative and fall into the
    // branch for control characters.
    for (unsigned char c : text) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += char(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\b') {
        out += "\\b";
      } else if (c == '\f') {
        out += "\\f";
      } else if (c < 0x20) {
        char u[8];
        std::snprintf(u, sizeof u, "\\u%04x", unsigned(c));
        out += u;
      } else {
        out += char(c);
      }
    }
    return out + "\"";
  };
  // Besides valid sequences there are a surrogate (ed a0 80), an overlong form (e0 80 af), a value
  // above U+10FFFF (f4 90 80 80) and cut-off or stray bytes. Neighbours can also join up: c3
  // followed by 80 is a valid two-byte character, so validity depends on the whole string and not
  // on the single pieces.
  const char* pieces[] = {"plain text run ", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xed\xa0\x80",
                          "\xe0\x80\xaf", "\xf4\x90\x80\x80", "\xc3", "\x80", "\xff", "\"", "\\", "\x01", "\n",
                          "\xf0\x9f", "abcdefgh"};
  // A fixed seed makes the strings the same on each run, so the index printed on failure
  // identifies the input.
  std::mt19937 rng(11);
  for (int i = 0; i < 5000; ++i) {
    std::string s;
    // Zero to seven pieces; zero tests the empty string.
    const int parts = int(rng() % 8);
    for (int k = 0; k < parts; ++k) s += pieces[rng() % (sizeof pieces / sizeof *pieces)];
    const std::string repaired = utf8_valid(s) ? s : utf8_lossy(s);
    ASSERT_EQ(compact_string(s, ControlEscapes::kStandard), reference(repaired)) << i;
  }
}

TEST(JsonWriter, FloatsShortestRoundTripWithPoint) {
  // Whole numbers keep a ".0" and exponent forms keep a point in the mantissa, so the text still
  // reads as a floating-point number. JSON has no spelling for NaN or the infinities, and they
  // become null.
  const std::pair<double, const char*> cases[] = {
      {2.0, "2.0"},           {0.25, "0.25"},     {0.1, "0.1"},          {-0.0, "-0.0"},
      {1e16, "1.0e+16"},      {1.5e-7, "1.5e-07"}, {5e-324, "5.0e-324"}, {123456.789, "123456.789"},
      {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [v, text] : cases) {
    std::string out;
    append_float(out, v);
    EXPECT_EQ(out, text);
  }
}

TEST(JsonWriter, RandomFloatsReadBackExactlyBySimdjson) {
  std::mt19937_64 rng(7);
  simdjson::dom::parser parser;
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns, unlike random values from a range, cover all exponents, including
    // subnormal numbers.
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // NaN and the infinities are written as null and could not be read back as a double.
    if (!std::isfinite(v)) continue;
    std::string out;
    append_float(out, v);
    double back = 0;
    ASSERT_EQ(parser.parse(out).get_double().get(back), simdjson::SUCCESS) << out;
    // Compares bits, so a lost sign on zero would be caught where == would not see it.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << out;
  }
}

// Uses each way of adding a member: key then value, field for both at once, field_or_null, which
// keeps the name with a null, and the _if forms, which drop the member when there is no value.
// "left_out" sits between two written members, so a stray comma would show.
void write_sample(Writer& w) {
  w.begin_object()
      .field("name", "vayl")
      .key("empty_object").begin_object().end_object()
      .key("empty_array").begin_array().end_array()
      .key("list").begin_array().uint64(1).int64(-2).float64(2.0).boolean(true).null()
      .begin_object().field_uint("deep", 3).end_object()
      .end_array()
      .field_or_null("absent", std::nullopt)
      .field_if("left_out", std::nullopt)
      .field_uint_if("count", 5)
      .end_object();
}

TEST(JsonWriter, PrettyAndCompactLayouts) {
  Writer pretty(Layout::kPretty), compact(Layout::kCompact);
  write_sample(pretty);
  write_sample(compact);
  Result<std::string> p = std::move(pretty).finish();
  Result<std::string> c = std::move(compact).finish();
  ASSERT_TRUE(p.ok() && c.ok());
  // Two blanks of indentation a level, empty containers closed on the same line, and no newline at
  // the end.
  EXPECT_EQ(*p,
            "{\n"
            "  \"name\": \"vayl\",\n"
            "  \"empty_object\": {},\n"
            "  \"empty_array\": [],\n"
            "  \"list\": [\n"
            "    1,\n"
            "    -2,\n"
            "    2.0,\n"
            "    true,\n"
            "    null,\n"
            "    {\n"
            "      \"deep\": 3\n"
            "    }\n"
            "  ],\n"
            "  \"absent\": null,\n"
            "  \"count\": 5\n"
            "}");
  EXPECT_EQ(*c,
            R"({"name":"vayl","empty_object":{},"empty_array":[],"list":[1,-2,2.0,true,null,{"deep":3}],)"
            R"("absent":null,"count":5})");
  // An independent minifier turns the pretty text into the compact one.
  std::string minified(p->size(), '\0');
  size_t len = 0;
  // Dropping blanks cannot lengthen the text, so a buffer of the input's size is enough; len then
  // says how much of it to keep.
  ASSERT_EQ(simdjson::minify(p->data(), p->size(), minified.data(), len), simdjson::SUCCESS);
  minified.resize(len);
  EXPECT_EQ(minified, *c);
}

TEST(JsonWriter, ObjectsOfValuesInKeyByteOrder) {
  Value v = Value::object();
  // Set out of order on purpose. Bytes decide the output order: the empty key, then "B" (0x42)
  // before the lowercase names, and "é" (0xc3) last. Array items keep the order given.
  v.set("project", "p").set("owner", "o").set("B", 1).set("", true).set("\xc3\xa9", nullptr);
  v.set("tags", Value::strings({"z", "a"}));
  v.set("owner", "again");  // replaces
  EXPECT_EQ(v.to_json(), R"({"":true,"B":1,"owner":"again","project":"p","tags":["z","a"],"é":null})");
  EXPECT_EQ(Value::object().to_json(Layout::kPretty), "{}");
  EXPECT_EQ(Value(std::uint64_t(18446744073709551615u)).to_json(), "18446744073709551615");
  // Written as a subtraction because 9223372036854775808 does not fit int64 before the minus sign
  // is applied.
  EXPECT_EQ(Value(std::int64_t(-9223372036854775807 - 1)).to_json(), "-9223372036854775808");
}

TEST(JsonWriter, MisuseIsAnErrorNotADocument) {
  // Returns true when finish reports an error. The chained calls themselves are not checked, so
  // each case tests that the writer remembers a misuse until the end.
  auto fails = [](auto build) {
    Writer w(Layout::kCompact);
    build(w);
    return !std::move(w).finish().ok();
  };
  EXPECT_TRUE(fails([](Writer& w) { w.begin_object().string("no key").end_object(); }));
  EXPECT_TRUE(fails([](Writer& w) { w.begin_array().key("k").end_array(); }));
  EXPECT_TRUE(fails([](Writer& w) { w.begin_object().end_array(); }));
  EXPECT_TRUE(fails([](Writer& w) { w.begin_object(); }));
  // A key still waiting for its value when the object closes.
  EXPECT_TRUE(fails([](Writer& w) { w.begin_object().key("k").end_object(); }));
  // A document has exactly one root value: two are refused here, none in the next case, and a lone
  // string is accepted last.
  EXPECT_TRUE(fails([](Writer& w) { w.null().null(); }));
  EXPECT_TRUE(fails([](Writer&) {}));
  EXPECT_FALSE(fails([](Writer& w) { w.string("alone"); }));
}

}  // namespace
}  // namespace vayl::json
