#include "engine/run/entity/file_checks.h"

#include <algorithm>
#include <fmt/format.h>
#include <set>

#include "engine/checks/frame_renames.h"
#include "engine/checks/pii.h"
#include "engine/checks/unique.h"
#include "engine/core/core_error.h"
#include "engine/io/read/typed_frame.h"
#include "engine/report/report_sections.h"
#include "engine/run/entity/accepted_writes.h"
#include "engine/run/perf.h"
#include "lib/frame/compute.h"

namespace vayl {

namespace {

uint64_t sum_counts(const ColumnCounts& counts) {
  uint64_t n = 0;
  for (const auto& [name, count] : counts) n += count;
  return n;
}

// Output names, then PII masking: what every frame of rows goes through before it is written.
Status finish_frame(const EntityWork& work, frame::Frame& frame) {
  VAYL_TRY(rename_output_columns(frame, work.output_renames));
  if (work.entity.pii) VAYL_TRY(apply_pii_masking(frame, work.entity.pii->columns, work.declared_renames));
  return ok_status();
}

Result<frame::Frame> finished_accepted(const EntityWork& work, frame::Frame frame) {
  VAYL_TRY(finish_frame(work, frame));
  return order_accepted_columns(std::move(frame), work.output_order);
}

// The parts end to end (one part as it is).
Result<frame::Frame> joined_parts(std::vector<frame::Frame> parts) {
  if (parts.size() == 1) return std::move(parts.front());
  Result<frame::Frame> joined = frame::concat_rows(parts);
  if (joined.ok()) return joined;
  joined = frame::concat_by_name(parts);
  if (!joined.ok()) return core_run(fmt::format("failed to concat rejected rows: {}", joined.error().display()));
  return joined;
}

std::vector<uint8_t> negated(const std::vector<uint8_t>& mask) {
  std::vector<uint8_t> out(mask.size());
  for (size_t i = 0; i < mask.size(); ++i) out[i] = mask[i] ? 0 : 1;
  return out;
}

}  // namespace

void merge_rule_summaries(std::vector<RuleSummary>& into, std::vector<RuleSummary> more) {
  for (RuleSummary& rule : more) {
    auto at = std::find_if(into.begin(), into.end(), [&](const RuleSummary& r) { return r.rule >= rule.rule; });
    if (at == into.end() || at->rule != rule.rule) {
      into.insert(at, std::move(rule));
      continue;
    }
    at->violations += rule.violations;
    for (ColumnViolation& c : rule.columns) {
      auto col = std::find_if(at->columns.begin(), at->columns.end(),
                              [&](const ColumnViolation& x) { return x.column >= c.column; });
      if (col != at->columns.end() && col->column == c.column) {
        col->violations += c.violations;
      } else {
        at->columns.insert(col, std::move(c));
      }
    }
  }
}

FileChecks::FileChecks(EntityWork& work, const MismatchOutcome& mismatch) : work_(work), mismatch_(mismatch) {
  mark_unique_constraints(work_.constraints);
}

void FileChecks::rollback() { rollback_unique_constraints(work_.constraints); }

bool FileChecks::accepting() const { return work_.entity.policy.severity != Severity::Abort || !failing(); }

Result<std::optional<frame::Frame>> FileChecks::add(Morsel morsel) {
  const Severity severity = work_.entity.policy.severity;
  std::optional<PerfClock> checks_clock = PerfClock::start_if(work_.timings);
  frame::Frame typed = std::move(morsel.typed);
  std::optional<frame::Frame> raw = std::move(morsel.raw);
  VAYL_TRY(apply_schema_mismatch(mismatch_, work_.plans, raw ? &*raw : nullptr, typed, column_dtype));
  if (!raw) return core_run(fmt::format("entity.name={} raw dataframe unavailable for rejection checks", work_.name()));
  const uint64_t rows = static_cast<uint64_t>(typed.num_rows());

  uint64_t cast_total = 0;
  if (work_.strict_cast) {
    VAYL_ASSIGN_OR_RETURN(ColumnCounts casts, cast_error_columns(*raw, typed, work_.plans));
    cast_total = sum_counts(casts);
  }
  VAYL_ASSIGN_OR_RETURN(ColumnCounts nulls, required_null_counts(typed, work_.required));
  const uint64_t null_total = sum_counts(nulls);

  if (severity == Severity::Abort && cast_total > 0 && !casts_only_) {
    // From the first cast error on, the file is checked for casts alone. The morsels before had
    // no cast error, so under that check none of their rows fails: their findings go, and so do
    // their keys in the unique state, which this check never feeds.
    casts_only_ = true;
    rollback();
    rules_.clear();
    row_errors_.clear();
    violations_ = 0;
    accepted_by_mask_ = rows_;
  }

  std::set<uint64_t> merge_duplicate_rows;
  RowErrorMap unique_errors;
  std::optional<ExprCheckOutcome> expr;
  if (casts_only_) {
    if (cast_total > 0) {
      VAYL_ASSIGN_OR_RETURN(ExprCheckOutcome e, run_expr_checks(typed, &*raw, {}, work_.plans, true));
      expr = std::move(e);
    }
  } else {
    if (!work_.constraints.empty()) {
      VAYL_ASSIGN_OR_RETURN(unique_errors, check_unique_constraints(work_.constraints, typed, merge_duplicate_rows));
    }
    if (cast_total + null_total > 0) {
      // Cast checks only where this morsel has a cast error: elsewhere every row passes them.
      VAYL_ASSIGN_OR_RETURN(ExprCheckOutcome e, run_expr_checks(typed, &*raw, work_.required, work_.plans,
                                                                work_.strict_cast && cast_total > 0));
      expr = std::move(e);
    }
  }

  // The accept values: the expression checks' column (all true without one), AND the rows the
  // unique checks flagged.
  std::vector<uint8_t> accept = expr ? frame::bool_mask(expr->accept) : std::vector<uint8_t>(rows, 1);
  if (!unique_errors.empty()) {
    for (auto it = unique_errors.begin(); it != unique_errors.end() && it->first < rows; ++it) accept[it->first] = 0;
  }
  uint64_t violations = expr ? sum_counts(expr->error_counts) : 0;
  for (const auto& [row, list] : unique_errors) violations += list.size();
  const uint64_t accepted = static_cast<uint64_t>(std::count(accept.begin(), accept.end(), uint8_t(1)));
  const bool morsel_failing = accepted < rows;
  if (morsel_failing) {
    static const std::vector<std::pair<std::string, frame::Column>> kNoMasks;
    static const ColumnCounts kNoCounts;
    append_row_errors(row_errors_, morsel.first_row, rows, bool_column(accept), expr ? expr->error_masks : kNoMasks,
                      unique_errors, *work_.formatter);
    merge_rule_summaries(rules_, rule_violation_summary(expr ? expr->error_counts : kNoCounts, unique_errors,
                                                        work_.plans, severity, work_.sources));
  }
  rows_ += rows;
  accepted_by_mask_ += accepted;
  violations_ += violations;
  expr.reset();
  if (checks_clock) work_.phases.checks_validation += checks_clock->elapsed_ms();

  std::optional<PerfClock> split_clock = PerfClock::start_if(work_.timings);
  std::optional<frame::Frame> out;
  switch (severity) {
    case Severity::Warn: {
      // Every row is accepted but the repeats of a merge key.
      merge_duplicates_ += merge_duplicate_rows.size();
      if (!merge_duplicate_rows.empty()) {
        std::vector<uint8_t> keep(rows, 1);
        for (uint64_t row : merge_duplicate_rows) {
          if (row < rows) keep[row] = 0;
        }
        typed = frame::filter(typed, keep);
      }
      VAYL_ASSIGN_OR_RETURN(out, finished_accepted(work_, std::move(typed)));
      break;
    }
    case Severity::Reject: {
      if (!morsel_failing) {
        VAYL_ASSIGN_OR_RETURN(out, finished_accepted(work_, std::move(typed)));
        break;
      }
      frame::FramePartition split = frame::partition(typed, accept);
      typed = frame::Frame();
      rejected_typed_.push_back(std::move(split.rest));
      if (work_.strict_cast) rejected_raw_.push_back(frame::filter(*raw, negated(accept)));
      VAYL_ASSIGN_OR_RETURN(out, finished_accepted(work_, std::move(split.selected)));
      break;
    }
    case Severity::Abort:
      // A failing file accepts nothing.
      if (!failing()) {
        VAYL_ASSIGN_OR_RETURN(out, finished_accepted(work_, std::move(typed)));
      }
      break;
  }
  if (split_clock) work_.phases.accept_reject_split += split_clock->elapsed_ms();
  return out;
}

Result<frame::Frame> FileChecks::take_rejected_rows() {
  VAYL_ASSIGN_OR_RETURN(frame::Frame rejected, joined_parts(std::move(rejected_typed_)));
  rejected_typed_.clear();
  // A value that failed its cast is written as the input had it, not as the null it became.
  if (work_.strict_cast) {
    VAYL_ASSIGN_OR_RETURN(frame::Frame raw, joined_parts(std::move(rejected_raw_)));
    rejected_raw_.clear();
    VAYL_ASSIGN_OR_RETURN(rejected, with_failed_cast_texts(std::move(rejected), raw, work_.plans));
  }
  frame::Frame internal = row_errors_frame(row_errors_);
  Status added = rejected.add_column(std::string(kRowIndexColumn), internal.column(0));
  if (!added.ok()) return core_run(fmt::format("failed to add __vayl_row_index: {}", added.error().display()));
  added = rejected.add_column(std::string(kErrorsColumn), internal.column(1));
  if (!added.ok()) return core_run(fmt::format("failed to add __vayl_errors: {}", added.error().display()));
  VAYL_TRY(finish_frame(work_, rejected));
  return rejected;
}

}  // namespace vayl
