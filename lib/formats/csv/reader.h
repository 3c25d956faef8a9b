// CSV reader: delimited text into a columnar frame.
//
// What it reads (the full dialect is written down in lib/formats/csv/README.md):
//   - RFC 4180 quoting: a field that starts with the quote byte runs to the matching closing quote;
//     inside it a doubled quote is one quote, and separators and line ends are data.
//   - Rows end at "\n", "\r\n" or a lone "\r" (outside quotes); the last row needs no line end.
//   - A UTF-8 byte-order mark at the very start of the input is dropped.
//   - Empty lines are skipped.
//   - A quote inside an unquoted field is an ordinary byte; bytes after a closing quote up to the
//     next separator are appended to the field (`"ab"c` reads as abc).
//   - Ragged rows: a row with fewer fields than there are columns gets nulls in the missing
//     columns; a row with more fields is an error unless `long_rows` is Truncate.
//   - An unterminated quoted field is an error (it would otherwise swallow the rest of the input).
//
// Columns: with an explicit `schema` the frame has exactly those columns, in that order, and each
// is parsed straight into its type (no text column is built for a typed column). Without one every
// column is text, named by the header row (or column_1, column_2 ... without a header); the number
// of columns is that of the header row or of the first row.
//
// Typed values accept exactly the texts of the non-strict casts from text (lib/frame/README.md) and
// give identical values; a value that does not convert is null when `null_on_bad_value` is set and
// an error otherwise. A field equal to one of `null_values` (compared after unquoting) is null in
// every column.
//
// Parallelism: large inputs are split into byte ranges parsed on the shared arena
// (lib/base/parallel.h). Range starts are guessed from quote parity and checked against the end of
// the preceding range, so the result is always that of one sequential pass.
//
// Errors: a damaged input (unterminated quote, invalid UTF-8 under Strict, a long row under Error,
// too many columns, a missing header) is an Error with a plain message naming the line; never a
// crash. Threading: the functions are reentrant; options are read-only during a call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/frame/frame.h"
#include "lib/frame/types.h"

namespace vayl::csv {

enum class Utf8Mode : uint8_t {
  Strict,  // invalid UTF-8 in a text field or a header name is an error
  Lossy,   // each ill-formed sequence is replaced by U+FFFD
};

enum class LongRows : uint8_t {
  Error,     // a row with more fields than columns is an error
  Truncate,  // the extra fields are dropped
};

struct CsvField {
  std::string name;
  frame::DataType type;
};

struct CsvReadOptions {
  char delimiter = ',';
  char quote = '"';        // '\0': no quoting
  char escape = '"';       // == quote: doubled quotes; another byte: it escapes the next byte; '\0': none
  bool has_header = true;  // the first row holds the column names (skipped when a schema is given)
  Utf8Mode utf8 = Utf8Mode::Strict;
  std::vector<std::string> null_values;  // exact texts read as null; empty: none
  std::vector<CsvField> schema;          // empty: every column text, names from the input
  bool null_on_bad_value = true;         // typed value that does not convert: null, else an error
  LongRows long_rows = LongRows::Error;
  int64_t max_rows = -1;         // read at most this many data rows; -1: all
  int64_t max_columns = 100000;  // bound on the number of columns of a row
  int threads = 0;               // 1: sequential; otherwise the shared arena
  int64_t chunk_bytes = 0;       // byte range per parallel task; 0: chosen from the size
};

// Checks the options: delimiter, quote and escape distinct where they must be, none of them a line
// end, unique schema names.
Status validate_options(const CsvReadOptions& options);

// Parses `data` (the whole input in memory).
Result<frame::Frame> read_csv(std::string_view data, const CsvReadOptions& options);

// Reads the file at `path`. With max_rows >= 0 only a prefix large enough for those rows is read.
// Failure to open or read the file is an I/O Error (the system's own description).
Result<frame::Frame> read_csv_file(const std::filesystem::path& path, const CsvReadOptions& options);

// The text of the header row (or of the first row without a header) as column names: names are
// unquoted, repaired or checked as the UTF-8 mode says, and made unique (a repeated name gets
// "_2", "_3" ... appended); without a header they are column_1, column_2 ... An empty input fails.
Result<std::vector<std::string>> read_csv_header(std::string_view data, const CsvReadOptions& options);

}  // namespace vayl::csv
