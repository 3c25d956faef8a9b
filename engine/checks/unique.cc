#include "engine/checks/unique.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/checks/pii.h"
#include "engine/core/core_error.h"
#include "lib/base/error.h"
#include "lib/base/text.h"
#include "lib/frame/compute.h"

namespace vayl {

namespace {

using frame::Column;
using frame::TypeId;

// Key encoding: per part one kind byte, then 8 little-endian bytes (Bool, I64, U64, F64) or a
// LEB128 length and the text bytes (String, Other). The encoding is injective, so equal bytes mean
// equal keys.
void put_fixed(std::string& out, KeyKind kind, uint64_t bits) {
  char b[9];
  b[0] = char(kind);
  for (int i = 0; i < 8; ++i) b[1 + i] = char((bits >> (8 * i)) & 0xFF);
  out.append(b, 9);
}

void put_text(std::string& out, KeyKind kind, std::string_view text) {
  out.push_back(char(kind));
  uint64_t n = text.size();
  do {
    uint8_t byte = n & 0x7F;
    n >>= 7;
    if (n != 0) byte |= 0x80;
    out.push_back(char(byte));
  } while (n != 0);
  out.append(text);
}

// Appends the part of row i of `c` to `out`; false when the value is null.
bool encode_part(const Column& c, int64_t i, std::string& out) {
  if (c.is_null(i)) return false;
  switch (c.type().id) {
    case TypeId::Null: return false;
    case TypeId::Boolean: put_fixed(out, KeyKind::Bool, c.boolean(i) ? 1 : 0); return true;
    case TypeId::Int8: put_fixed(out, KeyKind::I64, uint64_t(int64_t(c.value<int8_t>(i)))); return true;
    case TypeId::Int16: put_fixed(out, KeyKind::I64, uint64_t(int64_t(c.value<int16_t>(i)))); return true;
    case TypeId::Int32: put_fixed(out, KeyKind::I64, uint64_t(int64_t(c.value<int32_t>(i)))); return true;
    case TypeId::Int64: put_fixed(out, KeyKind::I64, uint64_t(c.value<int64_t>(i))); return true;
    case TypeId::UInt8: put_fixed(out, KeyKind::U64, c.value<uint8_t>(i)); return true;
    case TypeId::UInt16: put_fixed(out, KeyKind::U64, c.value<uint16_t>(i)); return true;
    case TypeId::UInt32: put_fixed(out, KeyKind::U64, c.value<uint32_t>(i)); return true;
    case TypeId::UInt64: put_fixed(out, KeyKind::U64, c.value<uint64_t>(i)); return true;
    case TypeId::Float32:
      put_fixed(out, KeyKind::F64, std::bit_cast<uint64_t>(double(c.value<float>(i))));
      return true;
    case TypeId::Float64: put_fixed(out, KeyKind::F64, std::bit_cast<uint64_t>(c.value<double>(i))); return true;
    case TypeId::Text: put_text(out, KeyKind::String, c.text(i)); return true;
    default: {
      const std::optional<std::string> text = frame::value_to_text(c, i);
      if (!text) return false;
      put_text(out, KeyKind::Other, *text);
      return true;
    }
  }
}

// Encodes the key of row i into `out` (cleared first); false when a part is null.
bool encode_row(const std::vector<Column>& columns, int64_t i, std::string& out) {
  out.clear();
  for (const Column& c : columns) {
    if (!encode_part(c, i, out)) return false;
  }
  return true;
}

const char* kind_name(KeyKind kind) {
  switch (kind) {
    case KeyKind::Bool: return "Bool";
    case KeyKind::I64: return "I64";
    case KeyKind::U64: return "U64";
    case KeyKind::F64: return "F64";
    case KeyKind::String: return "String";
    case KeyKind::Other: return "Other";
  }
  return "Other";
}

std::string trimmed(std::string_view s) { return std::string(trim_unicode(s)); }

std::string constraint_label(const std::vector<std::string>& columns) {
  if (columns.size() == 1) return columns[0];
  std::string label = "[";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) label.push_back(',');
    label += columns[i];
  }
  label.push_back(']');
  return label;
}

