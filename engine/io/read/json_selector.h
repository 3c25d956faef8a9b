// JSON selectors: the small path language that addresses one value inside a JSON row object.
//
// Grammar: fields separated by '.', array positions in brackets: `a`, `a.b`, `items[0].id`,
// `m[0][1]`. The text is trimmed of Unicode white space first; inside it every character other
// than '.', '[' and ']' belongs to a field name (blanks included). A '.' right after an index is
// skipped; `a[0]b` is a, 0, b; an unclosed `a[2` reads as `a[2]`; a trailing '.' is ignored.
// Refused: the empty text, empty fields (`a..b`, `.a`), empty or non-numeric indices, indices
// above 2^64-1, and a ']' outside an index.
//
// Threading: pure functions; a parsed selector is a plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/config/model.h"
#include "engine/io/read/file_read_error.h"
#include "lib/base/result.h"

namespace vayl {

// One step of a selector: a Field (object key, compared byte for byte) or an Index (array
// position counted from 0).
struct JsonSelectorToken {
  enum class Kind { Field, Index };
  Kind kind = Kind::Field;
  std::string field;    // Field only
  uint64_t index = 0;   // Index only
  static JsonSelectorToken make_field(std::string key) { return {Kind::Field, std::move(key), 0}; }
  static JsonSelectorToken make_index(uint64_t i) { return {Kind::Index, {}, i}; }
  bool operator==(const JsonSelectorToken&) const = default;
};

// One declared column's parsed selector. `source` is the selector text exactly as configured
// (untrimmed); it names the output column and appears in messages. `tokens` is never empty;
// `single_key` is set when the tokens are exactly one Field.
struct JsonSelector {
  std::string source;
  std::vector<JsonSelectorToken> tokens;
  std::optional<std::string> single_key;
};

// The tokens of a selector text, or the parser's message ("selector is empty", "selector
// contains empty field", "selector index is empty", "selector index is not numeric: {}",
// "selector index is invalid: {}", "selector contains unexpected ']'").
std::variant<std::vector<JsonSelectorToken>, std::string> parse_json_selector(std::string_view text);

// One selector per declared column, in order: its `source` when set, else its `name`. A text seen
// before fails with "duplicate json selector source: {}", a text that does not parse with
// "invalid selector {}: {}"; both with code json_selector_invalid.
std::variant<std::vector<JsonSelector>, FileReadError> json_selector_columns(
    const std::vector<ColumnConfig>& declared);

}  // namespace vayl
