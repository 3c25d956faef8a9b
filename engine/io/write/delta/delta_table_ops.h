// The Delta table operations every Delta write of the accepted sink shares: where an entity's
// table is (its object store and location), opening it with "no table yet" told apart from
// failures, the column names of an opened table, one-commit batch writes, the plain
// overwrite/append write of a frame and the column checks a merge runs before it touches a table.
//
// All table work goes through our Delta table library (lib/tables/delta) over the ObjectStore
// of the entity's accepted target (engine/io/storage/object_store/table_store.h), so local
// directories and object stores are one code path.
//
// Errors are Run errors without entity (the entity name, where it matters, inside the message):
//   "delta builder failed: {}"        the target's store cannot be opened
//   "delta schema load failed: {}"    the table cannot be opened or its schema read
//   "delta write failed: {}"          anything inside a batch write: open, data files, commit
//   "entity.name={} delta {label} failed: target schema missing source column {}"
//   "entity.name={} delta {label} failed: target schema missing system column {}"
//   "entity.name={} delta {label} failed: source schema missing target column {}"
// Errors of the frame conversion and the schema evolution pass through unchanged.
//
// Threading: the caller's thread; nothing is shared between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/config/model.h"
#include "engine/config/storage_resolution.h"
#include "engine/core/storage/location.h"
#include "engine/io/storage/providers/client_cache.h"
#include "engine/io/write/accepted_write.h"
#include "lib/base/object_store.h"
#include "lib/base/result.h"
#include "lib/frame/frame.h"
#include "lib/tables/common/record_batch.h"
#include "lib/tables/delta/snapshot.h"
#include "lib/tables/delta/table_write.h"

namespace vayl {

// An entity's Delta table: the resolved target and what opening its store needs. Borrowed.
struct DeltaTableRef {
  const StorageTarget& target;
  StorageClientCache& clients;
  const StorageResolver& storages;
  const EntityConfig& entity;
};

// The store rooted at the table (a relative local path is taken from the current directory).
// Errors: delta_storage_options' Config errors for an invalid object-store uri, unchanged, then
// "delta builder failed: {}".
Result<std::shared_ptr<ObjectStore>> open_delta_store(const DeltaTableRef& table);

// The location text of a target as a catalog registers it: the local path, the uri of S3 and
// GCS targets, an ADLS uri with its first "abfs://" turned into "abfss://".
std::string delta_write_location(const StorageTarget& target);

// The table at its latest version; nothing when the location holds no Delta table.
// Error: "delta schema load failed: {}".
Result<std::optional<delta::Snapshot>> load_delta_target(const ObjectStore& store);

// The names of the table's columns in schema order.
std::vector<std::string> delta_table_schema(const delta::Snapshot& table);

// The write options of the accepted sink: save mode, schema mode, the partition columns
// (sink.accepted.partition_by) and the target file size (sink.accepted.options.max_size_per_file,
// else the library's default).
delta::WriteOptions delta_write_options(const EntityConfig& entity, bool overwrite, delta::SchemaMode schema_mode);

// One batch in one commit; the committed version. Error: "delta write failed: {}".
Result<std::int64_t> write_delta_batches(std::shared_ptr<const ObjectStore> store, const tables::RecordBatch& batch,
                                         delta::WriteOptions options);

// What write_delta_plain and the merge drivers (merge/scd1_merge.h, merge/scd2_merge.h) return.
// source_df_build_ms and merge_exec_ms are the merges' own steps (0 for a plain write).
struct DeltaWriteResult {
  std::optional<MergeOutcome> merge;
  SchemaEvolutionOutcome schema_evolution;
  std::int64_t table_version = -1;
  std::uint64_t conversion_ms = 0;
  std::uint64_t commit_ms = 0;
  std::uint64_t source_df_build_ms = 0;
  std::uint64_t merge_exec_ms = 0;
};

// The frame as one commit in `mode` (Overwrite or Append): conversion (record_batch_conversion.h),
// the schema evolution (schema_evolution.h), then one batch write.
Result<DeltaWriteResult> write_delta_plain(const DeltaTableRef& table, const frame::Frame& frame, WriteMode mode);

// The column checks of a merge (label "merge_scd2" when system columns are given, else "merge").
Status check_merge_schemas(const std::vector<std::string>& target_columns,
                           const std::vector<std::string>& source_columns,
                           const std::vector<std::string>& system_columns, const std::string& entity_name,
                           bool allow_new_source_columns);

// Whole milliseconds since `start` on the monotonic clock.
std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start);

}  // namespace vayl
