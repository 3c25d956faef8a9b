// FixedWidthAdapter: the InputAdapter of the source format "fixed": text files in which every
// line is one row and every declared column takes the next `width` characters (Unicode scalar
// values, not bytes) from the start of the line.
//
// Each file becomes a frame of text columns, one per declared column in declared order, named by
// the column's `name`, one row per line. A field is trimmed of Unicode white space at both ends
// unless the column sets `trim` false, and is null when that leaves it empty. Lines end at '\n';
// the '\n', one '\r' before it and then one further trailing '\r' are dropped; a final line
// without '\n' is a line, and a trailing '\n' makes no empty last line. A line shorter than the
// sum of the widths fails the file; a longer one only when its surplus holds anything but white
// space. The source options and the columns' `source` keys play no part.
//
// Every failure concerning one file is that file's ReadOutput::Failed, with the codes
// fixed_width_schema, fixed_width_open_error, fixed_width_read_error (also for text that is not
// UTF-8), fixed_width_line_length and fixed_width_parse_error; the other files are still read and
// no row of a failed file is kept. Only a failure of finalize_read_frame ends the call.
//
// Morsels (read_input_morsels): a mapped input in line ranges of about the morsel size, each read
// on the pool; rows, texts, line numbers and failures are those of the whole read. An input that
// does not map (an empty file) or whose widths or names fail is read whole.
//
// Threading: stateless; call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/io/read/input_adapter.h"

namespace vayl {

// One field of a line.
struct FixedWidthField {
  std::string name;
  uint64_t width = 0;  // characters
  bool trim = true;
  bool operator==(const FixedWidthField&) const = default;
};

// The one instance of the fixed-width adapter (format name "fixed").
const InputAdapter& fixed_width_input_adapter();

// One field per declared column, or code fixed_width_schema with
// "schema.columns[{}].width is required for fixed-width sources" or
// "schema.columns[{}].width must be greater than 0" for the first bad column.
std::variant<std::vector<FixedWidthField>, FileReadError> fixed_width_fields(
    const std::vector<ColumnConfig>& declared);

// The declared names in order, or the error of fixed_width_fields; the file is not opened.
InputColumns read_fixed_width_columns(const SourceConfig& source, const LocalInputFile& input,
                                      const std::vector<ColumnConfig>& declared);

// One ReadOutput per input, in input order; an error only when finalize_read_frame fails.
Result<std::vector<ReadOutput>> read_fixed_width_inputs(const SourceConfig& source,
                                                        const std::vector<LocalInputFile>& inputs,
                                                        const std::vector<ColumnConfig>& declared,
                                                        const std::optional<std::string>& strategy,
                                                        bool keep_raw);

}  // namespace vayl
