#include "engine/io/read/json_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <type_traits>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "engine/io/read/json_selector.h"
#include "engine/io/read/line_reader.h"
#include "engine/io/read/read_output.h"
#include "engine/io/read/text_morsels.h"
#include "engine/io/read/typed_frame.h"
#include "lib/base/error.h"
#include "lib/base/file.h"
#include "lib/base/parallel.h"
#include "lib/base/text.h"
#include "lib/formats/csv/value_parse.h"
#include "lib/formats/json/array_split.h"
#include "lib/formats/json/element.h"
#include "lib/formats/json/writer.h"
#include "lib/frame/column.h"
#include "lib/frame/compute.h"
#include "lib/frame/frame.h"

namespace vayl {

namespace {

constexpr std::string_view kParseError = "json_parse_error";
constexpr std::string_view kNonScalar = "json_selector_non_scalar";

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

using json::Element;
using json::ElementMember;
using json::Kind;

std::string os_reason(int err) { return Error::io(err).display(); }

// The whole file in a padded buffer (read straight into it, no second copy), checked to be
// UTF-8; or the read failure.
std::variant<json::PaddedBytes, FileReadError> read_json_file(const std::filesystem::path& path) {
  auto fail = [&](std::string reason) {
    return parse_failure(fmt::format("failed to read json at {}: {}", path.string(), reason));
  };
  std::FILE* f = open_file(path, "rb");
  if (f == nullptr) return fail(os_reason(errno));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(f, &std::fclose);
  std::error_code ec;
  uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return fail(ec.message());
  json::PaddedBytes bytes{static_cast<size_t>(size)};
  if (size > 0 && bytes.data() == nullptr) return fail("not enough memory");
  size_t got = size == 0 ? 0 : std::fread(bytes.data(), 1, size_t(size), f);
  if (got != size) return fail(std::ferror(f) ? os_reason(errno) : std::string("file changed while reading"));
  std::string_view text(bytes.data(), bytes.size());
  size_t valid = utf8_valid_prefix_parallel(text);
  if (valid != text.size()) return fail(fmt::format("invalid UTF-8 at byte {}", valid));
  return bytes;
}

// A file's bytes for the row reader: mapped where the platform maps the file, else read into a
// padded buffer; checked to be UTF-8. Movable, not copyable.
class JsonInput {
 public:
  std::string_view bytes() const {
    return mapped_.is_mapped() ? mapped_.bytes() : std::string_view(owned_.data(), owned_.size());
  }
  // Whether the parser's padding may be read after the bytes' end (else a value that ends near
  // the end of the file is parsed from a padded copy).
  bool padded() const { return !mapped_.is_mapped(); }
  // Drops the bytes; bytes() is empty afterwards.
  void close() {
    mapped_.close();
    owned_ = json::PaddedBytes();
  }

  static std::variant<JsonInput, FileReadError> open(const std::filesystem::path& path) {
    JsonInput in;
    Result<MappedFile> mapped = MappedFile::open(path, MapAccess::Random);
    if (!mapped.ok() || !mapped->is_mapped()) {
      // Empty files and unmappable ones; the plain read also words any failure to open.
      auto read = read_json_file(path);
      if (auto* failure = std::get_if<FileReadError>(&read)) return std::move(*failure);
      in.owned_ = std::move(std::get<json::PaddedBytes>(read));
      return in;
    }
    in.mapped_ = std::move(mapped).value();
    std::string_view text = in.mapped_.bytes();
    size_t valid = utf8_valid_prefix_parallel(text);
    if (valid != text.size()) {
      return parse_failure(fmt::format("failed to read json at {}: invalid UTF-8 at byte {}", path.string(), valid));
    }
    return in;
  }

 private:
  MappedFile mapped_;
  json::PaddedBytes owned_;
};

// ---- values ----

// The scalar text of a number element.
void append_number_text(std::string& out, const Element& v) {
  switch (v.kind()) {
    case Kind::kInt64: json::append_int(out, v.int64()); return;
    case Kind::kUint64: json::append_uint(out, v.uint64()); return;
    default: json::append_float(out, v.number());
  }
}

// Compact JSON text of a value; object members in ascending byte order of their keys (the first
// of repeated keys kept). Recursion is bounded by the parser's depth limit.
void append_json_value(std::string& out, const Element& v) {
  switch (v.kind()) {
    case Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (Element item : v.elements()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_value(out, item);
      }
      out.push_back(']');
      return;
    }
    case Kind::kObject: {
      std::vector<std::pair<std::string_view, Element>> members;
      for (ElementMember kv : v.members()) members.emplace_back(kv.key, kv.value);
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
    case Kind::kString: json::append_string(out, v.string()); return;
    case Kind::kBool: out += v.boolean() ? "true" : "false"; return;
    case Kind::kNull: out += "null"; return;
    default: append_number_text(out, v);
  }
}

// One step of a selector walk: the element reached, or nothing.
std::optional<Element> step(const Element& current, const JsonSelectorToken& token) {
  if (token.kind == JsonSelectorToken::Kind::Field) return current.find(token.field);
  return current.at(size_t(token.index));
}

std::optional<Element> select_json_value(const Element& row, const std::vector<JsonSelectorToken>& tokens) {
  std::optional<Element> current = row;
  for (const JsonSelectorToken& token : tokens) {
    current = step(*current, token);
    if (!current) return std::nullopt;
  }
  return current;
}

// ---- rows ----

// The text frame of `columns` (one per selector, named by its source text) with `rows` rows.
FileTextFrame text_frame(const std::vector<JsonSelector>& selectors, int64_t rows, std::vector<frame::Column> columns) {
  if (selectors.empty()) return frame::Frame::with_rows(rows);
  std::vector<std::string> names;
  for (const JsonSelector& selector : selectors) names.push_back(selector.source);
  Result<frame::Frame> made = frame::Frame::make(std::move(names), std::move(columns));
  if (!made.ok()) return parse_failure(fmt::format("failed to build dataframe: {}", made.error().display()));
  return std::move(made).value();
}

// Whether a selector's column declared as `type` is read straight into that type (typed_cell):
// every type a declared column can take but text (which the text column is already).
bool typed_in_place(const frame::DataType& type) {
  switch (type.id) {
    case frame::TypeId::Boolean:
    case frame::TypeId::Int8:
    case frame::TypeId::Int16:
    case frame::TypeId::Int32:
    case frame::TypeId::Int64:
    case frame::TypeId::UInt8:
    case frame::TypeId::UInt16:
    case frame::TypeId::UInt32:
    case frame::TypeId::UInt64:
    case frame::TypeId::Float32:
    case frame::TypeId::Float64:
    case frame::TypeId::Date:
    case frame::TypeId::Time:
      return true;
    case frame::TypeId::Datetime: return type.tz.empty();
    default: return false;
  }
}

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
    text_bytes_.resize(selectors.size());
  }

