// DeltaWrite: one write to a Delta table through an ObjectStore rooted at the table: begin,
// write record batches chunk by chunk (each becomes data files at once), commit once. The commit
// is one new version whatever the number of chunks, so a caller that stages an entity's rows in
// several chunks makes one commit of all of them, or none.
//
//   VAYL_ASSIGN_OR_RETURN(auto w, DeltaWrite::begin(store, options));
//   VAYL_TRY(w->write(batch1));
//   VAYL_TRY(w->write(batch2));
//   VAYL_ASSIGN_OR_RETURN(CommitResult done, w->commit());   // done.version, done.adds
//
// Data files: "[{partition dirs}/]part-{nnnnn}-{uuid}.c000.{codec}.parquet" below the root,
// written with the Parquet writer (zstd, its own default, unless told otherwise: files a third
// smaller than snappy's, written in about the same time), each streamed to its object
// (lib/tables/common/data_file_writer.h), and rolled once a file has reached target_file_size
// bytes; partitioned tables write Hive-style directories (partition.h) and leave the partition
// columns out of the files. Each add carries the file's size as written and the stats of
// stats.h from the writer's own statistics. Datetime columns
// are stored in microseconds, adjusted to UTC for timestamp and not for timestamp_ntz.
//
// Schema (delta_schema.h for the types): a new table takes the first batch's fields. On an
// existing table, Strict mode requires the batch to hold exactly the table's columns (any order)
// with the same Delta types; Merge mode also accepts new columns (added to the table as nullable
// columns, after the others) and leaves out nullable table columns (written as nulls). A batch
// with nulls in a column the table declares non-nullable is refused. All differences are listed
// in one error: "data does not match the schema of Delta table {location}: {difference}; ...".
// A timestamp_ntz column raises the table's protocol to reader 3 / writer 7 with the
// timestampNtz feature.
//
// Commit: the actions (commitInfo, then protocol and metaData when new or changed, removes,
// adds) are put_if_absent as the next version's commit file; data files are all in place first,
// so a crash leaves the table at its previous version (with orphan files at worst). A blind
// append (no removes, no metadata change) that loses the race for a version retries on the next
// one, unless that version changed the protocol or metadata; any other losing write fails with
//   "version {v} of Delta table {location} was committed by another writer after this write read {what}"
// and removes its data files. Overwrite removes every file live in the version it read. Every
// 10th version the committer writes a checkpoint (checkpoint.h); a failure there does not undo
// the commit and is reported in CommitResult::checkpoint_error.
//
// Threading: one DeltaWrite is used by one thread at a time; separate writes (in this process
// or others) may run against one table at once. Destroying an uncommitted write aborts it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/object_store.h"
#include "lib/base/result.h"
#include "lib/formats/parquet/thrift/metadata.h"
#include "lib/tables/common/record_batch.h"
#include "lib/tables/delta/actions.h"
#include "lib/tables/delta/snapshot.h"

namespace vayl::delta {

enum class SaveMode { Append, Overwrite };
enum class SchemaMode { Strict, Merge };

struct WriteOptions {
  SaveMode mode = SaveMode::Append;
  SchemaMode schema_mode = SchemaMode::Strict;
  // For a new table; for an existing one empty or equal to the table's.
  std::vector<std::string> partition_columns;
  int64_t target_file_size = int64_t(128) << 20;
  parquet::CompressionCodec compression = parquet::CompressionCodec::Zstd;
  int64_t row_group_size = int64_t(1) << 17;
  std::string engine_info = "vayl";
  // A new table's configuration and name.
  std::map<std::string, std::string> configuration;
  std::optional<std::string> table_name;
  // commitInfo: the operation (default "WRITE") and parameters beyond mode and partitionBy
  // (name -> JSON text of the value).
  std::optional<std::string> operation;
  std::map<std::string, std::string> operation_parameters;
  // Versions a blind append tries before it gives up.
  int max_append_attempts = 10000;
};

struct CommitResult {
  int64_t version = -1;
  std::vector<AddFile> adds;
  std::vector<RemoveFile> removes;
  int attempts = 1;
  bool created_table = false;
  bool schema_changed = false;
  std::optional<std::string> checkpoint_error;
};

class DeltaWrite {
 public:
  // Reads the table's latest snapshot (nothing when there is no table). Errors when the table
  // cannot be read or needs a writer feature this library lacks (snapshot.h).
  static Result<std::unique_ptr<DeltaWrite>> begin(std::shared_ptr<const ObjectStore> store, WriteOptions options);
  ~DeltaWrite();
  DeltaWrite(const DeltaWrite&) = delete;
  DeltaWrite& operator=(const DeltaWrite&) = delete;

  // The version this write read.
  const std::optional<Snapshot>& base() const;
  // The table schema the commit will hold (empty before the first batch of a new table).
  const tables::Schema& schema() const;

  // Writes the batch's rows as data files (some may stay open for the next batch until commit).
  // REQUIRES: commit() and abort() have not been called.
  Status write(const tables::RecordBatch& batch);
  // Adds a remove of a live file of base() to the commit (merges rewrite files this way).
  void remove(const AddFile& file);
  // Commits everything written. A write without rows commits a version without adds (a new
  // table's first commit needs at least one batch, for its schema). REQUIRES: called once.
  Result<CommitResult> commit();
  // Removes the data files written so far; nothing is committed.
  void abort();

  // For a caller that must take back the rows of an input that fails part-way: mark() is the
  // point after the batches written so far; rollback_to(the latest mark) drops what was written
  // since, as if it never had been: data files opened since are removed, the files open at the
  // mark are cut back (DataFileWriter::rollback_to; the store's sinks must cut back their bytes),
  // the schema is the mark's. A rollback across a change of the data columns (which closes the
  // open files) fails. After a failed mark or rollback only abort() is left.
  class Mark {
   private:
    friend class DeltaWrite;
    struct Data;
    std::shared_ptr<const Data> d_;
  };
  Result<Mark> mark();
  Status rollback_to(const Mark& mark);

 private:
  struct State;
  explicit DeltaWrite(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// One batch in one commit.
Result<CommitResult> write_table(std::shared_ptr<const ObjectStore> store, const tables::RecordBatch& batch,
                                 WriteOptions options);

}  // namespace vayl::delta
