// Table: one Iceberg table kept without a catalog, at the root of an ObjectStore: creation, data
// files written from record batches, fast-append and overwrite commits, and reading the live data
// files and selected columns of the current snapshot.
//
// Layout below the root (the table location, `store->root_location()`): "metadata/" holds the
// metadata files (metadata_files.h), manifest lists "snap-<snapshot id>-<attempt>-<uuid>.avro"
// and manifests "<uuid>-m<n>.avro"; data files go to the "write.data.path" property's location,
// else "write.folder-storage.path", else "data/", below the partition path of their tuple
// (partition_spec.h), named "<prefix>-%05d-<uuidv7>.parquet" (a counter per write_data_files call
// from 00000, one UUID per call). A location property outside the store's root is refused.
//
// Commits are put_if_absent of the next metadata file (metadata_files.h): two writers racing for
// one version never both win. An append that loses re-reads the newest metadata and tries again
// on it (at most `CommitOptions::max_attempts` times), provided the table's current schema and
// default spec are still the ones its files were written for; otherwise, and for an overwrite or
// a creation that loses, the commit fails with an error that names the conflict:
//   "iceberg commit conflict: metadata version {N} of {location} was written by another writer"
//   "iceberg commit conflict: the table at {location} changed its schema or partition spec"
// Files written before a failed commit are left in storage (no snapshot refers to them).
//
// Snapshots: a new snapshot id (random, positive), sequence number = last + 1, the parent the
// previous current snapshot, a summary with operation ("append" / "overwrite"), added-data-files,
// added-records, added-files-size, deleted-data-files, deleted-records, removed-files-size (on
// overwrite), total-records, total-data-files, total-files-size, total-delete-files,
// total-position-deletes, total-equality-deletes; the snapshot log and the metadata log (the
// previous metadata file) grow by one entry.
//
// Catalog commits: where a catalog keeps the table's current metadata (an Iceberg REST catalog),
// prepare_commit writes the manifests and the manifest list of a snapshot and builds the next
// metadata, but writes no metadata file; the catalog publishes the PreparedCommit
// (prepared_commit.h) under its requirements. A commit the catalog refused for a concurrent
// change is prepared again on the table the catalog holds now with prepare_commit_on (appends
// only, same schema and spec). A Table a catalog answered with is made by from_metadata.
// with_schema_and_spec gives the draft of a table whose current schema and default spec are
// replaced (an overwrite that changes them); its data files and commits carry the change.
//
// Threading: a Table is an immutable value (metadata, its key and the store); any thread may use
// it; commits return a new Table. The store is shared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/object_store.h"
#include "lib/base/result.h"
#include "lib/formats/parquet/writer.h"
#include "lib/tables/common/record_batch.h"
#include "lib/tables/iceberg/manifest.h"
#include "lib/tables/iceberg/partition_spec.h"
#include "lib/tables/iceberg/prepared_commit.h"
#include "lib/tables/iceberg/table_metadata.h"
#include "lib/tables/iceberg/types.h"

namespace vayl::iceberg {

struct CreateTableOptions {
  // Field ids must be unique and positive (schema_of_fields gives 1, 2, ...); its schema id is
  // set to 0.
  Schema schema;
  // Empty: unpartitioned.
  std::vector<UnboundPartitionField> partition_fields;
  std::vector<std::pair<std::string, std::string>> properties;
};

struct WriteOptions {
  // A data file that has reached this many bytes is closed before more rows go in (checked
  // between row groups, so files end somewhat above it).
  int64_t target_file_size = int64_t(512) << 20;
  std::string file_prefix = "vayl";
  // Compression, row groups, ...; the column options are set from the table schema.
  parquet::WriterOptions parquet;
};

struct CommitOptions {
  int max_attempts = 1000;
  // Extra summary entries of the new snapshot (after the library's own).
  std::vector<std::pair<std::string, std::string>> summary;
};

class Table {
 public:
  // Creates a table at the store's root: metadata version 0 in an empty folder, else one above the
  // highest version there (so an older metadata file of a re-created table is never the newest).
  // Errors: the schema or spec refused (binding), the store's, a conflict as above.
  static Result<Table> create(std::shared_ptr<ObjectStore> store, const CreateTableOptions& options);
  // The table of metadata file `metadata_key` (a key below the store's root). Errors: the file is
  // absent or does not read (the message names the key).
  static Result<Table> load(std::shared_ptr<ObjectStore> store, std::string metadata_key);
  // The table of the newest metadata file, or nothing when the folder has none.
  static Result<std::optional<Table>> load_latest(std::shared_ptr<ObjectStore> store);