  // Reads the values of selector i straight into types[i] where typed_in_place, instead of into
  // text: each cell gets the value the non-strict cast (or the boolean rule) of its text gives,
  // and where that is null for a value that is there (no JSON null, no missing key) the cell is
  // null and, with `keep_bad`, its text is kept (take_bad_columns). The other selectors keep their
  // text columns. REQUIRES: no row added yet, types.size() == the selector count.
  void type_columns(const std::vector<frame::DataType>& types, bool keep_bad) {
    typed_.clear();
    typed_.resize(selectors_.size());
    for (size_t i = 0; i < types.size() && i < typed_.size(); ++i) {
      if (typed_in_place(types[i])) typed_[i].emplace(types[i]);
    }
    keep_bad_ = keep_bad;
  }

  // Appends one cell per selector for this row (an object), or fails the file.
  std::optional<FileReadError> add_row(const Element& row, std::string_view where, uint64_t location) {
    // One pass over the members serves every single-key selector (first occurrence of a key).
    std::fill(have_.begin(), have_.end(), 0);
    if (!single_keys_.empty()) {
      size_t member = 0;
      row.for_each_member([&](std::string_view key, Element value) {
        const std::vector<size_t>* targets = selectors_of(member++, key);
        if (targets == nullptr) return;
        for (size_t i : *targets) {
          if (have_[i]) continue;
          found_[i] = value;
          have_[i] = 1;
        }
      });
    }
    for (size_t i = 0; i < selectors_.size(); ++i) {
      std::optional<Element> value;
      if (selectors_[i].single_key) {
        if (have_[i]) value = found_[i];
      } else {
        value = select_json_value(row, selectors_[i].tokens);
      }
      TypedColumn* typed = typed_.empty() || !typed_[i] ? nullptr : &*typed_[i];
      if (!value || value->is_null()) {
        if (typed != nullptr) typed->values.append_null();
        else builders_[i].append_null();
        continue;
      }
      // The value's text, as the text column holds it; typed columns take some values directly.
      std::string_view text;
      switch (value->kind()) {
        case Kind::kString: text = value->string(); break;
        case Kind::kBool:
          // The boolean rule reads "true" and "false" as themselves.
          if (typed != nullptr && typed->type.id == frame::TypeId::Boolean) {
            typed->values.append_bool(value->boolean());
            continue;
          }
          text = value->boolean() ? "true" : "false";
          break;
        case Kind::kArray:
        case Kind::kObject:
          if (!coerce_) {
            return FileReadError{std::string(kNonScalar),
                                 fmt::format("non-scalar value for selector {} at {} {}", selectors_[i].source,
                                             where, location)};
          }
          scratch_.clear();
          append_json_value(scratch_, *value);
          text = scratch_;
          break;
        case Kind::kInt64: {
          const int64_t v = value->int64();
          if (typed != nullptr && add_integer(*typed, v)) continue;
          // The digits as json::append_int writes them, without a string between.
          text = std::string_view(digits_, size_t(std::to_chars(digits_, digits_ + sizeof digits_, v).ptr - digits_));
          break;
        }
        case Kind::kDouble: {
          const double v = value->number();
          // The shortest text of a float reads back as the same double.
          if (typed != nullptr && typed->type.id == frame::TypeId::Float64) {
            typed->values.append_value<double>(v);
            continue;
          }
          scratch_.clear();
          json::append_float(scratch_, v);
          text = scratch_;
          break;
        }
        default:
          scratch_.clear();
          append_number_text(scratch_, *value);
          text = scratch_;
      }
      if (typed != nullptr) add_typed_text(*typed, text);
      else append_text(i, text);
    }
    ++rows_;
    return std::nullopt;
  }

  int64_t rows() const { return rows_; }

  // Room for `rows` rows in all at the text sizes seen so far, so that the buffers seldom grow
  // (a grow copies).
  void reserve_rows(int64_t rows) {
    if (rows_ == 0 || rows <= rows_) return;
    for (size_t i = 0; i < builders_.size(); ++i) {
      if (!typed_.empty() && typed_[i]) {
        typed_[i]->values.reserve_rows(rows);
        continue;
      }
      builders_[i].reserve_rows(rows);
      builders_[i].reserve_data(size_t(double(text_bytes_[i]) / double(rows_) * double(rows - rows_)));
    }
  }

  // The columns, one per selector: text, or of its type where type_columns typed it. Leaves the
  // collector empty.
  std::vector<frame::Column> take_columns() {
    std::vector<frame::Column> columns;
    columns.reserve(builders_.size());
    for (size_t i = 0; i < builders_.size(); ++i) {
      columns.push_back(!typed_.empty() && typed_[i] ? typed_[i]->values.finish() : builders_[i].finish());
    }
    return columns;
  }

  // The kept texts of the values that did not convert, by selector: a text column of every row,
  // null but where a value was kept; nothing for a selector not typed, or without keep_bad.
  // Leaves them empty.
  std::vector<std::optional<frame::Column>> take_bad_columns() {
    std::vector<std::optional<frame::Column>> out(selectors_.size());
    if (!keep_bad_) return out;
    for (size_t i = 0; i < typed_.size(); ++i) {
      if (!typed_[i]) continue;
      TypedColumn& t = *typed_[i];
      out[i] = sparse_texts(t);
      std::vector<int64_t>().swap(t.bad_rows);
      std::vector<size_t>().swap(t.bad_ends);
      std::string().swap(t.bad_bytes);
    }
    return out;
  }

  // The text frame: one column per selector, named by its source text.
  FileTextFrame finish() { return text_frame(selectors_, rows_, take_columns()); }

 private:
  const std::vector<JsonSelector>& selectors_;
  bool coerce_;
  std::vector<frame::ColumnBuilder> builders_;
  std::unordered_map<std::string_view, std::vector<size_t>> single_keys_;
  // The single-key selectors of the `member`-th member's key: the previous row's answer when its
  // member at that position had the same key (rows mostly share one layout), else a lookup.
  const std::vector<size_t>* selectors_of(size_t member, std::string_view key) {
    if (member < layout_.size()) {
      const LayoutSlot& slot = layout_[member];
      if (slot.key.size() == key.size() && std::memcmp(slot.key.data(), key.data(), key.size()) == 0) {
        return slot.targets;
      }
    }
    auto it = single_keys_.find(key);
    const std::vector<size_t>* targets = it == single_keys_.end() ? nullptr : &it->second;
    if (member < kLayoutMembers) {
      if (member >= layout_.size()) layout_.resize(member + 1);
      layout_[member].key.assign(key);
      layout_[member].targets = targets;
    }
    return targets;
  }

  void append_text(size_t i, std::string_view v) {
    builders_[i].append_text(v);
    text_bytes_[i] += v.size();
  }

  // A selector's column read typed, and the texts of its values that did not convert.
  struct TypedColumn {
    explicit TypedColumn(const frame::DataType& t) : type(t), values(t) {}
    frame::DataType type;
    frame::ColumnBuilder values;
    std::vector<int64_t> bad_rows;  // rising
    std::string bad_bytes;
    std::vector<size_t> bad_ends;  // end of each kept text in bad_bytes
  };

