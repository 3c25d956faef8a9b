// CsvAdapter: the InputAdapter of the source formats "csv" and "tsv", one implementation holding
// the name it was looked up under. The two differ only in their default separator (";" for csv,
// a tab for tsv, from the configuration's format defaults) and in the failure code of
// read_input_columns, the held name followed by "_read_error".
//
// Files are parsed by lib/formats/csv (dialect, quoting, ragged rows and line ends are written
// down in lib/formats/csv/README.md) with the settings csv_parse_options takes from
// `source.options`: `separator` (one byte), `encoding` (utf8 strict or lossy), `null_values` and
// `header`. The quote is '"' and rows end at '\n' (a '\r' before it is dropped).
//
// Reading one input: with `keep_raw` the file is parsed once with every column as text (the raw
// frame, all columns), the typed frame is cast from it (typed_frame.h) and then projected to the
// columns a declaration names; without `keep_raw` the file is parsed straight into the declared
// types (a value that does not convert is null) and nothing is projected.
//
// Errors carry the message alone: Config for bad options, Io "failed to open csv at {}: {}",
// "csv header read failed: {}", "failed to scan csv at {}: {}" and "csv read failed: {path}: {why}", Run
// "failed to project typed columns: {}". In read_inputs and read_inputs_with_columns an Io error
// of one file (it cannot be opened, a malformed row, invalid UTF-8) becomes that file's Failed
// entry, code "{held name}_read_error" and the error's text as message, and the other inputs are
// read; every other error ends the call.
//
// Morsels (read_input_morsels): the header and the column plan once, then regions of the body of
// about the morsel size (csv::CsvRegionReader) parsed on the pool and chained in order; rows,
// typed values and the FileReadError of a damaged row are those of the whole read. With keep_raw
// a region is parsed straight into the declared types, and its raw frame is sparse: the whole
// read's raw columns and rows, holding a typed column's input text only where its cast failed
// (raw valid, typed null exactly where the whole read's are), a text column's values where the
// typed frame keeps that column, and nulls elsewhere (csv_morsel_read.cc). The pages of the
// mapped input before a delivered morsel are given back.
//
// Threading: stateless apart from the held name; call from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/io/read/input_adapter.h"
#include "engine/io/read/typed_frame.h"
#include "lib/formats/csv/reader.h"
#include "lib/frame/frame.h"

namespace vayl {

// The instances for "csv" and "tsv".
const InputAdapter& csv_input_adapter();
const InputAdapter& tsv_input_adapter();

// Parse settings from the source options: separator (";" when unset; exactly one byte, else
// Config "separator must be a single byte, got {}" with the separator quoted), encoding ("utf8"
// when unset; after ASCII lower-casing and removing '-' and '_' it must be "utf8" or "lossyutf8",
// else Config "unsupported encoding: {}" as written) and null markers (unset or empty: none).
// The quote is '"'; rows end at '\n'.
struct CsvParseOptions {
  char separator = ';';
  csv::Utf8Mode utf8 = csv::Utf8Mode::Strict;
  std::vector<std::string> null_values;
};
Result<CsvParseOptions> csv_parse_options(const SourceOptions& options);

// Reader settings for one file: the parse settings and the has-header flag.
Result<csv::CsvReadOptions> csv_read_options(const SourceOptions& options, const std::filesystem::path& path);

// Column names of the file, reading at most `row_limit` data rows: the header's names, or without
// a header column_1 ... for the fields of the first row (only their number matters).
Result<std::vector<std::string>> read_csv_header(const std::filesystem::path& path, const SourceOptions& options,
                                                 int64_t row_limit);

// The input's column names: the header's with a header; without one the declared names for the
// first min(n, declared) fields of the first row and extra_column_{k} (k counted from 1 over the
// row) for every further field.
Result<std::vector<std::string>> csv_input_columns(const std::filesystem::path& path, const SourceOptions& options,
                                                   const std::vector<ColumnConfig>& declared);

// Reader settings for a scan with `schema` giving every column's name and type in file order
// (`typed_read`: a value that does not convert is null); options the reader refuses are Io
// "failed to scan csv at {}: {}".
Result<csv::CsvReadOptions> csv_scan_options(const std::filesystem::path& path, const SourceOptions& options,
                                             const ReadSchema& schema, bool typed_read);

// The Io error of a scan of the file at `path` that the reader failed with `e`: "failed to scan
// csv at {}: {}" when it could not be opened or read, else "csv read failed: {path}: {why}".
Error csv_scan_error(const std::filesystem::path& path, const Error& e);

// How one input's failure is reported: an Io error becomes FileReadError{code, its text}; any
// other error is returned (it ends the read).
Result<FileReadError> csv_file_failure(const std::string& code, Error e);

// The whole file with `schema` giving every column's name and type in file order. With
// `typed_read` a value that does not convert is null.
Result<frame::Frame> scan_csv_file(const std::filesystem::path& path, const SourceOptions& options,
                                   const ReadSchema& schema, bool typed_read);

// The input names (as written) whose key (the name normalised under `strategy`, or the name)
// is a declared name, first occurrence of a key only, in file order; nullopt when that keeps
// nothing or everything.
std::optional<std::vector<std::string>> select_declared_columns(const std::vector<std::string>& input_names,
                                                                const std::vector<std::string>& declared_names,
                                                                const std::optional<std::string>& strategy);

// One input read with the given input column names (from csv_input_columns or the caller).
Result<ReadOutput> read_csv_input(const LocalInputFile& input, const SourceOptions& options,
                                  const std::vector<ColumnConfig>& declared,
                                  const std::optional<std::string>& strategy, bool keep_raw,
                                  std::vector<std::string> input_names);

// One input read in morsels (read_input_morsels of the adapter): the header and the column plan
// once, then regions of about options.target_bytes parsed on the shared pool, each cast and
// projected as read_csv_input does, delivered in order. `input_names` as in read_csv_input;
// `failure_code` is the FileReadError code of the adapter.
struct CsvMorselRead {
  const SourceOptions& options;
  const LocalInputFile& input;
  const std::vector<ColumnConfig>& declared;
  const std::optional<std::string>& strategy;
  bool keep_raw;
  std::vector<std::string> input_names;
  std::string failure_code;
};
// What a morsel read of a CSV input ended with (as read_input_morsels reports it).
using CsvMorselOutcome = std::optional<FileReadError>;
// nullopt (nothing delivered) when the input's names cannot be typed or normalised; the caller
// then reads the input whole, which reports that as the whole read does.
Result<std::optional<CsvMorselOutcome>> read_csv_input_morsels(const CsvMorselRead& read, const MorselOptions& options,
                                                               const MorselConsumer& consumer);

}  // namespace vayl
