// ParquetFileWriter: writes frames as one Parquet file, row group after row group, to a ByteSink
// (a local file, memory, or an object of an object store), and returns what it wrote: row count, byte
// size and the typed statistics of every column (statistics.h). write_parquet, write_parquet_rows
// and write_parquet_buffer write one frame (or a row range of it) in one call.
//
// Flat schema: one leaf per frame column, in frame order, with the frame column's name; OPTIONAL
// unless WriterOptions::columns asks for REQUIRED, with a field id where it gives one. Types
// (README.md has the full table): booleans; integers of 8..64 bits, signed and unsigned, with
// their integer annotations; float/double; text as UTF-8 strings; binary; dates; times of day
// (nanoseconds, or microseconds by column option); datetimes in their unit, adjusted to UTC when they carry a time zone; decimals as
// INT32/INT64/fixed-length bytes by precision; null columns as INT32 of the UNKNOWN annotation.
//
// Each column chunk is dictionary-encoded while its dictionary stays small, and PLAIN otherwise;
// nulls are definition levels (RLE); pages are data page v1, compressed with the chosen codec.
// Column chunks carry statistics: null count; NaN count for floats; min and max in the type's
// order (NaN never a bound, a zero min written -0.0 and a zero max +0.0), with texts and byte
// strings longer than `statistics_truncate_length` bytes truncated (bounds.h) and marked inexact.
// Chunks are encoded in parallel on the shared arena and written in file order as they finish.
// A file without rows holds the schema and no row groups.
//
// Row groups may also be handed over one at a time (submit) and encoded and written while the
// caller goes on, and the last ones taken back (rewind).
//
// Threading: one ParquetFileWriter is used by one thread at a time; it uses the shared arena
// internally (also between calls, for submitted groups, which the arena's tasks encode and write
// to the sink; destroying the writer waits for them). The sink is then written from the arena's
// threads, one at a time. The free functions may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/byte_sink.h"
#include "lib/base/result.h"
#include "lib/formats/compress/codec.h"
#include "lib/formats/parquet/statistics.h"
#include "lib/formats/parquet/thrift/metadata.h"
#include "lib/frame/frame.h"

namespace vayl::parquet {

// How one column is written.
struct ColumnOptions {
  std::optional<int32_t> field_id;  // the schema element's field_id
  bool required = false;            // REQUIRED repetition: a null in the column is an error
  // A time-of-day column stored in microseconds (TIME(MICROS), the frame's nanoseconds divided
  // by 1000, truncated) instead of nanoseconds; no effect on other types.
  bool time_micros = false;
};

struct WriterOptions {
  // Uncompressed, Snappy, Gzip, Zstd, Brotli or Lz4Raw.
  CompressionCodec compression = CompressionCodec::Zstd;
  int compression_level = compress::kDefaultLevel;
  // Rows per row group (smaller groups read in parallel better; larger ones compress a bit better).
  int64_t row_group_size = int64_t(1) << 17;
  // Target bytes of encoded values per data page.
  int64_t data_page_size = int64_t(1) << 20;
  bool dictionary = true;
  // A chunk whose dictionary would exceed this many bytes is written PLAIN.
  int64_t dictionary_size_limit = int64_t(4) << 20;
  // Text and binary bounds longer than this many bytes are truncated (texts on a character
  // boundary). At least 1.
  int64_t statistics_truncate_length = 64;
  std::string created_by = "vayl";
  // Per frame column, by position; empty: every column OPTIONAL without a field id. Otherwise one
  // entry per column.
  std::vector<ColumnOptions> columns;
  // The footer's key/value metadata, in this order.
  std::vector<std::pair<std::string, std::string>> key_value_metadata;
};

// One column of a written file.
struct WrittenColumn {
  std::string name;
  std::optional<int32_t> field_id;
  // Over the whole file. null_count is always set, nan_count for floats. min/max are the bounds
  // the file holds: exact values, or for texts and byte strings longer than the truncation length
  // a truncated bound with min_exact/max_exact false. A bound is absent when every value is null
  // (or NaN), and an upper bound when a truncated one does not exist (bounds.h).
  ColumnStatistics statistics;
  // The bytes of the column's chunks in the file (total_compressed_size over every row group).
  int64_t compressed_size = 0;
};

struct WrittenFile {
  int64_t num_rows = 0;
  int64_t file_size = 0;  // bytes, footer included
  int num_row_groups = 0;
  std::vector<WrittenColumn> columns;
};

class ParquetFileWriter {
 public:
  // Starts a file of columns `names` of `types` on `sink` (it writes the leading magic). Fails on
  // no columns, unequal name and type counts, a type without a Parquet form, a column options
  // list of another length than the columns, a row group size or truncation length below 1, an
  // unsupported codec, or the sink's error.
  static Result<std::unique_ptr<ParquetFileWriter>> open(std::unique_ptr<ByteSink> sink,
                                                         std::vector<std::string> names,
                                                         std::vector<frame::DataType> types,
                                                         WriterOptions options = {});
  // The same with the column names and types of `like`.
  static Result<std::unique_ptr<ParquetFileWriter>> open(std::unique_ptr<ByteSink> sink, const frame::Frame& like,
                                                         WriterOptions options = {});
  ~ParquetFileWriter();
  ParquetFileWriter(const ParquetFileWriter&) = delete;
  ParquetFileWriter& operator=(const ParquetFileWriter&) = delete;

