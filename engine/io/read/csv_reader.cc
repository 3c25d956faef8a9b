/*
 * Reads delimited text files into the raw and typed frames, and supplies the settings, column
 * names and error mapping that the morsel read uses too. A read first settles the input's column
 * names, from the header, the declared columns or the caller; these give the schema for the scan,
 * and the result passes through casting and projection where needed to finalize_read_output. The
 * kind of an error decides how far it reaches: an Io error is charged to its own input, any other
 * ends the call. Unless the caller supplies the names, a file is opened once for them and again
 * for its rows, so both passes must see the same content.
 */
#include "engine/io/read/csv_reader.h"

#include <fmt/format.h>

#include <system_error>
#include <unordered_set>

#include "engine/checks/column_names.h"
#include "engine/core/core_error.h"
#include "engine/io/read/read_output.h"
#include "lib/base/error.h"
#include "lib/base/text.h"

namespace vayl {
namespace {

// The library reports a file it cannot open or read as an I/O error and anything about the
// bytes as a message.
bool is_open_failure(const Error& e) { return e.is_io(); }

// Both formats run the same code; the separator is taken from the source options and not from the
// held name, so a tab has to be in those options by the time a tsv input is read.
class CsvAdapter final : public InputAdapter {
 public:
  explicit CsvAdapter(std::string name) : name_(std::move(name)) {}

  std::string_view format_name() const override { return name_; }

  // Every error becomes a FileReadError here, bad options included, unlike read_inputs, where a
  // Config error ends the call.
  InputColumns read_input_columns(const SourceConfig& source, const LocalInputFile& input,
                                  const std::vector<ColumnConfig>& declared) const override {
    auto names = csv_input_columns(input.local_path, source.options, declared);
    if (!names.ok()) return FileReadError{name_ + "_read_error", names.error().display()};
    return std::move(names).value();
  }

  // The result has one entry per input in input order, since a failed input adds a Failed entry
  // instead of being skipped. An error that is not Io returns at once and drops the outputs
  // already read.
  Result<std::vector<ReadOutput>> read_inputs(const SourceConfig& source, const std::vector<LocalInputFile>& inputs,
                                              const std::vector<ColumnConfig>& declared,
                                              const std::optional<std::string>& strategy,
                                              bool keep_raw) const override {
    std::vector<ReadOutput> out;
    out.reserve(inputs.size());
    for (const auto& input : inputs) {
      auto names = csv_input_columns(input.local_path, source.options, declared);
      if (!names.ok()) {
        VAYL_ASSIGN_OR_RETURN(auto failed, failed_read(input, names.take_error()));
        out.push_back(std::move(failed));
        continue;
      }
      VAYL_ASSIGN_OR_RETURN(auto read, read_one(source, input, declared, strategy, keep_raw, std::move(names).value()));
      out.push_back(std::move(read));
    }
    return out;
  }

  Result<std::optional<FileReadError>> read_input_morsels(
      const SourceConfig& source, const LocalInputFile& input, const std::vector<ColumnConfig>& declared,
      const std::optional<std::string>& strategy, bool keep_raw,
      const std::optional<std::vector<std::string>>& input_columns, const MorselOptions& options,
      const MorselConsumer& consumer) const override {
    std::vector<std::string> names;
    // Names given by the caller are used as they are and save opening the file for its header.
    if (input_columns) {
      names = *input_columns;
    } else {
      auto read = csv_input_columns(input.local_path, source.options, declared);
      if (!read.ok()) {
        VAYL_ASSIGN_OR_RETURN(FileReadError failed, file_failure(read.take_error()));
        return std::optional<FileReadError>(std::move(failed));
      }
      names = std::move(read).value();
    }
    // Apart from the flag, the names and the failure code, this holds references to the arguments,
    // so it must not outlive this call.
    CsvMorselRead read{source.options, input, declared, strategy, keep_raw, std::move(names), name_ + "_read_error"};
    VAYL_ASSIGN_OR_RETURN(std::optional<CsvMorselOutcome> done, read_csv_input_morsels(read, options, consumer));
    // Two optionals are nested: the outer one is empty only when nothing was delivered, so falling
    // back to the whole read cannot hand the consumer rows twice. The inner one is the outcome
    // itself, empty on success.
    if (done) return std::move(*done);
    // Names that cannot be typed or normalised: the whole read says what happens.
    return InputAdapter::read_input_morsels(source, input, declared, strategy, keep_raw, input_columns, options,
                                            consumer);
  }

