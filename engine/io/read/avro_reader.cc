#include "engine/io/read/avro_reader.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "engine/checks/column_names.h"
#include "engine/io/read/read_output.h"
#include "engine/io/read/typed_frame.h"
#include "lib/base/checked.h"
#include "lib/base/int128.h"
#include "lib/base/parallel.h"
#include "lib/base/text.h"
#include "lib/formats/avro/reader.h"
#include "lib/frame/column.h"
#include "lib/frame/compute.h"

namespace vayl {

using avro::AvroDecoder;
using avro::AvroLogical;
using avro::AvroNode;
using avro::AvroSchema;
using avro::AvroType;
using avro::AvroValue;

namespace {

constexpr std::string_view kReadError = "avro_read_error";
constexpr std::string_view kSchemaError = "avro_schema_error";
constexpr std::string_view kCastError = "avro_cast_error";

FileReadError failure(std::string_view code, std::string message) { return {std::string(code), std::move(message)}; }

// Kinds whose text is the diagnostic text, and only under cast mode "coerce".
bool is_complex(const AvroNode& n) {
  switch (n.type) {
    case AvroType::Array:
    case AvroType::Map:
    case AvroType::Record: return true;
    default: break;
  }
  switch (n.logical) {
    case AvroLogical::Decimal:
    case AvroLogical::BigDecimal:
    case AvroLogical::Duration:
    case AvroLogical::TimestampNanos:
    case AvroLogical::LocalTimestampNanos: return true;
    default: return false;
  }
}

// 32 lower-case hex digits in groups of 8-4-4-4-12.
std::string uuid_text(std::string_view bytes16) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[uint8_t(bytes16[i]) >> 4]);
    out.push_back(kHex[uint8_t(bytes16[i]) & 15]);
  }
  return out;
}

