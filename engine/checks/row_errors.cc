/*
 * Renders a row's rule violations as one errors text in a JSON, CSV or plain text layout, chosen
 * by name in error_formatter_for. Each layout yields a valid JSON value: the JSON one an array of
 * objects, the other two a quoted string. All of them ask source_of for the optional source of a
 * column.
 */
#include "engine/checks/row_errors.h"

#include <fmt/format.h>

#include "engine/core/core_error.h"
#include "lib/formats/json/writer.h"

namespace vayl {

// The result has no surrounding quotes; callers add them.
std::string escape_json_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  json::append_escaped(out, text, json::ControlEscapes::kLineBreaksAndTab);
  return out;
}

// Quotes are doubled while scanning, and the field is enclosed if it holds a quote, comma or line
// break: a"b,c becomes "a""b,c", while abc stays bare.
std::string csv_quote(std::string_view text) {
  std::string doubled;
  doubled.reserve(text.size());
  bool enclose = false;
  for (char c : text) {
    if (c == '"') doubled.push_back('"');
    if (c == '"' || c == ',' || c == '\n' || c == '\r') enclose = true;
    doubled.push_back(c);
  }
  return enclose ? "\"" + doubled + "\"" : doubled;
}

std::string rule_error_json(const RuleError& error, const std::optional<std::string_view>& source) {
  // Doubled braces are fmt's escape for literal ones. Without a source the key is left out rather
  // than written empty.
  if (source) {
    return fmt::format(R"({{"rule":"{}","column":"{}","source":"{}","message":"{}"}})",
                       escape_json_text(error.rule), escape_json_text(error.column), escape_json_text(*source),
                       escape_json_text(error.message));
  }
  return fmt::format(R"({{"rule":"{}","column":"{}","message":"{}"}})", escape_json_text(error.rule),
                     escape_json_text(error.column), escape_json_text(error.message));
}

std::optional<std::string_view> ErrorFormatter::source_of(const RuleError& error) const {
  if (!sources_) return std::nullopt;
  auto it = sources_->find(error.column);
  if (it == sources_->end()) return std::nullopt;
  // The view points into the map's string and must not outlive it.
  return std::string_view(it->second);
}

std::string JsonErrorFormatter::format_errors(const std::vector<RuleError>& errors) const {
  std::string out = "[";
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += rule_error_json(errors[i], source_of(errors[i]));
  }
  out.push_back(']');
  return out;
}

std::string CsvErrorFormatter::format_errors(const std::vector<RuleError>& errors) const {
  std::string lines;
  for (size_t i = 0; i < errors.size(); ++i) {
    const RuleError& e = errors[i];
    if (i > 0) lines.push_back('\n');
    lines += csv_quote(e.rule);
    lines.push_back(',');
    lines += csv_quote(e.column);
    lines.push_back(',');
    if (has_sources()) {
      // A column without a source still gets an empty field, so each line has four fields when
      // sources are in use and three otherwise.
      lines += csv_quote(source_of(e).value_or(std::string_view()));
      lines.push_back(',');
    }
    lines += csv_quote(e.message);
  }
  // CSV quoting comes first and JSON escaping last, over the joined lines, so decoding the JSON
  // string gives back the CSV with its line breaks.
  return "\"" + escape_json_text(lines) + "\"";
}

std::string TextErrorFormatter::format_errors(const std::vector<RuleError>& errors) const {
  std::string joined;
  for (size_t i = 0; i < errors.size(); ++i) {
    const RuleError& e = errors[i];
    if (i > 0) joined += "; ";
    // Here a missing source drops the whole source= part instead of leaving a blank.
    if (auto source = source_of(e)) {
      joined += fmt::format("{}:{} source={} {}", e.rule, e.column, *source, e.message);
    } else {
      joined += fmt::format("{}:{} {}", e.rule, e.column, e.message);
    }
  }
  return "\"" + escape_json_text(joined) + "\"";
}

Result<std::unique_ptr<ErrorFormatter>> error_formatter_for(std::string_view name,
                                                            const std::optional<SourceSelectorMap>& sources) {
  std::unique_ptr<ErrorFormatter> formatter;
  // Names match exactly, so JSON in capitals is refused as a configuration error.
  if (name == "json") {
    formatter = std::make_unique<JsonErrorFormatter>(sources);
  } else if (name == "csv") {
    formatter = std::make_unique<CsvErrorFormatter>(sources);
  } else if (name == "text") {
    formatter = std::make_unique<TextErrorFormatter>(sources);
  } else {
    return core_config(fmt::format("unsupported report.formatter: {}", name));
  }
  return formatter;
}

}  // namespace vayl