  // The text column of rows_ rows holding t's kept texts at their rows, null elsewhere: its
  // buffers written at once, since nearly every row is null.
  frame::Column sparse_texts(const TypedColumn& t) const {
    const int64_t total = rows_;
    const size_t count = t.bad_rows.size();
    if (count == 0) return frame::Column::nulls(frame::DataType::text(), total);
    auto validity = std::make_shared<frame::Buffer>(size_t((total + 7) / 8), true);
    auto offsets = std::make_shared<frame::Buffer>(size_t(total + 1) * sizeof(int64_t), false);
    auto values = std::make_shared<frame::Buffer>(t.bad_bytes.size(), false);
    if (!t.bad_bytes.empty()) std::memcpy(values->data(), t.bad_bytes.data(), t.bad_bytes.size());
    int64_t* off = reinterpret_cast<int64_t*>(offsets->data());
    off[0] = 0;
    int64_t row = 0;  // rows whose end offset is written
    int64_t at = 0;   // bytes of the kept texts before `row`
    for (size_t k = 0; k < count; ++k) {
      const int64_t r = t.bad_rows[k];
      std::fill(off + row + 1, off + r + 1, at);
      at = int64_t(t.bad_ends[k]);
      off[r + 1] = at;
      frame::bit_set(validity->data(), r);
      row = r + 1;
    }
    std::fill(off + row + 1, off + total + 1, at);
    return frame::Column(frame::DataType::text(), total, total - int64_t(count), std::move(validity),
                         std::move(values), std::move(offsets));
  }

  // An int64 JSON value of a typed column where the cast of its digits is plainly the value
  // itself (within the target's range; within +-2^53 for a float); false leaves it to its text.
  static bool add_integer(TypedColumn& t, int64_t v) {
    constexpr int64_t kExactInDouble = int64_t(1) << 53;
    switch (t.type.id) {
      case frame::TypeId::Int64: t.values.append_value<int64_t>(v); return true;
      case frame::TypeId::Int32: return add_in_range<int32_t>(t, v);
      case frame::TypeId::Int16: return add_in_range<int16_t>(t, v);
      case frame::TypeId::Int8: return add_in_range<int8_t>(t, v);
      case frame::TypeId::UInt32: return add_in_range<uint32_t>(t, v);
      case frame::TypeId::UInt16: return add_in_range<uint16_t>(t, v);
      case frame::TypeId::UInt8: return add_in_range<uint8_t>(t, v);
      case frame::TypeId::UInt64:
        if (v < 0) return false;
        t.values.append_value<uint64_t>(uint64_t(v));
        return true;
      case frame::TypeId::Float64:
        if (v < -kExactInDouble || v > kExactInDouble) return false;
        t.values.append_value<double>(double(v));
        return true;
      default: return false;
    }
  }
  template <class T>
  static bool add_in_range(TypedColumn& t, int64_t v) {
    if (v < int64_t(std::numeric_limits<T>::min()) || v > int64_t(std::numeric_limits<T>::max())) return false;
    t.values.append_value<T>(T(v));
    return true;
  }

  // The cast of a value's text into its typed column (the parsers of the text casts); a text
  // that does not convert is a null cell whose text is kept.
  void add_typed_text(TypedColumn& t, std::string_view text) {
    if (typed_cell(t, text)) return;
    t.values.append_null();
    if (!keep_bad_) return;
    t.bad_rows.push_back(rows_);
    t.bad_bytes.append(text);
    t.bad_ends.push_back(t.bad_bytes.size());
  }
  static bool typed_cell(TypedColumn& t, std::string_view text) {
    return csv::parse_typed_text(t.type, text, [&](auto v) {
      if constexpr (std::is_same_v<decltype(v), bool>) {
        t.values.append_bool(v);
      } else {
        t.values.append_value<decltype(v)>(v);
      }
    });
  }

  // The members of the previous row remembered by position, up to kLayoutMembers of them.
  struct LayoutSlot {
    std::string key;
    const std::vector<size_t>* targets = nullptr;
  };
  static constexpr size_t kLayoutMembers = 256;
  std::vector<LayoutSlot> layout_;
  std::vector<Element> found_;
  std::vector<uint8_t> have_;
  std::vector<size_t> text_bytes_;
  std::vector<std::optional<TypedColumn>> typed_;  // by selector; empty when nothing is typed
  bool keep_bad_ = false;
  std::string scratch_;
  char digits_[24] = {};
  int64_t rows_ = 0;
};

// ---- pieces read in parallel ----
//
// A large file is read in pieces on the shared worker pool, each piece with its own parser and
// column builders; the pieces' columns are joined in file order. The result, the first failure in
// file order included, is that of one pass from the start.

// Files below this size are read in one piece.
constexpr size_t kPieceMinFile = size_t(4) << 20;

// Rows read before a piece's buffers are sized for the whole piece from them.
constexpr int64_t kProbeRows = 256;

// One piece's rows (its collector) and its first failure.
struct Piece {
  std::optional<RowCollector> rows;
  std::optional<FileReadError> failure;
};

// The columns of one selector from every piece joined in order; a single piece's is taken as is.
Result<frame::Column> join_parts(std::vector<frame::Column>& parts) {
  if (parts.size() == 1) return std::move(parts.front());
  return frame::concat(parts);
}

// The frame of the pieces' columns joined in order, or the first piece's failure. `release` is
// called first: the file's bytes are not needed any more. Columns are joined one after another
// (each from its pieces in parallel), and each column's pieces are dropped once joined, so that
// little more than one column is held twice. With `bad`, also the pieces' kept texts of values
// that did not convert (RowCollector::take_bad_columns), joined likewise.
FileTextFrame join_pieces(const std::vector<JsonSelector>& selectors, std::vector<Piece>& pieces,
                          const std::function<void()>& release,
                          std::vector<std::optional<frame::Column>>* bad = nullptr) {
  for (Piece& piece : pieces) {
    if (piece.failure) return std::move(*piece.failure);
  }
  release();
  int64_t rows = 0;
  std::vector<std::vector<frame::Column>> parts(selectors.size());
  std::vector<std::vector<frame::Column>> bad_parts(selectors.size());
  for (Piece& piece : pieces) {
    rows += piece.rows->rows();
    std::vector<frame::Column> columns = piece.rows->take_columns();
    if (bad != nullptr) {
      std::vector<std::optional<frame::Column>> texts = piece.rows->take_bad_columns();
      for (size_t c = 0; c < texts.size() && c < bad_parts.size(); ++c) {
        if (texts[c]) bad_parts[c].push_back(std::move(*texts[c]));
      }
    }
    piece.rows.reset();
    for (size_t c = 0; c < columns.size(); ++c) parts[c].push_back(std::move(columns[c]));
  }
  auto joined_or_failure = [](std::vector<frame::Column>& of, frame::Column& into) -> std::optional<FileReadError> {
    Result<frame::Column> joined = join_parts(of);
    if (!joined.ok()) return parse_failure(fmt::format("failed to build dataframe: {}", joined.error().display()));
    into = std::move(joined).value();
    std::vector<frame::Column>().swap(of);
    return std::nullopt;
  };
  std::vector<frame::Column> columns(selectors.size());
  if (bad != nullptr) bad->assign(selectors.size(), std::nullopt);
  for (size_t c = 0; c < selectors.size(); ++c) {
    if (auto failure = joined_or_failure(parts[c], columns[c])) return std::move(*failure);
    if (bad != nullptr && !bad_parts[c].empty() && bad_parts[c].size() == pieces.size()) {
      (*bad)[c].emplace();
      if (auto failure = joined_or_failure(bad_parts[c], *(*bad)[c])) return std::move(*failure);
    }
  }
  return text_frame(selectors, rows, std::move(columns));
}

