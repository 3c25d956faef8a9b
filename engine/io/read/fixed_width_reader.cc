#include "engine/io/read/fixed_width_reader.h"

#include <fmt/format.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string_view>
#include <utility>

#include "engine/io/read/line_reader.h"
#include "engine/io/read/read_output.h"
#include "engine/io/read/text_morsels.h"
#include "engine/io/read/typed_frame.h"
#include "lib/base/checked.h"
#include "lib/base/file.h"
#include "lib/base/text.h"
#include "lib/frame/column.h"
#include "lib/frame/frame.h"

namespace vayl {

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Characters (scalar values) of valid UTF-8 text.
uint64_t char_count(std::string_view text) {
  uint64_t n = 0;
  for (char c : text) n += is_continuation(c) ? 0 : 1;
  return n;
}

// The byte offset after `chars` characters from `pos`. REQUIRES: valid UTF-8 holding them.
size_t advance_chars(std::string_view text, size_t pos, uint64_t chars) {
  for (uint64_t k = 0; k < chars && pos < text.size(); ++k) {
    ++pos;
    while (pos < text.size() && is_continuation(text[pos])) ++pos;
  }
  return pos;
}

FileReadError failure(const char* code, std::string message) { return {code, std::move(message)}; }

// The sum of the widths (saturating).
uint64_t total_width(const std::vector<FixedWidthField>& fields) {
  uint64_t total = 0;
  for (const FixedWidthField& f : fields) {
    total = saturating_add(total, f.width);
  }
  return total;
}

// The rows of one read (a whole file or one line range): every line is checked and cut into its
// fields here, whoever found the line.
class FixedWidthRows {
 public:
  explicit FixedWidthRows(const std::vector<FixedWidthField>& fields) : fields_(fields), total_(total_width(fields)) {
    columns_.reserve(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) columns_.emplace_back(frame::DataType::text());
  }

  // Line `line_no` (without its '\n'; `had_newline` when it had one), or its failure.
  std::optional<FileReadError> add_line(std::string_view line, bool had_newline, uint64_t line_no) {
    // The '\n' is gone; then drop one '\r' before it and one further trailing '\r'.
    if (had_newline && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t valid = utf8_valid_prefix(line);
    if (valid != line.size()) {
      return failure("fixed_width_read_error",
                     fmt::format("failed to read fixed-width line {}: invalid UTF-8 at byte {}", line_no, valid));
    }
    uint64_t length = char_count(line);
    if (length < total_) {
      return failure("fixed_width_line_length",
                     fmt::format("line {} has length {} shorter than expected {}", line_no, length, total_));
    }
    if (length > total_) {
      size_t end = advance_chars(line, 0, total_);
      if (!trim_unicode(line.substr(end)).empty()) {
        return failure("fixed_width_line_length",
                       fmt::format("line {} has length {} longer than expected {}", line_no, length, total_));
      }
    }
    size_t pos = 0;
    for (size_t i = 0; i < fields_.size(); ++i) {
      size_t end = advance_chars(line, pos, fields_[i].width);
      std::string_view text = line.substr(pos, end - pos);
      pos = end;
      if (fields_[i].trim) text = trim_unicode(text);
      if (text.empty()) {
        columns_[i].append_null();
      } else {
        columns_[i].append_text(text);
      }
    }
    ++rows_;
    return std::nullopt;
  }

  // The text frame of the rows added. Leaves the rows empty.
  FileTextFrame finish() {
    if (fields_.empty()) return frame::Frame::with_rows(rows_);
    std::vector<std::string> names;
    std::vector<frame::Column> built;
    for (size_t i = 0; i < fields_.size(); ++i) {
      names.push_back(fields_[i].name);
      built.push_back(columns_[i].finish());
    }
    Result<frame::Frame> made = frame::Frame::make(std::move(names), std::move(built));
    if (!made.ok()) {
      return failure("fixed_width_parse_error", fmt::format("failed to build dataframe: {}", made.error().display()));
    }
    return std::move(made).value();
  }

 private:
  const std::vector<FixedWidthField>& fields_;
  const uint64_t total_;
  std::vector<frame::ColumnBuilder> columns_;
  int64_t rows_ = 0;
};

// The text frame of one file, or its failure.
FileTextFrame read_fixed_width_frame(const std::filesystem::path& path, const std::vector<FixedWidthField>& fields) {
  Result<LineReader> opened = LineReader::open(path);
  if (!opened.ok()) {
    return failure("fixed_width_open_error",
                   fmt::format("failed to open fixed-width file at {}: {}", path.string(), error_reason(opened.error())));
  }
  LineReader reader = std::move(opened).value();
  FixedWidthRows rows(fields);
  std::string raw;
  uint64_t line_no = 0;
  while (true) {
    Result<bool> more = reader.next(raw);
    ++line_no;
    if (!more.ok()) {
      return failure("fixed_width_read_error",
                     fmt::format("failed to read fixed-width line {}: {}", line_no, more.error().display()));
    }
    if (!*more) break;
    if (auto bad = rows.add_line(raw, reader.had_newline(), line_no)) return std::move(*bad);
  }
  return rows.finish();
}

// The lines of text[begin, end) (a line start; just after a '\n' or the end), numbered from
// `first_line`, into `rows`, with the count of lines read; the first failure stops. Lines are
// those LineReader gives: a final line without '\n' counts unless it is empty.
std::optional<FileReadError> read_fixed_width_lines(std::string_view text, size_t begin, size_t end,
                                                    uint64_t first_line, FixedWidthRows& rows, uint64_t& lines) {
  lines = 0;
  size_t pos = begin;
  while (pos < end) {
    const void* hit = std::memchr(text.data() + pos, '\n', end - pos);
    const size_t stop = hit ? size_t(static_cast<const char*>(hit) - text.data()) : end;
    std::string_view line = text.substr(pos, stop - pos);
    pos = hit ? stop + 1 : end;
    if (auto bad = rows.add_line(line, hit != nullptr, first_line + lines)) return bad;
    ++lines;
  }
  return std::nullopt;
}

// A mapped fixed-width input read in morsels: line ranges of about the target size, each read on
// the pool with its lines numbered from 1 and converted as the whole read converts its frame. The
// range whose failure is reported is read again with the lines before it counted.
class FixedWidthMorselSource final : public MorselSource {
 public:
  FixedWidthMorselSource(MappedFile& file, const std::vector<FixedWidthField>& fields, TextMorselFinalize finalize,
                         uint64_t target)
      : file_(file), text_(file.bytes()), fields_(fields), finalize_(std::move(finalize)), target_(target) {}

