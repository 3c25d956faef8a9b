// Schema mismatch of one input: which declared columns the input lacks (missing) and which input
// columns nobody declared (extra), and what to do about them under `schema.mismatch` and
// `policy.severity`: fill missing columns with nulls, drop extra ones, or reject or abort the
// whole file.
//
// handle_schema_mismatch decides from the input's column names alone (before its rows are read);
// its MismatchOutcome is both the instruction for the row stage and the mismatch section of the
// file's report. apply_schema_mismatch carries the instruction out on the input's frames.
//
// Names compared are input-side names: the declared side comes as column plans (column_names.h);
// the input names are normalised here under the entity's strategy.
//
// Threading: pure decision; apply changes the given frames, on the caller's thread. Errors carry
// no entity and no rule. A mismatch that rejects or aborts a file is no error: it is the outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/checks/column_names.h"
#include "engine/config/model.h"
#include "lib/base/result.h"
#include "lib/frame/frame.h"
#include "lib/frame/types.h"

namespace vayl {

// What happened to the file. The numbering is part of the contract (reports).
enum class MismatchAction { None = 0, FilledNulls = 1, IgnoredExtras = 2, RejectedFile = 3, Aborted = 4 };

// "none", "filled_nulls", "ignored_extras", "rejected_file", "aborted".
std::string_view mismatch_action_word(MismatchAction action);

// The error that rejected or aborted a file: its code ("schema_mismatch" here; the read stage
// uses its own codes for unreadable inputs) and message.
struct MismatchError {
  std::string rule;
  std::string message;
  bool operator==(const MismatchError&) const = default;
};

inline constexpr std::string_view kSchemaMismatchRule = "schema_mismatch";
inline constexpr size_t kMismatchReportListLimit = 50;

// The decision for one input. The first seven fields form the file report's mismatch section.
struct MismatchOutcome {
  std::vector<std::string> missing_columns;  // ascending byte order, at most the first 50
  std::vector<std::string> extra_columns;    // ascending byte order, at most the first 50
  std::optional<MismatchError> error;
  std::optional<std::string> warning;
  uint64_t declared_columns_count = 0;
  uint64_t input_columns_count = 0;
  MismatchAction mismatch_action = MismatchAction::None;
  std::vector<std::string> missing_to_fill;  // all missing names, ascending byte order
  std::vector<std::string> extra_to_drop;    // all extra names, ascending byte order
  uint64_t warnings = 0;                     // 1 when warning is present
  uint64_t errors = 0;                       // 1 when error is present
  bool reject_file = false;
  bool abort_file = false;
  bool fill_missing = false;
  bool drop_extra = false;
  bool operator==(const MismatchOutcome&) const = default;
};

// Compares the declared plans' names with the input's column names (in file order) and decides.
// The only error is that of normalize_strategy.
Result<MismatchOutcome> handle_schema_mismatch(const EntityConfig& entity, const std::vector<ColumnPlan>& declared,
                                               const std::vector<std::string>& input_names);

// The frame type of a declared type word (the source readers' column_dtype), or its error.
using ColumnDtypeLookup = std::function<Result<frame::DataType>(std::string_view type_word)>;

// With fill_missing: adds, for each name of missing_to_fill, an all-null text column to `raw`
// (when given) and an all-null column of the declared plan's type (text when no plan has the
// name) to `typed`, after the existing columns. With drop_extra: removes each name of
// extra_to_drop from `raw` and then `typed` (absent names are passed over). Errors: the lookup's
// error for any declared type word; Run "failed to add missing column {}: {}". Changes made
// before an error stay.
Status apply_schema_mismatch(const MismatchOutcome& outcome, const std::vector<ColumnPlan>& declared,
                             frame::Frame* raw, frame::Frame& typed, const ColumnDtypeLookup& column_dtype);

}  // namespace vayl
