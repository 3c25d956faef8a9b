// FileChecks: the row checks of one input, fed its morsels in row order. Each morsel gets the
// input's schema mismatch, the cast-error and not-null checks, the entity's unique constraints
// (the one shared state, so first occurrences and duplicate reports are those of a whole-file
// check) and the accept/reject split under policy.severity; its rows that may be accepted come
// back at once, renamed to output names, masked for PII and in output order, ready to stage.
// What the end of the file needs is kept for failing rows only: their errors values (row indexes
// counted in the whole input), the rejected rows of severity reject, and the summed counts and
// rule summaries. The errors values and rejected rows are kept per failing morsel in a spool
// within a memory budget (rejected_rows_spool_options); past it they wait in a scratch file and
// are read back, a morsel's part at a time, when the input's rejected outputs are written.
//
// The outcome equals that of checking the whole file at once. Severity abort is the case that
// needs care: a file with any cast error is checked for casts alone (no not-null or unique
// checks) and accepts nothing. The first morsel with a cast error therefore drops what the
// earlier morsels gathered (they had no cast error, so under the casts-only check they have no
// failing row) and returns the unique state to where it was before the file.
//
// The unique state is marked when a FileChecks is made (or by mark(), for checks made ahead of
// their input); rollback() undoes the file's checks on it, for a file that turns out unreadable
// part-way.
//
// The work that needs no earlier morsel (schema mismatch, cast and null counts, expression checks,
// renaming and PII masking of the accepted form) is prepare(), which the read runs on the pool as
// each morsel is parsed; add() keeps what is ordered: the unique state, the row indexes counted
// across morsels, the severity abort switch, the split. PII: the accepted rows come from the
// masked form only; the rejected rows are kept unmasked, get the input texts of their failed casts
// back and are masked in take_rejected_rows, as the whole-file check did.
//
// Threading: add() and the rest on the entity's thread; prepare() on any; the kernels they call
// fan out on the shared pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/checks/mismatch.h"
#include "engine/checks/row_checks.h"
#include "engine/io/read/morsel_read.h"
#include "engine/io/write/output_writers.h"
#include "engine/report/report.h"
#include "engine/run/entity/entity_work.h"
#include "lib/base/result.h"
#include "lib/frame/frame.h"
#include "lib/frame/frame_spool.h"

namespace vayl {

struct PreparedMorselChecks;

// The rows of a morsel that may be accepted, as FileChecks::add gives them: `rows` with, when some
// of them are not accepted, the mask of those that are (1 = accepted). The mask is applied where
// the rows are staged (accepted_rows), off the ordered checks.
struct AcceptedPiece {
  frame::Frame rows;
  std::vector<uint8_t> keep;  // empty: every row of `rows`
};

// The accepted rows of a piece.
frame::Frame accepted_rows(AcceptedPiece piece);

class FileChecks {
 public:
  // Marks the unique state of `work`, unless `mark_now` is false: then mark() does, before the
  // first add() (checks made ahead of their input for its read's prepare step, while the input
  // before it is still checked). `mismatch` is the input's mismatch outcome; both outlive the
  // checks.
  FileChecks(EntityWork& work, const MismatchOutcome& mismatch, bool mark_now = true);
  FileChecks(const FileChecks&) = delete;
  FileChecks& operator=(const FileChecks&) = delete;

  // The checks of one morsel that need no earlier morsel: the schema mismatch applied to its
  // frames, the cast-error and required-null counts, the expression checks, and its rows renamed,
  // masked and ordered as accepted rows (the rows themselves stay unmasked). The read's prepare
  // step (MorselOptions::prepare): safe to call from several threads at once, and beside add(),
  // for as long as the FileChecks lives; it reads only what is fixed for the input.
  std::shared_ptr<MorselPrepared> prepare(MorselRows& rows) const;