  Result<std::vector<ReadOutput>> read_inputs_with_columns(
      const SourceConfig& source, const std::vector<LocalInputFile>& inputs,
      const std::vector<ColumnConfig>& declared, const std::optional<std::string>& strategy, bool keep_raw,
      const std::optional<std::vector<std::string>>& input_columns) const override {
    // One list of names can describe only one file; with several inputs, or no list, each file's
    // own columns are looked up.
    if (inputs.size() != 1 || !input_columns) return read_inputs(source, inputs, declared, strategy, keep_raw);
    VAYL_ASSIGN_OR_RETURN(auto read, read_one(source, inputs[0], declared, strategy, keep_raw, *input_columns));
    std::vector<ReadOutput> out;
    out.push_back(std::move(read));
    return out;
  }

 private:
  // A file that cannot be opened or parsed (malformed rows, bad encoding) is that file's failure:
  // the run goes on with the other inputs. Other errors (an unsupported type word) end the call.
  Result<ReadOutput> failed_read(const LocalInputFile& input, Error e) const {
    VAYL_ASSIGN_OR_RETURN(FileReadError failed, file_failure(std::move(e)));
    return ReadOutput::failed(input_file_of(input), std::move(failed));
  }
  Result<FileReadError> file_failure(Error e) const { return csv_file_failure(name_ + "_read_error", std::move(e)); }

  Result<ReadOutput> read_one(const SourceConfig& source, const LocalInputFile& input,
                              const std::vector<ColumnConfig>& declared, const std::optional<std::string>& strategy,
                              bool keep_raw, std::vector<std::string> names) const {
    Result<ReadOutput> read = read_csv_input(input, source.options, declared, strategy, keep_raw, std::move(names));
    if (!read.ok()) return failed_read(input, read.take_error());
    return read;
  }

