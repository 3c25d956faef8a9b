/*
 * Compares the declared column names with those of one input, decides what to do about the
 * differences, and carries the decision out on the frames. handle_schema_mismatch turns two sorted
 * difference lists and the policies into a MismatchOutcome; apply_schema_mismatch acts on its
 * fill_missing and drop_extra flags and its full name lists. A rejecting or aborting outcome
 * leaves both flags false, so applying it changes nothing and the caller has to act on reject_file
 * and abort_file.
 */
#include "engine/checks/mismatch.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "engine/core/core_error.h"

namespace vayl {

namespace {

std::vector<std::string> first_n(const std::vector<std::string>& names, size_t n) {
  return std::vector<std::string>(names.begin(), names.begin() + std::min(n, names.size()));
}

}  // namespace

std::string_view mismatch_action_word(MismatchAction action) {
  switch (action) {
    case MismatchAction::None: return "none";
    case MismatchAction::FilledNulls: return "filled_nulls";
    case MismatchAction::IgnoredExtras: return "ignored_extras";
    case MismatchAction::RejectedFile: return "rejected_file";
    case MismatchAction::Aborted: return "aborted";
  }
  return "none";
}

Result<MismatchOutcome> handle_schema_mismatch(const EntityConfig& entity, const std::vector<ColumnPlan>& declared,
                                               const std::vector<std::string>& input_names) {
  VAYL_ASSIGN_OR_RETURN(std::optional<std::string> strategy, normalize_strategy(entity));
  std::unordered_set<std::string> declared_set;
  for (const ColumnPlan& p : declared) declared_set.insert(p.name);
  std::vector<std::string> inputs;
  inputs.reserve(input_names.size());
  for (const std::string& name : input_names) inputs.push_back(normalize_optional(name, strategy));
  const std::unordered_set<std::string> input_set(inputs.begin(), inputs.end());

  std::vector<std::string> missing;
  for (const ColumnPlan& p : declared) {
    if (input_set.count(p.name) == 0) missing.push_back(p.name);
  }
  std::vector<std::string> extra;
  for (const std::string& name : inputs) {
    if (declared_set.count(name) == 0) extra.push_back(name);
  }
  std::sort(missing.begin(), missing.end());
  std::sort(extra.begin(), extra.end());

  std::string missing_policy = "fill_nulls";
  std::string extra_policy = "ignore";
  if (const auto& m = entity.schema.mismatch) {
    if (m->missing_columns) missing_policy = *m->missing_columns;
    if (m->extra_columns) extra_policy = *m->extra_columns;
  }

  MismatchOutcome out;
  out.declared_columns_count = declared.size();
  out.input_columns_count = input_names.size();
  // The report gets shortened copies of the sorted lists; the full lists are moved into the
  // outcome further down, so these copies must come first.
  out.missing_columns = first_n(missing, kMismatchReportListLimit);
  out.extra_columns = first_n(extra, kMismatchReportListLimit);

  // A policy counts only when its own list has names. With missing_columns set to reject_file, no
  // missing column and two extra ones, nothing is rejected and the extras follow their own policy.
  const bool reject_request = (missing_policy == "reject_file" && !missing.empty()) ||
                              (extra_policy == "reject_file" && !extra.empty());
  if (reject_request && entity.policy.severity != Severity::Warn) {
    out.error = MismatchError{std::string(kSchemaMismatchRule),
                              fmt::format("entity.name={} schema mismatch: missing={} extra={}", entity.name,
                                          missing.size(), extra.size())};
    out.errors = 1;
    if (entity.policy.severity == Severity::Reject) {
      out.mismatch_action = MismatchAction::RejectedFile;
      out.reject_file = true;
    } else {
      out.mismatch_action = MismatchAction::Aborted;
      out.abort_file = true;
    }
    out.missing_to_fill = std::move(missing);
    out.extra_to_drop = std::move(extra);
    return out;
  }
  if (reject_request) {
    out.warning = fmt::format(
        "entity.name={} schema mismatch requested reject_file but policy.severity=warn; continuing", entity.name);
    out.warnings = 1;
    // Both policies go back to their defaults, including one that asked for no rejection. Under
    // severity warn, an extra_columns policy of reject_file with three extras therefore ends in
    // dropping those three.
    missing_policy = "fill_nulls";
    extra_policy = "ignore";
  }
  out.fill_missing = missing_policy == "fill_nulls" && !missing.empty();
  out.drop_extra = extra_policy == "ignore" && !extra.empty();
  // Both flags can be true together, but the action holds one word and filling wins: one missing
  // and two extra columns report FilledNulls, although the extras are dropped as well.
  out.mismatch_action = out.fill_missing ? MismatchAction::FilledNulls
                        : out.drop_extra ? MismatchAction::IgnoredExtras
                                         : MismatchAction::None;
  out.missing_to_fill = std::move(missing);
  out.extra_to_drop = std::move(extra);
  return out;
}

// The lists hold normalised names, so the frames must already carry their input-side names;
// otherwise drop_column would not find the extras.
Status apply_schema_mismatch(const MismatchOutcome& outcome, const std::vector<ColumnPlan>& declared,
                             frame::Frame* raw, frame::Frame& typed, const ColumnDtypeLookup& column_dtype) {
  if (outcome.fill_missing) {
    std::unordered_map<std::string, frame::DataType> types;
    // The types of all declared columns are looked up before the first column is added, so an
    // error from the lookup leaves both frames as they were.
    for (const ColumnPlan& p : declared) {
      VAYL_ASSIGN_OR_RETURN(frame::DataType t, column_dtype(p.type));
      types.emplace(p.name, std::move(t));
    }
    // The row count is read before anything is added, and raw, when given, sets it for both
    // frames, which must therefore have equal lengths.
    const int64_t rows = raw ? raw->num_rows() : typed.num_rows();
    for (const std::string& name : outcome.missing_to_fill) {
      if (raw) {
        Status added = raw->add_column(name, frame::Column::nulls(frame::DataType::text(), rows));
        if (!added.ok()) {
          return core_run(fmt::format("failed to add missing column {}: {}", name, added.error().display()));
        }
      }
      auto t = types.find(name);
      const frame::DataType type = t != types.end() ? t->second : frame::DataType::text();
      Status added = typed.add_column(name, frame::Column::nulls(type, rows));
      if (!added.ok()) {
        return core_run(fmt::format("failed to add missing column {}: {}", name, added.error().display()));
      }
    }
  }
  if (outcome.drop_extra) {
    if (raw) {
      for (const std::string& name : outcome.extra_to_drop) raw->drop_column(name);
    }
    for (const std::string& name : outcome.extra_to_drop) typed.drop_column(name);
  }
  return ok_status();
}

}  // namespace vayl
