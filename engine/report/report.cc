/*
 * Gives the report enumerations their fixed words, sums run totals and copies a mismatch outcome
 * into its report record. The functions keep no state and do not call one another.
 */
#include "engine/report/report.h"

namespace vayl {

std::string_view run_status_word(RunStatus status) {
  switch (status) {
    case RunStatus::Success: return "success";
    case RunStatus::SuccessWithWarnings: return "success_with_warnings";
    case RunStatus::Rejected: return "rejected";
    case RunStatus::Aborted: return "aborted";
    case RunStatus::Failed: return "failed";
  }
  // Reached only by a value outside the named enumerators, such as one cast from an integer. It
  // stands outside the switch, without a default label, so compilers can still warn about an
  // unhandled enumerator.
  return "failed";
}

std::string_view file_status_word(FileStatus status) {
  switch (status) {
    case FileStatus::Success: return "success";
    case FileStatus::Rejected: return "rejected";
    case FileStatus::Aborted: return "aborted";
    case FileStatus::Failed: return "failed";
    case FileStatus::Skipped: return "skipped";
  }
  return "failed";
}

std::string_view rule_kind_word(RuleKind kind) {
  switch (kind) {
    case RuleKind::NotNull: return "not_null";
    case RuleKind::CastError: return "cast_error";
    case RuleKind::Unique: return "unique";
    case RuleKind::SchemaError: return "schema_error";
  }
  return "schema_error";
}

std::string_view input_mode_word(InputMode mode) { return mode == InputMode::File ? "file" : "directory"; }

// A counter added to RunTotals must be added here by hand; the defaulted equality picks it up by
// itself.
RunTotals& RunTotals::operator+=(const RunTotals& other) {
  files_total += other.files_total;
  files_skipped += other.files_skipped;
  rows_total += other.rows_total;
  accepted_total += other.accepted_total;
  rejected_total += other.rejected_total;
  warnings_total += other.warnings_total;
  errors_total += other.errors_total;
  return *this;
}

MismatchReport mismatch_report_of(const MismatchOutcome& outcome) {
  // Filled by position, so the order must follow MismatchReport's fields. Swapping the two counts
  // or the two column lists would still compile.
  return MismatchReport{outcome.declared_columns_count, outcome.input_columns_count, outcome.missing_columns,
                        outcome.extra_columns,          outcome.mismatch_action,     outcome.error,
                        outcome.warning};
}

}  // namespace vayl
