// The Parquet data files of one Iceberg write, and the size metrics of what a write wrote.
//
// write_iceberg_data_files writes a batch as data files of a table (the table library's writer:
// rows split by the default spec's partition tuples, one file per tuple, a new file after
// kIcebergTargetFileSize bytes) named "vayl-%05d-<uuidv7>.parquet" (counter from 00000 per call,
// one UUID per call) in iceberg_data_directory of the table, below the tuple's partition path.
// It commits nothing. Errors: "iceberg data write failed: {}" for an unpartitioned table,
// "iceberg partitioned data write failed: {}" for a partitioned one (a spec of void fields only
// counts as unpartitioned). Files written before a failure stay in storage.
//
// iceberg_data_directory: the table property "write.data.path", else "write.folder-storage.path",
// else the table location and "/data".
//
// iceberg_file_size_metrics: no files give total 0, no average, 0 small files; a size list of
// another length than the file count (a size unknown) gives every metric absent; otherwise the
// sum, the sum / files / 2^20, and the files strictly below the threshold.
//
// Thread-safe; the table is only read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/io/write/accepted_write.h"
#include "lib/base/result.h"
#include "lib/tables/common/record_batch.h"
#include "lib/tables/iceberg/table.h"

namespace vayl {

inline constexpr int64_t kIcebergTargetFileSize = 536870912;
inline constexpr std::string_view kIcebergFilePrefix = "vayl";

std::string iceberg_data_directory(const iceberg::TableMetadata& metadata);

Result<std::vector<iceberg::DataFile>> write_iceberg_data_files(const tables::RecordBatch& batch,
                                                                const iceberg::Table& table);

// The data files of one streamed chunk of a write: rows come in batches (in order) and go into
// open files by partition tuple (one DataFileWriter per tuple, lib/tables/common), named as
// write_iceberg_data_files names the files of one call (one counter and one UUID per stream);
// files roll at kIcebergTargetFileSize. close() gives every file, closed ones first in closing
// order, then the ones still open in order of their tuples' first rows. mark() remembers the
// files and the writers' marks; rollback() returns to the latest mark: files begun since are
// removed, the files open at it are cut back (the store's sinks must cut back their bytes). A
// failed call leaves the stream unusable (drop it; the files not returned are removed then).
// Errors are those of write_iceberg_data_files.
class IcebergDataFileStream {
 public:
  // REQUIRES: `table` (its store, schema and default spec) outlives the stream.
  static Result<std::unique_ptr<IcebergDataFileStream>> open(const iceberg::Table& table);
  ~IcebergDataFileStream();
  Status write(const tables::RecordBatch& batch);
  Result<std::vector<iceberg::DataFile>> close();
  Status mark();
  Status rollback();

 private:
  struct State;
  explicit IcebergDataFileStream(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

FileSizeMetrics iceberg_file_size_metrics(const std::vector<std::uint64_t>& sizes, std::uint64_t files_written,
                                          std::uint64_t small_file_threshold);

// The small-file threshold of a table write: half of sink.accepted.options.max_size_per_file
// (1 below 3), 16777216 when it is not set.
std::uint64_t iceberg_small_file_threshold(const EntityConfig& entity);

}  // namespace vayl
