// ParquetWriter: writes a frame as one Parquet file.
//
// Flat schema: one OPTIONAL leaf per frame column, in frame order, with the frame column's name.
// Types (README.md has the full table): booleans; integers of 8..64 bits, signed and unsigned, with
// their integer annotations; float/double; text as UTF-8 strings; binary; dates; times of day
// (nanoseconds); datetimes in their unit, adjusted to UTC when they carry a time zone; decimals as
// INT32/INT64/fixed-length bytes by precision; null columns as INT32 of the UNKNOWN annotation.
//
// Each column chunk is dictionary-encoded while its dictionary stays small, and PLAIN otherwise;
// nulls are definition levels (RLE); pages are data page v1, compressed with the chosen codec.
// Column chunks carry statistics (null count, min and max). Chunks are encoded in parallel on the
// shared arena and written in file order as they finish. A frame of zero rows gives a file with
// the schema and no row groups.
//
// Threading: write_parquet may be called from any thread; it uses the shared arena internally.
#pragma once

#include <filesystem>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/result.h"
#include "lib/formats/compress/codec.h"
#include "lib/formats/parquet/thrift/metadata.h"
#include "lib/frame/frame.h"

namespace vayl::parquet {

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
  std::string created_by = "vayl";
};

// Writes `frame` to `path`, replacing an existing file. REQUIRES: options.row_group_size > 0.
// Fails on a frame without columns, an unsupported codec, or an I/O error (the file may then be
// left incomplete).
Status write_parquet(const frame::Frame& frame, const std::filesystem::path& path, const WriterOptions& options = {});

// The same for rows [first_row, first_row + rows) of `frame` only, read in place (no copy).
// Fails as write_parquet does, and on a range outside the frame.
Status write_parquet_rows(const frame::Frame& frame, int64_t first_row, int64_t rows,
                          const std::filesystem::path& path, const WriterOptions& options = {});

// The same into memory.
Result<std::vector<uint8_t>> write_parquet_buffer(const frame::Frame& frame, const WriterOptions& options = {});

}  // namespace vayl::parquet