  Result<std::optional<MorselJob>> next() override {
    if (next_ >= text_.size()) return std::optional<MorselJob>();
    auto range = std::make_shared<Range>();
    range->begin = next_;
    range->end = line_range_end(text_, next_, target_);
    next_ = range->end;
    ranges_.push_back(range);
    MorselJob job = [this, range]() -> Result<MorselOutcome> {
      FixedWidthRows rows(fields_);
      if (auto bad = read_fixed_width_lines(text_, range->begin, range->end, 1, rows, range->lines)) {
        range->failed = true;
        return MorselOutcome(std::move(*bad));
      }
      FileTextFrame frame = rows.finish();
      if (auto* bad = std::get_if<FileReadError>(&frame)) return MorselOutcome(std::move(*bad));
      VAYL_ASSIGN_OR_RETURN(MorselRows out, finalize_(std::move(std::get<TextFrame>(frame).frame), nullptr));
      return MorselOutcome(std::move(out));
    };
    return std::optional<MorselJob>(std::move(job));
  }

  Result<MorselOutcome> settle(MorselOutcome outcome) override {
    std::shared_ptr<Range> range = std::move(ranges_.front());
    ranges_.pop_front();
    if (range->failed) {
      FixedWidthRows rows(fields_);
      uint64_t lines = 0;
      if (auto bad = read_fixed_width_lines(text_, range->begin, range->end, lines_before_ + 1, rows, lines)) {
        return MorselOutcome(std::move(*bad));
      }
      return outcome;
    }
    lines_before_ += range->lines;
    done_ = range->end;
    return outcome;
  }

  void consumed() override {
    file_.release_pages(released_, done_);
    released_ = done_;
  }

 private:
  struct Range {
    size_t begin = 0;
    size_t end = 0;
    uint64_t lines = 0;   // lines read (all of them unless the range failed)
    bool failed = false;  // a line failed; its message numbers lines from the range's start
  };

