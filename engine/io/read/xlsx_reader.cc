/*
 * Reads one worksheet per workbook into text columns and passes them on to the typed frame steps.
 * Probing for names and reading data both go through header_table, so they choose the same sheet,
 * make the same header check and arrive at the same names. While reading, each cell becomes text,
 * and date cells are also recorded as instants beside it for declared date columns to use later.
 * File problems travel upwards as FileReadError values: the probe returns them as they are, while
 * the read turns the first one into an Io error that ends the call.
 */
#include "engine/io/read/xlsx_reader.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "engine/core/core_error.h"
#include "engine/io/read/read_output.h"
#include "engine/io/read/typed_frame.h"
#include "lib/base/text.h"
#include "lib/frame/column.h"
#include "lib/frame/compute.h"
#include "lib/frame/frame.h"

namespace vayl {

namespace {

constexpr std::string_view kReadError = "xlsx_read_error";
constexpr std::string_view kSheetError = "xlsx_sheet_error";

FileReadError read_failure(std::string message) { return {std::string(kReadError), std::move(message)}; }

// Option rows count from 1, range positions from 0: row 3 gives 2. Row 0 is treated like row 1,
// since 0 - 1 would wrap round to a huge unsigned number.
uint64_t position_of(uint64_t row_number) { return row_number == 0 ? 0 : row_number - 1; }

// The chosen sheet's used range, checked for the header row; or the file's failure.
struct SheetTable {
  xlsx::XlsxRange range;
  std::vector<std::string> names;
};

std::variant<SheetTable, FileReadError> header_table(const std::filesystem::path& path, const XlsxOptions& options) {
  auto selected = select_xlsx_sheet(path, options);
  if (auto* failure = std::get_if<FileReadError>(&selected)) return std::move(*failure);
  xlsx::XlsxRange range = std::get<xlsx::XlsxRange>(std::move(selected));
  // Tested before the header position, so an empty sheet gets its own message instead of a
  // complaint about header_row.
  if (range.empty() || range.width() == 0) return read_failure(fmt::format("sheet is empty in {}", path.string()));
  uint64_t header = position_of(options.header_row);
  // In a range of 5 rows, header_row=5 gives position 4 and passes, while header_row=6 gives 5 and
  // fails.
  if (header >= range.height()) {
    return read_failure(
        fmt::format("header_row={} is outside sheet bounds in {}", options.header_row, path.string()));
  }
  // Must run before the next line, which moves the range away.
  std::vector<std::string> names = xlsx_header_names(range, header, range.width());
  return SheetTable{std::move(range), std::move(names)};
}

FileTextFrame read_xlsx_frame(const std::filesystem::path& path, const XlsxOptions& options) {
  auto table = header_table(path, options);
  if (auto* failure = std::get_if<FileReadError>(&table)) return std::move(*failure);
  SheetTable& t = std::get<SheetTable>(table);
  const uint32_t width = t.range.width();
  uint64_t first = position_of(options.data_row);
  // A data row beyond the range is no error but a table of no rows. With 10 rows, data_row=3 gives
  // first 2 and 8 rows; data_row=12 gives first 11 and 0 rows, where a plain subtraction would
  // wrap round.
  uint64_t rows = first < t.range.height() ? t.range.height() - first : 0;
  std::vector<frame::ColumnBuilder> builders;
  builders.reserve(width);
  for (uint32_t c = 0; c < width; ++c) builders.emplace_back(frame::DataType::text(), int64_t(rows));
  // Instants of the cells under a date format.
  StoredTemporalsBuilder instants(width);
  for (uint64_t r = first; r < first + rows; ++r) {
    uint32_t next = 0;  // the first column not yet filled in this row
    // Relies on cells arriving in rising column order. With width 5 and cells in columns 1 and 3,
    // nulls go to 0 and 2 on the way and the loop after the call fills 4. Each builder so grows by
    // one entry per row, which keeps all columns equally long.
    t.range.for_each_in_row(uint32_t(r), [&](uint32_t column, const xlsx::XlsxCell& cell) {
      for (; next < column; ++next) builders[next].append_null();
      builders[column].append_text(xlsx_cell_text(cell));
      next = column + 1;
      if (cell.kind != xlsx::XlsxCellKind::DateTime) return;
      // A serial number that yields no instant is left out, and a declared date column then falls
      // back on the cast of the cell's text.
      std::optional<int64_t> micros = xlsx::serial_to_unix_micros(cell.number, t.range.date1904());
      // Rows count from the first data row, as in the text builders. They rise with r, as
      // StoredTemporalsBuilder::add requires.
      if (micros) instants.add(column, int64_t(r - first), *micros);
    });
    for (; next < width; ++next) builders[next].append_null();
  }
  std::vector<frame::Column> columns;
  columns.reserve(width);
  for (auto& b : builders) columns.push_back(b.finish());
  // Has to come before the frame is made, because that moves t.names away.
  StoredTemporals temporals = instants.finish(t.names, int64_t(rows));
  Result<frame::Frame> made = frame::Frame::make(std::move(t.names), std::move(columns));
  if (!made.ok()) return read_failure(fmt::format("failed to build dataframe: {}", made.error().display()));
  return TextFrame(std::move(made).value(), std::move(temporals));
}

class XlsxAdapter final : public InputAdapter {
 public:
  std::string_view format_name() const override { return "xlsx"; }
  // The declared columns are ignored here: the names come from the header row alone.
  InputColumns read_input_columns(const SourceConfig& source, const LocalInputFile& input,
                                  const std::vector<ColumnConfig>&) const override {
    return probe_xlsx_columns(source, input);
  }
  Result<std::vector<ReadOutput>> read_inputs(const SourceConfig& source, const std::vector<LocalInputFile>& inputs,
                                              const std::vector<ColumnConfig>& declared,
                                              const std::optional<std::string>& strategy,
                                              bool keep_raw) const override {
    return read_xlsx_inputs(source, inputs, declared, strategy, keep_raw);
  }
};

}  // namespace

XlsxOptions xlsx_options(const SourceConfig& source) {
  XlsxOptions options;
  options.sheet = source.options.sheet;
  options.header_row = source.options.header_row.value_or(1);
  // Depends on the header row settled just above: header_row=4 without a data_row gives 5.
  options.data_row = source.options.data_row.value_or(options.header_row + 1);
  return options;
}

std::string xlsx_cell_text(const xlsx::XlsxCell& cell) {
  switch (cell.kind) {
    case xlsx::XlsxCellKind::Number:
    // A date cell shares the number's form, so a serial of 45000.5 becomes "45000.5";
    // read_xlsx_frame records its instant separately.
    case xlsx::XlsxCellKind::DateTime:
      return frame::format_plain_decimal(cell.number);
    case xlsx::XlsxCellKind::Boolean:
      return cell.boolean ? "true" : "false";
    default:
      return std::string(cell.text);
  }
}

std::variant<xlsx::XlsxRange, FileReadError> select_xlsx_sheet(const std::filesystem::path& path,
                                                               const XlsxOptions& options) {
  Result<xlsx::XlsxWorkbook> opened = xlsx::XlsxWorkbook::open(path);
  if (!opened.ok()) {
    return read_failure(fmt::format("failed to open xlsx at {}: {}", path.string(), opened.error().display()));
  }
  const std::vector<std::string>& names = opened->sheet_names();
  if (names.empty()) return read_failure(fmt::format("no sheets found in {}", path.string()));
  std::string chosen = names.front();
  if (options.sheet) {
    bool found = false;
    for (const std::string& n : names) found = found || n == *options.sheet;
    // A missing sheet has a code of its own and lists the names to choose from; the other failures
    // in this function share the general read code.
    if (!found) {
      return FileReadError{std::string(kSheetError),
                           fmt::format("sheet {} not found in {} (available: {})", *options.sheet, path.string(),
                                       fmt::join(names, ", "))};
    }
    chosen = *options.sheet;
  }
  Result<xlsx::XlsxRange> range = opened->read_sheet(chosen);
  if (!range.ok()) {
    return read_failure(
        fmt::format("failed to read sheet {} in {}: {}", chosen, path.string(), range.error().display()));
  }
  return std::move(range).value();
}

std::vector<std::string> xlsx_header_names(const xlsx::XlsxRange& range, uint64_t header, uint32_t width) {
  std::vector<std::string> names;
  names.reserve(width);
  // `counts` holds how often each base name was met, `given` the names already handed out. Both
  // are needed, since a generated name can equal the text of another header cell.
  std::unordered_map<std::string, uint64_t> counts;
  std::unordered_set<std::string> given;
  for (uint32_t c = 0; c < width; ++c) {
    std::string base;
    if (header < range.height()) {
      if (std::optional<xlsx::XlsxCell> cell = range.cell(uint32_t(header), c)) {
        base = std::string(trim_unicode(xlsx_cell_text(*cell)));
      }
    }
    if (base.empty()) base = fmt::format("column_{}", uint64_t(c) + 1);
    uint64_t& count = counts[base];
    ++count;
    std::string candidate = count == 1 ? base : fmt::format("{}_dup_{}", base, count);
    // Headers a, a_dup_2, a: the third column starts at count 2, finds "a_dup_2" taken and becomes
    // "a_dup_3". As `count` refers to the map entry, a fourth a goes straight on to 4.
    while (given.count(candidate) != 0) {
      ++count;
      candidate = fmt::format("{}_dup_{}", base, count);
    }
    given.insert(candidate);
    names.push_back(std::move(candidate));
  }
  return names;
}

const InputAdapter& xlsx_input_adapter() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // reference.
  static const XlsxAdapter adapter;
  return adapter;
}