// A uuid string in its canonical form when it is one (hyphenated or 32 bare digits, any case).
std::string uuid_string_text(std::string_view s) {
  std::string digits;
  for (char c : s) {
    if (c == '-') continue;
    digits.push_back(c);
  }
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  bool shaped = s.size() == 32 || (s.size() == 36 && s[8] == '-' && s[13] == '-' && s[18] == '-' && s[23] == '-');
  if (!shaped || digits.size() != 32) return utf8_lossy(s);
  std::string bytes(16, '\0');
  for (size_t i = 0; i < 16; ++i) {
    int hi = hex(digits[2 * i]), lo = hex(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return utf8_lossy(s);
    bytes[i] = char(hi << 4 | lo);
  }
  return uuid_text(bytes);
}

std::string integer_text(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (uint8_t(ch) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", unsigned(uint8_t(ch)));
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void append_byte_list(std::string& out, std::string_view bytes) {
  out.push_back('[');
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += integer_text(uint8_t(bytes[i]));
  }
  out.push_back(']');
}

// The unscaled value of a big-endian two's-complement decimal, when it fits 128 bits.
std::optional<frame::int128> decimal_unscaled(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > 16) return std::nullopt;
  return int128_from_big_endian(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

uint32_t le32(std::string_view b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}

void append_debug(std::string& out, const AvroValue& v) {
  const AvroNode& n = *v.node;
  auto wrap = [&](std::string_view kind, const std::string& inner) {
    out += kind;
    out.push_back('(');
    out += inner;
    out.push_back(')');
  };
  switch (n.logical) {
    case AvroLogical::Date: return wrap("Date", integer_text(v.integer));
    case AvroLogical::TimeMillis: return wrap("TimeMillis", integer_text(v.integer));
    case AvroLogical::TimeMicros: return wrap("TimeMicros", integer_text(v.integer));
    case AvroLogical::TimestampMillis: return wrap("TimestampMillis", integer_text(v.integer));
    case AvroLogical::TimestampMicros: return wrap("TimestampMicros", integer_text(v.integer));
    case AvroLogical::TimestampNanos: return wrap("TimestampNanos", integer_text(v.integer));
    case AvroLogical::LocalTimestampMillis: return wrap("LocalTimestampMillis", integer_text(v.integer));
    case AvroLogical::LocalTimestampMicros: return wrap("LocalTimestampMicros", integer_text(v.integer));
    case AvroLogical::LocalTimestampNanos: return wrap("LocalTimestampNanos", integer_text(v.integer));
    case AvroLogical::Uuid:
      return wrap("Uuid", n.type == AvroType::Fixed ? uuid_text(v.bytes) : uuid_string_text(v.bytes));
    case AvroLogical::Decimal: {
      std::optional<frame::int128> unscaled = decimal_unscaled(v.bytes);
      std::string inner;
      if (unscaled && n.scale <= 38) {
        inner = frame::format_decimal(*unscaled, uint8_t(n.scale));
      } else {
        append_byte_list(inner, v.bytes);
      }
      return wrap("Decimal", inner);
    }
    case AvroLogical::BigDecimal: {
      std::string inner;
      append_byte_list(inner, v.bytes);
      return wrap("BigDecimal", inner);
    }
    case AvroLogical::Duration:
      return wrap("Duration", fmt::format("months: {}, days: {}, millis: {}", le32(v.bytes, 0), le32(v.bytes, 4),
                                          le32(v.bytes, 8)));
    case AvroLogical::None: break;
  }
  switch (n.type) {
    case AvroType::Null: out += "Null"; return;
    case AvroType::Boolean: return wrap("Boolean", v.boolean ? "true" : "false");
    case AvroType::Int: return wrap("Int", integer_text(v.integer));
    case AvroType::Long: return wrap("Long", integer_text(v.integer));
    case AvroType::Float: return wrap("Float", frame::format_plain_decimal(v.float32));
    case AvroType::Double: return wrap("Double", frame::format_plain_decimal(v.float64));
    case AvroType::Bytes: {
      std::string inner;
      append_byte_list(inner, v.bytes);
      return wrap("Bytes", inner);
    }
    case AvroType::String: {
      std::string inner;
      append_quoted(inner, utf8_lossy(v.bytes));
      return wrap("String", inner);
    }
    case AvroType::Fixed: {
      std::string inner = integer_text(int64_t(v.bytes.size())) + ", ";
      append_byte_list(inner, v.bytes);
      return wrap("Fixed", inner);
    }
    case AvroType::Enum: {
      std::string inner = integer_text(v.integer) + ", ";
      append_quoted(inner, n.symbols[size_t(v.integer)]);
      return wrap("Enum", inner);
    }
    case AvroType::Union: {
      out += "Union(" + integer_text(v.integer) + ", ";
      append_debug(out, v.items[0]);
      out.push_back(')');
      return;
    }
    case AvroType::Array:
      out += "Array([";
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ", ";
        append_debug(out, v.items[i]);
      }
      out += "])";
      return;
    case AvroType::Map:
      out += "Map({";
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ", ";
        append_quoted(out, utf8_lossy(v.keys[i]));
        out += ": ";
        append_debug(out, v.items[i]);
      }
      out += "})";
      return;
    case AvroType::Record:
      out += "Record([";
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ", ";
        out.push_back('(');
        append_quoted(out, n.fields[i].name);
        out += ", ";
        append_debug(out, v.items[i]);
        out.push_back(')');
      }
      out += "])";
      return;
  }
}

// Appends the frame's plain decimal text of `v` (format_plain_decimal). Below 1e15 the shortest
// round-trip form of std::to_chars, when it has no exponent, is that text already (the same
// digits, no trailing integer digits beyond them), and it costs no allocation; elsewhere the
// frame's own writer lays the digits out.
void append_plain_double(frame::ColumnBuilder& out, double v) {
  if (std::fabs(v) < 1e15) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::string_view text(buf, size_t(r.ptr - buf));
    if (r.ec == std::errc() && text.find('e') == std::string_view::npos) {
      out.append_text(text);
      return;
    }
  }
  out.append_text(frame::format_plain_decimal(v));
}