// The sample text of a key part: key_value_text, or, for a PII column, what the column's
// strategies leave of the value's text form (the form masking itself reads, so that a hashed
// sample equals the hashed value written to the outputs; only doubles are written differently).
std::string sample_text(const std::string& column, const KeyValue& part,
                        const std::vector<PiiColumnConfig>& pii_columns) {
  const bool is_pii = std::any_of(pii_columns.begin(), pii_columns.end(),
                                  [&](const PiiColumnConfig& p) { return p.name == column; });
  if (!is_pii) return key_value_text(part);
  std::string text = part.kind == KeyKind::F64 ? frame::format_float64(std::bit_cast<double>(part.bits))
                                               : key_value_text(part);
  for (const PiiColumnConfig& config : pii_columns) {
    if (config.name != column) continue;
    auto masked = pii_mask_text(config, column, text);
    if (!masked.ok() || !masked->has_value()) return std::string(kDefaultRedactValue);
    text = std::move(**masked);
  }
  return text;
}

}  // namespace

KeyValue KeyValue::f64(double v) { return {KeyKind::F64, std::bit_cast<uint64_t>(v), {}}; }

std::string key_value_text(const KeyValue& value) {
  switch (value.kind) {
    case KeyKind::Bool: return value.bits ? "true" : "false";
    case KeyKind::I64: return std::to_string(static_cast<int64_t>(value.bits));
    case KeyKind::U64: return std::to_string(value.bits);
    case KeyKind::F64: {
      const double d = std::bit_cast<double>(value.bits);
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
      char buf[400];
      auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      return std::string(buf, res.ptr);
    }
    case KeyKind::String:
    case KeyKind::Other: return value.text;
  }
  return value.text;
}

CompositeKey::CompositeKey(const std::vector<KeyValue>& parts) {
  for (const KeyValue& p : parts) {
    if (p.kind == KeyKind::String || p.kind == KeyKind::Other) {
      put_text(bytes_, p.kind, p.text);
    } else {
      put_fixed(bytes_, p.kind, p.bits);
    }
  }
}

CompositeKey CompositeKey::from_bytes(std::string bytes) {
  CompositeKey k;
  k.bytes_ = std::move(bytes);
  return k;
}

std::vector<KeyValue> CompositeKey::parts() const {
  std::vector<KeyValue> parts;
  size_t i = 0;
  while (i < bytes_.size()) {
    KeyValue v;
    v.kind = static_cast<KeyKind>(bytes_[i++]);
    if (v.kind == KeyKind::String || v.kind == KeyKind::Other) {
      uint64_t n = 0;
      int shift = 0;
      while (i < bytes_.size()) {
        const uint8_t b = uint8_t(bytes_[i++]);
        n |= uint64_t(b & 0x7F) << shift;
        shift += 7;
        if ((b & 0x80) == 0) break;
      }
      v.text = bytes_.substr(i, n);
      i += n;
    } else {
      for (int b = 0; b < 8 && i < bytes_.size(); ++b) v.bits |= uint64_t(uint8_t(bytes_[i++])) << (8 * b);
    }
    parts.push_back(std::move(v));
  }
  return parts;
}

std::string CompositeKey::diagnostic_text() const {
  std::string out = "CompositeKey([";
  bool first = true;
  for (const KeyValue& p : parts()) {
    if (!first) out += ", ";
    first = false;
    out += kind_name(p.kind);
    out.push_back('(');
    switch (p.kind) {
      case KeyKind::Bool: out += p.bits ? "true" : "false"; break;
      case KeyKind::I64: out += std::to_string(static_cast<int64_t>(p.bits)); break;
      case KeyKind::U64:
      case KeyKind::F64: out += std::to_string(p.bits); break;
      case KeyKind::String:
      case KeyKind::Other: out += debug_quote(p.text); break;
    }
    out.push_back(')');
  }
  out += "])";
  return out;
}

namespace {

// Keys of a block of rows, encoded and hashed together so that their slots can be prefetched
// before any is probed: the table is far larger than the caches, and one miss per row would
// otherwise be paid in sequence.
class KeyBlock {
 public:
  static constexpr int64_t kRows = 64;

  // Encodes rows [begin, end) of the key columns and prefetches their slots in `table`.
  void load(const std::vector<Column>& columns, int64_t begin, int64_t end, FlatKeyTable& table) {
    bytes_.clear();
    count_ = end - begin;
    for (int64_t r = 0; r < count_; ++r) {
      const size_t start = bytes_.size();
      present_[r] = true;
      for (const Column& c : columns) {
        if (!encode_part(c, begin + r, bytes_)) {
          present_[r] = false;
          break;
        }
      }
      if (!present_[r]) bytes_.resize(start);
      starts_[r] = start;
      ends_[r] = bytes_.size();
    }
    table.reserve_more(size_t(count_));
    for (int64_t r = 0; r < count_; ++r) {
      if (!present_[r]) continue;
      hashes_[r] = FlatKeyTable::hash(key(r));
      table.prefetch(hashes_[r]);
    }
  }
  int64_t count() const { return count_; }
  bool present(int64_t r) const { return present_[r]; }
  std::string_view key(int64_t r) const { return std::string_view(bytes_).substr(starts_[r], ends_[r] - starts_[r]); }
  uint64_t hash(int64_t r) const { return hashes_[r]; }

