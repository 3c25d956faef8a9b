// JsonAdapter: the InputAdapter of the source format "json", for files holding one JSON array of
// row objects (source.options.json_mode "array", the default) or one JSON object per line
// ("ndjson").
//
// Each declared column is read through its selector (json_selector.h): its `source`, else its
// `name`. Every file becomes a frame of text columns, one per declared column in declared order,
// named by the selector text, one row per object in file order, which then goes through
// finalize_read_frame (typed_frame.h). Scalars become text: strings without quotes, true/false,
// integers as plain digits, other numbers in the shortest round-trip form with a decimal point
// (1.0, 0.5, 1.0e+20). Arrays and objects become compact JSON text (object keys in ascending
// byte order, no blanks) only when source.cast_mode is exactly "coerce"; otherwise they fail the
// file. A missing key, an index out of range or a JSON null is a null cell; "" is an empty text.
// Of a key repeated within one object, the first occurrence counts (for selection and for the
// compact text alike).
//
// Files are read whole (mapped where the platform maps them) and must be valid UTF-8; one leading
// UTF-8 byte-order mark is skipped. ndjson files are parsed line by line (lines end at
// '\n', one trailing '\r' dropped, lines blank after trimming skipped, numbering from 1). Nesting
// of arrays and objects deeper than kJsonMaxDepth levels (kJsonMaxDepth itself reads) and numbers outside the 64-bit ranges (integers beyond 64 bits,
// floats beyond double) are parse errors of the file.
//
// Every failure concerning one file is that file's ReadOutput::Failed, with the code
// json_parse_error, json_selector_invalid or json_selector_non_scalar; the other files are still
// read. Only a failure of finalize_read_frame ends the call.
//
// Files of several megabytes are read in pieces on the shared worker pool (lib/base/parallel.h):
// ndjson cut at line feeds, arrays split at the commas between their elements by a scan of
// strings and nesting (a file that does not split cleanly is parsed whole). Rows stay in file
// order, and every text, row number and failure is that of one pass from the start.
//
// Morsels (read_input_morsels): ndjson inputs in line ranges of about the morsel size, each read
// in pieces; the texts, line numbers and failures are those of the whole read (invalid UTF-8
// anywhere in the file is still reported before a row's failure). Arrays in runs of whole
// elements of about the morsel size, cut at separators scanned just ahead of the reads, each read
// in pieces; invalid UTF-8 is reported as the whole read reports it, any other failure is worded
// by the whole read of the file (so a failing file may be read twice). Empty arrays and texts
// that are no array are read whole.
//
// Threading: stateless; call from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "engine/io/read/input_adapter.h"

namespace vayl {

// The deepest nesting of arrays and objects a JSON input may have.
inline constexpr size_t kJsonMaxDepth = 256;

// The one instance of the json adapter (format name "json").
const InputAdapter& json_input_adapter();

// One ReadOutput per input, in input order; an error only when finalize_read_frame fails.
Result<std::vector<ReadOutput>> read_json_inputs(const SourceConfig& source,
                                                 const std::vector<LocalInputFile>& inputs,
                                                 const std::vector<ColumnConfig>& declared,
                                                 const std::optional<std::string>& strategy, bool keep_raw);

// The keys of the file's first row object in ascending byte order, or a FileReadError with code
// json_parse_error. Arrays are read whole (every element parsed; one of several megabytes in
// windows of the morsel size, morsel_options_from_env, holding a window of the file at a time);
// ndjson files only up to their first object line.
InputColumns read_json_columns(const SourceConfig& source, const LocalInputFile& input);

}  // namespace vayl
