/*
 * Turns configured column names and source selectors into the names used on the input and output
 * sides of a read, and rejects configurations where two columns would land on the same name. The
 * strategy is first reduced to a key by normalize_strategy, and an empty result means names stay
 * as written. That optional is then passed to the planning functions, which all normalise through
 * the same helpers, so their names agree with each other. Nothing is kept between calls, and
 * collisions come back as configuration errors.
 */
#include "engine/checks/column_names.h"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

#include "engine/core/core_error.h"

namespace vayl {

namespace {

// These tests cover ASCII only and ignore the locale, so bytes of 0x80 and above fail all of them
// whether char is signed or not.
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word_char(char c) { return is_lower(c) || is_upper(c) || is_digit(c); }

}  // namespace

// Makes spellings comparable by dropping hyphens and underscores and lowering ASCII letters:
// "Snake-Case" and "snake_case" both give "snakecase".
std::string strategy_key(std::string_view word) {
  std::string key;
  key.reserve(word.size());
  for (char c : word) {
    if (c == '-' || c == '_') continue;
    key.push_back(is_upper(c) ? char(c - 'A' + 'a') : c);
  }
  return key;
}

Result<std::optional<std::string>> normalize_strategy(const EntityConfig& entity) {
  const auto& nc = entity.schema.normalize_columns;
  // Normalisation is opt-in: a missing block, an unset flag and an explicit false all succeed with
  // an empty optional. The strategy isn't checked in that case, so a misspelt one goes unreported
  // while disabled.
  if (!nc || nc->enabled != std::optional<bool>(true)) return std::optional<std::string>();
  const std::string configured = nc->strategy.value_or("snake_case");
  std::string key = strategy_key(configured);
  if (key == "none" || key == "lower" || key == "snakecase" || key == "camelcase") {
    return std::optional<std::string>(std::move(key));
  }
  return core_config(fmt::format("unsupported normalize_columns.strategy: {}", configured));
}

// Works on bytes: every byte of a multi-byte UTF-8 character is >= 0x80 and so a separator, and
// never a lower-case ASCII letter, which is all the word rules ask of a non-ASCII neighbour.
std::vector<std::string> split_name_words(std::string_view name) {
  std::vector<std::string> words;
  std::string current;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!is_word_char(c)) {
      // The emptiness check keeps runs of separators from producing empty words. The clear is
      // needed because a moved-from string has no guaranteed content.
      if (!current.empty()) words.push_back(std::move(current)), current.clear();
      continue;
    }
    if (!current.empty() && is_upper(c)) {
      // A non-empty current word means the previous byte was a word character, so i - 1 is in
      // range.
      const char prev = name[i - 1];
      const bool next_lower = i + 1 < name.size() && is_lower(name[i + 1]);
      // A capital starts a word after a lower-case letter or digit, or when it ends a run of
      // capitals and a lower-case letter follows. "HTTPServer2Go" splits at S (after P, before e)
      // and at G (after 2), giving http, server2, go.
      if (is_lower(prev) || is_digit(prev) || (is_upper(prev) && next_lower)) {
        words.push_back(std::move(current));
        current.clear();
      }
    }
    current.push_back(is_upper(c) ? char(c - 'A' + 'a') : c);
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// Accepts a raw spelling or a key, since it reduces the strategy again. "Order ID" becomes "order
// id" with lower, "order_id" with snake case and "orderId" with camel case. Other strategies,
// "none" included, return the name unchanged, and a name made only of separators becomes empty
// under snake or camel case.
std::string normalize_column_name(std::string_view name, std::string_view strategy) {
  const std::string key = strategy_key(strategy);
  if (key == "lower") {
    std::string out(name);
    for (char& c : out) {
      if (is_upper(c)) c = char(c - 'A' + 'a');
    }
    return out;
  }
  if (key == "snakecase" || key == "camelcase") {
    const bool snake = key == "snakecase";
    std::string out;
    out.reserve(name.size());
    bool first = true;
    for (std::string& word : split_name_words(name)) {
      if (!first) {
        if (snake) {
          out.push_back('_');
        } else if (is_lower(word[0])) {
          word[0] = char(word[0] - 'a' + 'A');
        }
      }
      out += word;
      first = false;
    }
    return out;
  }
  return std::string(name);
}

std::string normalize_optional(std::string_view name, const std::optional<std::string>& strategy) {
  return strategy ? normalize_column_name(name, *strategy) : std::string(name);
}

// Returns a reference into the column, so the column must outlive its use.
const std::string& column_selector(const ColumnConfig& column) {
  return column.source ? *column.source : column.name;
}

// Plans keep the declared order and carry the normalised selector as their name. With `paths` set,
// the selector as written is kept as the source, so a reader can still find a value whose name was
// normalised.
Result<std::vector<ColumnPlan>> check_source_collisions(const std::vector<ColumnConfig>& columns,
                                                        const std::optional<std::string>& strategy,
                                                        bool paths) {
  std::vector<ColumnPlan> plans;
  plans.reserve(columns.size());
  // normalised selector -> the selector as written of the column that had it first
  std::unordered_map<std::string, const std::string*> seen;
  for (const ColumnConfig& column : columns) {
    const std::string& selector = column_selector(column);
    std::string normalized = normalize_optional(selector, strategy);
    // The key is copied because the name is still needed for the error and the plan. The stored
    // pointer refers into `columns`, which outlives the map.
    auto [it, inserted] = seen.emplace(normalized, &selector);
    if (!inserted) {
      return core_config(
          fmt::format("column source collision: {} and {} -> {}", *it->second, column.name, normalized));
    }
    ColumnPlan plan = column;
    plan.name = std::move(normalized);
    plan.source = paths ? std::optional<std::string>(selector) : std::nullopt;
    plans.push_back(std::move(plan));
  }
  return plans;
}

// Maps each normalised source to its written form. Columns without a source are ignored, so a
// clash between a source and a plain column name is not reported here.
Result<SourceSelectorMap> check_duplicate_sources(const std::vector<ColumnConfig>& columns,
                                                  const std::optional<std::string>& strategy) {
  SourceSelectorMap map;
  for (const ColumnConfig& column : columns) {
    if (!column.source) continue;
    std::string normalized = normalize_optional(*column.source, strategy);
    if (map.count(normalized) != 0) {
      return core_config(fmt::format("column source collision: duplicate source selector {}", normalized));
    }
    map.emplace(std::move(normalized), *column.source);
  }
  return map;
}

Result<std::vector<ColumnPlan>> top_level_column_selectors(const std::vector<ColumnConfig>& columns,
                                                           const std::optional<std::string>& strategy) {
  std::vector<ColumnPlan> plans;
  std::unordered_set<std::string> seen;
  for (const ColumnConfig& column : columns) {
    const std::string& selector = column_selector(column);
    // Selectors with any of these characters, such as "address/city" or "@kind", are paths rather
    // than top-level names and are left out, so the result can be shorter than the input.
    if (selector.find_first_of(".[/@") != std::string::npos) continue;
    std::string normalized = normalize_optional(selector, strategy);
    if (!seen.insert(normalized).second) {
      return core_config(fmt::format("duplicate top-level column selector: {}", normalized));
    }
    ColumnPlan plan = column;
    plan.name = std::move(normalized);
    plan.source.reset();
    plans.push_back(std::move(plan));
  }
  return plans;
}

Result<ColumnRenameMap> output_column_map(const std::vector<ColumnConfig>& columns,
                                          const std::optional<std::string>& strategy) {
  ColumnRenameMap map;
  std::unordered_map<std::string, std::string> input_of_output;
  for (const ColumnConfig& column : columns) {
    std::string input_name = normalize_optional(column_selector(column), strategy);
    // An explicit source makes the declared name final, so it is not normalised. Without one, both
    // sides normalise the same name and no rename arises. In snake case, source "Order ID" with
    // name "orderId" gives order_id -> orderId.
    std::string output_name = column.source ? column.name : normalize_optional(column.name, strategy);
    // Outputs are recorded even when no rename is needed, so a renamed column can't silently take
    // the name of an unchanged one.
    auto [it, inserted] = input_of_output.emplace(output_name, input_name);
    if (!inserted) {
      return core_config(fmt::format("output column name collision: {} and {} -> {}", it->second, input_name,
                                     output_name));
    }
    if (input_name != output_name) map.emplace(std::move(input_name), std::move(output_name));
  }
  return map;
}

// Maps declared names to their normalised form, such as OrderId to order_id, for columns without a
// source; names that don't change get no entry.
ColumnRenameMap declared_rename_map(const std::vector<ColumnConfig>& columns,
                                    const std::optional<std::string>& strategy) {
  ColumnRenameMap map;
  if (!strategy) return map;
  for (const ColumnConfig& column : columns) {
    if (column.source) continue;
    std::string normalized = normalize_column_name(column.name, *strategy);
    if (normalized != column.name) map.emplace(column.name, std::move(normalized));
  }
  return map;
}

// Returns one name per column in declared order, duplicates included, so positions match
// `columns`.
std::vector<std::string> input_side_names(const std::vector<ColumnConfig>& columns,
                                          const std::optional<std::string>& strategy) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const ColumnConfig& column : columns) names.push_back(normalize_optional(column_selector(column), strategy));
  return names;
}

}  // namespace vayl