// The instant of a stored date or timestamp in microseconds, when the field is one and it fits.
std::optional<int64_t> stored_instant(AvroLogical logical, int64_t v) {
  int64_t factor;
  switch (logical) {
    case AvroLogical::Date: factor = 86'400'000'000; break;
    case AvroLogical::TimestampMillis:
    case AvroLogical::LocalTimestampMillis: factor = 1000; break;
    case AvroLogical::TimestampMicros:
    case AvroLogical::LocalTimestampMicros: factor = 1; break;
    default: return std::nullopt;
  }
  int64_t out;
  if (!checked_mul(v, factor, out)) return std::nullopt;
  return out;
}

// The text columns of one run of consecutive blocks, datum by datum. Runs of one file are built
// on several threads at once, each by its own builder.
class FrameBuilder {
 public:
  FrameBuilder(const AvroSchema& schema, const std::string& path, const std::vector<uint8_t>& wanted, bool coerce,
               int64_t expected_rows)
      : schema_(schema), path_(path), wanted_(wanted), coerce_(coerce), instants_(wanted_.size()) {
    builders_.reserve(wanted_.size());
    for (size_t i = 0; i < wanted_.size(); ++i) builders_.emplace_back(frame::DataType::text(), expected_rows);
  }

  // One datum of the root schema. Nothing on success, else the file's failure.
  std::optional<FileReadError> add_datum(AvroDecoder& in, int record_node) {
    int node = schema_.root_index();
    const AvroNode* root = &schema_.node(node);
    if (root->type == AvroType::Union) {
      int64_t branch = in.read_long();
      if (!in.ok()) return record_failure(in);
      if (branch < 0 || uint64_t(branch) >= root->branches.size()) {
        in.fail("a union branch is out of range");
        return record_failure(in);
      }
      node = root->branches[size_t(branch)];
      if (schema_.node(node).type == AvroType::Null) {
        append_null_row();
        return std::nullopt;
      }
    }
    if (node != record_node) {
      AvroValue value;
      avro::decode_value(in, schema_, node, value);
      if (!in.ok()) return record_failure(in);
      return failure(kSchemaError,
                     fmt::format("expected avro record value at {}, got {}", path_, avro_debug_text(value)));
    }
    const AvroNode& record = schema_.node(record_node);
    for (size_t f = 0; f < record.fields.size(); ++f) {
      if (!wanted_[f]) {
        avro::skip_value(in, schema_, record.fields[f].node);
        builders_[f].append_null();
      } else if (auto bad = convert(in, record.fields[f].node, f)) {
        return bad;
      }
      if (!in.ok()) return record_failure(in);
    }
    ++rows_;
    return std::nullopt;
  }

  // The run's columns, one per field, and its stored dates and instants (rows from 0).
  std::vector<frame::Column> finish_columns() {
    std::vector<frame::Column> columns;
    columns.reserve(builders_.size());
    for (auto& b : builders_) columns.push_back(b.finish());
    return columns;
  }
  StoredTemporals finish_temporals(const std::vector<std::string>& names) { return instants_.finish(names, rows_); }
  int64_t rows() const { return rows_; }

  // Reserves text room for `more_rows` further rows at the bytes per row seen so far, so that
  // columns grow once instead of doubling through the run.
  void reserve_like_so_far(int64_t more_rows) {
    if (rows_ == 0 || more_rows <= 0) return;
    for (frame::ColumnBuilder& b : builders_) {
      b.reserve_data(size_t(double(b.data_bytes()) / double(rows_) * double(more_rows) * 1.05));
    }
  }

  std::optional<FileReadError> record_failure(const AvroDecoder& in) {
    return failure(kReadError, fmt::format("failed to read avro record at {}: {}", path_, in.error()));
  }

 private:
  void append_null_row() {
    for (auto& b : builders_) b.append_null();
    ++rows_;
  }