  // Checks the next morsel and gives its rows that may be accepted (absent once the file can
  // accept none: severity abort after a failing row). A morsel without prepare()'s result is
  // prepared here first. Errors: those of the checks, the split and the masking, in the order a
  // morsel checked from start to end meets them; the state after an error is unspecified (the
  // entity ends).
  Result<std::optional<AcceptedPiece>> add(Morsel morsel);

  // Marks the unique state of `work` (see the constructor).
  void mark();
  // Returns the unique state to the mark taken at construction (or by mark()).
  void rollback();

  // False once no row of the file may be accepted any more (severity abort, a failing row seen).
  bool accepting() const;

  uint64_t rows() const { return rows_; }
  // Rows that no check flagged.
  uint64_t accepted_by_mask() const { return accepted_by_mask_; }
  bool failing() const { return accepted_by_mask_ < rows_; }
  // Violations of every check counted (the severity abort casts-only check alone, when it holds).
  uint64_t violations() const { return violations_; }
  // Rows flagged as repeats of a merge key (severity warn drops them from the accepted rows).
  uint64_t merge_duplicates() const { return merge_duplicates_; }
  // The file's rule summaries: empty unless failing.
  std::vector<RuleSummary> take_rules() { return std::move(rules_); }
  // The errors values of the failing rows, piece by piece in row order; read back from the spool
  // each time it is called. The value reads the FileChecks, which must outlive it.
  RowErrorsPieces row_errors() const;

  // Severity reject, failing: the file's rejected rows as the rejected output shows them (a value
  // that failed its cast keeps its input text), with the two internal columns, renamed to output
  // names and masked. They are finished slice by slice (at most kRejectedSliceRows rows of one
  // kept part at a time) as the writer asks for them, each part given back once written; the
  // slices end to end equal the rows finished at once. The first slice is finished here, so that
  // an error of the finishing comes before anything is written. Consumes what was kept; called
  // once; the value reads the FileChecks, which must outlive it.
  Result<RejectedRows> take_rejected_rows();

 private:
  Status prepare_checks(MorselRows& rows, PreparedMorselChecks& out) const;
  // Adds a failing morsel's rejected rows to `kept` (the group it keeps), noting their columns
  // and failed casts.
  void keep_rejected(frame::Frame typed, std::optional<frame::Frame> raw, std::vector<frame::Frame>& kept);

  EntityWork& work_;
  const MismatchOutcome& mismatch_;
  uint64_t rows_ = 0;
  uint64_t accepted_by_mask_ = 0;
  uint64_t violations_ = 0;
  uint64_t merge_duplicates_ = 0;
  bool casts_only_ = false;  // severity abort after a cast error: the casts-only check holds
  std::vector<RuleSummary> rules_;
  // One group per failing morsel: its errors values (row_errors_frame) and, under severity
  // reject, its rejected rows, typed and (with strict casts) raw.
  frame::FrameSpool kept_;
  uint64_t kept_errors_ = 0;        // errors entries kept
  uint64_t kept_typed_rows_ = 0;    // severity reject: rejected rows kept, typed and raw
  uint64_t kept_raw_rows_ = 0;
  // Severity reject: whether every kept part has the first part's columns (names and types),
  // and, with strict casts, the declared columns with a failed cast in some kept row (see
  // add_failed_cast_columns in the .cc).
  std::optional<frame::Frame> first_typed_;  // the first part's columns, no rows
  std::optional<frame::Frame> first_raw_;
  bool like_parts_ = true;
  std::set<std::string> failed_casts_;
};

// The spool options of an input's kept rows: VAYL_REJECTED_MEMORY_BYTES when it is a positive
// whole number, else 8 MiB per pool thread, between 16 and 64 MiB; files in the system's
// temporary directory.
frame::FrameSpoolOptions rejected_rows_spool_options();

// Adds `more` to `into`: violations summed per rule and per column; rules stay in rule order and
// columns in ascending byte order, as rule_violation_summary gives them.
void merge_rule_summaries(std::vector<RuleSummary>& into, std::vector<RuleSummary> more);

}  // namespace vayl
