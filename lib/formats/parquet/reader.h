// ParquetReader: reads a Parquet file into a frame.
//
// Columns are the top-level fields of the file's schema, in schema order. A non-repeated primitive
// field reads as its own frame type (README.md lists the mapping); every nested field (group, LIST,
// MAP, repeated field) reads as one Text column in the JSON-like form documented in README.md.
// Reading can be limited to some columns (projection); only their column chunks are read.
//
// Damaged or hostile files (bad magic, truncated footer, lengths that point outside the file,
// huge declared sizes, undecodable pages) give an Error naming the problem; memory stays bounded
// by what the file really holds (see column_chunk.h for page limits).
//
// Threading: open() and the accessors may be used from any thread; read() decodes column chunks
// in parallel on the shared arena (lib/base/parallel.h) and may be called concurrently.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/base/byte_source.h"
#include "lib/base/result.h"
#include "lib/formats/parquet/schema.h"
#include "lib/formats/parquet/statistics.h"
#include "lib/formats/parquet/thrift/metadata.h"
#include "lib/frame/frame.h"

namespace vayl::parquet {

// Random access to the bytes of a file or of a buffer in memory (lib/base/byte_source.h).
using vayl::ByteSource;
using vayl::memory_source;
using vayl::open_file_source;

struct LeafChunk;
struct LeafDescriptor;

class ParquetReader {
 public:
  // Reads and checks the footer and the schema. Only the footer is read.
  static Result<std::unique_ptr<ParquetReader>> open(std::shared_ptr<ByteSource> source);
  static Result<std::unique_ptr<ParquetReader>> open(const std::filesystem::path& path);

  ParquetReader(const ParquetReader&) = delete;
  ParquetReader& operator=(const ParquetReader&) = delete;

  const FileMetaData& metadata() const { return meta_; }
  const Schema& schema() const { return schema_; }
  int64_t num_rows() const { return meta_.num_rows; }
  int num_row_groups() const { return int(meta_.row_groups.size()); }
  // Top-level field names in schema order.
  std::vector<std::string> column_names() const;
  // Top-level field ids in schema order (nothing for a field without one).
  std::vector<std::optional<int32_t>> field_ids() const;

  // The footer's statistics of leaf column `leaf` (an index into schema().leaves()) in one row
  // group, typed (statistics.h). A chunk without metadata gives no counts and no bounds.
  // REQUIRES: 0 <= row_group < num_row_groups(), 0 <= leaf < schema().leaves().size().
  ColumnStatistics leaf_statistics(int row_group, int leaf) const;
  // Per top-level field in schema order, its statistics over the whole file (merged over the row
  // groups); nothing for a nested field, whose leaves' counts are not the field's.
  std::vector<std::optional<ColumnStatistics>> column_statistics() const;

  // Reads the named columns in the given order (all columns, in schema order, when absent).
  // Fails naming the first column the file does not have.
  Result<frame::Frame> read(const std::optional<std::vector<std::string>>& columns = std::nullopt) const;
  // The same for one row group. REQUIRES: 0 <= row_group < num_row_groups().
  Result<frame::Frame> read_row_group(int row_group,
                                      const std::optional<std::vector<std::string>>& columns = std::nullopt) const;
  // The same for the row groups [first, last), joined in file order: the rows read() gives for
  // them. REQUIRES: 0 <= first <= last <= num_row_groups().
  Result<frame::Frame> read_row_groups(int first, int last,
                                       const std::optional<std::vector<std::string>>& columns = std::nullopt) const;
  // The error read(columns) gives when the row groups before `first` read without one: the first
  // failing column in the order of `columns`, in its first failing group from `first` on; ok when
  // none fails. Reads one column chunk at a time (for a caller that read the file in runs of row
  // groups and met a failure). REQUIRES: 0 <= first <= num_row_groups().
  Status first_read_error(int first, const std::optional<std::vector<std::string>>& columns = std::nullopt) const;

 private:
  ParquetReader() = default;
  Result<std::vector<size_t>> resolve(const std::optional<std::vector<std::string>>& columns) const;
  LeafDescriptor leaf_descriptor(int leaf) const;
  // Decodes the chunk of leaf `leaf` in `row_group` (`expected` entries) onto the end of `chunk`.
  Status append_leaf(int row_group, int leaf, int64_t expected, LeafChunk& chunk) const;
  // The decoded chunk of leaf `leaf` in `row_group`: all entries of a nested field, else one per row.
  Result<LeafChunk> read_leaf(int row_group, int leaf, bool nested) const;
  Result<frame::Column> read_nested_field(int row_group, const TopField& field) const;
  // The chunks of flat `field` in groups[first, last) decoded into one chunk of `rows` entries;
  // fixed-width values go to fixed_out when given.
  Result<LeafChunk> read_flat_run(const std::vector<int>& groups, size_t first, size_t last, const TopField& field,
                                  uint8_t* fixed_out, int64_t rows) const;
  // The error converting no rows of flat `field` gives: one that depends on its types alone.
  Status convert_no_rows(const TopField& field) const;
  Result<frame::Frame> read_groups(const std::vector<int>& groups, const std::vector<size_t>& fields) const;

  std::shared_ptr<ByteSource> source_;
  FileMetaData meta_;
  Schema schema_;
  int64_t data_end_ = 0;  // first byte of the footer
};

// Convenience: the top-level column names of a file (footer only), and a whole read.
Result<std::vector<std::string>> read_parquet_column_names(const std::filesystem::path& path);
Result<frame::Frame> read_parquet(const std::filesystem::path& path,
                                  const std::optional<std::vector<std::string>>& columns = std::nullopt);

}  // namespace vayl::parquet