  // Converts the datum of `node` for field `f`; unions unwrapped first.
  std::optional<FileReadError> convert(AvroDecoder& in, int node, size_t f) {
    const AvroNode* n = &schema_.node(node);
    while (n->type == AvroType::Union) {
      int64_t branch = in.read_long();
      if (!in.ok() || branch < 0 || uint64_t(branch) >= n->branches.size()) {
        in.fail("a union branch is out of range");
        return std::nullopt;
      }
      node = n->branches[size_t(branch)];
      n = &schema_.node(node);
    }
    frame::ColumnBuilder& out = builders_[f];
    if (is_complex(*n)) {
      avro::decode_value(in, schema_, node, scratch_);
      if (!in.ok()) return std::nullopt;
      debug_.clear();
      append_debug(debug_, scratch_);
      if (!coerce_) return failure(kCastError, fmt::format("unsupported avro value: {}", debug_));
      out.append_text(debug_);
      return std::nullopt;
    }
    switch (n->type) {
      case AvroType::Null: out.append_null(); break;
      case AvroType::Boolean: out.append_text(in.read_boolean() ? "true" : "false"); break;
      case AvroType::Int:
      case AvroType::Long: {
        int64_t v = n->type == AvroType::Int ? in.read_int() : in.read_long();
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out.append_text(std::string_view(buf, size_t(r.ptr - buf)));
        if (std::optional<int64_t> instant = stored_instant(n->logical, v)) instants_.add(f, rows_, *instant);
        break;
      }
      case AvroType::Float: out.append_text(frame::format_plain_decimal(in.read_float())); break;
      case AvroType::Double: append_plain_double(out, in.read_double()); break;
      case AvroType::String:
      case AvroType::Bytes: {
        std::string_view s = in.read_bytes();
        if (n->logical == AvroLogical::Uuid) {
          out.append_text(uuid_string_text(s));
        } else if (utf8_valid(s)) {
          out.append_text(s);
        } else {
          out.append_text(utf8_lossy(s));
        }
        break;
      }
      case AvroType::Fixed: {
        std::string_view s = in.read_fixed(uint64_t(n->size));
        if (n->logical == AvroLogical::Uuid && s.size() == 16) {
          out.append_text(uuid_text(s));
        } else {
          out.append_text(utf8_lossy(s));
        }
        break;
      }
      case AvroType::Enum: {
        int64_t i = in.read_int();
        if (i < 0 || uint64_t(i) >= n->symbols.size()) {
          in.fail("an enum position is out of range");
          return std::nullopt;
        }
        out.append_text(n->symbols[size_t(i)]);
        break;
      }
      default: break;  // complex kinds handled above
    }
    return std::nullopt;
  }

  const AvroSchema& schema_;
  const std::string& path_;
  const std::vector<uint8_t>& wanted_;
  bool coerce_;
  std::vector<frame::ColumnBuilder> builders_;
  StoredTemporalsBuilder instants_;
  AvroValue scratch_;
  std::string debug_;  // the diagnostic text of the current complex value
  int64_t rows_ = 0;
};

// The index of the root record node, or the schema failure.
std::variant<int, FileReadError> root_record(const AvroSchema& schema) {
  const AvroNode& root = schema.root();
  if (root.type == AvroType::Record) return schema.root_index();
  if (root.type == AvroType::Union) {
    int found = -1;
    for (int b : root.branches) {
      if (schema.node(b).type != AvroType::Record) continue;
      if (found >= 0) return failure(kSchemaError, "avro schema has multiple record variants at root");
      found = b;
    }
    if (found >= 0) return found;
  }
  return failure(kSchemaError, "expected avro record schema at root");
}

std::variant<std::unique_ptr<avro::AvroReader>, FileReadError> open_avro(const std::filesystem::path& path) {
  auto source = open_file_source(path);
  if (!source.ok()) {
    return failure(kReadError, fmt::format("failed to open avro at {}: {}", path.string(), error_reason(source.error())));
  }
  auto reader = avro::AvroReader::open(std::move(source).value());
  if (!reader.ok()) {
    return failure(kReadError,
                   fmt::format("failed to read avro header at {}: {}", path.string(), error_reason(reader.error())));
  }
  return std::move(reader).value();
}

// Consecutive blocks that one task decodes, and what it made of them.
struct BlockRun {
  std::vector<avro::AvroBlock> blocks;
  int64_t rows = 0;  // the datums the blocks count
  size_t stored_bytes = 0;
  std::vector<frame::Column> columns;
  StoredTemporals temporals;
  std::optional<FileReadError> failure;
};