 private:
  std::string bytes_;
  int64_t count_ = 0;
  bool present_[kRows];
  size_t starts_[kRows];
  size_t ends_[kRows];
  uint64_t hashes_[kRows];
};

}  // namespace

// ---- constraints ----

UniqueConstraint::UniqueConstraint(UniqueKeySpec spec)
    : columns(std::move(spec.columns)), input_columns(std::move(spec.input_columns)), merge_key(spec.merge_key) {}

bool UniqueConstraint::in_target(const CompositeKey& key) const {
  auto e = table_.find(key.bytes());
  return e && (table_.flags(*e) & kTargetKeyFlag) != 0;
}

std::vector<std::pair<CompositeKey, uint64_t>> UniqueConstraint::duplicate_keys() const {
  std::vector<std::pair<CompositeKey, uint64_t>> out;
  out.reserve(duplicates_.size());
  for (const auto& [bytes, count] : duplicates_) out.emplace_back(CompositeKey::from_bytes(bytes), count);
  return out;
}

std::vector<std::vector<std::string>> collect_unique_constraints(const SchemaConfig& schema) {
  std::vector<std::vector<std::string>> lists;
  auto add = [&lists](std::vector<std::string> list) {
    if (list.empty()) return;
    if (std::find(lists.begin(), lists.end(), list) != lists.end()) return;
    lists.push_back(std::move(list));
  };
  auto trim_all = [](const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const std::string& n : names) out.push_back(trimmed(n));
    return out;
  };
  if (!schema.unique_keys) {
    for (const ColumnConfig& c : schema.columns) {
      if (c.unique != std::optional<bool>(true)) continue;
      std::string name = trimmed(c.name);
      if (!name.empty()) add({std::move(name)});
    }
  } else {
    for (const auto& list : *schema.unique_keys) add(trim_all(list));
  }
  if (schema.primary_key && !schema.primary_key->empty()) add(trim_all(*schema.primary_key));
  return lists;
}

std::vector<std::string> unique_key_columns(const std::vector<UniqueConstraint>& constraints) {
  std::vector<std::string> names;
  for (const UniqueConstraint& c : constraints) {
    for (const std::string& n : c.input_columns) {
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    }
  }
  return names;
}

Result<std::vector<Column>> unique_key_series(const frame::Frame& frame, const std::vector<std::string>& names) {
  std::vector<Column> columns;
  columns.reserve(names.size());
  for (const std::string& name : names) {
    const Column* c = frame.find(name);
    if (c == nullptr) {
      auto selected = frame.select({name});
      return core_run(fmt::format("unique constraint column {} not found: {}", name,
                                  selected.ok() ? std::string("column not found") : selected.error().display()));
    }
    columns.push_back(*c);
  }
  return columns;
}

Result<std::optional<CompositeKey>> unique_key_at_row(const std::vector<Column>& columns, uint64_t row) {
  for (const Column& c : columns) {
    if (row >= uint64_t(c.length())) {
      return core_run(fmt::format("unique constraint read failed at row {}: {}", row,
                                  fmt::format("row out of bounds for a column of {} rows", c.length())));
    }
  }
  std::string bytes;
  if (!encode_row(columns, int64_t(row), bytes)) return std::optional<CompositeKey>();
  return std::optional<CompositeKey>(CompositeKey::from_bytes(std::move(bytes)));
}

