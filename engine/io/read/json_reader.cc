#include "engine/io/read/json_reader.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "engine/io/read/json_selector.h"
#include "engine/io/read/line_reader.h"
#include "engine/io/read/read_output.h"
#include "engine/io/read/typed_frame.h"
#include "lib/base/error.h"
#include "lib/base/file.h"
#include "lib/base/text.h"
#include "lib/formats/json/writer.h"
#include "lib/frame/column.h"
#include "lib/frame/compute.h"
#include "lib/frame/frame.h"

namespace vayl {

namespace dom = simdjson::dom;

namespace {

constexpr std::string_view kParseError = "json_parse_error";
constexpr std::string_view kNonScalar = "json_selector_non_scalar";
constexpr std::string_view kSelectorInvalid = "json_selector_invalid";

FileReadError parse_failure(std::string message) { return {std::string(kParseError), std::move(message)}; }

enum class JsonMode { Array, Ndjson };

// json_mode: absent is "array"; only the exact words are accepted.
std::optional<JsonMode> json_mode_of(const SourceConfig& source) {
  const std::optional<std::string>& mode = source.options.json_mode;
  if (!mode || *mode == "array") return JsonMode::Array;
  if (*mode == "ndjson") return JsonMode::Ndjson;
  return std::nullopt;
}

FileReadError unsupported_mode(const SourceConfig& source) {
  return parse_failure(fmt::format("unsupported source.options.json_mode={} (allowed: array, ndjson)",
                                   *source.options.json_mode));
}

// A DOM parser that refuses nesting of arrays and objects deeper than kJsonMaxDepth levels.
// simdjson's depth limit also counts the level of the scalars inside the innermost container, so
// the everyday parser (limit kJsonMaxDepth) refuses a document whose kJsonMaxDepth-th container holds
// a value. Only such a refusal goes to a second parser allowing one level more, whose document is
// then measured by its containers alone.
class DepthBoundedParser {
 public:
  // False when the parser's first buffers cannot be allocated.
  bool init() { return allocate(strict_, kJsonMaxDepth); }

  // Parses `len` bytes at `data` (padding readable after them unless `realloc_if_needed`).
  // `out` stays valid until the next parse.
  simdjson::error_code parse(const char* data, size_t len, bool realloc_if_needed, dom::element& out) {
    simdjson::error_code code = strict_->parse(data, len, realloc_if_needed).get(out);
    if (code != simdjson::DEPTH_ERROR) return code;
    if (!lenient_ && !allocate(lenient_, kJsonMaxDepth + 1)) return simdjson::MEMALLOC;
    code = lenient_->parse(data, len, realloc_if_needed).get(out);
    if (code != simdjson::SUCCESS) return code;
    return container_depth(out, 0) > kJsonMaxDepth ? simdjson::DEPTH_ERROR : simdjson::SUCCESS;
  }

 private:
  static bool allocate(std::unique_ptr<dom::parser>& parser, size_t depth) {
    parser = std::make_unique<dom::parser>();
    // Capacity grows with the documents; the depth limit stays.
    return parser->allocate(4096, depth) == simdjson::SUCCESS;
  }
  // Containers on the deepest path below and including `v`; stops counting past the limit.
  // Recursion is bounded by the lenient parser's own limit.
  static size_t container_depth(dom::element v, size_t above) {
    size_t deepest = above;
    if (v.type() == dom::element_type::ARRAY) {
      deepest = above + 1;
      for (dom::element item : dom::array(v)) {
        deepest = std::max(deepest, container_depth(item, above + 1));
        if (deepest > kJsonMaxDepth) break;
      }
    } else if (v.type() == dom::element_type::OBJECT) {
      deepest = above + 1;
      for (dom::key_value_pair kv : dom::object(v)) {
        deepest = std::max(deepest, container_depth(kv.value, above + 1));
        if (deepest > kJsonMaxDepth) break;
      }
    }
    return deepest;
  }