// A run is cut once it holds this many stored bytes or datums: enough work per task that the
// hand-over costs little, small enough that every worker gets runs of a file of a few MB.
constexpr size_t kRunBytes = size_t(1) << 20;
constexpr int64_t kRunRows = 32768;

// Decodes the blocks of `run` into its columns, or records why the file fails.
void decode_run(const avro::AvroReader& reader, BlockRun& run, const std::string& path, const std::vector<uint8_t>& wanted,
                bool coerce, int record_node, const std::vector<std::string>& names) {
  // Counts are only checked as each block is opened: room is reserved for at most a run's worth of
  // rows, so that a lying count costs no memory before its block fails.
  const int64_t room = std::min(run.rows, 2 * kRunRows);
  FrameBuilder builder(reader.schema(), path, wanted, coerce, room);
  std::vector<uint8_t> scratch;
  for (const avro::AvroBlock& block : run.blocks) {
    AvroDecoder in;
    Status opened = reader.open_block(block, &scratch, &in);
    if (!opened.ok()) {
      run.failure = failure(kReadError, fmt::format("failed to read avro record at {}: {}", path, error_reason(opened.error())));
      return;
    }
    for (int64_t k = 0; k < block.count; ++k) {
      if (auto bad = builder.add_datum(in, record_node)) {
        run.failure = std::move(bad);
        return;
      }
    }
    Status ended = avro::AvroReader::check_block_end(in);
    if (!ended.ok()) {
      run.failure = failure(kReadError, fmt::format("failed to read avro record at {}: {}", path, error_reason(ended.error())));
      return;
    }
    if (&block == &run.blocks.front()) builder.reserve_like_so_far(room - builder.rows());
  }
  run.blocks.clear();
  run.blocks.shrink_to_fit();
  run.columns = builder.finish_columns();
  run.temporals = builder.finish_temporals(names);
}

// The stored dates and instants of the runs, one column per name over all rows in run order.
StoredTemporals merge_temporals(std::vector<BlockRun>& runs) {
  StoredTemporals out;
  std::unordered_set<std::string> names;
  for (const BlockRun& run : runs) {
    for (const auto& entry : run.temporals) names.insert(entry.first);
  }
  for (const std::string& name : names) {
    std::vector<frame::Column> pieces;
    pieces.reserve(runs.size());
    for (BlockRun& run : runs) {
      auto it = run.temporals.find(name);
      pieces.push_back(it != run.temporals.end()
                           ? std::move(it->second)
                           : frame::Column::nulls(frame::DataType::datetime(frame::TimeUnit::Micro), run.rows));
    }
    Result<frame::Column> whole = frame::concat(pieces);
    if (whole.ok()) out.insert_or_assign(name, std::move(whole).value());
  }
  return out;
}

// What a read of one file decodes: the root record's fields (all of them name the frame's
// columns; only the declared ones are decoded) and the file's path for messages.
struct AvroPlan {
  int record_node = 0;
  std::vector<std::string> names;
  std::vector<uint8_t> wanted;
  std::string path_text;
};

std::variant<AvroPlan, FileReadError> plan_avro(const avro::AvroReader& reader, const std::filesystem::path& path,
                                                const std::unordered_set<std::string>& declared,
                                                const std::optional<std::string>& strategy) {
  const AvroSchema& schema = reader.schema();
  auto record = root_record(schema);
  if (auto* bad = std::get_if<FileReadError>(&record)) return std::move(*bad);
  AvroPlan plan;
  plan.record_node = std::get<int>(record);
  const AvroNode& node = schema.node(plan.record_node);
  if (node.fields.empty()) return failure(kSchemaError, fmt::format("avro schema has no fields at {}", path.string()));
  for (const avro::AvroField& field : node.fields) {
    plan.names.push_back(field.name);
    bool is_declared = declared.count(field.name) != 0 ||
                       (strategy && declared.count(normalize_column_name(field.name, *strategy)) != 0);
    plan.wanted.push_back(is_declared ? 1 : 0);
  }
  plan.path_text = path.string();
  return plan;
}

