// Merges into a Delta table, copy-on-write: incoming rows (a source batch) are paired with the
// table's rows by key, matched target rows are updated by the first clause that applies, source
// rows without a match are inserted, and the whole merge becomes ONE commit: removes of the files
// whose rows changed, adds of their rewritten rows and of the inserted rows.
//
// A merge is a list of passes run one after the other against the table as the previous passes
// left it (a later pass sees the rows an earlier one updated or inserted), all in the one commit.
// A type-2 dimension closes changed current rows in one pass and inserts their successors in the
// next, so no reader ever sees a key without its current row.
//
// Pairing (per pass): a source row matches a target row when every key column is equal on both
// sides and the pass's `condition` (further ON terms, if any) holds, with SQL's three-valued logic
// (merge_expression.h): a null key never matches, so its row is never an update and is inserted
// by an insert clause whenever it arrives. A target row matched by more than one source row fails
// the merge (the update would be ambiguous). For a matched target row the first matched clause
// whose predicate holds applies; for an unmatched source row the first not-matched clause whose
// predicate holds (target columns read NULL there). Assignments take a source column or a
// literal: true, false, NULL, or current_timestamp() (one instant for the whole merge, in the
// target column's unit). Unassigned columns of an inserted row are NULL.
//
// Files read: only live files that may hold a matched key. A file is skipped when its add's
// statistics exclude every non-null source key: for some key column (integer, date or string)
// no source value lies inside the file's [min, max]. Files without usable statistics are read.
// Of the files read, only those with an updated row are rewritten; the others stay as they are.
//
// Types: source columns are cast to the table's column types before comparing or copying (a cast
// that fails ends the merge naming the column). With `merge_schema` on a pass, source columns the
// table lacks are added to the table (nullable, after its columns); older rows read NULL in them.
//
// Commit: through DeltaWrite (table_write.h) with operation "MERGE", the caller's operation
// parameters plus "predicate", "matchedPredicates" and "notMatchedPredicates" (JSON texts built
// from the expressions), and no retry: a merge that loses the race for its version fails with
// table_write.h's "version {v} of Delta table {location} was committed by another writer after
// this write read version {b}" and removes its files, since the rows it decided on may have
// changed. A merge that changes nothing still commits one (empty) version.
//
// Every column a condition, predicate or assignment reads must exist (source columns in the
// pass's source, target columns in the table or its merged schema): an unknown name is an error,
// never a silent NULL.
//
// Errors: plain messages, e.g. "no Delta table at {location}", "merge source has no key column
// {k}", "merge source has no column {c}", "Delta table {location} has no column {c}", "merge source column {c} ({type}) cannot be cast to the table's type {type}: {why}",
// "merge source rows {i} and {j} both match one target row of {file}", "cannot assign {literal} to
// column {c} of type {type}", and the scan, write and commit errors of scan.h and table_write.h.
//
// Threading: one merge per call; calls may run against one table from several threads or
// processes at once (the commit arbitrates). Reading the candidate files uses the shared pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/object_store.h"
#include "lib/base/result.h"
#include "lib/tables/common/record_batch.h"
#include "lib/tables/delta/merge_expression.h"
#include "lib/tables/delta/table_write.h"

namespace vayl::delta {

// One clause of a merge: when matched, update; when not matched, insert.
struct MergeClause {
  enum class Kind { kMatchedUpdate, kNotMatchedInsert };
  struct Assignment {
    std::string column;     // the target column set
    MergeExpression value;  // a source column or a literal
  };
  Kind kind = Kind::kMatchedUpdate;
  std::optional<MergeExpression> predicate;
  std::vector<Assignment> assignments;
};

// The clauses of one pass, in the order they were added.
struct MergePlan {
  std::vector<MergeClause> clauses;
};

struct MergePass {
  tables::RecordBatch source;
  std::vector<std::string> keys;             // REQUIRES: not empty; in the source and the table
  std::optional<MergeExpression> condition;  // ON terms beyond the key equalities
  MergeExpression predicate = MergeExpression::literal(MergeExpression::Kind::kTrue);  // the whole ON text
  MergePlan plan;
  bool merge_schema = false;
};

// Row metrics of one pass.
struct MergePassMetrics {
  uint64_t rows_inserted = 0;
  uint64_t rows_updated = 0;
  uint64_t rows_deleted = 0;
  uint64_t target_rows_copied = 0;  // unchanged rows of the files this pass rewrote
  uint64_t output_rows = 0;         // rows this pass wrote: updated + copied + inserted
};

struct MergeResult {
  CommitResult commit;                  // version, adds, removes
  std::vector<MergePassMetrics> passes;  // one per pass
  uint64_t files_scanned = 0;            // live files read
  uint64_t files_skipped = 0;            // live files their statistics excluded
  uint64_t files_added = 0, files_removed = 0;
  uint64_t bytes_added = 0, bytes_removed = 0;
};

// Runs the passes and commits once. `options` gives the data files' settings (target size,
// compression, row groups) and extra operation parameters; its mode, schema mode, operation and
// retry count are the merge's own. REQUIRES: passes not empty.
Result<MergeResult> merge_table(std::shared_ptr<const ObjectStore> store, std::vector<MergePass> passes,
                                WriteOptions options);

}  // namespace vayl::delta
