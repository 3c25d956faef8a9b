// Row checks of one input: the not-null check of required columns and the cast-error check of
// typed columns, evaluated as whole-column kernels, and the machinery that turns every row
// violation (those of the unique constraints included) into an accept mask, per-row errors texts
// and the two internal columns that travel with rejected rows.
//
// Two frames of one input take part, both named by input-side names (column_names.h): the typed
// frame (declared types; a value that failed to convert is null) and the raw frame (the same
// columns as text, before conversion). The checks never change either frame.
//
// Error columns: each check has one error column per column under check, named by a prefix and
// the column's name: "_e_nn_" (not_null) and "_e_cast_" (cast_error). They exist only as names
// and masks here (true where the row has no error of that kind): the row texts come from
// collect_row_errors, which reads the names back by their prefixes, as the report counts do.
//
// Threading: every function runs on the caller's thread and shares nothing. Failures are Run
// CoreErrors without entity whose message ends with the frame's own message after ": ".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/checks/column_names.h"
#include "engine/checks/row_errors.h"
#include "lib/base/result.h"
#include "lib/frame/column.h"
#include "lib/frame/frame.h"

namespace vayl {

inline constexpr std::string_view kNotNullPrefix = "_e_nn_";
inline constexpr std::string_view kCastErrorPrefix = "_e_cast_";
inline constexpr std::string_view kAcceptColumn = "vayl_accept";
inline constexpr std::string_view kRejectColumn = "vayl_reject";
inline constexpr std::string_view kRowIndexColumn = "__vayl_row_index";
inline constexpr std::string_view kErrorsColumn = "__vayl_errors";

// Row position (from 0 within the input's frame) -> that row's violations that are not error
// columns (those of the unique constraints), in the order they were added.
using RowErrorMap = std::map<uint64_t, std::vector<RuleError>>;

// (column or error-column name, count) pairs, in a fixed order.
using ColumnCounts = std::vector<std::pair<std::string, uint64_t>>;

// The result of run_expr_checks.
struct ExprCheckOutcome {
  // Boolean, one value per row of the typed frame: true where no error column holds a value.
  frame::Column accept;
  // (error column name, boolean column true where the row has no error of that kind), in creation
  // order: the not-null columns in required order, then the cast-error columns in declared order.
  std::vector<std::pair<std::string, frame::Column>> error_masks;
  // (error column name, number of rows with that error), same order.
  ColumnCounts error_counts;
};

// One value per row of the input: the row's errors value (rendered by the entity's formatter), or
// nothing for a row without violations.
using PerRowErrors = std::vector<std::optional<std::string>>;

// The errors value of one row with violations, and the row's index in its input.
struct RowErrorsEntry {
  uint64_t row = 0;
  std::string errors;
  bool operator==(const RowErrorsEntry&) const = default;
};
// The rows with violations alone, in ascending row order: what an input's rejected outputs need,
// without a record for every row.
using SparseRowErrors = std::vector<RowErrorsEntry>;

// True when a declared type word counts as text: its ASCII letters lowered and every '-' and '_'
// removed give "str", "text" or "string".
bool is_text_type(std::string_view type_word);

// (name, null count) for the required columns holding at least one null, in the given order.
// Empty with no names or zero rows. "required column {} not found: {}".
Result<ColumnCounts> required_null_counts(const frame::Frame& typed, const std::vector<std::string>& required);

// (name, count) for the declared non-text columns, in declared order, with at least one row whose
// raw value is not null while its typed value is. Empty with zero rows. Errors:
// "raw column {} not found: {}", "raw column {} is not utf8: {}", "typed column {} not found: {}".
Result<ColumnCounts> cast_error_columns(const frame::Frame& raw, const frame::Frame& typed,
                                        const std::vector<ColumnPlan>& declared);

// The rows of `typed` as a rejected output shows them: every declared non-text column holding a
// value that failed its cast (raw value present, typed value null) becomes a text column with the
// typed value's text form where the cast succeeded and the input's own text where it failed, so
// the user sees what was wrong. Other columns, and declared columns `raw` lacks, stay as they are.
// REQUIRES: `raw` holds the same rows as `typed`. Errors: "raw column {} is not utf8: {}",
// "failed to keep input texts of {}: {}".
Result<frame::Frame> with_failed_cast_texts(frame::Frame typed, const frame::Frame& raw,
                                            const std::vector<ColumnPlan>& declared);

// Appends `error` to the list of row `row`, creating it for a new row.
void push_row_error(RowErrorMap& map, uint64_t row, RuleError error);

// The not-null checks of `required` and, with `cast_checks`, the cast-error checks of the declared
// non-text columns. `raw` is read only with `cast_checks`. Errors:
// "run_expr_checks: not_null evaluation failed: {}", "run_expr_checks: raw column '{}' not found: {}",
// "run_expr_checks: typed column '{}' not found: {}".
Result<ExprCheckOutcome> run_expr_checks(const frame::Frame& typed, const frame::Frame* raw,
                                         const std::vector<std::string>& required,
                                         const std::vector<ColumnPlan>& declared, bool cast_checks);

// row_count values: false at every key of `map` below row_count, true elsewhere.
std::vector<uint8_t> accept_mask(uint64_t row_count, const RowErrorMap& map);

// values[i] = values[i] AND mask[i] (a null in `mask` counts as false). REQUIRES: equal lengths.
// (frame::bool_mask gives the values of a boolean column as such bytes.)
void and_mask(std::vector<uint8_t>& values, const frame::Column& mask);

// `vayl_accept` with the given values and `vayl_reject` with each negated, as boolean columns.
struct AcceptRejectMasks {
  frame::Column accept;
  frame::Column reject;
};
AcceptRejectMasks accept_reject_masks(const std::vector<uint8_t>& accept);

// A boolean column of the given values (no nulls).
frame::Column bool_column(const std::vector<uint8_t>& values);

// The per-row errors of an input: rows whose accept value is not true get, in order, their error
// columns' violations (in error_masks order) and then their RowErrorMap list, rendered by
// `formatter`; every other row, and a row left with no violation, stays absent.
PerRowErrors collect_row_errors(uint64_t row_count, const frame::Column& accept,
                                const std::vector<std::pair<std::string, frame::Column>>& error_masks,
                                const RowErrorMap& map, const ErrorFormatter& formatter);

// As collect_row_errors, the present entries only, appended to `out` with `first_row` added to
// their row positions (the rows checked are those of one piece of an input that starts there).
void append_row_errors(SparseRowErrors& out, uint64_t first_row, uint64_t row_count, const frame::Column& accept,
                       const std::vector<std::pair<std::string, frame::Column>>& error_masks,
                       const RowErrorMap& map, const ErrorFormatter& formatter);

// `__vayl_row_index` (uint64 positions) and `__vayl_errors` (texts): with keep_all one row per
// entry ("[]" for an absent one), else one row per present entry.
frame::Frame row_errors_frame(const PerRowErrors& errors, bool keep_all);
// The same of the entries, one row each.
frame::Frame row_errors_frame(const SparseRowErrors& errors);

}  // namespace vayl
