// Row errors: one rule violation of one row (RuleError), and the formatters that render the
// violations of a row into its errors value, the text stored in `__vayl_errors` of rejected rows
// and embedded in the per-input errors file.
//
// The errors value is always exactly one JSON value: an array for "json", a JSON string for
// "csv" and "text". The formatter is chosen once per entity by `report.formatter`
// (error_formatter_for) and holds, when the entity declares any `source`, its own copy of the
// SourceSelectorMap, which gives the source text of an error's column.
//
// Formatters are immutable: share one between threads freely. Rendering cannot fail.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/checks/column_names.h"
#include "lib/base/result.h"

namespace vayl {

// Rule codes and messages of the row checks.
inline constexpr std::string_view kRuleNotNull = "not_null";
inline constexpr std::string_view kRuleCastError = "cast_error";
inline constexpr std::string_view kRuleUnique = "unique";
inline constexpr std::string_view kMessageNotNull = "required value missing";
inline constexpr std::string_view kMessageCastError = "invalid value for target type";
inline constexpr std::string_view kMessageDuplicateValue = "duplicate value";
inline constexpr std::string_view kMessageDuplicateKey = "duplicate key";

// One violation of one row: the rule code, the column (input-side name, or the label of a
// multi-column key) and the rule's fixed message.
struct RuleError {
  std::string rule;
  std::string column;
  std::string message;
  bool operator==(const RuleError&) const = default;
};

// The text escaped for use between the double quotes of a JSON string: backslash, double quote,
// \n, \r, \t by name, other characters below U+0020 as \u00xx; everything else unchanged, except
// that ill-formed UTF-8 becomes U+FFFD so the text stays valid JSON (json::append_escaped with
// ControlEscapes::kLineBreaksAndTab).
std::string escape_json_text(std::string_view text);

// The text as one CSV field: double quotes doubled, then the whole enclosed in double quotes when
// it holds a comma, a line feed, a carriage return or a double quote.
std::string csv_quote(std::string_view text);

// {"rule":"..","column":"..","source":"..","message":".."} without blanks; no "source" key when
// `source` is absent.
std::string rule_error_json(const RuleError& error, const std::optional<std::string_view>& source = std::nullopt);

// Renders one row's errors, in list order, into one JSON value.
class ErrorFormatter {
 public:
  virtual ~ErrorFormatter() = default;
  // REQUIRES: errors is not empty (an empty list still renders a valid JSON value).
  virtual std::string format_errors(const std::vector<RuleError>& errors) const = 0;

 protected:
  explicit ErrorFormatter(std::optional<SourceSelectorMap> sources) : sources_(std::move(sources)) {}
  // The source of an error's column, when the formatter holds a map and the column is in it.
  std::optional<std::string_view> source_of(const RuleError& error) const;
  bool has_sources() const { return sources_.has_value(); }

 private:
  std::optional<SourceSelectorMap> sources_;
};

// "json": a JSON array of rule_error_json objects, "source" where the lookup hits.
class JsonErrorFormatter final : public ErrorFormatter {
 public:
  explicit JsonErrorFormatter(std::optional<SourceSelectorMap> sources = std::nullopt)
      : ErrorFormatter(std::move(sources)) {}
  std::string format_errors(const std::vector<RuleError>& errors) const override;
};

// "csv": one CSV line per error (rule, column, [source,] message), joined by "\n", as one JSON
// string. With a map every line has four fields (source empty when the lookup misses).
class CsvErrorFormatter final : public ErrorFormatter {
 public:
  explicit CsvErrorFormatter(std::optional<SourceSelectorMap> sources = std::nullopt)
      : ErrorFormatter(std::move(sources)) {}
  std::string format_errors(const std::vector<RuleError>& errors) const override;
};

// "text": "rule:column message" or "rule:column source=.. message", joined by "; ", as one JSON
// string.
class TextErrorFormatter final : public ErrorFormatter {
 public:
  explicit TextErrorFormatter(std::optional<SourceSelectorMap> sources = std::nullopt)
      : ErrorFormatter(std::move(sources)) {}
  std::string format_errors(const std::vector<RuleError>& errors) const override;
};

// The formatter of that exact name ("json", "csv", "text"; case-sensitive, untrimmed), holding a
// copy of `sources` when given. Any other name: Config error "unsupported report.formatter: {}".
Result<std::unique_ptr<ErrorFormatter>> error_formatter_for(std::string_view name,
                                                            const std::optional<SourceSelectorMap>& sources);

}  // namespace vayl