  // Prefix of the failure code; format_name returns a view into it, so that view is valid only as
  // long as the adapter.
  std::string name_;
};

}  // namespace

Result<FileReadError> csv_file_failure(const std::string& code, Error e) {
  // Returning the error makes the Result a failure, which the callers pass on to end the whole
  // read.
  if (!is_core_error(e, CoreErrorKind::Io)) return e;
  return FileReadError{code, e.display()};
}

const InputAdapter& csv_input_adapter() {
  static const CsvAdapter adapter("csv");
  return adapter;
}

const InputAdapter& tsv_input_adapter() {
  static const CsvAdapter adapter("tsv");
  return adapter;
}

Result<CsvParseOptions> csv_parse_options(const SourceOptions& options) {
  CsvParseOptions out;
  std::string separator = options.separator.value_or(";");
  // The size counts bytes, so an empty separator is refused, and so is a single character that
  // takes two or more bytes in UTF-8.
  if (separator.size() != 1) {
    return core_config(fmt::format("separator must be a single byte, got {}", debug_quote(separator)));
  }
  out.separator = separator[0];
  std::string encoding = options.encoding.value_or("utf8");
  // Only the comparison uses this reduced form: "UTF-8" and "utf_8" both become "utf8", while the
  // error message shows the encoding as it was written.
  std::string key;
  for (char c : ascii_lower(encoding))
    if (c != '-' && c != '_') key.push_back(c);
  if (key == "utf8") {
    out.utf8 = csv::Utf8Mode::Strict;
  } else if (key == "lossyutf8") {
    out.utf8 = csv::Utf8Mode::Lossy;
  } else {
    return core_config(fmt::format("unsupported encoding: {}", encoding));
  }
  if (options.null_values) out.null_values = *options.null_values;
  return out;
}

Result<csv::CsvReadOptions> csv_read_options(const SourceOptions& options, const std::filesystem::path&) {
  VAYL_ASSIGN_OR_RETURN(CsvParseOptions parse, csv_parse_options(options));
  csv::CsvReadOptions o;
  o.delimiter = parse.separator;
  o.quote = '"';
  // With the escape equal to the quote, a quote inside a quoted field is written doubled, as is
  // usual in CSV.
  o.escape = '"';
  o.utf8 = parse.utf8;
  o.null_values = std::move(parse.null_values);
  o.has_header = options.header;
  return o;
}

Result<std::vector<std::string>> read_csv_header(const std::filesystem::path& path, const SourceOptions& options,
                                                 int64_t row_limit) {
  VAYL_ASSIGN_OR_RETURN(csv::CsvReadOptions o, csv_read_options(options, path));
  // csv_input_columns passes 0 when there is a header, as the names need no data row, and 1 when
  // there is none, as the first row must be seen to count its fields.
  o.max_rows = row_limit;
  auto frame = csv::read_csv_file(path, o);
  if (!frame.ok()) {
    const Error& e = frame.error();
    if (is_open_failure(e)) return core_io(fmt::format("failed to open csv at {}: {}", path.string(), error_reason(e)));
    return core_io(fmt::format("csv header read failed: {}", e.display()));
  }
  return frame->names();
}

Result<std::vector<std::string>> csv_input_columns(const std::filesystem::path& path, const SourceOptions& options,
                                                   const std::vector<ColumnConfig>& declared) {
  if (options.header) return read_csv_header(path, options, 0);
  VAYL_ASSIGN_OR_RETURN(auto first, read_csv_header(path, options, 1));
  std::vector<std::string> names;
  // Names go by position: with declared columns id and name, a first row of four fields gives id,
  // name, extra_column_3, extra_column_4, and a row of one field gives id alone.
  for (size_t i = 0; i < first.size(); ++i)
    names.push_back(i < declared.size() ? declared[i].name : fmt::format("extra_column_{}", i + 1));
  return names;
}

Result<csv::CsvReadOptions> csv_scan_options(const std::filesystem::path& path, const SourceOptions& options,
                                             const ReadSchema& schema, bool typed_read) {
  VAYL_ASSIGN_OR_RETURN(csv::CsvReadOptions o, csv_read_options(options, path));
  for (const auto& [name, type] : schema) o.schema.push_back({name, type});
  o.null_on_bad_value = typed_read;
  // Refused settings are reported as Io, so they count as this input's failure, whereas a bad
  // separator or encoding has already returned above as Config and ends the call.
  if (auto bad = csv::validate_options(o); !bad.ok()) {
    return core_io(fmt::format("failed to scan csv at {}: {}", path.string(), error_reason(bad.error())));
  }
  return o;
}

Error csv_scan_error(const std::filesystem::path& path, const Error& e) {
  if (is_open_failure(e)) return core_io(fmt::format("failed to scan csv at {}: {}", path.string(), error_reason(e)));
  // With many inputs the reason alone would not tell which file is damaged.
  return core_io(fmt::format("csv read failed: {}: {}", path.string(), error_reason(e)));
}

Result<frame::Frame> scan_csv_file(const std::filesystem::path& path, const SourceOptions& options,
                                   const ReadSchema& schema, bool typed_read) {
  VAYL_ASSIGN_OR_RETURN(csv::CsvReadOptions o, csv_scan_options(path, options, schema, typed_read));
  auto frame = csv::read_csv_file(path, o);
  if (!frame.ok()) return csv_scan_error(path, frame.error());
  return std::move(frame).value();
}

// With no strategy, inputs a, b, a, c and declared a, c keep a, c: b is not declared and the
// second a repeats a key.
std::optional<std::vector<std::string>> select_declared_columns(const std::vector<std::string>& input_names,
                                                                const std::vector<std::string>& declared_names,
                                                                const std::optional<std::string>& strategy) {
  std::unordered_set<std::string> declared(declared_names.begin(), declared_names.end());
  std::unordered_set<std::string> seen;
  std::vector<std::string> kept;
  for (const auto& name : input_names) {
    std::string key = normalize_optional(name, strategy);
    if (declared.count(key) && seen.insert(key).second) kept.push_back(name);
  }
  // nullopt tells the caller to leave the frame as it is. So when no input column is declared, all
  // columns stay; it does not mean an empty selection.
  if (kept.empty() || kept.size() == input_names.size()) return std::nullopt;
  return kept;
}

Result<ReadOutput> read_csv_input(const LocalInputFile& input, const SourceOptions& options,
                                  const std::vector<ColumnConfig>& declared,
                                  const std::optional<std::string>& strategy, bool keep_raw,
                                  std::vector<std::string> input_names) {
  VAYL_ASSIGN_OR_RETURN(ReadSchema schema, input_dtype_schema(input_names, declared, strategy));
  // The typed frame keeps undeclared columns on this path, since no projection is applied.
  if (!keep_raw) {
    VAYL_ASSIGN_OR_RETURN(frame::Frame typed, scan_csv_file(input.local_path, options, schema, true));
    return finalize_read_output(input, std::nullopt, std::move(typed), strategy);
  }
  const std::vector<std::string> declared_names = input_side_names(declared, strategy);
  std::optional<std::vector<std::string>> projection = select_declared_columns(input_names, declared_names, strategy);
  // Built from the input names so that the raw frame has every column of the file in order,
  // whatever the projection later drops from the typed one.
  ReadSchema text_schema;
  for (const auto& n : input_names) text_schema.emplace_back(n, frame::DataType::text());
  VAYL_ASSIGN_OR_RETURN(frame::Frame raw, scan_csv_file(input.local_path, options, text_schema, false));
  // The cast reads raw, so it has to come before raw is moved into finalize_read_output.
  VAYL_ASSIGN_OR_RETURN(frame::Frame typed, build_typed_frame(raw, schema));
  if (projection) {
    // The projection lists names as written in the input, so it is applied before
    // finalize_read_output is given the strategy. A failure here is a Run error and ends the call
    // instead of marking the file as failed.
    auto projected = typed.select(*projection);
    if (!projected.ok()) return core_run(fmt::format("failed to project typed columns: {}", projected.error().display()));
    typed = std::move(projected).value();
  }
  return finalize_read_output(input, std::move(raw), std::move(typed), strategy);
}

}  // namespace vayl
