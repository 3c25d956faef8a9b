// TableMetadata: the content of one table metadata file (metadata/*.metadata.json), read from
// format versions 1 and 2 and written as version 2.
//
// Read: format-version, table-uuid, location, last-sequence-number (0 in v1), last-updated-ms,
// last-column-id, schemas / current-schema-id (v1: "schema"), partition-specs / default-spec-id
// (v1: "partition-spec"), last-partition-id, properties, current-snapshot-id (-1 or absent: none),
// snapshots, snapshot-log, metadata-log. Every member this library does not model (sort-orders,
// refs, statistics, an engine's own members ...) is kept as its JSON text: writing the metadata
// back gives them unchanged, except "refs", whose "main" branch follows the current snapshot, and the v1 members
// "schema" and "partition-spec", which version 2 replaces.
//
// Written: a v2 document with the members above, "sort-orders" (an unsorted order 0 when none
// was read), "default-sort-order-id" and "refs" ({"main": current snapshot} when there is one),
// in two-space layout.
//
// Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/result.h"
#include "lib/tables/iceberg/partition_spec.h"
#include "lib/tables/iceberg/types.h"

namespace vayl::iceberg {

struct Snapshot {
  int64_t snapshot_id = 0;
  std::optional<int64_t> parent_snapshot_id;
  int64_t sequence_number = 0;
  int64_t timestamp_ms = 0;
  std::string manifest_list;  // full location
  // "operation" first, then the counters ("added-data-files", "total-records", ...).
  std::vector<std::pair<std::string, std::string>> summary;
  std::optional<int32_t> schema_id;

  // The summary value of `key`, if any.
  std::optional<std::string_view> summary_value(std::string_view key) const;
};

struct SnapshotLogEntry {
  int64_t timestamp_ms = 0;
  int64_t snapshot_id = 0;
};

struct MetadataLogEntry {
  int64_t timestamp_ms = 0;
  std::string metadata_file;
};

struct TableMetadata {
  int format_version = 2;
  std::string table_uuid;
  std::string location;
  int64_t last_sequence_number = 0;
  int64_t last_updated_ms = 0;
  int32_t last_column_id = 0;
  std::vector<Schema> schemas;
  int32_t current_schema_id = 0;
  std::vector<PartitionSpec> partition_specs;
  int32_t default_spec_id = 0;
  int32_t last_partition_id = 999;
  std::vector<std::pair<std::string, std::string>> properties;
  std::optional<int64_t> current_snapshot_id;
  std::vector<Snapshot> snapshots;
  std::vector<SnapshotLogEntry> snapshot_log;
  std::vector<MetadataLogEntry> metadata_log;
  // Members kept as read (name and compact JSON text), in document order.
  std::vector<std::pair<std::string, std::string>> other_members;

  // REQUIRES (all three): the metadata is valid (read_table_metadata checks it).
  const Schema& current_schema() const;
  const PartitionSpec& default_spec() const;
  const Snapshot* current_snapshot() const;
  const Snapshot* snapshot(int64_t id) const;
  std::optional<std::string_view> property(std::string_view key) const;
};

// Reads a metadata document. Errors name the member; also a current schema or default spec id
// that no listed schema or spec has, a current snapshot that is not listed, a format version
// other than 1 and 2, and a nested field type.
Result<TableMetadata> read_table_metadata(std::string_view text);

// The v2 document.
std::string write_table_metadata(const TableMetadata& metadata);
// One member of "snapshots": {"snapshot-id", "parent-snapshot-id" (when set), "sequence-number",
// "timestamp-ms", "manifest-list", "summary", "schema-id" (when set)}.
void write_snapshot_json(json::Writer& out, const Snapshot& snapshot);

}  // namespace vayl::iceberg
