// The merge_scd1 write mode: the accepted rows merged into the entity's Delta table by the merge
// key (schema.primary_key). A matched table row takes the incoming values of every column that
// is neither a key nor ignored (sink.accepted.merge.ignore_columns); an incoming row without a
// match is inserted with all its columns; nothing is deleted. The first write of a table that
// does not exist yet is a plain append. The merge itself is the table library's native
// copy-on-write merge (lib/tables/delta/merge.h): one commit, operation "MERGE".
//
// Also what both merge modes share: the name map from declared column names to the accepted
// frame's names, the ignore set, and the merge source check.
//
// Merge keys with a null part never match (three-valued logic): such a row is inserted by every
// write that brings it. The pipeline's unique checks leave null keys alone, so this is where
// that rule is decided; it keeps every incoming row.
//
// Errors: merge_key_columns' Config errors, normalize_strategy's "unsupported
// normalize_columns.strategy: {}", the table operations' errors (delta_table_ops.h), and
//   "entity.name={} delta merge failed to build source dataframe: {}"
//   "delta merge failed: {}"                     the merge or its commit failed (a lost commit race
//                                                names the version that won)
//   "delta table version missing after merge"
//
// Threading: the caller's thread; the merge uses the shared worker pool.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config/model.h"
#include "engine/io/write/delta/delta_table_ops.h"
#include "engine/io/write/delta/merge/merge_predicates.h"
#include "lib/base/result.h"
#include "lib/frame/frame.h"
#include "lib/tables/common/record_batch.h"
#include "lib/tables/delta/merge.h"

namespace vayl {

// Declared column name (trimmed) -> its name in the accepted frame (its output name).
Result<std::map<std::string, std::string>> declared_to_normalized_names(const EntityConfig& entity);

// sink.accepted.merge.ignore_columns: trimmed, blanks skipped, declared names mapped to their
// output names, others as written. Empty (and no failure) without the block or the key.
Result<std::set<std::string>> scd1_ignore_set(const EntityConfig& entity);

// A set of the names, compared exactly.
std::set<std::string_view> column_name_set(const std::vector<std::string>& names);

// The batch as a merge source: every column must have a Delta type.
Result<tables::RecordBatch> merge_source_frame(const tables::RecordBatch& batch, const std::string& entity_name);

// The merge's options for data files: the entity's target file size; the table keeps its own
// partition columns.
delta::WriteOptions merge_write_options(const EntityConfig& entity);

// One merge pass of the key predicate over the source and the plan, committed alone.
Result<delta::MergeResult> run_scd1_merge(std::shared_ptr<const ObjectStore> store, const tables::RecordBatch& source,
                                          const std::vector<std::string>& keys, const std::vector<std::string>& update_columns,
                                          const std::vector<std::string>& insert_columns, bool merge_schema,
                                          delta::WriteOptions options);

// The merge_scd1 write of the accepted frame.
Result<DeltaWriteResult> merge_scd1_delta(const DeltaTableRef& table, const frame::Frame& frame);

}  // namespace vayl