  std::unique_ptr<dom::parser> strict_;
  std::unique_ptr<dom::parser> lenient_;
};

// The file's text after one leading UTF-8 byte-order mark, if any.
std::string_view without_bom(const simdjson::padded_string& bytes) {
  std::string_view text(bytes.data(), bytes.size());
  return text.substr(utf8_bom_length(text));
}

std::string os_reason(int err) { return Error::io(err).display(); }

// The whole file in a padded buffer (read straight into it, no second copy), checked to be
// UTF-8; or the read failure.
std::variant<simdjson::padded_string, FileReadError> read_json_file(const std::filesystem::path& path) {
  auto fail = [&](std::string reason) {
    return parse_failure(fmt::format("failed to read json at {}: {}", path.string(), reason));
  };
  std::FILE* f = open_file(path, "rb");
  if (f == nullptr) return fail(os_reason(errno));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(f, &std::fclose);
  std::error_code ec;
  uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return fail(ec.message());
  simdjson::padded_string bytes{static_cast<size_t>(size)};
  if (size > 0 && bytes.data() == nullptr) return fail("not enough memory");
  size_t got = size == 0 ? 0 : std::fread(bytes.data(), 1, size_t(size), f);
  if (got != size) return fail(std::ferror(f) ? os_reason(errno) : std::string("file changed while reading"));
  std::string_view text(bytes.data(), bytes.size());
  size_t valid = utf8_valid_prefix(text);
  if (valid != text.size()) return fail(fmt::format("invalid UTF-8 at byte {}", valid));
  return bytes;
}

// ---- values ----

// The scalar text of a number element.
void append_number_text(std::string& out, dom::element v) {
  switch (v.type()) {
    case dom::element_type::INT64: json::append_int(out, int64_t(v.get_int64())); return;
    case dom::element_type::UINT64: json::append_uint(out, uint64_t(v.get_uint64())); return;
    default: json::append_float(out, double(v.get_double()));
  }
}

// Compact JSON text of a value; object members in ascending byte order of their keys (the first
// of repeated keys kept). Recursion is bounded by the parser's depth limit.
void append_json_value(std::string& out, dom::element v) {
  switch (v.type()) {
    case dom::element_type::ARRAY: {
      out.push_back('[');
      bool first = true;
      for (dom::element item : dom::array(v)) {
        if (!first) out.push_back(',');
        first = false;
        append_json_value(out, item);
      }
      out.push_back(']');
      return;
    }
    case dom::element_type::OBJECT: {
      std::vector<std::pair<std::string_view, dom::element>> members;
      for (dom::key_value_pair kv : dom::object(v)) members.emplace_back(kv.key, kv.value);
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      out.push_back('{');
      bool first = true;
      for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0 && members[i].first == members[i - 1].first) continue;
        if (!first) out.push_back(',');
        first = false;
        json::append_string(out, members[i].first);
        out.push_back(':');
        append_json_value(out, members[i].second);
      }
      out.push_back('}');
      return;
    }
    case dom::element_type::STRING: json::append_string(out, std::string_view(v.get_string())); return;
    case dom::element_type::BOOL: out += bool(v.get_bool()) ? "true" : "false"; return;
    case dom::element_type::NULL_VALUE: out += "null"; return;
    default: append_number_text(out, v);
  }
}

std::string json_value_text(dom::element v) {
  std::string out;
  out.reserve(128);
  append_json_value(out, v);
  return out;
}

// One step of a selector walk: the element reached, or nothing.
std::optional<dom::element> step(dom::element current, const JsonSelectorToken& token) {
  if (token.kind == JsonSelectorToken::Kind::Field) {
    if (current.type() != dom::element_type::OBJECT) return std::nullopt;
    dom::element found;
    if (dom::object(current).at_key(token.field).get(found) != simdjson::SUCCESS) return std::nullopt;
    return found;
  }
  if (current.type() != dom::element_type::ARRAY) return std::nullopt;
  dom::array array(current);
  if (token.index >= array.size()) return std::nullopt;
  dom::element found;
  if (array.at(size_t(token.index)).get(found) != simdjson::SUCCESS) return std::nullopt;
  return found;
}

std::optional<dom::element> select_json_value(dom::element row, const std::vector<JsonSelectorToken>& tokens) {
  std::optional<dom::element> current = row;
  for (const JsonSelectorToken& token : tokens) {
    current = step(*current, token);
    if (!current) return std::nullopt;
  }
  return current;
}

// ---- rows ----

// The column buffers of one file and the per-file selector plan.
class RowCollector {
 public:
  RowCollector(const std::vector<JsonSelector>& selectors, bool coerce)
      : selectors_(selectors), coerce_(coerce) {
    builders_.reserve(selectors.size());
    for (size_t i = 0; i < selectors.size(); ++i) {
      builders_.emplace_back(frame::DataType::text());
      if (selectors[i].single_key) single_keys_[*selectors[i].single_key].push_back(i);
    }
    found_.resize(selectors.size());
    have_.resize(selectors.size());
  }