  // Appends rows [first_row, first_row + rows) of `frame` as row groups of at most
  // row_group_size rows, reading the frame in place. Fails on a range outside the frame, columns
  // that differ in count or type from the file's (by position), a null in a required column
  // (naming the column; nothing of this call is written then), or the sink's error. After a
  // failure other than the first three the file is unusable: every later call fails.
  // REQUIRES: close() has not been called.
  Status write(const frame::Frame& frame, int64_t first_row, int64_t rows);
  Status write(const frame::Frame& frame) { return write(frame, 0, frame.num_rows()); }

  // Row groups handed over while the caller goes on: submit() checks rows [first_row, first_row
  // + rows) of `frame` as write() does and makes them ONE row group, whose column chunks are then
  // encoded on the shared arena after the call returns (the writer keeps `frame`, which shares
  // its buffers, until the group is encoded). Finished groups are written to the sink in order on
  // the arena too, by the task that finishes the oldest unwritten group (the caller's thread does
  // no write); at most `in_flight` groups (at least 1) are encoding, a call waiting for one of
  // them beyond that. A group encoded lets its rows go (the writer drops its share of `frame`)
  // and waits for the earlier ones to be written holding its encoded bytes alone; at most twice
  // `in_flight` groups are held in all. An encoding or sink error stops every later write and is
  // returned by the next call (submit, flush, rewind, close, write), leaving the file unusable.
  // write(), close() and rewind() first wait for every submitted group; so does destroying the
  // writer (which writes no more groups then). A caller inside the shared arena waits at the
  // bound by helping its tasks (for every group then). REQUIRES: close() has not been called;
  // rows > 0.
  Status submit(const frame::Frame& frame, int64_t first_row, int64_t rows, size_t in_flight);
  // Rows [first_row, first_row + rows) of `frame` (shared: the pieces of a group are often rows
  // of one frame).
  struct FrameRows {
    std::shared_ptr<const frame::Frame> frame;
    int64_t first_row = 0;
    int64_t rows = 0;
  };
  // submit() of the rows of several frames one after another as ONE row group, without joining
  // them: each range is checked as submit() checks its one (a failure submits nothing), and the
  // group's bytes are those of the same rows in one frame. REQUIRES: as submit(), the pieces'
  // rows together > 0, every piece's frame set.
  Status submit(std::vector<FrameRows> pieces, size_t in_flight);
  // Waits for every submitted group to be written.
  Status flush();
  // Whether every submitted group is encoded and written, or a failure stopped the writes (flush
  // would not wait for a write).
  bool encoded() const;
  // Row groups submitted or written so far.
  size_t row_groups() const;
  // Forgets every row group from the `keep`th on (after waiting for those in flight): the sink is
  // cut back to where that group began (ByteSink::truncate) and later groups follow the kept
  // ones. Fails on a sink that cannot be cut back, and on an earlier failure.
  // REQUIRES: close() has not been called; keep <= row_groups().
  Status rewind(size_t keep);

  // Writes the footer, closes the sink and returns the file's description. REQUIRES: called once.
  Result<WrittenFile> close();

  // Rows and sink bytes of the row groups written so far (a submitted group counts once written).
  int64_t num_rows() const;
  int64_t bytes_written() const;

 private:
  struct State;
  explicit ParquetFileWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// Writes `frame` to `path`, replacing an existing file. Fails as ParquetFileWriter does, and on
// an I/O error (the file may then be left incomplete).
Status write_parquet(const frame::Frame& frame, const std::filesystem::path& path, const WriterOptions& options = {});

// The same for rows [first_row, first_row + rows) of `frame` only, read in place (no copy).
// Fails as write_parquet does, and on a range outside the frame.
Status write_parquet_rows(const frame::Frame& frame, int64_t first_row, int64_t rows,
                          const std::filesystem::path& path, const WriterOptions& options = {});

// The same into memory.
Result<std::vector<uint8_t>> write_parquet_buffer(const frame::Frame& frame, const WriterOptions& options = {});

}  // namespace vayl::parquet