Status seed_unique_keys(std::vector<UniqueConstraint>& constraints, const frame::Frame& frame) {
  if (frame.num_rows() == 0) return ok_status();
  KeyBlock block;
  for (UniqueConstraint& c : constraints) {
    VAYL_ASSIGN_OR_RETURN(std::vector<Column> series, unique_key_series(frame, c.input_columns));
    c.table_.reserve_more(size_t(frame.num_rows()));  // one sizing in place of repeated doublings
    for (int64_t begin = 0; begin < frame.num_rows(); begin += KeyBlock::kRows) {
      block.load(series, begin, std::min(frame.num_rows(), begin + KeyBlock::kRows), c.table_);
      for (int64_t r = 0; r < block.count(); ++r) {
        if (!block.present(r)) continue;
        const uint32_t e = c.table_.insert(block.key(r), block.hash(r)).first;
        uint8_t& flags = c.table_.flags(e);
        if ((flags & kTargetKeyFlag) == 0) {
          flags |= kTargetKeyFlag;
          ++c.target_count_;
        }
      }
    }
  }
  return ok_status();
}

Result<RowErrorMap> check_unique_constraints(std::vector<UniqueConstraint>& constraints, const frame::Frame& frame,
                                             std::set<uint64_t>& merge_duplicate_rows) {
  RowErrorMap map;
  if (frame.num_rows() == 0 || constraints.empty()) return map;
  KeyBlock block;
  for (UniqueConstraint& c : constraints) {
    VAYL_ASSIGN_OR_RETURN(std::vector<Column> series, unique_key_series(frame, c.input_columns));
    const RuleError error{std::string(kRuleUnique), constraint_label(c.columns),
                          std::string(c.columns.size() == 1 ? kMessageDuplicateValue : kMessageDuplicateKey)};
    c.table_.reserve_more(size_t(frame.num_rows()));  // one sizing in place of repeated doublings
    for (int64_t begin = 0; begin < frame.num_rows(); begin += KeyBlock::kRows) {
      block.load(series, begin, std::min(frame.num_rows(), begin + KeyBlock::kRows), c.table_);
      for (int64_t r = 0; r < block.count(); ++r) {
        if (!block.present(r)) continue;
        const std::string_view key = block.key(r);
        const int64_t i = begin + r;
        auto [e, inserted] = c.table_.insert(key, block.hash(r));
        if (inserted) continue;
        push_row_error(map, uint64_t(i), error);
        if (c.merge_key) merge_duplicate_rows.insert(uint64_t(i));
        ++c.duplicates_count;
        if (c.target_count_ > 0 && (c.table_.flags(e) & kTargetKeyFlag) != 0) {
          ++c.target_duplicates_count;
        } else {
          ++c.batch_duplicates_count;
        }
        ++c.duplicates_[std::string(key)];
      }
    }
  }
  return map;
}

std::vector<UniqueConstraintEntry> unique_constraint_reports(const std::vector<UniqueConstraint>& constraints,
                                                             const std::vector<PiiColumnConfig>& pii_columns) {
  constexpr size_t kSamples = 5;
  std::vector<UniqueConstraintEntry> entries;
  for (const UniqueConstraint& c : constraints) {
    UniqueConstraintEntry entry;
    entry.columns = c.columns;
    entry.duplicates_count = c.duplicates_count;
    entry.batch_duplicates_count = c.batch_duplicates_count;
    entry.target_duplicates_count = c.target_duplicates_count;
    entry.affected_rows_count = c.duplicates_count;

    // Only keys whose count reaches the fifth-highest count can be samples; order just those.
    std::vector<uint64_t> counts;
    counts.reserve(c.duplicates_.size());
    for (const auto& kv : c.duplicates_) counts.push_back(kv.second);
    uint64_t threshold = 0;
    if (counts.size() > kSamples) {
      std::nth_element(counts.begin(), counts.begin() + (kSamples - 1), counts.end(), std::greater<uint64_t>());
      threshold = counts[kSamples - 1];
    }
    struct Candidate {
      uint64_t count;
      std::string diagnostic;
      const std::string* bytes;
    };
    std::vector<Candidate> candidates;
    for (const auto& [bytes, count] : c.duplicates_) {
      if (count < threshold) continue;
      candidates.push_back({count, CompositeKey::from_bytes(bytes).diagnostic_text(), &bytes});
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
      if (a.count != b.count) return a.count > b.count;
      return a.diagnostic < b.diagnostic;
    });
    if (candidates.size() > kSamples) candidates.resize(kSamples);
    for (const Candidate& cand : candidates) {
      DuplicateSample sample;
      sample.count = cand.count;
      const std::vector<KeyValue> parts = CompositeKey::from_bytes(*cand.bytes).parts();
      for (size_t i = 0; i < c.columns.size() && i < parts.size(); ++i) {
        sample.values[c.columns[i]] = sample_text(c.columns[i], parts[i], pii_columns);
      }
      entry.samples.push_back(std::move(sample));
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace vayl
