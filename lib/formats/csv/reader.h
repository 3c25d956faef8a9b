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
#include <memory>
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
  // Not kept: the field is checked as a text field would be (UTF-8 under Strict) and the column
  // is all null text.
  bool skip = false;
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
  // Region reads (CsvRegionReader) only, with null_on_bad_value: every field is first checked or
  // repaired as a text field would be (Utf8Mode), then converted; the texts of the typed fields
  // that do not convert are kept (Region::bad_texts).
  bool keep_bad_texts = false;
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

// One input read region by region, for callers that hold only a part of a large input at a time.
//
// open() maps the file and reads the header once (with the column plan it gives); parse() then
// gives the frame of the rows that start in a byte range of the body. Region ends are guessed
// like the parallel ranges of read_csv_file (guess_region_end, from the quote parity of the bytes
// before them); the caller checks each region's start against the end of the one before it, in
// file order, and parses it again from that end when they differ. Regions chained so give, end to
// end, exactly the rows of read_csv_file, and the first failure met along the chain is the error
// read_csv_file reports (the same text, naming the line).
//
// REQUIRES: options.max_rows < 0. Threading: parse() and the accessors may run on several threads
// at once; guess_region_end and release_before are called by one thread at a time.
class CsvRegionReader {
 public:
  CsvRegionReader(const CsvRegionReader&) = delete;
  CsvRegionReader& operator=(const CsvRegionReader&) = delete;
  ~CsvRegionReader();

  // The reader of the file at `path`. Failure to open or read the file is an I/O Error; bad
  // options and a damaged or missing header are the plain Errors of read_csv_file.
  static Result<std::unique_ptr<CsvRegionReader>> open(const std::filesystem::path& path,
                                                       const CsvReadOptions& options);

  // Where the body (the first data row) starts, and the size of the input.
  size_t body_start() const;
  size_t size() const;

  // The guessed start of the first row at or after `cut` (size() when none). REQUIRES: cuts rise
  // from one call to the next and are at least body_start().
  size_t guess_region_end(size_t cut);

  struct Region {
    frame::Frame frame;  // the columns of the plan; the rows that start in [start, stop)
    size_t end = 0;      // where the row after them starts (the last row may run past stop)
    // With keep_bad_texts: one text column per column of the plan, same names and rows. A typed
    // column's holds the field's text (as a text column would hold it) exactly where the field
    // was neither null nor convertible, and null elsewhere; a text column's is the frame's own
    // column; a skipped column's is all null. Without it: no columns.
    frame::Frame bad_texts;
  };
  // The rows that start in [start, stop); stop == size() reads to the end. A range with
  // start >= stop holds no row and ends at start. A damaged row is the plain Error naming its
  // line. REQUIRES: start is a row start for the result to be that of the chained read.
  // With `split` the region is cut into ranges tokenised in parallel on the pool, whose columns are
  // then joined; without, it is tokenised in one range on the calling thread, whose buffers become
  // the columns: for callers that keep a region in flight for every worker, where joining would
  // only copy the columns once more. The result is the same.
  Result<Region> parse(size_t start, size_t stop, bool split = true) const;

  // The input bytes before `pos` are not needed again soon: their pages of a mapped file are
  // given back (they are read again from the file if needed, e.g. to number an error's line).
  void release_before(size_t pos);

 private:
  struct State;
  explicit CsvRegionReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vayl::csv