InputColumns probe_xlsx_columns(const SourceConfig& source, const LocalInputFile& input) {
  auto table = header_table(input.local_path, xlsx_options(source));
  if (auto* failure = std::get_if<FileReadError>(&table)) return std::move(*failure);
  // Only the names are kept; the cells read along with them are dropped without being converted.
  return std::move(std::get<SheetTable>(table).names);
}

Result<std::vector<ReadOutput>> read_xlsx_inputs(const SourceConfig& source, const std::vector<LocalInputFile>& inputs,
                                                 const std::vector<ColumnConfig>& declared,
                                                 const std::optional<std::string>& strategy, bool keep_raw) {
  XlsxOptions options = xlsx_options(source);
  std::vector<ReadOutput> outputs;
  outputs.reserve(inputs.size());
  for (const LocalInputFile& input : inputs) {
    auto read = read_xlsx_frame(input.local_path, options);
    if (auto* failure = std::get_if<FileReadError>(&read)) {
      // Returning here also discards the outputs already built for earlier workbooks.
      return core_io(fmt::format("{}: {}", failure->code, failure->message));
    }
    TextFrame& text = std::get<TextFrame>(read);
    // The temporals are passed even when empty; the lookup then finds nothing and the plain casts
    // stand.
    VAYL_ASSIGN_OR_RETURN(ReadOutput output, finalize_read_frame(input, std::move(text.frame), declared, strategy,
                                                                 keep_raw, &text.temporals));
    outputs.push_back(std::move(output));
  }
  return outputs;
}

}  // namespace vayl
