// Manifests and manifest lists: the Avro files that list a snapshot's data files, with the
// table format's schemas and field ids (status 0, snapshot_id 1, data_file 2, sequence_number 3,
// file_sequence_number 4; data_file fields 100..140; manifest_file fields 500..519).
//
// A manifest holds the entries of one partition spec: its header metadata carries "schema" (the
// table schema's JSON), "schema-id", "partition-spec" (the spec's fields), "partition-spec-id",
// "format-version" "2" and "content" "data". Entries written as ADDED carry the snapshot id
// and leave both sequence numbers null, so they inherit the sequence number of the snapshot that
// commits them (a manifest can be reused when a commit is retried at another sequence number).
// Maps with int keys are arrays of key/value records ("logicalType": "map"), as the format asks.
//
// Reading decodes by the file's own schema and looks fields up by name, so manifests and lists
// of format version 1 read too (absent content is data, absent sequence numbers are 0), and the
// null sequence numbers of ADDED entries are replaced by the manifest's.
//
// Files are written through an ObjectStore with put (their names are unique); deflate codec.
// Plain values and functions; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/object_store.h"
#include "lib/base/result.h"
#include "lib/formats/parquet/writer.h"
#include "lib/tables/iceberg/literal.h"
#include "lib/tables/iceberg/partition_spec.h"
#include "lib/tables/iceberg/types.h"

namespace vayl::iceberg {

enum class EntryStatus : int32_t { Existing = 0, Added = 1, Deleted = 2 };

struct DataFile {
  int32_t content = 0;           // 0 data, 1 position deletes, 2 equality deletes
  std::string file_path;         // full location
  std::string file_format = "PARQUET";
  PartitionTuple partition;      // one value per field of the manifest's spec
  int64_t record_count = 0;
  int64_t file_size_in_bytes = 0;
  std::map<int32_t, int64_t> column_sizes;
  std::map<int32_t, int64_t> value_counts;
  std::map<int32_t, int64_t> null_value_counts;
  std::map<int32_t, int64_t> nan_value_counts;
  std::map<int32_t, std::string> lower_bounds;  // binary single-value forms
  std::map<int32_t, std::string> upper_bounds;
  std::vector<int64_t> split_offsets;
  int32_t spec_id = 0;           // the spec the partition tuple follows
};

struct ManifestEntry {
  EntryStatus status = EntryStatus::Added;
  std::optional<int64_t> snapshot_id;
  std::optional<int64_t> sequence_number;
  std::optional<int64_t> file_sequence_number;
  DataFile data_file;
};

// One summary of a partition field over a manifest's files.
struct FieldSummary {
  bool contains_null = false;
  std::optional<bool> contains_nan;
  std::optional<std::string> lower_bound, upper_bound;
};

struct ManifestFile {
  std::string manifest_path;  // full location
  int64_t manifest_length = 0;
  int32_t partition_spec_id = 0;
  int32_t content = 0;        // 0 data, 1 deletes
  int64_t sequence_number = 0;
  int64_t min_sequence_number = 0;
  int64_t added_snapshot_id = 0;
  int32_t added_files_count = 0, existing_files_count = 0, deleted_files_count = 0;
  int64_t added_rows_count = 0, existing_rows_count = 0, deleted_rows_count = 0;
  std::vector<FieldSummary> partitions;
};

// The statistics of a written Parquet file as a data file of `schema` (columns matched by field
// id, else by name): record count, size, column sizes (the bytes of each column's chunks),
// value/null/NaN counts, and lower/upper bounds in the
// binary single-value form, texts truncated to 16 code points and binaries to 16 bytes (the
// upper bound made larger than every value it stands for; dropped when none exists).
DataFile data_file_of(const parquet::WrittenFile& written, const Schema& schema, std::string file_path,
                      PartitionTuple partition, int32_t spec_id);

// Writes a manifest of `entries` (all of `spec`) to `key` and returns its manifest-list entry
// (counts, partition summaries, `sequence_number`/`min_sequence_number` set to `sequence_number`
// for new entries, that of the oldest entry otherwise). Errors: the store's, or a datum that does
// not fit the schema (a bug).
Result<ManifestFile> write_manifest(const ObjectStore& store, const std::string& key, const Schema& schema,
                                    const PartitionSpec& spec, const std::vector<ManifestEntry>& entries,
                                    int64_t snapshot_id, int64_t sequence_number);

// Reads a manifest's entries. `manifest` gives the sequence number that ADDED entries inherit;
// the partition types come from `spec_types` by the manifest file's spec.
Result<std::vector<ManifestEntry>> read_manifest(const ObjectStore& store, const ManifestFile& manifest,
                                                 const std::vector<Type>& spec_types);

// Writes a manifest list of `manifests` to `key`.
Status write_manifest_list(const ObjectStore& store, const std::string& key, const std::vector<ManifestFile>& manifests,
                           int64_t snapshot_id, std::optional<int64_t> parent_snapshot_id, int64_t sequence_number);
// Reads a manifest list (v1 or v2).
Result<std::vector<ManifestFile>> read_manifest_list(const ObjectStore& store, const std::string& key);

}  // namespace vayl::iceberg