// Reads the next blocks of the file into runs, until `runs_limit` runs are full or the stored
// bytes reach `bytes_limit`; a failure to read a block is recorded in `read_failure`. False once
// the file has no more blocks (or a read failed).
bool read_runs(avro::AvroReader& reader, const AvroPlan& plan, size_t runs_limit, size_t bytes_limit,
               std::vector<BlockRun>& runs, std::optional<FileReadError>& read_failure) {
  bool more = true;
  size_t bytes = 0;
  runs.assign(1, BlockRun{});
  while (runs.size() <= runs_limit && bytes < bytes_limit) {
    avro::AvroBlock block;
    Result<bool> got = reader.read_block(&block);
    if (!got.ok()) {
      read_failure = failure(kReadError, fmt::format("failed to read avro record at {}: {}", plan.path_text,
                                                     error_reason(got.error())));
      more = false;
      break;
    }
    if (!*got) {
      more = false;
      break;
    }
    BlockRun& run = runs.back();
    run.rows += block.count;
    run.stored_bytes += block.stored.size();
    bytes += block.stored.size();
    run.blocks.push_back(std::move(block));
    if (run.stored_bytes >= kRunBytes || run.rows >= kRunRows) runs.emplace_back();
  }
  if (runs.back().blocks.empty()) runs.pop_back();
  return more;
}

// Decodes the runs on the pool; the first failure in file order, if any.
std::optional<FileReadError> decode_runs(const avro::AvroReader& reader, const AvroPlan& plan, bool coerce,
                                         std::vector<BlockRun>& runs) {
  parallel_for(int64_t(runs.size()), 1, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      decode_run(reader, runs[size_t(r)], plan.path_text, plan.wanted, coerce, plan.record_node, plan.names);
    }
  });
  for (BlockRun& run : runs) {
    if (run.failure) return std::move(*run.failure);
  }
  return std::nullopt;
}

// The text frame of decoded runs, in run order.
FileTextFrame join_runs(std::vector<BlockRun>& done, const std::vector<std::string>& names) {
  std::vector<frame::Column> columns(names.size());
  parallel_for(int64_t(names.size()), 1, [&](int64_t begin, int64_t end) {
    for (int64_t f = begin; f < end; ++f) {
      std::vector<frame::Column> pieces;
      pieces.reserve(done.size());
      for (BlockRun& run : done) pieces.push_back(std::move(run.columns[size_t(f)]));
      if (pieces.empty()) {
        columns[size_t(f)] = frame::ColumnBuilder(frame::DataType::text()).finish();
      } else if (pieces.size() == 1) {
        columns[size_t(f)] = std::move(pieces[0]);
      } else {
        // Every piece is text, so joining them cannot fail.
        columns[size_t(f)] = std::move(frame::concat(pieces)).value();
      }
    }
  });
  StoredTemporals temporals = merge_temporals(done);
  Result<frame::Frame> made = frame::Frame::make(names, std::move(columns));
  if (!made.ok()) return failure(kReadError, fmt::format("failed to build dataframe: {}", made.error().display()));
  return TextFrame(std::move(made).value(), std::move(temporals));
}

// Reads the blocks in file order and decodes them in runs on the shared pool, a window of runs at
// a time, so that memory holds at most a window's stored blocks beside the columns. The first
// failure in file order is the file's, as if the datums were read one by one.
FileTextFrame read_avro_frame(const std::filesystem::path& path, const std::unordered_set<std::string>& declared,
                              const std::optional<std::string>& strategy, bool coerce) {
  auto opened = open_avro(path);
  if (auto* bad = std::get_if<FileReadError>(&opened)) return std::move(*bad);
  avro::AvroReader& reader = *std::get<0>(opened);
  auto planned = plan_avro(reader, path, declared, strategy);
  if (auto* bad = std::get_if<FileReadError>(&planned)) return std::move(*bad);
  const AvroPlan& plan = std::get<AvroPlan>(planned);
  const size_t window = size_t(std::max(1, thread_count())) * 2;
  std::vector<BlockRun> done;
  std::optional<FileReadError> read_failure;
  for (bool more = true; more && !read_failure;) {
    std::vector<BlockRun> runs;
    more = read_runs(reader, plan, window, SIZE_MAX, runs, read_failure);
    if (auto bad = decode_runs(reader, plan, coerce, runs)) return std::move(*bad);
    for (BlockRun& run : runs) done.push_back(std::move(run));
  }
  if (read_failure) return std::move(*read_failure);
  return join_runs(done, plan.names);
}