// JSON white space.
inline bool json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A printable ASCII byte: a whole character that is no white space.
inline bool is_visible_ascii(char c) { return c > ' ' && c < '\x7F'; }

// The lines of `text` from `begin` (a line start) to `end` (just after a line feed, or the end),
// numbered from `first_line`, into `rows`; the first failure stops. The text's padding follows
// it, so the parser may read past a line's end without a copy.
std::optional<FileReadError> read_ndjson_lines(std::string_view text, bool padded, size_t begin, size_t end,
                                               uint64_t first_line, json::ElementParser& parser, RowCollector& rows,
                                               uint64_t* lines = nullptr) {
  // Lines ending this close to the end of unpadded bytes are parsed from a padded copy.
  const size_t pad = json::kPadding;
  const size_t copy_after = padded ? text.size() : (text.size() > pad ? text.size() - pad : 0);
  uint64_t line_no = first_line - 1;
  size_t pos = begin;
  while (pos < end) {
    const void* hit = std::memchr(text.data() + pos, '\n', end - pos);
    size_t stop = hit ? size_t(static_cast<const char*>(hit) - text.data()) : end;
    std::string_view line = text.substr(pos, stop - pos);
    pos = hit ? stop + 1 : end;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line that starts and ends with a visible ASCII byte has nothing to trim.
    if (line.empty() || !is_visible_ascii(line.front()) || !is_visible_ascii(line.back())) line = trim_unicode(line);
    if (line.empty()) continue;
    const bool copy = size_t(line.data() + line.size() - text.data()) > copy_after;
    Result<Element> parsed = parser.parse(line.data(), line.size(), !copy);
    if (!parsed.ok()) {
      return parse_failure(fmt::format("json parse error at line {}: {}", line_no, parsed.error().display()));
    }
    const Element& value = *parsed;
    if (!value.is_object()) {
      return parse_failure(fmt::format("expected json object at line {}", line_no));
    }
    if (auto failure = rows.add_row(value, "line", line_no)) return failure;
    if (rows.rows() == kProbeRows) {
      const double used = double(pos - begin);
      rows.reserve_rows(int64_t(double(kProbeRows) * double(end - begin) / used * 1.1) + 16);
    }
  }
  if (lines != nullptr) *lines = line_no - (first_line - 1);
  return std::nullopt;
}

// The lines of [begin, end) (a line start; just after a line feed or the end) read in pieces on
// the pool. Pieces end just after a line feed, so each starts a line; they are read with their
// lines numbered from 1 and count them, so that the caller renumbers the one piece whose failure
// it reports (read_again). One worker, a range below kPieceMinFile, or `split` false reads one
// piece: joining pieces would only copy the columns.
struct NdjsonPieces {
  std::string_view all;
  bool padded = false;
  const std::vector<JsonSelector>* selectors = nullptr;
  bool coerce = false;
  bool split = true;
  std::vector<size_t> cut;
  std::vector<Piece> pieces;
  std::vector<uint64_t> lines;
  // When set: the types each piece reads its columns into (RowCollector::type_columns), and
  // whether it keeps the texts of the values that do not convert.
  const std::vector<frame::DataType>* types = nullptr;
  bool keep_bad = false;

  void read(size_t begin, size_t end) {
    cut.assign(1, begin);
    if (split && end - begin >= kPieceMinFile && thread_count() > 1) {
      const size_t step = json::piece_bytes(end - begin);
      while (end - cut.back() > step) {
        const void* hit = std::memchr(all.data() + cut.back() + step, '\n', end - cut.back() - step);
        if (hit == nullptr) break;
        cut.push_back(size_t(static_cast<const char*>(hit) - all.data()) + 1);
      }
    }
    cut.push_back(end);
    const size_t n = cut.size() - 1;
    pieces.clear();
    pieces.resize(n);
    lines.assign(n, 0);
    parallel_for(int64_t(n), 1, [&](int64_t lo, int64_t hi) {
      for (int64_t k = lo; k < hi; ++k) read_piece(size_t(k), 1);
    });
  }

  void read_piece(size_t k, uint64_t first_line) {
    Piece& piece = pieces[k];
    json::ElementParser parser(kJsonMaxDepth);
    if (!parser.init()) {
      piece.failure = parse_failure("json parse error: out of memory");
      return;
    }
    piece.rows.emplace(*selectors, coerce);
    if (types != nullptr) piece.rows->type_columns(*types, keep_bad);
    piece.failure = read_ndjson_lines(all, padded, cut[k], cut[k + 1], first_line, parser, *piece.rows, &lines[k]);
  }

  // The first failing piece, or pieces.size().
  size_t first_failed() const {
    size_t k = 0;
    while (k < pieces.size() && !pieces[k].failure) ++k;
    return k;
  }

  // Reads the first failing piece again with its lines numbered after `lines_before` lines (of
  // the input before this range), for its message.
  void read_again(uint64_t lines_before) {
    const size_t failed = first_failed();
    if (failed == pieces.size()) return;
    uint64_t before = lines_before;
    for (size_t k = 0; k < failed; ++k) before += lines[k];
    if (before > 0) read_piece(failed, before + 1);
  }

  uint64_t total_lines() const {
    uint64_t n = 0;
    for (uint64_t l : lines) n += l;
    return n;
  }
};

FileTextFrame read_ndjson(std::string_view all, bool padded, const std::vector<JsonSelector>& selectors, bool coerce,
                          const std::function<void()>& release) {
  NdjsonPieces read{all, padded, &selectors, coerce, true, {}, {}, {}};
  read.read(0, all.size());
  read.read_again(0);
  return join_pieces(selectors, read.pieces, release);
}

// A parse of array elements in pieces (parse_array_pieces, parse_array_elements): the number of
// pieces first, then each piece's elements with the index of its first; false when the pieces
// do not parse.
using ArrayPieceParse = std::function<bool(const std::function<void(size_t)>&,
                                           const std::function<void(size_t, uint64_t, const Element&)>&)>;

// How array rows are read into their columns: all as text (no `types`), or each piece's columns
// read straight into `types` (RowCollector::type_columns), keeping the texts of the values that
// do not convert with `keep_bad`, which are then joined into `bad` (join_pieces).
struct ArrayRowTypes {
  const std::vector<frame::DataType>* types = nullptr;
  bool keep_bad = false;
  std::vector<std::optional<frame::Column>>* bad = nullptr;
};