  // Appends one cell per selector for this row (an object), or fails the file.
  std::optional<FileReadError> add_row(dom::element row, std::string_view where, uint64_t location) {
    // One pass over the members serves every single-key selector (first occurrence of a key).
    std::fill(have_.begin(), have_.end(), 0);
    if (!single_keys_.empty()) {
      for (dom::key_value_pair kv : dom::object(row)) {
        auto it = single_keys_.find(kv.key);
        if (it == single_keys_.end()) continue;
        for (size_t i : it->second) {
          if (have_[i]) continue;
          found_[i] = kv.value;
          have_[i] = 1;
        }
      }
    }
    for (size_t i = 0; i < selectors_.size(); ++i) {
      std::optional<dom::element> value;
      if (selectors_[i].single_key) {
        if (have_[i]) value = found_[i];
      } else {
        value = select_json_value(row, selectors_[i].tokens);
      }
      frame::ColumnBuilder& out = builders_[i];
      if (!value) {
        out.append_null();
        continue;
      }
      scratch_.clear();
      switch (value->type()) {
        case dom::element_type::NULL_VALUE: out.append_null(); continue;
        case dom::element_type::STRING: out.append_text(std::string_view(value->get_string())); continue;
        case dom::element_type::BOOL: out.append_text(bool(value->get_bool()) ? "true" : "false"); continue;
        case dom::element_type::ARRAY:
        case dom::element_type::OBJECT:
          if (!coerce_) {
            return FileReadError{std::string(kNonScalar),
                                 fmt::format("non-scalar value for selector {} at {} {}", selectors_[i].source,
                                             where, location)};
          }
          out.append_text(json_value_text(*value));
          continue;
        default:
          append_number_text(scratch_, *value);
          out.append_text(scratch_);
      }
    }
    ++rows_;
    return std::nullopt;
  }

  // The text frame: one column per selector, named by its source text.
  FileTextFrame finish() {
    if (selectors_.empty()) return frame::Frame::with_rows(rows_);
    std::vector<std::string> names;
    std::vector<frame::Column> columns;
    for (size_t i = 0; i < selectors_.size(); ++i) {
      names.push_back(selectors_[i].source);
      columns.push_back(builders_[i].finish());
    }
    Result<frame::Frame> made = frame::Frame::make(std::move(names), std::move(columns));
    if (!made.ok()) return parse_failure(fmt::format("failed to build dataframe: {}", made.error().display()));
    return std::move(made).value();
  }

 private:
  const std::vector<JsonSelector>& selectors_;
  bool coerce_;
  std::vector<frame::ColumnBuilder> builders_;
  std::unordered_map<std::string_view, std::vector<size_t>> single_keys_;
  std::vector<dom::element> found_;
  std::vector<uint8_t> have_;
  std::string scratch_;
  int64_t rows_ = 0;
};

std::string parser_message(simdjson::error_code code) { return simdjson::error_message(code); }

// The text frame of one file, or its failure.
FileTextFrame read_json_frame(const std::filesystem::path& path, JsonMode mode,
                                                          const std::vector<ColumnConfig>& declared,
                                                          bool coerce) {
  auto text = read_json_file(path);
  if (auto* failure = std::get_if<FileReadError>(&text)) return std::move(*failure);
  // The buffer's padding follows the text, so the parser may read past its end without a copy.
  std::string_view all = without_bom(std::get<simdjson::padded_string>(text));
  DepthBoundedParser parser;
  if (!parser.init()) return parse_failure("json parse error: out of memory");

  if (mode == JsonMode::Array) {
    dom::element root;
    simdjson::error_code code = parser.parse(all.data(), all.size(), false, root);
    if (code != simdjson::SUCCESS) return parse_failure(fmt::format("json parse error: {}", parser_message(code)));
    if (root.type() != dom::element_type::ARRAY) return parse_failure("expected json array at root");
    auto selectors = json_selector_columns(declared);
    if (auto* failure = std::get_if<FileReadError>(&selectors)) return std::move(*failure);
    RowCollector rows(std::get<0>(selectors), coerce);
    uint64_t index = 0;
    for (dom::element item : dom::array(root)) {
      if (item.type() != dom::element_type::OBJECT) {
        return parse_failure(fmt::format("expected json object at index {}", index));
      }
      if (auto failure = rows.add_row(item, "index", index)) return std::move(*failure);
      ++index;
    }
    return rows.finish();
  }

  auto selectors = json_selector_columns(declared);
  if (auto* failure = std::get_if<FileReadError>(&selectors)) return std::move(*failure);
  RowCollector rows(std::get<0>(selectors), coerce);
  uint64_t line_no = 0;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    size_t end = nl == std::string_view::npos ? all.size() : nl;
    std::string_view line = all.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? all.size() : nl + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode(line);
    if (line.empty()) continue;
    // The rest of the file and the buffer's padding follow the line, so the parser may read past
    // its end without a copy.
    dom::element value;
    simdjson::error_code code = parser.parse(line.data(), line.size(), false, value);
    if (code != simdjson::SUCCESS) {
      return parse_failure(fmt::format("json parse error at line {}: {}", line_no, parser_message(code)));
    }
    if (value.type() != dom::element_type::OBJECT) {
      return parse_failure(fmt::format("expected json object at line {}", line_no));
    }
    if (auto failure = rows.add_row(value, "line", line_no)) return std::move(*failure);
  }
  return rows.finish();
}