// An Avro input read in morsels of consecutive blocks of about the target stored size: the
// blocks are read in file order on the caller's thread and decoded on the pool in runs, as the
// whole read decodes its windows, so failures come in the same file order.
class AvroMorselSource final : public MorselSource {
 public:
  using Finalize = std::function<Result<MorselRows>(TextFrame)>;

  AvroMorselSource(avro::AvroReader& reader, const AvroPlan& plan, bool coerce, Finalize finalize, uint64_t target)
      : reader_(reader), plan_(plan), coerce_(coerce), finalize_(std::move(finalize)),
        target_(size_t(std::clamp<uint64_t>(target, 1, SIZE_MAX))) {}

  Result<std::optional<MorselJob>> next() override {
    if (!more_) return std::optional<MorselJob>();
    auto morsel = std::make_shared<Blocks>();
    more_ = read_runs(reader_, plan_, SIZE_MAX, target_, morsel->runs, morsel->read_failure);
    MorselJob job = [this, morsel]() -> Result<MorselOutcome> {
      if (auto bad = decode_runs(reader_, plan_, coerce_, morsel->runs)) return MorselOutcome(std::move(*bad));
      if (morsel->read_failure) return MorselOutcome(std::move(*morsel->read_failure));
      FileTextFrame text = join_runs(morsel->runs, plan_.names);
      morsel->runs.clear();
      if (auto* bad = std::get_if<FileReadError>(&text)) return MorselOutcome(std::move(*bad));
      VAYL_ASSIGN_OR_RETURN(MorselRows rows, finalize_(std::move(std::get<TextFrame>(text))));
      return MorselOutcome(std::move(rows));
    };
    return std::optional<MorselJob>(std::move(job));
  }

 private:
  struct Blocks {
    std::vector<BlockRun> runs;
    std::optional<FileReadError> read_failure;  // met after the runs' blocks
  };
  avro::AvroReader& reader_;
  const AvroPlan& plan_;
  const bool coerce_;
  const Finalize finalize_;
  const size_t target_;
  bool more_ = true;
};

class AvroAdapter final : public InputAdapter {
 public:
  std::string_view format_name() const override { return "avro"; }
  InputColumns read_input_columns(const SourceConfig& source, const LocalInputFile& input,
                                  const std::vector<ColumnConfig>&) const override {
    return probe_avro_columns(source, input);
  }
  Result<std::vector<ReadOutput>> read_inputs(const SourceConfig& source, const std::vector<LocalInputFile>& inputs,
                                              const std::vector<ColumnConfig>& declared,
                                              const std::optional<std::string>& strategy,
                                              bool keep_raw) const override {
    return read_avro_inputs(source, inputs, declared, strategy, keep_raw);
  }
  Result<std::optional<FileReadError>> read_input_morsels(
      const SourceConfig& source, const LocalInputFile& input, const std::vector<ColumnConfig>& declared,
      const std::optional<std::string>& strategy, bool keep_raw,
      const std::optional<std::vector<std::string>>& input_columns, const MorselOptions& options,
      const MorselConsumer& consumer) const override {
    using Out = std::optional<FileReadError>;
    const bool coerce = source.cast_mode == "coerce";
    const std::vector<std::string> side_names = input_side_names(declared, strategy);
    const std::unordered_set<std::string> names(side_names.begin(), side_names.end());
    auto opened = open_avro(input.local_path);
    if (auto* bad = std::get_if<FileReadError>(&opened)) return Out(std::move(*bad));
    avro::AvroReader& reader = *std::get<0>(opened);
    auto planned = plan_avro(reader, input.local_path, names, strategy);
    if (auto* bad = std::get_if<FileReadError>(&planned)) return Out(std::move(*bad));
    const AvroPlan& plan = std::get<AvroPlan>(planned);
    AvroMorselSource::Finalize finalize = [&](TextFrame text) -> Result<MorselRows> {
      VAYL_ASSIGN_OR_RETURN(ReadOutput out, finalize_read_frame(input, std::move(text.frame), declared, strategy,
                                                                keep_raw, text.temporals.empty() ? nullptr : &text.temporals));
      ReadOutput::Read& r = *out.as_read();
      return MorselRows{std::move(r.raw), std::move(r.typed)};
    };
    // The casts and renames depend on the names alone: tried on no rows first, and a failure
    // there is left to the whole read, which reports a damaged file before it.
    std::vector<BlockRun> none;
    FileTextFrame empty = join_runs(none, plan.names);
    if (!std::holds_alternative<TextFrame>(empty) || !finalize(std::move(std::get<TextFrame>(empty))).ok()) {
      return InputAdapter::read_input_morsels(source, input, declared, strategy, keep_raw, input_columns, options,
                                              consumer);
    }
    AvroMorselSource morsels(reader, plan, coerce, finalize, options.target_bytes);
    return read_morsels(morsels, options, consumer);
  }
};

}  // namespace