// The rows of array elements read in pieces by `parse`, indexes counted from `first_index`;
// nothing when the pieces do not parse.
std::optional<FileTextFrame> read_array_rows(const ArrayPieceParse& parse, uint64_t first_index,
                                             const std::vector<JsonSelector>& selectors, bool coerce,
                                             const std::function<void()>& release, const ArrayRowTypes& typed = {}) {
  std::vector<Piece> pieces;
  bool parsed = parse([&](size_t n) { pieces.resize(n); },
                      [&](size_t k, uint64_t index, const Element& items) {
                        Piece& piece = pieces[k];
                        piece.rows.emplace(selectors, coerce);
                        if (typed.types != nullptr) piece.rows->type_columns(*typed.types, typed.keep_bad);
                        const int64_t count = int64_t(items.size());
                        index += first_index;
                        for (Element item : items.elements()) {
                          if (!item.is_object()) {
                            piece.failure = parse_failure(fmt::format("expected json object at index {}", index));
                            break;
                          }
                          if ((piece.failure = piece.rows->add_row(item, "index", index))) break;
                          if (piece.rows->rows() == kProbeRows) piece.rows->reserve_rows(count);
                          ++index;
                        }
                      });
  if (!parsed) return std::nullopt;
  return join_pieces(selectors, pieces, release, typed.types != nullptr ? typed.bad : nullptr);
}

// The array's rows read in pieces (parse_array_pieces); nothing when the pieces do not parse.
std::optional<FileTextFrame> read_array_pieces(std::string_view all, const std::vector<JsonSelector>& selectors,
                                               bool coerce, const std::function<void()>& release) {
  const ArrayPieceParse parse = [&](const auto& start, const auto& visit) {
    return json::parse_array_pieces(all, kJsonMaxDepth, start, visit);
  };
  return read_array_rows(parse, 0, selectors, coerce, release);
}

// Parses `all` whole as one document into `root`; the failure unless its root is an array.
// `padded`: `all` is followed by the parser's padding, so it is parsed in place.
std::optional<FileReadError> parse_root_array(json::ElementParser& parser, std::string_view all, bool padded,
                                              Element& root) {
  if (!parser.init()) return parse_failure("json parse error: out of memory");
  Result<Element> parsed = parser.parse(all.data(), all.size(), padded);
  if (!parsed.ok()) return parse_failure(fmt::format("json parse error: {}", parsed.error().display()));
  root = *parsed;
  if (!root.is_array()) return parse_failure("expected json array at root");
  return std::nullopt;
}

// The text frame of one file, or its failure.
FileTextFrame read_json_frame(const std::filesystem::path& path, JsonMode mode,
                                                          const std::vector<ColumnConfig>& declared,
                                                          bool coerce) {
  auto opened = JsonInput::open(path);
  if (auto* failure = std::get_if<FileReadError>(&opened)) return std::move(*failure);
  JsonInput& input = std::get<JsonInput>(opened);
  std::string_view all = input.bytes();
  all.remove_prefix(utf8_bom_length(all));
  auto selectors = json_selector_columns(declared);
  // Once every row is read, the file's bytes are dropped before the columns are joined.
  const std::function<void()> release = [&] { input.close(); };

  if (mode == JsonMode::Ndjson) {
    if (auto* failure = std::get_if<FileReadError>(&selectors)) return std::move(*failure);
    return read_ndjson(all, input.padded(), std::get<0>(selectors), coerce, release);
  }

  if (all.size() >= kPieceMinFile && std::holds_alternative<std::vector<JsonSelector>>(selectors)) {
    if (std::optional<FileTextFrame> read = read_array_pieces(all, std::get<0>(selectors), coerce, release)) {
      return std::move(*read);
    }
  }
  json::ElementParser parser(kJsonMaxDepth);
  Element root;
  if (std::optional<FileReadError> failure = parse_root_array(parser, all, input.padded(), root)) {
    return std::move(*failure);
  }
  if (auto* failure = std::get_if<FileReadError>(&selectors)) return std::move(*failure);
  RowCollector rows(std::get<0>(selectors), coerce);
  uint64_t index = 0;
  for (Element item : root.elements()) {
    if (!item.is_object()) {
      return parse_failure(fmt::format("expected json object at index {}", index));
    }
    if (auto failure = rows.add_row(item, "index", index)) return std::move(*failure);
    ++index;
  }
  return rows.finish();
}

// ---- morsels ----

// The conversion of a morsel's columns (one per selector) read typed (RowCollector::type_columns)
// into its raw and typed frames: the typed frame is the whole read's (its typed columns hold what
// the casts of their texts give; the others are cast as the whole read casts them) and the raw
// frame is sparse, as the CSV morsel read's is: a column read typed holds only the texts of its
// values that did not convert, any other its text column, shared with the typed frame.
struct TypedMorselFinalize {
  const LocalInputFile& input;
  const std::vector<ColumnConfig>& declared;
  const std::optional<std::string>& strategy;
  bool keep_raw;
  std::vector<frame::DataType> types;  // the declared type of each selector's column

  // REQUIRES: columns read with `types`; with keep_raw, bad.size() == the frame's column count
  // and a column present for each column read typed.
  Result<MorselRows> operator()(frame::Frame columns, std::vector<std::optional<frame::Column>> bad) const {
    VAYL_ASSIGN_OR_RETURN(ReadSchema schema, input_dtype_schema(columns.names(), declared, strategy));
    std::optional<frame::Frame> raw;
    if (keep_raw) {
      std::vector<frame::Column> texts;
      texts.reserve(columns.num_columns());
      for (size_t c = 0; c < columns.num_columns(); ++c) {
        if (c < bad.size() && bad[c]) texts.push_back(std::move(*bad[c]));
        else texts.push_back(columns.column(c));
      }
      VAYL_ASSIGN_OR_RETURN(raw, frame::Frame::make(columns.names(), std::move(texts)));
      VAYL_ASSIGN_OR_RETURN(raw, raw_text_frame(*raw));
    }
    VAYL_ASSIGN_OR_RETURN(frame::Frame typed, build_typed_frame(columns, schema));
    VAYL_ASSIGN_OR_RETURN(ReadOutput out, finalize_read_output(input, std::move(raw), std::move(typed), strategy));
    ReadOutput::Read& r = *out.as_read();
    return MorselRows{std::move(r.raw), std::move(r.typed)};
  }
};

// The typed conversion of an input's morsels, or nothing when the names do not type (the text
// conversion then words it).
std::optional<TypedMorselFinalize> typed_morsel_finalize(const LocalInputFile& input,
                                                         const std::vector<JsonSelector>& selectors,
                                                         const std::vector<ColumnConfig>& declared,
                                                         const std::optional<std::string>& strategy, bool keep_raw) {
  std::vector<std::string> names;
  for (const JsonSelector& selector : selectors) names.push_back(selector.source);
  Result<ReadSchema> schema = input_dtype_schema(names, declared, strategy);
  if (!schema.ok()) return std::nullopt;
  std::unordered_map<std::string_view, frame::DataType> by_name;
  for (const auto& [name, type] : *schema) by_name.emplace(name, type);
  TypedMorselFinalize out{input, declared, strategy, keep_raw, {}};
  for (const std::string& name : names) {
    auto it = by_name.find(name);
    out.types.push_back(it == by_name.end() ? frame::DataType::text() : it->second);
  }
  return out;
}

