// The records that cross the accepted-sink interface (sink_adapter.h), and the rule that folds the
// results of several writes of one entity into one.
//
// AcceptedWriteRequest and SeedRequest borrow everything they name from the caller for the
// duration of one call (reference members: build them in place, never keep them). The result
// records are plain values: copyable, comparable; the report layer serialises them.
//
// Threading: plain data; merge_accepted_results and the size-metric helpers are pure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/checks/column_names.h"
#include "engine/config/catalog_resolution.h"
#include "engine/config/model.h"
#include "engine/config/storage_resolution.h"
#include "engine/core/storage/location.h"
#include "engine/io/storage/providers/client_cache.h"
#include "lib/frame/frame.h"

namespace vayl {

// The most part-file names a result keeps.
inline constexpr std::size_t kMaxReportedPartFiles = 50;
// The default target size of one accepted output file (and the accepted buffer's flush size).
inline constexpr std::uint64_t kDefaultMaxSizePerFile = 268435456;
// The small-file threshold of the Delta and Iceberg sinks when no target size is configured.
inline constexpr std::uint64_t kDefaultTableSmallFileThreshold = 16777216;

// Everything one accepted write needs. `frame` may hold zero rows; the sink may consume it.
struct AcceptedWriteRequest {
  const StorageTarget& target;         // the entity's resolved accepted target
  frame::Frame& frame;                 // the accepted rows of this write
  StorageClientCache& storage_clients;  // the run's clients
  const StorageResolver& storages;     // the configuration's storage definitions
  const CatalogRegistry& catalogs;     // the configuration's catalogs
  const EntityConfig& entity;          // the entity being written
  const std::optional<std::filesystem::path>& temp_dir;  // absent when every storage is local
  WriteMode write_mode;                // the mode of this write (append for later chunks)
};

// What load_seed needs. `columns` are the names to read from the target (output names);
// `rename_map` maps an output name back to its key column name where the two differ.
struct SeedRequest {
  const StorageTarget& target;
  StorageClientCache& storage_clients;
  const StorageResolver& storages;
  const CatalogRegistry& catalogs;
  const EntityConfig& entity;
  const std::vector<std::string>& columns;
  const ColumnRenameMap& rename_map;
  const std::optional<std::filesystem::path>& temp_dir;
};

// Which catalog table a write went to.
struct SinkCatalogRef {
  struct Unity {
    std::string catalog;
    std::string schema;
    std::string table;
    bool operator==(const Unity&) const = default;
  };
  struct Glue {
    std::string catalog_name;
    std::optional<std::string> database;
    std::string namespace_name;
    std::string table;
    bool operator==(const Glue&) const = default;
  };
  struct Rest {
    std::string catalog_name;
    std::string namespace_name;
    std::string table;
    bool operator==(const Rest&) const = default;
  };
  std::variant<Unity, Glue, Rest> value;
  bool operator==(const SinkCatalogRef&) const = default;
};

// Size metrics of the data files of a write; every field absent when any file's size is unknown.
struct FileSizeMetrics {
  std::optional<std::uint64_t> total_bytes_written;
  std::optional<double> avg_file_size_mb;  // total / files / 1048576
  std::optional<std::uint64_t> small_files_count;
  bool operator==(const FileSizeMetrics&) const = default;
};

// The metrics of one merge write (merge_scd1, merge_scd2).
struct MergeOutcome {
  std::vector<std::string> merge_key;
  std::uint64_t inserted_count = 0;
  std::uint64_t updated_count = 0;
  std::optional<std::uint64_t> closed_count;     // merge_scd2 only
  std::optional<std::uint64_t> unchanged_count;  // merge_scd2 only
  std::uint64_t target_rows_before = 0;
  std::uint64_t target_rows_after = 0;
  std::uint64_t merge_elapsed_ms = 0;
  bool operator==(const MergeOutcome&) const = default;
};

// What schema evolution did to the accepted target (fields in report order). The default value,
// with an empty mode, is the "nothing yet" state of an accumulator.
struct SchemaEvolutionOutcome {
  bool enabled = false;  // format "delta" and mode add_columns
  std::string mode;      // "strict" or "add_columns"
  bool applied = false;
  std::vector<std::string> added_columns;
  bool incompatible_changes_detected = false;
  bool operator==(const SchemaEvolutionOutcome&) const = default;
};

// Six optional millisecond timings of a table sink's write.
struct WriteSinkBreakdown {
  std::optional<std::uint64_t> conversion;
  std::optional<std::uint64_t> source_df_build;
  std::optional<std::uint64_t> merge_exec;
  std::optional<std::uint64_t> data_write;
  std::optional<std::uint64_t> commit;
  std::optional<std::uint64_t> metrics_read;
  bool operator==(const WriteSinkBreakdown&) const = default;
};

// What one accepted write reports; a default value is the empty accumulator of an entity.
struct AcceptedWriteResult {
  std::optional<std::uint64_t> files_written;
  std::uint64_t parts_written = 0;
  std::vector<std::string> part_files;  // at most kMaxReportedPartFiles
  std::optional<std::int64_t> table_version;
  std::optional<std::int64_t> snapshot_id;
  std::optional<std::string> table_root_uri;
  std::optional<SinkCatalogRef> catalog;
  std::optional<std::uint64_t> total_bytes_written;
  std::optional<double> avg_file_size_mb;
  std::optional<std::uint64_t> small_files_count;
  std::optional<MergeOutcome> merge;
  SchemaEvolutionOutcome schema_evolution;
  std::optional<WriteSinkBreakdown> write_breakdown;

  FileSizeMetrics size_metrics() const { return {total_bytes_written, avg_file_size_mb, small_files_count}; }
  void set_size_metrics(const FileSizeMetrics& m) {
    total_bytes_written = m.total_bytes_written;
    avg_file_size_mb = m.avg_file_size_mb;
    small_files_count = m.small_files_count;
  }
  bool operator==(const AcceptedWriteResult&) const = default;
};

// Folds `next` into `accumulated`: counts summed (a count stays present only while both sides
// have it once `accumulated` holds writes), part names kept up to 50, the newest table version and
// snapshot id, the first table root, catalog and merge outcome, the first non-empty schema
// evolution outcome, the average recomputed from the sums, the breakdown summed timing by timing.
void merge_accepted_results(AcceptedWriteResult& accumulated, const AcceptedWriteResult& next);

// The size metrics of files of these sizes (absent entries: sizes that could not be read; any
// absent size makes every metric absent). Files strictly below `small_file_threshold` are small.
// No files give total 0, no average, count 0.
FileSizeMetrics file_size_metrics(const std::vector<std::optional<std::uint64_t>>& sizes,
                                  std::uint64_t small_file_threshold);

// The initial schema-evolution outcome of an entity: mode from schema.schema_evolution.mode,
// enabled when the accepted format is exactly "delta" and the mode is add_columns, nothing applied.
SchemaEvolutionOutcome initial_schema_evolution_outcome(const EntityConfig& entity);

// sink.accepted.options.max_size_per_file when the block and the key are set.
std::optional<std::uint64_t> configured_max_size_per_file(const EntityConfig& entity);

}  // namespace vayl
