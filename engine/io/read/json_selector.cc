/*
 * Scans selector text once from left to right, gathering bytes in a pending field name that a '.',
 * a '[' or the end of the text turns into a token. The column pass runs that scan on each declared
 * column and stops at the first failure, wrapping the parser's bare message with an error code and
 * the selector text.
 */
#include "engine/io/read/json_selector.h"

#include <fmt/format.h>

#include <charconv>
#include <set>

#include "lib/base/text.h"

namespace vayl {

std::variant<std::vector<JsonSelectorToken>, std::string> parse_json_selector(std::string_view text) {
  std::string_view s = trim_unicode(text);
  if (s.empty()) return std::string("selector is empty");
  std::vector<JsonSelectorToken> tokens;
  std::string pending;
  // Tells the two cases of a '.' with nothing pending apart: in `a[0].b` the dot follows an index
  // and is passed over, in `.a` it marks an empty field.
  bool after_index = false;
  // '.', '[' and ']' are ASCII, so stepping over bytes never splits a multi-byte character that
  // matters here.
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.') {
      if (!pending.empty()) {
        tokens.push_back(JsonSelectorToken::make_field(std::move(pending)));
        // A moved-from string has unspecified content, so it is emptied before the next field
        // gathers.
        pending.clear();
      } else if (!after_index) {
        return std::string("selector contains empty field");
      }
    } else if (c == '[') {
      if (!pending.empty()) {
        tokens.push_back(JsonSelectorToken::make_field(std::move(pending)));
        pending.clear();
      }
      size_t close = s.find(']', i + 1);
      // Without a ']' the digits run to the end: for `a[2`, i is 1 and end is 3, giving "2".
      size_t end = close == std::string_view::npos ? s.size() : close;
      std::string_view digits = s.substr(i + 1, end - i - 1);
      if (digits.empty()) return std::string("selector index is empty");
      for (char d : digits) {
        if (d < '0' || d > '9') return fmt::format("selector index is not numeric: {}", digits);
      }
      uint64_t index = 0;
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
      // Only digits get this far, so what fails is a value too big for 64 bits, such as
      // 18446744073709551616.
      if (ec != std::errc() || ptr != digits.data() + digits.size()) {
        return fmt::format("selector index is invalid: {}", digits);
      }
      tokens.push_back(JsonSelectorToken::make_index(index));
      after_index = true;
      i = end;  // the loop steps past the ']' (or ends)
    } else if (c == ']') {
      return std::string("selector contains unexpected ']'");
    } else {
      pending.push_back(c);
      after_index = false;
    }
  }
  if (!pending.empty()) tokens.push_back(JsonSelectorToken::make_field(std::move(pending)));
  if (tokens.empty()) return std::string("selector has no tokens");
  return tokens;
}

std::variant<std::vector<JsonSelector>, FileReadError> json_selector_columns(
    const std::vector<ColumnConfig>& declared) {
  std::vector<JsonSelector> selectors;
  // Holds views into the strings of `declared`, which outlive this call. One column's name also
  // collides with another's equal source.
  std::set<std::string_view> seen;
  for (const ColumnConfig& column : declared) {
    const std::string& text = column.source ? *column.source : column.name;
    if (!seen.insert(text).second) {
      return FileReadError{"json_selector_invalid", fmt::format("duplicate json selector source: {}", text)};
    }
    auto parsed = parse_json_selector(text);
    if (auto* message = std::get_if<std::string>(&parsed)) {
      return FileReadError{"json_selector_invalid", fmt::format("invalid selector {}: {}", text, *message)};
    }
    JsonSelector selector;
    selector.source = text;
    selector.tokens = std::move(std::get<0>(parsed));
    // `id` gets a single_key; `a.b` and `[0]` do not.
    if (selector.tokens.size() == 1 && selector.tokens[0].kind == JsonSelectorToken::Kind::Field) {
      selector.single_key = selector.tokens[0].field;
    }
    selectors.push_back(std::move(selector));
  }
  return selectors;
}

}  // namespace vayl