// An ndjson input read in morsels: byte ranges of about the target size ending just after a line
// feed, each read in pieces on the pool (NdjsonPieces) straight into the
// declared types, with a sparse raw frame (TypedMorselFinalize). Lines are numbered from 1 within a morsel; the morsel whose failure
// is reported is read again with the lines of the morsels before it counted, and it and the rest
// of the file are checked to be UTF-8 first, since the whole read reports invalid UTF-8 anywhere before
// any row's failure. When the read-ahead keeps a morsel for every worker (`split` false), each
// morsel is read in one piece: the morsels already keep the pool busy, and joining a morsel's
// pieces would copy all its columns once more.
class NdjsonMorselSource final : public MorselSource {
 public:
  NdjsonMorselSource(const std::filesystem::path& path, MappedFile& file, const std::vector<JsonSelector>& selectors,
                     bool coerce, TextMorselFinalize finalize, uint64_t target, bool split,
                     std::optional<TypedMorselFinalize> typed)
      : path_(path), file_(file), selectors_(selectors), coerce_(coerce), finalize_(std::move(finalize)),
        target_(std::max<uint64_t>(1, target)), split_(split), typed_(std::move(typed)) {
    std::string_view text = file.bytes();
    bom_ = utf8_bom_length(text);
    all_ = text.substr(bom_);
  }

  Result<std::optional<MorselJob>> next() override {
    if (planned_all_) return std::optional<MorselJob>();
    auto rec = std::make_shared<Region>();
    rec->begin = next_;
    rec->end = all_.size();
    if (uint64_t(next_) + target_ < all_.size()) {
      const size_t from = next_ + size_t(target_);
      if (const void* hit = std::memchr(all_.data() + from, '\n', all_.size() - from)) {
        rec->end = size_t(static_cast<const char*>(hit) - all_.data()) + 1;
      }
    }
    planned_all_ = rec->end >= all_.size();
    next_ = rec->end;
    regions_.push_back(rec);
    MorselJob job = [this, rec]() { return read_region(*rec); };
    return std::optional<MorselJob>(std::move(job));
  }

  Result<MorselOutcome> settle(MorselOutcome outcome) override {
    std::shared_ptr<Region> rec = std::move(regions_.front());
    regions_.pop_front();
    if (std::holds_alternative<FileReadError>(outcome)) {
      // Invalid UTF-8 here or further on is reported first, as by the whole read.
      const size_t valid = utf8_valid_prefix_parallel(all_.substr(rec->begin));
      if (rec->begin + valid != all_.size()) return MorselOutcome(utf8_failure(rec->begin + valid));
      if (rec->read.first_failed() < rec->read.pieces.size()) {
        rec->read.read_again(lines_before_);
        return MorselOutcome(std::move(*rec->read.pieces[rec->read.first_failed()].failure));
      }
      return outcome;
    }
    lines_before_ += rec->lines;
    done_ = rec->end;
    return outcome;
  }

  void consumed() override {
    file_.release_pages(released_, bom_ + done_);
    released_ = bom_ + done_;
  }

 private:
  struct Region {
    size_t begin = 0;
    size_t end = 0;
    NdjsonPieces read;
    uint64_t lines = 0;
  };

  FileReadError utf8_failure(size_t pos_in_all) const {
    return parse_failure(
        fmt::format("failed to read json at {}: invalid UTF-8 at byte {}", path_.string(), bom_ + pos_in_all));
  }

  // Runs on the pool. A failure's outcome is only a marker: settle words it. The region's bytes
  // are not checked to be UTF-8 first: the parser checks every line it reads, and what it does
  // not read (line ends, blank lines, the white space trimmed around a line) is white space, so
  // a region whose lines all read is valid UTF-8; a failing one is checked in settle.
  Result<MorselOutcome> read_region(Region& rec) const {
    rec.read = NdjsonPieces{all_, false, &selectors_, coerce_, split_, {}, {}, {}};
    if (typed_) {
      rec.read.types = &typed_->types;
      rec.read.keep_bad = typed_->keep_raw;
    }
    rec.read.read(rec.begin, rec.end);
    if (rec.read.first_failed() < rec.read.pieces.size()) return MorselOutcome(FileReadError{});
    rec.lines = rec.read.total_lines();
    std::vector<std::optional<frame::Column>> bad;
    FileTextFrame text = join_pieces(selectors_, rec.read.pieces, [] {}, typed_ ? &bad : nullptr);
    if (auto* failure = std::get_if<FileReadError>(&text)) return MorselOutcome(std::move(*failure));
    frame::Frame& frame = std::get<TextFrame>(text).frame;
    if (typed_) {
      VAYL_ASSIGN_OR_RETURN(MorselRows rows, (*typed_)(std::move(frame), std::move(bad)));
      return MorselOutcome(std::move(rows));
    }
    VAYL_ASSIGN_OR_RETURN(MorselRows rows, finalize_(std::move(frame), nullptr));
    return MorselOutcome(std::move(rows));
  }

  const std::filesystem::path& path_;
  MappedFile& file_;
  const std::vector<JsonSelector>& selectors_;
  const bool coerce_;
  const TextMorselFinalize finalize_;
  const uint64_t target_;
  const bool split_;
  const std::optional<TypedMorselFinalize> typed_;
  size_t bom_ = 0;
  std::string_view all_;
  size_t next_ = 0;
  bool planned_all_ = false;
  std::deque<std::shared_ptr<Region>> regions_;
  uint64_t lines_before_ = 0;
  size_t done_ = 0;      // end of the last region delivered
  size_t released_ = 0;  // file offset up to which pages were given back
};

// What the morsel reads of both modes begin with: the selectors, the conversion of a morsel's
// frame and the mapped bytes.
struct JsonMorselStart {
  std::vector<JsonSelector> selectors;
  TextMorselFinalize finalize;
  MappedFile file;
};

// The start of a morsel read, or nullopt when the input is left to the whole read (selectors that
// fail, names that cannot be typed, bytes that are not mapped).
std::optional<JsonMorselStart> start_json_morsels(const LocalInputFile& input, const std::vector<ColumnConfig>& declared,
                                                  const std::optional<std::string>& strategy, bool keep_raw,
                                                  bool coerce) {
  auto selectors = json_selector_columns(declared);
  if (!std::holds_alternative<std::vector<JsonSelector>>(selectors)) return std::nullopt;
  JsonMorselStart start{std::move(std::get<0>(selectors)), text_morsel_finalize(input, declared, strategy, keep_raw),
                        {}};
  if (!text_morsels_convert(start.finalize, RowCollector(start.selectors, coerce).finish())) return std::nullopt;
  Result<MappedFile> mapped = MappedFile::open(input.local_path, MapAccess::Random);
  if (!mapped.ok() || !mapped->is_mapped()) return std::nullopt;
  start.file = std::move(mapped).value();
  return start;
}