  const TableMetadata& metadata() const { return metadata_; }
  const std::string& metadata_key() const { return metadata_key_; }
  std::string metadata_location() const { return store_->location(metadata_key_); }
  // The version of the metadata file name.
  int64_t version() const { return version_; }
  const std::shared_ptr<ObjectStore>& store() const { return store_; }

  // Writes `batch` as data files of the current schema and default spec: rows split by
  // partition tuple (one file per tuple and target size), columns matched to the schema by name
  // (each of the schema's type, frame_type_of; the batch may not lack a field), each file
  // streamed to its object (lib/tables/common/data_file_writer.h); time columns are stored in
  // microseconds (TIME(MICROS)). Returns the files in writing order. Commits nothing. A batch
  // without rows writes no file.
  Result<std::vector<DataFile>> write_data_files(const tables::RecordBatch& batch, const WriteOptions& options = {}) const;

  // A fast-append snapshot adding `files` (the table itself, unchanged, when `files` is empty).
  Result<Table> append(const std::vector<DataFile>& files, const CommitOptions& options = {}) const;
  // A snapshot that deletes every live data file and adds `files`.
  Result<Table> overwrite(const std::vector<DataFile>& files, const CommitOptions& options = {}) const;

  // The table whose current metadata a catalog holds: `metadata` as the catalog answered it, and
  // its metadata file location (may be empty or lie outside the store; version() is then that
  // of its name, else 0).
  static Table from_metadata(std::shared_ptr<ObjectStore> store, TableMetadata metadata,
                             std::string_view metadata_location);
  // A draft of this table with `schema` as its current schema (a new schema id, unless its fields
  // are the current schema's) and `partition_fields` bound to it as its default spec (a new spec
  // id, unless the bound fields are the default spec's). Nothing is written. Errors: field ids
  // missing or repeated, names repeated, the partition spec's binding errors.
  Result<Table> with_schema_and_spec(const Schema& schema,
                                     const std::vector<UnboundPartitionField>& partition_fields) const;
  // A snapshot adding `files` (an append), or for `overwrite` one that also deletes every live
  // data file, prepared as above: the manifests and the manifest list are written, no metadata
  // file. Of a draft, the commit also adds its schema and spec.
  Result<PreparedCommit> prepare_commit(const std::vector<DataFile>& files, bool overwrite,
                                        const CommitOptions& options = {}) const;
  // `earlier` (an append of `files` prepared on this table) again on `fresh`, the table the
  // catalog holds now: the same snapshot id and added manifest, a new manifest list on top of
  // fresh's current snapshot. Errors: fresh's current schema or default spec is no longer the
  // one the files were written for ("iceberg commit conflict: the table at {location} changed
  // its schema or partition spec"), the store's.
  Result<PreparedCommit> prepare_commit_on(const Table& fresh, const PreparedCommit& earlier,
                                           const std::vector<DataFile>& files,
                                           const CommitOptions& options = {}) const;

  // The data files of the current snapshot that are not deleted (none without a snapshot).
  // Errors: a snapshot with delete files (row-level deletes are not applied, so reading its data
  // files alone would give deleted rows), a manifest or list that does not read.
  Result<std::vector<DataFile>> live_data_files() const;
  // The columns `columns` (by name, in that order; all of the current schema when empty) of every
  // live data file, one batch per file, with the schema's field ids and nullability. Errors: a
  // column not in the schema ("column {} is not in the table schema"), a file's read error.
  Result<std::vector<tables::RecordBatch>> scan(const std::vector<std::string>& columns = {}) const;

 private:
  Table(std::shared_ptr<ObjectStore> store, TableMetadata metadata, std::string key, int64_t version)
      : store_(std::move(store)), metadata_(std::move(metadata)), metadata_key_(std::move(key)), version_(version) {}
  Result<Table> commit_files(const std::vector<DataFile>& files, bool overwrite, const CommitOptions& options) const;
  struct CommitFiles;
  Result<CommitFiles> start_commit(const std::vector<DataFile>& files, bool overwrite) const;
  Result<PreparedCommit> prepare_on(const Table& base, const CommitFiles& files, int attempt,
                                    const CommitOptions& options) const;

  std::shared_ptr<ObjectStore> store_;
  TableMetadata metadata_;
  std::string metadata_key_;
  int64_t version_ = 0;
  // A draft's schema and spec, not yet in any committed metadata.
  bool pending_schema_ = false;
  bool pending_spec_ = false;
};

}  // namespace vayl::iceberg
