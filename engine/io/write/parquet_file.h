// write_parquet_file: the Parquet part-file writer of the accepted sink (called through
// write_output_to_target for every part file).
//
// 1. The parent directory of the path is created with all missing ancestors (a failure is the
//    operating system's I/O error, unchanged).
// 2. Compression by exact, case-sensitive match of options.compression: "uncompressed", "snappy",
//    "gzip", "zstd"; no options or no value gives zstd; gzip and zstd at the library's default
//    levels. Any other value: CoreError Config "unsupported parquet compression: {}" and nothing is
//    written.
// 3. Row groups of options.row_group_size rows when set (and above zero), else the writer's default.
// 4. The file is created, replacing an existing one, and the frame written by lib/formats/parquet
//    with its other defaults. A writer failure, creating the file included, is CoreError Io
//    "parquet write failed: {path}: {reason}" (the path written, the writer's reason). The file is written under a temporary sibling name
//    and renamed over the path, so a failed write leaves no partial file at the path.
// The frame's contents are handed to the writer: the frame given is left empty.
// write_parquet_file_rows does the same for rows [first_row, first_row + rows) of a frame it only
// reads (no copy of the rows). REQUIRES: the range lies inside the frame.
//
// Threading: may be called from any thread; the writer encodes on the shared arena.
#pragma once

#include <filesystem>
#include <optional>

#include "engine/config/model.h"
#include "lib/base/result.h"
#include "lib/formats/parquet/writer.h"
#include "lib/frame/frame.h"

namespace vayl {

// The writer settings of steps 2 and 3, for a caller that writes a part file itself (the
// Parquet sink's streamed parts). Errors: the unsupported compression of step 2.
Result<parquet::WriterOptions> parquet_writer_options(const std::optional<SinkOptions>& options);

Status write_parquet_file(frame::Frame& frame, const std::filesystem::path& path,
                          const std::optional<SinkOptions>& options);
Status write_parquet_file_rows(const frame::Frame& frame, int64_t first_row, int64_t rows,
                               const std::filesystem::path& path, const std::optional<SinkOptions>& options);

}  // namespace vayl