// The morsel read of an ndjson input, or nullopt when it is left to the whole read.
Result<std::optional<std::optional<FileReadError>>> read_ndjson_morsels(
    const LocalInputFile& input, const std::vector<ColumnConfig>& declared, const std::optional<std::string>& strategy,
    bool keep_raw, bool coerce, const MorselOptions& options, const MorselConsumer& consumer) {
  using Out = std::optional<std::optional<FileReadError>>;
  std::optional<JsonMorselStart> start = start_json_morsels(input, declared, strategy, keep_raw, coerce);
  if (!start) return Out();
  const bool split = options.max_in_flight < size_t(std::max(1, thread_count()));
  std::optional<TypedMorselFinalize> typed = typed_morsel_finalize(input, start->selectors, declared, strategy,
                                                                   keep_raw);
  NdjsonMorselSource source(input.local_path, start->file, start->selectors, coerce, std::move(start->finalize),
                            options.target_bytes, split, std::move(typed));
  VAYL_ASSIGN_OR_RETURN(std::optional<FileReadError> done, read_morsels(source, options, consumer));
  return Out(std::move(done));
}

// An array input read in morsels: runs of whole elements of about the target size, cut at the
// separators that an ArraySeparatorScan finds ahead of the jobs, each checked to be UTF-8 and read
// in pieces on the pool (parse_array_elements) straight into the declared types, with a sparse raw
// frame (TypedMorselFinalize), as the ndjson morsels are; where the names do not type, the text
// columns are cast as the whole read casts its frame. The first invalid UTF-8 byte is reported as
// the whole read reports it (the runs before it were checked). Any other failure (a run that does
// not parse, an element that is no object or holds a non-scalar) is worded by the whole read of
// the file, which alone knows which failure comes first: a document that does not parse anywhere
// fails as such before any element's failure.
class ArrayMorselSource final : public MorselSource {
 public:
  ArrayMorselSource(const std::filesystem::path& path, MappedFile& file, size_t bom, std::string_view all,
                    json::ArraySeparatorScan& scan, const std::vector<JsonSelector>& selectors, bool coerce,
                    std::function<FileTextFrame()> whole, TextMorselFinalize finalize, uint64_t target,
                    std::optional<TypedMorselFinalize> typed)
      : path_(path), file_(file), bom_(bom), all_(all), scan_(scan), selectors_(selectors), coerce_(coerce),
        whole_(std::move(whole)), finalize_(std::move(finalize)), target_(std::max<uint64_t>(1, target)),
        typed_(std::move(typed)) {
    seps_.push_back(scan.open());
  }

  Result<std::optional<MorselJob>> next() override {
    if (planned_all_) return std::optional<MorselJob>();
    auto run = std::make_shared<Run>();
    const size_t from = seps_.front();
    bool split = true;
    while (split && !scan_.done() && seps_.back() - from < target_) split = scan_.scan(size_t(target_), seps_);
    if (!split) {
      // The document does not split: the whole read words why.
      run->broken = true;
      planned_all_ = true;
    } else {
      size_t cut = 1;
      while (cut + 1 < seps_.size() && seps_[cut] - from < target_) ++cut;
      run->seps.assign(seps_.begin(), seps_.begin() + std::ptrdiff_t(cut) + 1);
      run->first_index = first_index_;
      first_index_ += cut;
      seps_.erase(seps_.begin(), seps_.begin() + std::ptrdiff_t(cut));
      planned_all_ = scan_.done() && seps_.size() == 1;
    }
    runs_.push_back(run);
    MorselJob job = [this, run]() { return read_run(*run); };
    return std::optional<MorselJob>(std::move(job));
  }

  Result<MorselOutcome> settle(MorselOutcome outcome) override {
    std::shared_ptr<Run> run = std::move(runs_.front());
    runs_.pop_front();
    if (run->bad_utf8) {
      return MorselOutcome(parse_failure(
          fmt::format("failed to read json at {}: invalid UTF-8 at byte {}", path_.string(), bom_ + *run->bad_utf8)));
    }
    if (run->broken) {
      FileTextFrame whole = whole_();
      if (auto* failure = std::get_if<FileReadError>(&whole)) return MorselOutcome(std::move(*failure));
      return Error::message(
          fmt::format("json array at {} reads whole but not in runs of elements", path_.string()));
    }
    done_ = run->seps.back();
    return outcome;
  }

  void consumed() override {
    file_.release_pages(released_, bom_ + done_);
    released_ = bom_ + done_;
  }

 private:
  struct Run {
    std::vector<size_t> seps;  // the separators around the run's elements
    uint64_t first_index = 0;
    bool broken = false;             // the run does not read: the whole read decides
    std::optional<size_t> bad_utf8;  // offset in the text of the first invalid byte
  };

  // Runs on the pool. A failure's outcome is only a marker: settle words it.
  Result<MorselOutcome> read_run(Run& run) const {
    if (run.broken) return MorselOutcome(FileReadError{});
    // The bytes from the run's first separator (the '[' or a comma) to its last (a comma or the
    // ']'); the first run also checks what comes before the '[', the last what follows the ']'.
    const size_t begin = run.first_index == 0 ? 0 : run.seps.front();
    const size_t end = run.seps.back() == scan_.close() ? all_.size() : run.seps.back();
    const size_t valid = utf8_valid_prefix_parallel(all_.substr(begin, end - begin));
    if (begin + valid != end) {
      run.bad_utf8 = begin + valid;
      return MorselOutcome(FileReadError{});
    }
    const ArrayPieceParse parse = [&](const auto& start, const auto& visit) {
      return json::parse_array_elements(all_, run.seps, kJsonMaxDepth, start, visit);
    };
    std::vector<std::optional<frame::Column>> bad;
    const ArrayRowTypes types{typed_ ? &typed_->types : nullptr, typed_ && typed_->keep_raw, &bad};
    std::optional<FileTextFrame> text = read_array_rows(parse, run.first_index, selectors_, coerce_, [] {}, types);
    if (!text || std::holds_alternative<FileReadError>(*text)) {
      run.broken = true;
      return MorselOutcome(FileReadError{});
    }
    frame::Frame& frame = std::get<TextFrame>(*text).frame;
    if (typed_) {
      VAYL_ASSIGN_OR_RETURN(MorselRows rows, (*typed_)(std::move(frame), std::move(bad)));
      return MorselOutcome(std::move(rows));
    }
    VAYL_ASSIGN_OR_RETURN(MorselRows rows, finalize_(std::move(frame), nullptr));
    return MorselOutcome(std::move(rows));
  }

  const std::filesystem::path& path_;
  MappedFile& file_;
  const size_t bom_;
  const std::string_view all_;
  json::ArraySeparatorScan& scan_;
  const std::vector<JsonSelector>& selectors_;
  const bool coerce_;
  const std::function<FileTextFrame()> whole_;
  const TextMorselFinalize finalize_;
  const uint64_t target_;
  const std::optional<TypedMorselFinalize> typed_;
  std::vector<size_t> seps_;  // separators found and not yet planned; the first ends the last run planned
  uint64_t first_index_ = 0;
  bool planned_all_ = false;
  std::deque<std::shared_ptr<Run>> runs_;
  size_t done_ = 0;      // end of the last run delivered
  size_t released_ = 0;  // file offset up to which pages were given back
};

