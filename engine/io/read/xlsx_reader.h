// XlsxAdapter: the InputAdapter of the source format "xlsx".
//
// Each workbook (lib/formats/xlsx) gives one worksheet: source.options.sheet (the name byte for
// byte), else the first. Its used range (the rectangle of cells holding values) is the table:
// header_row (default 1) and data_row (default header_row + 1) count from the range's first row,
// and every column of the range is one text column, named by xlsx_header_names. Cells become text
// by xlsx_cell_text; cells without a value are null. A declared date or datetime column over a
// cell under a date number format takes the date or instant of its serial day number in the
// workbook's date system (1900, or 1904 when workbook.xml says date1904), not a cast of its text;
// the raw frame and text columns keep the serial number.
//
// Unlike the json and xml readers, a bad workbook is no ReadOutput::Failed: it ends read_inputs
// with CoreError Io "{code}: {message}" (no path). probe_xlsx_columns reports the same problem as
// the file's FileReadError (codes xlsx_read_error, xlsx_sheet_error).
//
// Damaged containers, damaged parts, document type declarations, parts that decompress beyond
// the limits of xlsx::XlsxLimits, more shared strings than allowed and used ranges of more cells
// than allowed are read failures of the file, reported as "failed to open xlsx at ..." or
// "failed to read sheet ... in ...".
//
// Threading: stateless; call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/io/read/input_adapter.h"
#include "lib/formats/xlsx/workbook.h"

namespace vayl {

// source.options of an xlsx source.
struct XlsxOptions {
  std::optional<std::string> sheet;  // none: the first sheet
  uint64_t header_row = 1;
  uint64_t data_row = 2;
  bool operator==(const XlsxOptions&) const = default;
};

XlsxOptions xlsx_options(const SourceConfig& source);

// The text of a cell with a value: text, error and ISO texts unchanged; numbers and dates (their
// serial number) in the fewest digits that read back to the same double, without exponent and
// without a decimal point when whole (infinities as "inf" / "-inf"); booleans "true" / "false".
std::string xlsx_cell_text(const xlsx::XlsxCell& cell);

// The used range of the chosen sheet, or the file's FileReadError.
std::variant<xlsx::XlsxRange, FileReadError> select_xlsx_sheet(const std::filesystem::path& path,
                                                               const XlsxOptions& options);

// One unique name per column of the header row at position `header` (from the range's first
// row): the trimmed cell text, "column_{n}" (n from 1) for empty or blank cells; repeats become
// "{base}_dup_{count}", counting on while the candidate is taken.
std::vector<std::string> xlsx_header_names(const xlsx::XlsxRange& range, uint64_t header, uint32_t width);

// The one instance of the xlsx adapter (format name "xlsx").
const InputAdapter& xlsx_input_adapter();

// The header names of the file, or its FileReadError.
InputColumns probe_xlsx_columns(const SourceConfig& source, const LocalInputFile& input);

// One ReadOutput per input, in input order; the first bad workbook ends the call with CoreError
// Io "{code}: {message}".
Result<std::vector<ReadOutput>> read_xlsx_inputs(const SourceConfig& source, const std::vector<LocalInputFile>& inputs,
                                                 const std::vector<ColumnConfig>& declared,
                                                 const std::optional<std::string>& strategy, bool keep_raw);

}  // namespace vayl
