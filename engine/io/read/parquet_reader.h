// ParquetAdapter: the InputAdapter of the source format "parquet", and the file scan it shares
// with the Parquet accepted sink's seed read.
//
// Parquet files carry their own schema and typed columns: the column names are the top-level
// field names of the file's schema (nested fields stay one column, read as text), the declared
// columns are read with column projection by lib/formats/parquet, and the frame goes through the
// typed frame conversion (typed_frame.h): its text form for the raw frame, the declared types for
// the typed frame. No source option affects this reader.
//
// The file's own failures, CoreError Io carrying the message alone from read_parquet_schema and
// scan_parquet_input:
//   "failed to open parquet at {path}: {cause}"        the file cannot be opened
//   "failed to read parquet schema at {path}: {why}"   not a Parquet file, or a damaged footer
//   "failed to scan parquet at {path}: {why}"          the scan cannot be set up
//   "parquet read failed: {why}"                       the data pages cannot be read
// make the input unreadable in read_input_columns, read_inputs and read_input_morsels alike:
// FileReadError "parquet_read_error" with that message, the other inputs going on. Cast and
// normalisation errors (typed_frame.h) end a read_inputs call.
//
// Morsels (read_input_morsels): runs of whole row groups of about the morsel size in uncompressed
// bytes (the footer's total_byte_size of each group; columnar_morsels.h); a damaged group makes
// the input unreadable with the whole read's FileReadError.
//
// Threading: stateless; safe from any thread. The scan decodes column chunks in parallel on the
// shared arena.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/io/read/input_adapter.h"
#include "lib/frame/frame.h"

namespace vayl {

inline constexpr const char* kParquetReadError = "parquet_read_error";

const InputAdapter& parquet_input_adapter();

// The file's top-level column names in schema order; only the footer is read.
Result<std::vector<std::string>> read_parquet_schema(const std::filesystem::path& path);

// The file as a frame with the file's types; with a projection, exactly those columns in
// projection order.
Result<frame::Frame> scan_parquet_input(const std::filesystem::path& path,
                                        const std::optional<std::vector<std::string>>& projection);

// Slot 5: read_parquet_schema of the input, its error as FileReadError parquet_read_error.
InputColumns read_parquet_columns(const SourceConfig& source, const LocalInputFile& input,
                                  const std::vector<ColumnConfig>& declared);

// Slot 6: one ReadOutput per input, in order: Read, or Failed for an unreadable file; any other
// error ends the call.
Result<std::vector<ReadOutput>> read_parquet_inputs(const SourceConfig& source,
                                                    const std::vector<LocalInputFile>& inputs,
                                                    const std::vector<ColumnConfig>& declared,
                                                    const std::optional<std::string>& strategy, bool keep_raw);

}  // namespace vayl
