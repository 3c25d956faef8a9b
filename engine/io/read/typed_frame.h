// Typed frame conversion: from a reader's frame, named by the file's own columns, to the raw frame
// (every column as text) and the typed frame (declared columns cast to their declared types) that
// a ReadOutput::Read carries.
//
// Readers that produce text columns (json, xml, xlsx, avro, fixed width) hand their frame to
// finalize_read_frame, which runs every step. Readers that read raw and typed frames differently
// (csv, parquet, orc) call the steps themselves: input_dtype_schema, raw_text_frame,
// build_typed_frame, finalize_read_output.
//
// Conversions never fail on values: a value that does not convert becomes null (the non-strict
// casts of lib/frame/compute.h, whose accepted texts and text forms lib/frame/README.md lists),
// and the row checks find those nulls later by comparing raw and typed frames. Booleans from text
// follow their own rule: "1"/"true" -> true, "0"/"false" -> false (ASCII case ignored, nothing
// trimmed), anything else null.
//
// Errors are CoreError Config with the message alone, except the normalisation collision, which
// is the Config error of normalize_frame_columns.
//
// Threading: pure functions of their arguments; casts may run on the shared worker arena.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "engine/config/model.h"
#include "engine/io/read/file_read_error.h"
#include "lib/base/result.h"
#include "lib/frame/frame.h"
#include "lib/frame/types.h"

namespace vayl {

struct LocalInputFile;
struct ReadOutput;

// (input column name as in the file, engine type), in input order, names unique.
using ReadSchema = std::vector<std::pair<std::string, frame::DataType>>;

// Dates and instants that a file stores as numbers (an Avro date or timestamp, an XLSX serial day
// number under a date format), by input column name: a Datetime[us] column without time zone, of
// the frame's length, valid exactly where the file stored such a value. A text column keeps the
// file's own text form of the cell (a day count, a serial number); a declared date or datetime
// column takes the stored value where there is one, and casts the text elsewhere.
using StoredTemporals = std::unordered_map<std::string, frame::Column>;

// Collects StoredTemporals while a reader fills its text columns; only columns that receive a
// value get one. Not thread-safe.
class StoredTemporalsBuilder {
 public:
  explicit StoredTemporalsBuilder(size_t columns) : columns_(columns) {}
  StoredTemporalsBuilder(const StoredTemporalsBuilder&) = delete;
  StoredTemporalsBuilder& operator=(const StoredTemporalsBuilder&) = delete;
  // The instant (microseconds since 1970-01-01T00:00:00) of the cell at (row, column).
  // REQUIRES: column < the column count; rows of one column rising.
  void add(size_t column, int64_t row, int64_t micros);
  // The columns that received values, named by `names` and filled with nulls to `rows` rows.
  // REQUIRES: names.size() == the column count. Leaves the builder empty.
  StoredTemporals finish(const std::vector<std::string>& names, int64_t rows);

 private:
  std::vector<std::optional<frame::ColumnBuilder>> columns_;
};

// The engine type of a declared type word, compared after ASCII lower-casing and removing every
// '-' and '_' (nothing trimmed): str/text/string, int/integer/long/int64, int32, int16, int8,
// uint64..uint8, bool/boolean, float/double/number/decimal/float64, float32, date, time,
// datetime/timestamp (milliseconds, no time zone). Other words: Config
// "unsupported column type: {}" with the word as written.
Result<frame::DataType> column_dtype(std::string_view type_word);

// The read schema of an input: each input name gets the type of the declared column whose
// input-side name (its `source` when set, else its `name`, normalised under `strategy` when one is
// given) equals the input name (normalised likewise), text when none does. So a column read
// through `source` is typed like any other. Declared names that repeat keep the later type; input names that repeat keep their first
// position and the type of their last occurrence. Fails with the first bad type word.
Result<ReadSchema> input_dtype_schema(const std::vector<std::string>& input_names,
                                      const std::vector<ColumnConfig>& declared,
                                      const std::optional<std::string>& strategy);

// The same columns in the same order, each as text (text columns unchanged, nulls stay null).
Result<frame::Frame> raw_text_frame(const frame::Frame& frame);

// One column per schema entry, in schema order, cast to the entry's type. Boolean over text uses
// the boolean rule above; every other target the non-strict cast. Date and datetime targets take
// the values of `temporals` (when given) where they are valid.
Result<frame::Frame> build_typed_frame(const frame::Frame& frame, const ReadSchema& schema,
                                       const StoredTemporals* temporals = nullptr);

// ReadOutput::Read of the input with both frames; under a strategy the raw frame's columns (when
// present) and then the typed frame's are renamed by normalize_frame_columns, whose collision
// error ends the call.
Result<ReadOutput> finalize_read_output(const LocalInputFile& input, std::optional<frame::Frame> raw,
                                        frame::Frame typed, const std::optional<std::string>& strategy);

// All steps for a reader's frame: read schema from its names, raw frame when `keep_raw`, typed
// frame (with the stored temporals, when given), finalize_read_output. The first failure is
// returned.
Result<ReadOutput> finalize_read_frame(const LocalInputFile& input, frame::Frame frame,
                                       const std::vector<ColumnConfig>& declared,
                                       const std::optional<std::string>& strategy, bool keep_raw,
                                       const StoredTemporals* temporals = nullptr);

// A text-column reader's frame of one file with the dates and instants it stored as numbers.
struct TextFrame {
  TextFrame(frame::Frame f) : frame(std::move(f)) {}  // NOLINT: a frame alone has no stored temporals
  TextFrame(frame::Frame f, StoredTemporals t) : frame(std::move(f)), temporals(std::move(t)) {}
  frame::Frame frame;
  StoredTemporals temporals;
};

// What a text-column reader makes of one file: its frame, or why the file cannot be read.
using FileTextFrame = std::variant<TextFrame, FileReadError>;

// The read loop of the readers that record bad files (json, xml, avro, fixed width): for every
// input in order, `read_file` gives its frame, which goes through finalize_read_frame, or its
// FileReadError, which becomes the input's ReadOutput::Failed. An error of finalize_read_frame
// ends the call and drops the outputs built so far.
Result<std::vector<ReadOutput>> read_text_frame_inputs(
    const std::vector<LocalInputFile>& inputs, const std::vector<ColumnConfig>& declared,
    const std::optional<std::string>& strategy, bool keep_raw,
    const std::function<FileTextFrame(const LocalInputFile&)>& read_file);

// The read loop of the readers of typed columnar files (parquet, orc): for every input in order,
// its column names (`schema_of`), the projection to the names whose key (normalised under the
// strategy) is a declared name (none when that keeps nothing or everything), the frame read with
// it (`read_file`), the raw frame when `keep_raw`, the typed frame and finalize_read_output. An
// error of `schema_of` or `read_file` (the file cannot be opened, is damaged or cannot be decoded)
// makes the input unreadable: its ReadOutput::Failed with `read_error_code` and the error's
// display text, and the other inputs go on. Any other error ends the call.
Result<std::vector<ReadOutput>> read_projected_inputs(
    const std::vector<LocalInputFile>& inputs, const std::vector<ColumnConfig>& declared,
    const std::optional<std::string>& strategy, bool keep_raw, const char* read_error_code,
    const std::function<Result<std::vector<std::string>>(const std::filesystem::path&)>& schema_of,
    const std::function<Result<frame::Frame>(const std::filesystem::path&,
                                             const std::optional<std::vector<std::string>>&)>& read_file);

}  // namespace vayl
