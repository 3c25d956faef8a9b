// The merge_scd2 write mode: the entity's Delta table keeps every version of a row, with three
// system columns: a current flag (default "__vayl_is_current"), valid from ("__vayl_valid_from")
// and valid to ("__vayl_valid_to"), names from sink.accepted.merge.scd2 trimmed. An incoming row
// whose key has a current row that differs in a compared column closes that row (flag false,
// valid to now) and becomes the new current row; a row whose key has no current row is inserted
// as current; a row that changes nothing leaves the table alone. Nothing is deleted.
//
// Compared columns: sink.accepted.merge.compare_columns when given (trimmed, blanks skipped,
// declared names mapped to output names, repeats dropped; even when that leaves none), else the
// frame's columns without the key and the ignore set. A compared column this write's schema
// evolution just added counts as changed where its incoming value is not null. Null and value
// differ; two nulls do not. Null keys never match: such a row is inserted as current each time.
//
// The first write of a table that does not exist creates it with the system columns filled in
// (every row current, valid from the write's clock in microseconds, valid to null). Later writes
// run the close pass and the insert pass as two passes of ONE native merge commit
// (lib/tables/delta/merge.h), so no reader and no failure ever sees a changed key without its
// current row; the counts follow the two passes' metrics:
//   closed = updated = close pass rows updated; inserted = insert pass rows inserted;
//   unchanged = rows - inserted (at least 0); before = close pass updated + deleted + copied;
//   after = before + inserted (saturating).
//
// Errors: merge_key_columns' and normalize_strategy's, the table operations' (delta_table_ops.h),
//   "delta merge_scd2 failed to build {column} column: {}"
//   "delta merge_scd2 failed to append {column} column: {}"
//   "delta merge failed: {}"          a compared column that neither the source nor the table has
//   "delta merge_scd2 failed: {}"     the merge or its one commit failed (a lost race names the
//                                     version that won); nothing of the write is in the table
//   "delta table version missing after merge"
//
// Threading: the caller's thread; the merge uses the shared worker pool.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/config/model.h"
#include "engine/io/write/delta/delta_table_ops.h"
#include "engine/io/write/delta/record_batch_conversion.h"
#include "lib/base/result.h"
#include "lib/frame/frame.h"

namespace vayl {

struct Scd2SystemColumns {
  std::string current_flag;
  std::string valid_from;
  std::string valid_to;
  // In the order the checks name them: current flag, valid from, valid to.
  std::vector<std::string> list() const { return {current_flag, valid_from, valid_to}; }
};

Scd2SystemColumns scd2_system_columns(const EntityConfig& entity);

struct Scd2CompareSettings {
  std::set<std::string> ignore;
  std::optional<std::vector<std::string>> compare;
};
Result<Scd2CompareSettings> scd2_compare_settings(const EntityConfig& entity);

// Appends valid from (now, microseconds, no zone), valid to (nulls) and the current flag (true).
Status append_scd2_columns(frame::Frame& frame, const Scd2SystemColumns& system);

// The declared columns under their output names, then the flag ("boolean", not nullable), valid
// from ("datetime", not nullable) and valid to ("datetime", nullable).
Result<std::vector<ColumnDescription>> scd2_column_specs(const EntityConfig& entity, const Scd2SystemColumns& system);

// The merge_scd2 write of the accepted frame.
Result<DeltaWriteResult> merge_scd2_delta(const DeltaTableRef& table, const frame::Frame& frame);
// The sink's entry: forwards to merge_scd2_delta.
Result<DeltaWriteResult> call_merge_scd2_delta(const DeltaTableRef& table, const frame::Frame& frame);

}  // namespace vayl