  MappedFile& file_;
  const std::string_view text_;
  const std::vector<FixedWidthField>& fields_;
  const TextMorselFinalize finalize_;
  const uint64_t target_;
  size_t next_ = 0;
  std::deque<std::shared_ptr<Range>> ranges_;
  uint64_t lines_before_ = 0;
  size_t done_ = 0;      // end of the last range delivered
  size_t released_ = 0;  // offset up to which pages were given back
};

// The morsel read of a fixed-width input, or nullopt when it is left to the whole read (bad
// widths, names that do not convert, bytes that are not mapped, as an empty file's).
Result<std::optional<std::optional<FileReadError>>> read_fixed_width_morsels(
    const LocalInputFile& input, const std::vector<ColumnConfig>& declared, const std::optional<std::string>& strategy,
    bool keep_raw, const MorselOptions& options, const MorselConsumer& consumer) {
  using Out = std::optional<std::optional<FileReadError>>;
  auto fields = fixed_width_fields(declared);
  if (!std::holds_alternative<std::vector<FixedWidthField>>(fields)) return Out();
  const std::vector<FixedWidthField>& chosen = std::get<0>(fields);
  TextMorselFinalize finalize = text_morsel_finalize(input, declared, strategy, keep_raw);
  if (!text_morsels_convert(finalize, FixedWidthRows(chosen).finish())) return Out();
  Result<MappedFile> mapped = MappedFile::open(input.local_path, MapAccess::Random);
  if (!mapped.ok() || !mapped->is_mapped()) return Out();
  FixedWidthMorselSource source(*mapped, chosen, std::move(finalize), options.target_bytes);
  VAYL_ASSIGN_OR_RETURN(std::optional<FileReadError> done, read_morsels(source, options, consumer));
  return Out(std::move(done));
}

class FixedWidthAdapter final : public InputAdapter {
 public:
  std::string_view format_name() const override { return "fixed"; }
  InputColumns read_input_columns(const SourceConfig& source, const LocalInputFile& input,
                                  const std::vector<ColumnConfig>& declared) const override {
    return read_fixed_width_columns(source, input, declared);
  }
  Result<std::vector<ReadOutput>> read_inputs(const SourceConfig& source, const std::vector<LocalInputFile>& inputs,
                                              const std::vector<ColumnConfig>& declared,
                                              const std::optional<std::string>& strategy,
                                              bool keep_raw) const override {
    return read_fixed_width_inputs(source, inputs, declared, strategy, keep_raw);
  }
  Result<std::optional<FileReadError>> read_input_morsels(
      const SourceConfig& source, const LocalInputFile& input, const std::vector<ColumnConfig>& declared,
      const std::optional<std::string>& strategy, bool keep_raw,
      const std::optional<std::vector<std::string>>& input_columns, const MorselOptions& options,
      const MorselConsumer& consumer) const override {
    VAYL_ASSIGN_OR_RETURN(auto read, read_fixed_width_morsels(input, declared, strategy, keep_raw, options, consumer));
    if (read) return std::move(*read);
    return InputAdapter::read_input_morsels(source, input, declared, strategy, keep_raw, input_columns, options,
                                            consumer);
  }
};

}  // namespace

const InputAdapter& fixed_width_input_adapter() {
  static const FixedWidthAdapter adapter;
  return adapter;
}

std::variant<std::vector<FixedWidthField>, FileReadError> fixed_width_fields(
    const std::vector<ColumnConfig>& declared) {
  std::vector<FixedWidthField> fields;
  fields.reserve(declared.size());
  for (size_t i = 0; i < declared.size(); ++i) {
    const ColumnConfig& column = declared[i];
    if (!column.width) {
      return failure("fixed_width_schema",
                     fmt::format("schema.columns[{}].width is required for fixed-width sources", i));
    }
    if (*column.width == 0) {
      return failure("fixed_width_schema", fmt::format("schema.columns[{}].width must be greater than 0", i));
    }
    fields.push_back({column.name, *column.width, column.trim.value_or(true)});
  }
  return fields;
}

InputColumns read_fixed_width_columns(const SourceConfig&, const LocalInputFile&,
                                      const std::vector<ColumnConfig>& declared) {
  auto fields = fixed_width_fields(declared);
  if (auto* error = std::get_if<FileReadError>(&fields)) return std::move(*error);
  std::vector<std::string> names;
  for (const ColumnConfig& column : declared) names.push_back(column.name);
  return names;
}

Result<std::vector<ReadOutput>> read_fixed_width_inputs(const SourceConfig&,
                                                        const std::vector<LocalInputFile>& inputs,
                                                        const std::vector<ColumnConfig>& declared,
                                                        const std::optional<std::string>& strategy,
                                                        bool keep_raw) {
  return read_text_frame_inputs(inputs, declared, strategy, keep_raw, [&](const LocalInputFile& input) -> FileTextFrame {
    auto fields = fixed_width_fields(declared);
    if (auto* error = std::get_if<FileReadError>(&fields)) return std::move(*error);
    return read_fixed_width_frame(input.local_path, std::get<0>(fields));
  });
}

}  // namespace vayl
