// OrcAdapter: the InputAdapter of the source format "orc".
//
// ORC files carry their own schema and typed columns: the column names are the root struct's
// field names (nested fields stay one column, read as text), the declared columns are read with
// column projection by lib/formats/orc (only their streams are decoded, stripes in parallel), and
// the frame goes through the typed frame conversion (typed_frame.h): its text form for the raw
// frame, the declared types for the typed frame. No source option affects this reader.
//
// The file's own failures, CoreError Io carrying the message alone from read_orc_schema and
// read_orc_file:
//   "failed to open orc at {path}: {cause}"          the file cannot be opened
//   "failed to read orc schema at {path}: {why}"     not an ORC file, or a damaged footer
//   "failed to build orc reader at {path}: {why}"    the reader cannot be created for the read
//   "orc read failed: {why}"                         a stripe cannot be read
// make the input unreadable in read_input_columns, read_inputs and read_input_morsels alike:
// FileReadError "orc_read_error" with that message, the other inputs going on. Cast and
// normalisation errors (typed_frame.h) end a read_inputs call.
//
// Morsels (read_input_morsels): runs of whole stripes of about the morsel size in stored bytes
// (columnar_morsels.h); a damaged stripe makes the input unreadable with the whole read's
// FileReadError.
//
// Threading: stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/io/read/input_adapter.h"
#include "lib/frame/frame.h"

namespace vayl {

inline constexpr const char* kOrcReadError = "orc_read_error";

const InputAdapter& orc_input_adapter();

// The file's root column names in schema order; only the file's tail is read.
Result<std::vector<std::string>> read_orc_schema(const std::filesystem::path& path);

// The file as a frame with the file's types; with a projection, exactly those columns in
// projection order. A file without rows gives its (projected) columns and no rows.
Result<frame::Frame> read_orc_file(const std::filesystem::path& path,
                                   const std::optional<std::vector<std::string>>& projection);

// Slot 5: read_orc_schema of the input, its error as FileReadError orc_read_error.
InputColumns read_orc_columns(const SourceConfig& source, const LocalInputFile& input,
                              const std::vector<ColumnConfig>& declared);

// Slot 6: one ReadOutput per input, in order: Read, or Failed for an unreadable file; any other
// error ends the call.
Result<std::vector<ReadOutput>> read_orc_inputs(const SourceConfig& source, const std::vector<LocalInputFile>& inputs,
                                                const std::vector<ColumnConfig>& declared,
                                                const std::optional<std::string>& strategy, bool keep_raw);

}  // namespace vayl