// The morsel read of an array input, or nullopt when it is left to the whole read (as
// start_json_morsels, and no root array or an empty one).
Result<std::optional<std::optional<FileReadError>>> read_array_morsels(
    const LocalInputFile& input, const std::vector<ColumnConfig>& declared, const std::optional<std::string>& strategy,
    bool keep_raw, bool coerce, const MorselOptions& options, const MorselConsumer& consumer) {
  using Out = std::optional<std::optional<FileReadError>>;
  std::optional<JsonMorselStart> start = start_json_morsels(input, declared, strategy, keep_raw, coerce);
  if (!start) return Out();
  const std::string_view text = start->file.bytes();
  const size_t bom = utf8_bom_length(text);
  const std::string_view all = text.substr(bom);
  json::ArraySeparatorScan scan;
  if (!scan.start(all)) return Out();
  bool blank = true;
  for (size_t at = scan.open() + 1; blank && at < scan.close(); ++at) blank = json_blank(all[at]);
  if (blank) return Out();
  const std::function<FileTextFrame()> whole = [&] {
    return read_json_frame(input.local_path, JsonMode::Array, declared, coerce);
  };
  std::optional<TypedMorselFinalize> typed = typed_morsel_finalize(input, start->selectors, declared, strategy,
                                                                   keep_raw);
  ArrayMorselSource source(input.local_path, start->file, bom, all, scan, start->selectors, coerce, whole,
                           std::move(start->finalize), options.target_bytes, std::move(typed));
  VAYL_ASSIGN_OR_RETURN(std::optional<FileReadError> done, read_morsels(source, options, consumer));
  return Out(std::move(done));
}

std::vector<std::string> sorted_keys(const Element& object) {
  std::set<std::string> keys;
  for (ElementMember kv : object.members()) keys.emplace(kv.key);
  return {keys.begin(), keys.end()};
}

// The probe of a large mapped array in windows of about the morsel size (morsel_options_from_env): each window's
// separators scanned, its bytes checked to be UTF-8, its elements parsed in pieces, and its pages
// given back before the next, so that the probe holds no more of the file than a window. The keys
// of the first element (or its failure); nothing when a window fails, the array is empty or the
// file is small or not mapped: the whole probe then decides and words the failure.
std::optional<InputColumns> probe_array_windows(const std::filesystem::path& path) {
  Result<MappedFile> mapped = MappedFile::open(path, MapAccess::Random);
  if (!mapped.ok() || !mapped->is_mapped()) return std::nullopt;
  const std::string_view text = mapped->bytes();
  const size_t bom = utf8_bom_length(text);
  const std::string_view all = text.substr(bom);
  json::ArraySeparatorScan scan;
  if (all.size() < kPieceMinFile || !scan.start(all)) return std::nullopt;
  const size_t window = size_t(std::min<uint64_t>(morsel_options_from_env().target_bytes, all.size()));
  std::vector<size_t> seps{scan.open()};
  std::optional<InputColumns> first;
  size_t checked = 0;   // bytes of `all` checked to be UTF-8
  size_t released = 0;  // file offset up to which pages were given back
  while (!scan.done()) {
    if (!scan.scan(window, seps)) return std::nullopt;
    if (seps.size() < 2) continue;
    const size_t end = scan.done() ? all.size() : seps.back();
    if (utf8_valid_prefix_parallel(all.substr(checked, end - checked)) != end - checked) return std::nullopt;
    checked = end;
    const bool parsed = json::parse_array_elements(
        all, seps, kJsonMaxDepth, [](size_t) {},
        [&](size_t k, uint64_t, const Element& items) {
          if (k != 0 || first) return;
          Element item = *items.elements().begin();
          if (item.is_object()) first = sorted_keys(item);
          else first = parse_failure("expected json object at index 0");
        });
    if (!parsed) return std::nullopt;
    seps.erase(seps.begin(), seps.end() - 1);
    mapped->release_pages(released, bom + seps.back());
    released = bom + seps.back();
  }
  return first;
}

InputColumns probe_array(const std::filesystem::path& path) {
  if (std::optional<InputColumns> windows = probe_array_windows(path)) return std::move(*windows);
  auto opened = JsonInput::open(path);
  if (auto* failure = std::get_if<FileReadError>(&opened)) return std::move(*failure);
  const JsonInput& input = std::get<JsonInput>(opened);
  std::string_view all = input.bytes();
  all.remove_prefix(utf8_bom_length(all));
  // A large array is checked in pieces; the keys come from the first piece's first element.
  if (all.size() >= kPieceMinFile) {
    std::optional<InputColumns> first;
    bool parsed = json::parse_array_pieces(
        all, kJsonMaxDepth, [](size_t) {},
        [&](size_t k, uint64_t, const Element& items) {
          if (k != 0) return;
          Element item = *items.elements().begin();
          if (!item.is_object()) first = parse_failure("expected json object at index 0");
          else first = sorted_keys(item);
        });
    if (parsed && first) return std::move(*first);
  }
  json::ElementParser parser(kJsonMaxDepth);
  Element root;
  if (std::optional<FileReadError> failure = parse_root_array(parser, all, input.padded(), root)) {
    return std::move(*failure);
  }
  if (root.size() == 0) return parse_failure("json array is empty");
  Element first = *root.elements().begin();
  if (!first.is_object()) return parse_failure("expected json object at index 0");
  return sorted_keys(first);
}

// Reads an ndjson file line by line up to its first object line.
InputColumns probe_ndjson(const std::filesystem::path& path) {
  auto read_failure = [&](std::string reason) {
    return parse_failure(fmt::format("failed to read json at {}: {}", path.string(), reason));
  };
  Result<LineReader> opened = LineReader::open(path);
  if (!opened.ok()) return read_failure(opened.error().display());
  LineReader reader = std::move(opened).value();
  json::ElementParser parser(kJsonMaxDepth);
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
    Result<Element> parsed = parser.parse(trimmed.data(), trimmed.size(), false);
    if (!parsed.ok()) {
      if (!first_bad_line) {
        first_bad_line =
            parse_failure(fmt::format("json parse error at line {}: {}", line_no, parsed.error().display()));
      }
      continue;
    }
    const Element& value = *parsed;
    if (!value.is_object()) {
      return parse_failure(fmt::format("expected json object at line {}", line_no));
    }
    return sorted_keys(value);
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
  Result<std::optional<FileReadError>> read_input_morsels(
      const SourceConfig& source, const LocalInputFile& input, const std::vector<ColumnConfig>& declared,
      const std::optional<std::string>& strategy, bool keep_raw,
      const std::optional<std::vector<std::string>>& input_columns, const MorselOptions& options,
      const MorselConsumer& consumer) const override {
    const std::optional<JsonMode> mode = json_mode_of(source);
    const bool coerce = source.cast_mode == "coerce";
    if (mode) {
      VAYL_ASSIGN_OR_RETURN(auto read,
                            *mode == JsonMode::Ndjson
                                ? read_ndjson_morsels(input, declared, strategy, keep_raw, coerce, options, consumer)
                                : read_array_morsels(input, declared, strategy, keep_raw, coerce, options, consumer));
      if (read) return std::move(*read);
    }
    return InputAdapter::read_input_morsels(source, input, declared, strategy, keep_raw, input_columns, options,
                                            consumer);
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