std::vector<std::string> sorted_keys(dom::object object) {
  std::set<std::string> keys;
  for (dom::key_value_pair kv : object) keys.emplace(kv.key);
  return {keys.begin(), keys.end()};
}

InputColumns probe_array(const std::filesystem::path& path) {
  auto text = read_json_file(path);
  if (auto* failure = std::get_if<FileReadError>(&text)) return std::move(*failure);
  DepthBoundedParser parser;
  if (!parser.init()) return parse_failure("json parse error: out of memory");
  dom::element root;
  std::string_view all = without_bom(std::get<simdjson::padded_string>(text));
  simdjson::error_code code = parser.parse(all.data(), all.size(), false, root);
  if (code != simdjson::SUCCESS) return parse_failure(fmt::format("json parse error: {}", parser_message(code)));
  if (root.type() != dom::element_type::ARRAY) return parse_failure("expected json array at root");
  dom::array array(root);
  if (array.size() == 0) return parse_failure("json array is empty");
  dom::element first = *array.begin();
  if (first.type() != dom::element_type::OBJECT) return parse_failure("expected json object at index 0");
  return sorted_keys(dom::object(first));
}

// Reads an ndjson file line by line up to its first object line.
InputColumns probe_ndjson(const std::filesystem::path& path) {
  auto read_failure = [&](std::string reason) {
    return parse_failure(fmt::format("failed to read json at {}: {}", path.string(), reason));
  };
  Result<LineReader> opened = LineReader::open(path);
  if (!opened.ok()) return read_failure(opened.error().display());
  LineReader reader = std::move(opened).value();
  DepthBoundedParser parser;
  if (!parser.init()) return parse_failure("json parse error: out of memory");

  std::optional<FileReadError> first_bad_line;
  std::string line;
  uint64_t line_no = 0;
  uint64_t offset = 0;  // bytes of the file before `line`
  while (true) {
    Result<bool> more = reader.next(line);
    if (!more.ok()) return read_failure(more.error().display());
    if (!*more) break;
    ++line_no;
    size_t valid = utf8_valid_prefix(line);
    if (valid != line.size()) return read_failure(fmt::format("invalid UTF-8 at byte {}", offset + valid));
    offset += line.size() + 1;
    std::string_view trimmed = line;
    if (line_no == 1) trimmed.remove_prefix(utf8_bom_length(trimmed));
    trimmed = trim_unicode(trimmed);
    if (trimmed.empty()) continue;
    dom::element value;
    simdjson::error_code code = parser.parse(trimmed.data(), trimmed.size(), true, value);
    if (code != simdjson::SUCCESS) {
      if (!first_bad_line) {
        first_bad_line = parse_failure(fmt::format("json parse error at line {}: {}", line_no, parser_message(code)));
      }
      continue;
    }
    if (value.type() != dom::element_type::OBJECT) {
      return parse_failure(fmt::format("expected json object at line {}", line_no));
    }
    return sorted_keys(dom::object(value));
  }
  if (first_bad_line) return std::move(*first_bad_line);
  return parse_failure(fmt::format("no json objects found in {}", path.string()));
}

class JsonAdapter final : public InputAdapter {
 public:
  std::string_view format_name() const override { return "json"; }
  InputColumns read_input_columns(const SourceConfig& source, const LocalInputFile& input,
                                  const std::vector<ColumnConfig>&) const override {
    return read_json_columns(source, input);
  }
  Result<std::vector<ReadOutput>> read_inputs(const SourceConfig& source, const std::vector<LocalInputFile>& inputs,
                                              const std::vector<ColumnConfig>& declared,
                                              const std::optional<std::string>& strategy,
                                              bool keep_raw) const override {
    return read_json_inputs(source, inputs, declared, strategy, keep_raw);
  }
};

}  // namespace

const InputAdapter& json_input_adapter() {
  static const JsonAdapter adapter;
  return adapter;
}

Result<std::vector<ReadOutput>> read_json_inputs(const SourceConfig& source,
                                                 const std::vector<LocalInputFile>& inputs,
                                                 const std::vector<ColumnConfig>& declared,
                                                 const std::optional<std::string>& strategy, bool keep_raw) {
  std::optional<JsonMode> mode = json_mode_of(source);
  bool coerce = source.cast_mode == "coerce";
  return read_text_frame_inputs(inputs, declared, strategy, keep_raw, [&](const LocalInputFile& input) -> FileTextFrame {
    if (!mode) return unsupported_mode(source);
    return read_json_frame(input.local_path, *mode, declared, coerce);
  });
}

InputColumns read_json_columns(const SourceConfig& source, const LocalInputFile& input) {
  std::optional<JsonMode> mode = json_mode_of(source);
  if (!mode) return unsupported_mode(source);
  return *mode == JsonMode::Array ? probe_array(input.local_path) : probe_ndjson(input.local_path);
}

}  // namespace vayl
