// Column names of an entity: the normalisation strategies, the rewriting of one name under a
// strategy, and the names and maps derived from the declared columns.
//
// Two names belong to every declared column:
//   - the input-side name: its selector (`source` when set, else `name`) normalised under the
//     entity's strategy. Frames read from inputs, row checks, unique keys, PII masking and the
//     schema-mismatch decision use it.
//   - the output name: its `name` as written when it has a `source`, else its `name` normalised
//     (unchanged without a strategy). Accepted and rejected rows are written under it.
//
// A strategy, wherever one is passed, is an optional strategy key ("none", "lower", "snakecase",
// "camelcase"); std::nullopt means names stay exactly as written and only exact duplicates
// collide. Functions taking a strategy as plain text also accept a configuration word
// ("snake_case", "Camel-Case"): they reduce it with strategy_key first.
//
// Every function is pure and thread-safe; nothing here touches a frame (see frame_renames.h).
// Every failure is a Config CoreError without entity and rule.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config/model.h"
#include "lib/base/result.h"

namespace vayl {

// A declared column prepared for reading and checking: the declared column with its input-side
// name as `name`; `source` is the selector as written in plans built with paths (json and xml
// sources), else absent. Lists of plans follow the declared order.
using ColumnPlan = ColumnConfig;

// Input-side name -> `source` text as configured, for each declared column that has a `source`.
using SourceSelectorMap = std::map<std::string, std::string>;

// A map from one column name to another (output rename map, declared rename map, seed renames).
using ColumnRenameMap = std::map<std::string, std::string>;

// The strategy key of a word: ASCII upper case lowered, then every '-' and '_' removed.
std::string strategy_key(std::string_view word);

// The entity's strategy key, or nothing when `schema.normalize_columns` is absent or its
// `enabled` is not explicitly true. The configured strategy defaults to "snake_case"; an
// unrecognised one fails with "unsupported normalize_columns.strategy: {}" (as configured).
Result<std::optional<std::string>> normalize_strategy(const EntityConfig& entity);

// The words of a name: runs of ASCII letters and digits, lower-cased, split before an upper-case
// letter that follows a lower-case letter or a digit, and before an upper-case letter that
// follows an upper-case letter and precedes a lower-case one. Every other character, letters
// outside ASCII included, only separates words.
std::vector<std::string> split_name_words(std::string_view name);

// The name rewritten under `strategy` (a key or a configuration word): none -> unchanged;
// lower -> ASCII letters lowered; snakecase -> words joined by "_"; camelcase -> first word, then
// each later word with its first letter upper-cased. Any other strategy leaves the name. Never
// fails.
std::string normalize_column_name(std::string_view name, std::string_view strategy);

// The name under an optional strategy: unchanged without one.
std::string normalize_optional(std::string_view name, const std::optional<std::string>& strategy);

// The selector of a declared column: its `source` when set, else its `name`.
const std::string& column_selector(const ColumnConfig& column);

// One plan per declared column in order (name = normalised selector; source = the selector as
// written when `paths`). Fails with "column source collision: {} and {} -> {}" (earlier selector
// as written, current declared name, normalised selector) when two selectors normalise alike.
Result<std::vector<ColumnPlan>> check_source_collisions(const std::vector<ColumnConfig>& columns,
                                                        const std::optional<std::string>& strategy,
                                                        bool paths);

// The SourceSelectorMap of the declared columns with a `source`. Fails with
// "column source collision: duplicate source selector {}" (the normalised selector).
Result<SourceSelectorMap> check_duplicate_sources(const std::vector<ColumnConfig>& columns,
                                                  const std::optional<std::string>& strategy);

// For json and xml sources: plans of the declared columns whose selector holds none of '.', '[',
// '/', '@' (top-level fields), in order. Fails with "duplicate top-level column selector: {}".
Result<std::vector<ColumnPlan>> top_level_column_selectors(const std::vector<ColumnConfig>& columns,
                                                           const std::optional<std::string>& strategy);

// Input-side name -> output name, for the declared columns whose two names differ. Fails with
// "output column name collision: {} and {} -> {}" (earlier input-side name, this input-side
// name, output name) when two columns get one output name.
Result<ColumnRenameMap> output_column_map(const std::vector<ColumnConfig>& columns,
                                          const std::optional<std::string>& strategy);

// Declared name -> normalised name, for the declared columns without `source` whose name the
// strategy changes. Never fails.
ColumnRenameMap declared_rename_map(const std::vector<ColumnConfig>& columns,
                                    const std::optional<std::string>& strategy);

// The input-side names of the declared columns, in order (no collision check).
std::vector<std::string> input_side_names(const std::vector<ColumnConfig>& columns,
                                          const std::optional<std::string>& strategy);

}  // namespace vayl
