/*
 * Pins down how selector text becomes a list of field and index tokens, and how declared columns
 * become selectors. Both calls return a variant holding the result at index 0 or the error at
 * index 1, so each test asserts the index before reading an alternative. The parser tests run
 * tables of inputs, and the column tests build on the same syntax and its messages.
 */
#include "engine/io/read/json_selector.h"

#include <gtest/gtest.h>

namespace vayl {
namespace {

using Token = JsonSelectorToken;

Token F(const char* key) { return Token::make_field(key); }
Token I(uint64_t i) { return Token::make_index(i); }

TEST(JsonSelector, ParsesPaths) {
  struct Case {
    const char* text;
    std::vector<Token> tokens;
  };
  // Accepted irregular forms: a trailing dot adds no token, an unclosed bracket still yields its
  // index, and a dot after an index may be doubled, though a..b is refused. The long index is the
  // largest uint64_t.
  const Case cases[] = {
      {"a", {F("a")}},
      {"a.b", {F("a"), F("b")}},
      {"a.", {F("a")}},
      {"  a  ", {F("a")}},
      {"first name", {F("first name")}},
      {"items[0].id", {F("items"), I(0), F("id")}},
      {"m[0][1]", {F("m"), I(0), I(1)}},
      {"a[0]b", {F("a"), I(0), F("b")}},
      {"a[2", {F("a"), I(2)}},
      {"[0]", {I(0)}},
      {"a[0]..b", {F("a"), I(0), F("b")}},
      {"a.[3]", {F("a"), I(3)}},
      {"a[18446744073709551615]", {F("a"), I(18446744073709551615ull)}},
      {"caf\xC3\xA9.n\xC3\xBCm", {F("caf\xC3\xA9"), F("n\xC3\xBCm")}},
  };
  for (const Case& c : cases) {
    auto parsed = parse_json_selector(c.text);
    // The streamed std::get<1> is evaluated only on failure, so it cannot throw when parsing
    // succeeds.
    ASSERT_EQ(parsed.index(), 0u) << c.text << ": " << std::get<1>(parsed);
    EXPECT_EQ(std::get<0>(parsed), c.tokens) << c.text;
  }
}

TEST(JsonSelector, RefusesBadPaths) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Digits that overflow uint64_t get a different message from non-digits. Spaces inside brackets
  // are not trimmed, hence the double space before 1.
  const Case cases[] = {
      {"", "selector is empty"},
      {" \t", "selector is empty"},
      {"a..b", "selector contains empty field"},
      {".a", "selector contains empty field"},
      {"a[]", "selector index is empty"},
      {"a[", "selector index is empty"},
      {"a[x]", "selector index is not numeric: x"},
      {"a[-1]", "selector index is not numeric: -1"},
      {"a[ 1]", "selector index is not numeric:  1"},
      {"a[18446744073709551616]", "selector index is invalid: 18446744073709551616"},
      {"a]", "selector contains unexpected ']'"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_json_selector(c.text);
    ASSERT_EQ(parsed.index(), 1u) << c.text;
    EXPECT_EQ(std::get<1>(parsed), c.message) << c.text;
  }
}

// Without a source, the column's name serves as its selector.
ColumnConfig column(std::string name, std::optional<std::string> source = std::nullopt) {
  ColumnConfig c;
  c.name = std::move(name);
  c.source = std::move(source);
  c.type = "string";
  return c;
}

TEST(JsonSelector, BuildsOneSelectorPerDeclaredColumn) {
  auto built = json_selector_columns({column("id"), column("x", "items[0].id"), column("y", " id")});
  ASSERT_EQ(built.index(), 0u);
  const auto& selectors = std::get<0>(built);
  ASSERT_EQ(selectors.size(), 3u);
  EXPECT_EQ(selectors[0].source, "id");
  EXPECT_EQ(selectors[0].single_key, "id");
  EXPECT_EQ(selectors[1].source, "items[0].id");
  // A path of several tokens has no single key.
  EXPECT_FALSE(selectors[1].single_key);
  // Texts differ, so no duplicate; both address the key id.
  EXPECT_EQ(selectors[2].source, " id");
  EXPECT_EQ(selectors[2].single_key, "id");
}

TEST(JsonSelector, RefusesDuplicateAndInvalidSelectors) {
  // Column a falls back to its name, which collides with b's explicit source.
  auto dup = json_selector_columns({column("a"), column("b", "a")});
  ASSERT_EQ(dup.index(), 1u);
  EXPECT_EQ(std::get<1>(dup), (FileReadError{"json_selector_invalid", "duplicate json selector source: a"}));
  // The parser's message is kept, prefixed with the selector text.
  auto bad = json_selector_columns({column("a", "x..y")});
  ASSERT_EQ(bad.index(), 1u);
  EXPECT_EQ(std::get<1>(bad),
            (FileReadError{"json_selector_invalid", "invalid selector x..y: selector contains empty field"}));
}

}  // namespace
}  // namespace vayl