const InputAdapter& avro_input_adapter() {
  static const AvroAdapter adapter;
  return adapter;
}

std::variant<std::vector<std::string>, FileReadError> avro_record_fields(const AvroSchema& schema) {
  auto record = root_record(schema);
  if (auto* bad = std::get_if<FileReadError>(&record)) return std::move(*bad);
  std::vector<std::string> names;
  for (const avro::AvroField& f : schema.node(std::get<int>(record)).fields) names.push_back(f.name);
  return names;
}

std::optional<std::string> avro_value_text(const AvroValue& value, bool& complex) {
  complex = false;
  const AvroValue* v = &value;
  while (v->type() == AvroType::Union) v = &v->items[0];
  const AvroNode& n = *v->node;
  if (is_complex(n)) {
    complex = true;
    return std::nullopt;
  }
  switch (n.type) {
    case AvroType::Null: return std::nullopt;
    case AvroType::Boolean: return std::string(v->boolean ? "true" : "false");
    case AvroType::Int:
    case AvroType::Long: return integer_text(v->integer);
    case AvroType::Float: return frame::format_plain_decimal(v->float32);
    case AvroType::Double: return frame::format_plain_decimal(v->float64);
    case AvroType::String:
    case AvroType::Bytes: return n.logical == AvroLogical::Uuid ? uuid_string_text(v->bytes) : utf8_lossy(v->bytes);
    case AvroType::Fixed:
      return n.logical == AvroLogical::Uuid && v->bytes.size() == 16 ? uuid_text(v->bytes) : utf8_lossy(v->bytes);
    case AvroType::Enum: return n.symbols[size_t(v->integer)];
    default: return std::nullopt;
  }
}

std::string avro_debug_text(const AvroValue& value) {
  std::string out;
  append_debug(out, value);
  return out;
}

InputColumns probe_avro_columns(const SourceConfig&, const LocalInputFile& input) {
  auto opened = open_avro(input.local_path);
  if (auto* bad = std::get_if<FileReadError>(&opened)) return std::move(*bad);
  auto fields = avro_record_fields(std::get<0>(opened)->schema());
  if (auto* bad = std::get_if<FileReadError>(&fields)) return std::move(*bad);
  return std::get<0>(std::move(fields));
}

Result<std::vector<ReadOutput>> read_avro_inputs(const SourceConfig& source, const std::vector<LocalInputFile>& inputs,
                                                 const std::vector<ColumnConfig>& declared,
                                                 const std::optional<std::string>& strategy, bool keep_raw) {
  const bool coerce = source.cast_mode == "coerce";
  const std::vector<std::string> side_names = input_side_names(declared, strategy);
  const std::unordered_set<std::string> names(side_names.begin(), side_names.end());
  return read_text_frame_inputs(inputs, declared, strategy, keep_raw, [&](const LocalInputFile& input) {
    return read_avro_frame(input.local_path, names, strategy, coerce);
  });
}

}  // namespace vayl
