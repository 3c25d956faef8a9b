#include "engine/checks/unique.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>

#include "engine/checks/pii.h"
#include "engine/core/core_error.h"
#include "lib/base/env.h"
#include "lib/base/error.h"
#include "lib/base/leb128.h"
#include "lib/base/parallel.h"
#include "lib/base/text.h"
#include "lib/frame/compute.h"

namespace vayl {

namespace {

using frame::Column;
using frame::TypeId;

// Key encoding: per part one kind byte, then 8 little-endian bytes (Bool, I64, U64, F64) or a
// LEB128 length and the text bytes (String, Other). The encoding is injective, so equal bytes mean
// equal keys.
// Writes a part at `out` and returns the end: 9 bytes for a fixed part, kind + LEB128 length +
// bytes for a text part.
char* put_fixed_at(char* out, KeyKind kind, uint64_t bits) {
  out[0] = char(kind);
  for (int i = 0; i < 8; ++i) out[1 + i] = char((bits >> (8 * i)) & 0xFF);
  return out + 9;
}

char* put_text_at(char* out, KeyKind kind, std::string_view text) {
  *out++ = char(kind);
  out = put_leb128(out, text.size());
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

void put_fixed(std::string& out, KeyKind kind, uint64_t bits) {
  char b[9];
  put_fixed_at(b, kind, bits);
  out.append(b, 9);
}

void put_text(std::string& out, KeyKind kind, std::string_view text) {
  const size_t at = out.size();
  out.resize(at + 1 + leb128_size(text.size()) + text.size());
  put_text_at(out.data() + at, kind, text);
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

// ---- partitioned key scans ----
//
// The remembered keys of a constraint are split by the top bits of their hash into kPartitions
// tables. A frame is scanned in windows of rows: first the keys of each chunk of the window are
// encoded, hashed and grouped by partition (chunks in parallel), then each partition's table takes
// its keys chunk after chunk, in row order (partitions in parallel). A key always falls in the
// same partition, so every table meets its keys in row order and the first occurrence of a key is
// the one that is inserted, as a single table would do; and each table is small enough to stay in
// the caches while its keys are probed.

constexpr size_t kPartitions = SpillingKeySet::kPartitions;
constexpr int64_t kChunkRows = int64_t(1) << 16;
constexpr int64_t kWindowChunks = 16;
// Below this many rows a window is processed on the calling thread.
constexpr int64_t kParallelRows = int64_t(1) << 15;
// How far ahead of the probes the slots are requested.
constexpr size_t kPrefetchAhead = 16;

size_t partition_of(uint64_t hash) { return SpillingKeySet::partition_of(hash); }

// How a key column is encoded: its part kind, and for fixed parts how a value becomes 64 bits.
enum class PartForm : uint8_t { Fixed, Text, Other, Absent };

PartForm part_form(const Column& c) {
  switch (c.type().id) {
    case TypeId::Null: return PartForm::Absent;
    case TypeId::Boolean:
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64:
    case TypeId::Float32:
    case TypeId::Float64: return PartForm::Fixed;
    case TypeId::Text: return PartForm::Text;
    default: return PartForm::Other;
  }
}

// Calls f(i, kind, bits) for rows [begin, end) of a fixed-form column (nulls included; the
// caller skips them), with the type decided once for the whole range.
template <class F>
void for_fixed(const Column& c, int64_t begin, int64_t end, F&& f) {
  auto each = [&](KeyKind kind, auto to_bits) {
    for (int64_t i = begin; i < end; ++i) f(i, kind, to_bits(i));
  };
  switch (c.type().id) {
    case TypeId::Boolean: each(KeyKind::Bool, [&](int64_t i) { return uint64_t(c.boolean(i) ? 1 : 0); }); break;
    case TypeId::Int8: each(KeyKind::I64, [&](int64_t i) { return uint64_t(int64_t(c.value<int8_t>(i))); }); break;
    case TypeId::Int16: each(KeyKind::I64, [&](int64_t i) { return uint64_t(int64_t(c.value<int16_t>(i))); }); break;
    case TypeId::Int32: each(KeyKind::I64, [&](int64_t i) { return uint64_t(int64_t(c.value<int32_t>(i))); }); break;
    case TypeId::Int64: each(KeyKind::I64, [&](int64_t i) { return uint64_t(c.value<int64_t>(i)); }); break;
    case TypeId::UInt8: each(KeyKind::U64, [&](int64_t i) { return uint64_t(c.value<uint8_t>(i)); }); break;
    case TypeId::UInt16: each(KeyKind::U64, [&](int64_t i) { return uint64_t(c.value<uint16_t>(i)); }); break;
    case TypeId::UInt32: each(KeyKind::U64, [&](int64_t i) { return uint64_t(c.value<uint32_t>(i)); }); break;
    case TypeId::UInt64: each(KeyKind::U64, [&](int64_t i) { return c.value<uint64_t>(i); }); break;
    case TypeId::Float32:
      each(KeyKind::F64, [&](int64_t i) { return std::bit_cast<uint64_t>(double(c.value<float>(i))); });
      break;
    case TypeId::Float64: each(KeyKind::F64, [&](int64_t i) { return std::bit_cast<uint64_t>(c.value<double>(i)); }); break;
    default: break;
  }
}

// The keys of one chunk of rows, in the byte encoding of encode_row, with their hashes, and the
// chunk's rows with a key grouped by partition (ascending rows within each partition). Reused
// from window to window, so its buffers are allocated once per scan, not per row.
class KeyChunk {
 public:
  void build(const std::vector<Column>& columns, int64_t begin, int64_t end) {
    first_row_ = begin;
    const size_t count = size_t(end - begin);
    if (build_fixed(columns, begin, end)) {
      group();
      return;
    }
    present_.assign(count, 1);
    sizes_.assign(count, 0);
    others_.resize(columns.size());
    // Sizes (and the texts of Other parts, which are only known once written).
    for (size_t k = 0; k < columns.size(); ++k) {
      const Column& c = columns[k];
      const PartForm form = part_form(c);
      if (form == PartForm::Absent) {
        present_.assign(count, 0);
        continue;
      }
      if (c.null_count() > 0) {
        for (size_t r = 0; r < count; ++r) {
          if (c.is_null(begin + int64_t(r))) present_[r] = 0;
        }
      }
      switch (form) {
        case PartForm::Fixed:
          for (size_t r = 0; r < count; ++r) sizes_[r] += 9;
          break;
        case PartForm::Text:
          for (size_t r = 0; r < count; ++r) {
            if (!present_[r]) continue;
            const size_t n = c.text(begin + int64_t(r)).size();
            sizes_[r] += 1 + leb128_size(n) + n;
          }
          break;
        case PartForm::Other: {
          OtherTexts& o = others_[k];
          o.bytes.clear();
          o.ends.assign(count, 0);
          for (size_t r = 0; r < count; ++r) {
            if (present_[r] && !frame::append_value_text(c, begin + int64_t(r), o.bytes)) present_[r] = 0;
            o.ends[r] = o.bytes.size();
            const size_t n = o.ends[r] - (r == 0 ? 0 : o.ends[r - 1]);
            sizes_[r] += 1 + leb128_size(n) + n;
          }
          break;
        }
        case PartForm::Absent: break;
      }
    }
    // Key offsets; rows without a key take no bytes.
    ends_.resize(count);
    size_t total = 0;
    for (size_t r = 0; r < count; ++r) {
      if (present_[r]) total += sizes_[r];
      ends_[r] = total;
    }
    bytes_.resize(total);
    // Parts, column by column; sizes_ now serves as each row's write position.
    for (size_t r = 0; r < count; ++r) sizes_[r] = r == 0 ? 0 : ends_[r - 1];
    char* base = bytes_.data();
    for (size_t k = 0; k < columns.size(); ++k) {
      const Column& c = columns[k];
      switch (part_form(c)) {
        case PartForm::Fixed:
          for_fixed(c, begin, end, [&](int64_t i, KeyKind kind, uint64_t bits) {
            const size_t r = size_t(i - begin);
            if (present_[r]) sizes_[r] = size_t(put_fixed_at(base + sizes_[r], kind, bits) - base);
          });
          break;
        case PartForm::Text:
          for (size_t r = 0; r < count; ++r) {
            if (present_[r]) {
              sizes_[r] = size_t(put_text_at(base + sizes_[r], KeyKind::String, c.text(begin + int64_t(r))) - base);
            }
          }
          break;
        case PartForm::Other: {
          const OtherTexts& o = others_[k];
          for (size_t r = 0; r < count; ++r) {
            if (!present_[r]) continue;
            const size_t from = r == 0 ? 0 : o.ends[r - 1];
            const std::string_view text(o.bytes.data() + from, o.ends[r] - from);
            sizes_[r] = size_t(put_text_at(base + sizes_[r], KeyKind::Other, text) - base);
          }
          break;
        }
        case PartForm::Absent: break;
      }
    }
    group();
  }

  // The common case of fixed-width parts without nulls: every key has one width, written in one
  // pass per column. False (nothing done) when a column is of another form or has nulls.
  bool build_fixed(const std::vector<Column>& columns, int64_t begin, int64_t end) {
    for (const Column& c : columns) {
      if (part_form(c) != PartForm::Fixed || c.null_count() > 0) return false;
    }
    const size_t count = size_t(end - begin);
    const size_t width = 9 * columns.size();
    present_.assign(count, 1);
    ends_.resize(count);
    for (size_t r = 0; r < count; ++r) ends_[r] = (r + 1) * width;
    bytes_.resize(count * width);
    char* base = bytes_.data();
    for (size_t k = 0; k < columns.size(); ++k) {
      for_fixed(columns[k], begin, end, [&](int64_t i, KeyKind kind, uint64_t bits) {
        put_fixed_at(base + size_t(i - begin) * width + 9 * k, kind, bits);
      });
    }
    return true;
  }

  // Hashes, then the keys grouped by partition (a counting sort keeps row order) and copied end
  // to end in that order, so that each partition's table later reads its keys in sequence.
  void group() {
    const size_t count = present_.size();
    hashes_.resize(count);
    starts_.fill(0);
    std::array<size_t, kPartitions + 1> byte_starts{};
    for (size_t r = 0; r < count; ++r) {
      if (!present_[r]) continue;
      const std::string_view k = key_at(r);
      hashes_[r] = FlatKeyTable::hash(k);
      const size_t p = partition_of(hashes_[r]);
      ++starts_[p + 1];
      byte_starts[p + 1] += k.size();
    }
    for (size_t p = 0; p < kPartitions; ++p) {
      starts_[p + 1] += starts_[p];
      byte_starts[p + 1] += byte_starts[p];
    }
    const size_t keys = starts_[kPartitions];
    grouped_rows_.resize(keys);
    grouped_hashes_.resize(keys);
    grouped_ends_.resize(keys);
    grouped_bytes_.resize(byte_starts[kPartitions]);
    std::array<uint32_t, kPartitions> next;
    std::copy(starts_.begin(), starts_.end() - 1, next.begin());
    std::array<size_t, kPartitions> next_byte;
    std::copy(byte_starts.begin(), byte_starts.end() - 1, next_byte.begin());
    for (size_t r = 0; r < count; ++r) {
      if (!present_[r]) continue;
      const size_t p = partition_of(hashes_[r]);
      const uint32_t j = next[p]++;
      const std::string_view k = key_at(r);
      std::memcpy(grouped_bytes_.data() + next_byte[p], k.data(), k.size());
      next_byte[p] += k.size();
      grouped_rows_[j] = uint32_t(r);
      grouped_hashes_[j] = hashes_[r];
      grouped_ends_[j] = next_byte[p];
    }
  }

  int64_t first_row() const { return first_row_; }
  // The keys of partition p are the grouped keys [starts(p), starts(p + 1)).
  uint32_t starts(size_t p) const { return starts_[p]; }
  // Grouped key j: its chunk row, key bytes and hash.
  uint32_t row(uint32_t j) const { return grouped_rows_[j]; }
  std::string_view key(uint32_t j) const {
    const size_t from = j == 0 ? 0 : grouped_ends_[j - 1];
    return std::string_view(grouped_bytes_.data() + from, grouped_ends_[j] - from);
  }
  uint64_t hash(uint32_t j) const { return grouped_hashes_[j]; }
  // The key bytes of partition p.
  size_t key_bytes(size_t p) const {
    const uint32_t from = starts_[p];
    const uint32_t to = starts_[p + 1];
    if (from == to) return 0;
    return grouped_ends_[to - 1] - (from == 0 ? 0 : grouped_ends_[from - 1]);
  }

 private:
  std::string_view key_at(size_t r) const {
    const size_t from = r == 0 ? 0 : ends_[r - 1];
    return std::string_view(bytes_.data() + from, ends_[r] - from);
  }

  struct OtherTexts {
    std::string bytes;
    std::vector<size_t> ends;
  };
  int64_t first_row_ = 0;
  std::vector<uint8_t> present_;
  std::vector<size_t> sizes_;
  std::vector<OtherTexts> others_;
  std::vector<size_t> ends_;  // per chunk row
  std::string bytes_;
  std::vector<uint64_t> hashes_;
  std::array<uint32_t, kPartitions + 1> starts_{};
  std::vector<uint32_t> grouped_rows_;
  std::vector<uint64_t> grouped_hashes_;
  std::vector<size_t> grouped_ends_;
  std::string grouped_bytes_;
};

// What a scan found for one row's key: whether it was new (inserted now), the key's flags before
// this row, and the in-memory entry's flags to change (null for a key that is in a run).
struct KeyHit {
  bool inserted = false;
  uint8_t flags = 0;
  uint8_t* memory_flags = nullptr;
};

// Rows per chunk of a scan: 65,536, fewer under a small memory budget, so that one window's keys
// take no more than a small part of it.
int64_t scan_chunk_rows(size_t memory_bytes) {
  const size_t rows = std::bit_floor(std::max<size_t>(memory_bytes / 1024, 1));
  return std::clamp<int64_t>(int64_t(rows), 1024, kChunkRows);
}

// Takes every key of rows [0, rows) of `series` into its partition, in row order per key: a key
// already spilled is found in the runs, any other is inserted into the partition's in-memory table
// (or found there). visit(partition, row, key, hash, hit) runs for each row with a key, on the
// task that owns the partition (calls for one partition come in ascending row order);
// after_window(begin, end) runs on the calling thread once all rows of [begin, end) were visited.
// Before each window the set makes room for its keys (a spill when they would pass the budget).
// The error of a spill or a run read stops the scan before after_window of its window.
template <class Visit, class AfterWindow>
Status scan_keys(SpillingKeySet& keys, const std::vector<Column>& series, int64_t rows, Visit&& visit,
                 AfterWindow&& after_window) {
  const int64_t chunk_rows = scan_chunk_rows(keys.options().memory_bytes);
  const int64_t window_rows = chunk_rows * kWindowChunks;
  std::vector<KeyChunk> chunks(size_t(std::min<int64_t>(kWindowChunks, (rows + chunk_rows - 1) / chunk_rows)));
  std::array<size_t, kPartitions> incoming{};
  std::array<size_t, kPartitions> incoming_bytes{};
  std::array<size_t, kPartitions> predicted{};
  std::array<size_t, kPartitions> predicted_bytes{};
  std::vector<Status> failed(kPartitions);
  for (int64_t window = 0; window < rows; window += window_rows) {
    const int64_t window_end = std::min(rows, window + window_rows);
    const int64_t count = (window_end - window + chunk_rows - 1) / chunk_rows;
    const bool small = window_end - window < kParallelRows;
    parallel_for(count, 1, [&](int64_t b, int64_t e) {
      for (int64_t k = b; k < e; ++k) {
        const int64_t begin = window + k * chunk_rows;
        chunks[size_t(k)].build(series, begin, std::min(window_end, begin + chunk_rows));
      }
    });
    for (size_t p = 0; p < kPartitions; ++p) {
      incoming[p] = 0;
      incoming_bytes[p] = 0;
      for (int64_t k = 0; k < count; ++k) {
        const KeyChunk& c = chunks[size_t(k)];
        incoming[p] += c.starts(p + 1) - c.starts(p);
        incoming_bytes[p] += c.key_bytes(p);
      }
    }
    // The tables are sized once for the whole frame, as this window's share predicts it, in place
    // of repeated doublings (hashes spread keys evenly over the partitions), where that fits in
    // the budget.
    bool reserve_frame = false;
    if (window == 0 && window_end < rows) {
      const double scale = double(rows) / double(window_end);
      for (size_t p = 0; p < kPartitions; ++p) {
        predicted[p] = size_t(double(incoming[p]) * scale);
        predicted_bytes[p] = size_t(double(incoming_bytes[p]) * scale);
      }
      reserve_frame = keys.fits(predicted, predicted_bytes);
    }
    VAYL_TRY(keys.make_room(incoming, incoming_bytes));
    parallel_for(int64_t(kPartitions), small ? int64_t(kPartitions) : 1, [&](int64_t b, int64_t e) {
      std::vector<std::string_view> spilled_keys;
      std::vector<uint64_t> spilled_hashes;
      std::vector<int> spilled;
      for (int64_t pi = b; pi < e; ++pi) {
        const size_t p = size_t(pi);
        if (incoming[p] == 0) continue;
        FlatKeyTable& table = keys.memory(p);
        if (reserve_frame) table.reserve_more(predicted[p], predicted_bytes[p]);
        table.reserve_more(incoming[p]);  // no growth below, so prefetched slots stay valid
        spilled.clear();
        if (keys.has_spilled(p)) {
          // The window's keys that are in runs, looked up at once (the runs do not change while
          // the window's keys go into memory).
          spilled_keys.clear();
          spilled_hashes.clear();
          for (int64_t k = 0; k < count; ++k) {
            const KeyChunk& c = chunks[size_t(k)];
            for (uint32_t j = c.starts(p); j < c.starts(p + 1); ++j) {
              spilled_keys.push_back(c.key(j));
              spilled_hashes.push_back(c.hash(j));
            }
          }
          Status found = keys.find_spilled(p, spilled_keys, spilled_hashes, spilled);
          if (!found.ok()) {
            failed[p] = std::move(found);
            continue;
          }
        }
        size_t at = 0;
        for (int64_t k = 0; k < count; ++k) {
          const KeyChunk& c = chunks[size_t(k)];
          const uint32_t from = c.starts(p);
          const uint32_t to = c.starts(p + 1);
          for (uint32_t j = from; j < std::min<uint32_t>(to, from + kPrefetchAhead); ++j) table.prefetch(c.hash(j));
          for (uint32_t j = from; j < to; ++j, ++at) {
            if (j + kPrefetchAhead < to) table.prefetch(c.hash(j + uint32_t(kPrefetchAhead)));
            const uint64_t row = uint64_t(c.first_row() + int64_t(c.row(j)));
            if (!spilled.empty() && spilled[at] >= 0) {
              visit(p, row, c.key(j), c.hash(j), KeyHit{false, uint8_t(spilled[at]), nullptr});
              continue;
            }
            const auto [entry, inserted] = table.insert(c.key(j), c.hash(j));
            uint8_t& flags = table.flags(entry);
            visit(p, row, c.key(j), c.hash(j), KeyHit{inserted, flags, &flags});
          }
        }
      }
    });
    for (Status& s : failed) {
      if (!s.ok()) return std::move(s);
    }
    after_window(window, window_end);
  }
  return ok_status();
}

// A failed spill or run read as the constraint's Run error.
Error spill_error(const Error& error) { return core_run(fmt::format("unique constraint spill failed: {}", error.display())); }

}  // namespace

// ---- keys of one signed-integer column, as bits ----

// The remembered keys of a one-column constraint over signed integers, as bits: the value range
// is cut into pages of 65,536 values, each a bitmap of the values seen (and, once a seed flags one
// of its keys, a bitmap of the target's). Pages are made when a key first falls in them, up to
// max_pages. mark() remembers the state; the first change after it to a page that existed copies
// that page, so rollback() restores those copies and drops the pages made since.
class DenseIntKeys {
 public:
  static constexpr int kPageShift = 16;
  static constexpr size_t kPageWords = (size_t(1) << kPageShift) / 64;
  static constexpr size_t kPageBytes = kPageWords * sizeof(uint64_t);

  explicit DenseIntKeys(size_t memory_bytes) : max_pages_(memory_bytes / kPageBytes) {}

  // Whether a column's keys can be held here: a signed integer type.
  static bool admits(const Column& c) {
    switch (c.type().id) {
      case TypeId::Int8:
      case TypeId::Int16:
      case TypeId::Int32:
      case TypeId::Int64: return true;
      default: return false;
    }
  }

  // Whether the pages that rows [0, rows) of c (admitted) need, with those held, stay within the
  // budget. Stops counting as soon as they would not.
  // A seed also counts the target bitmaps it would add.
  bool fits(const Column& c, int64_t rows, bool seed) const {
    std::vector<uint64_t> fresh;
    size_t more = 0;
    uint64_t last = ~uint64_t(0);
    return for_values(c, rows, [&](int64_t, uint64_t u) {
      const uint64_t page = u >> kPageShift;
      if (page == last) return true;
      last = page;
      if (std::find(fresh.begin(), fresh.end(), page) != fresh.end()) return true;
      auto it = index_.find(page);
      const size_t needs = (it == index_.end() ? 1 : 0) + (seed && (it == index_.end() || pages_[it->second]->target == nullptr) ? 1 : 0);
      if (needs == 0) return true;
      fresh.push_back(page);
      more += needs;
      return held_pages() + more <= max_pages_;
    });
  }

  // For each row of c with a key, in row order: inserts the key (seed: with the target flag,
  // counting the keys newly flagged in `flagged`) or, for a key met before, calls
  // repeat(row, value, target) with the key's target flag before this row.
  template <class Repeat>
  void add(const Column& c, int64_t rows, bool seed, uint64_t& flagged, Repeat&& repeat) {
    Slot at;
    for_values(c, rows, [&](int64_t row, uint64_t u) {
      if (at.page != (u >> kPageShift)) at = slot(u >> kPageShift);
      const size_t bit = size_t(u) & ((size_t(1) << kPageShift) - 1);
      const uint64_t word_bit = uint64_t(1) << (bit % 64);
      Page& page = *at.entry;
      const bool was_seen = (page.seen[bit / 64] & word_bit) != 0;
      const bool was_target = page.target != nullptr && (page.target[bit / 64] & word_bit) != 0;
      if (!seed) {
        if (was_seen) {
          repeat(uint64_t(row), int64_t(u ^ kSignBit), was_target);
          return true;
        }
        touch(at.index);
        page.seen[bit / 64] |= word_bit;
        ++count_;
        return true;
      }
      if (was_seen && was_target) return true;
      touch(at.index);
      if (!was_seen) {
        page.seen[bit / 64] |= word_bit;
        ++count_;
      }
      if (page.target == nullptr) {
        page.target = std::make_unique<uint64_t[]>(kPageWords);  // zeroed
        ++target_pages_;
      }
      page.target[bit / 64] |= word_bit;
      ++flagged;
      return true;
    });
  }

  // The flags of a key (kTargetKeyFlag when seeded), or nothing when it was not met.
  std::optional<uint8_t> find(int64_t value) const {
    const uint64_t u = uint64_t(value) ^ kSignBit;
    auto it = index_.find(u >> kPageShift);
    if (it == index_.end()) return std::nullopt;
    const Page& page = *pages_[it->second];
    const size_t bit = size_t(u) & ((size_t(1) << kPageShift) - 1);
    const uint64_t word_bit = uint64_t(1) << (bit % 64);
    if ((page.seen[bit / 64] & word_bit) == 0) return std::nullopt;
    return uint8_t(page.target != nullptr && (page.target[bit / 64] & word_bit) != 0 ? kTargetKeyFlag : 0);
  }

  size_t size() const { return count_; }

  void mark() {
    marked_ = true;
    mark_pages_ = pages_.size();
    mark_count_ = count_;
    saved_.clear();
  }
  void rollback() {
    if (!marked_) return;
    for (auto& [index, copy] : saved_) *pages_[index] = std::move(*copy);
    saved_.clear();
    for (size_t i = mark_pages_; i < pages_.size(); ++i) index_.erase(pages_[i]->id);
    pages_.resize(mark_pages_);
    count_ = mark_count_;
    target_pages_ = size_t(std::count_if(pages_.begin(), pages_.end(), [](const auto& p) { return p->target != nullptr; }));
  }

  // Calls f(value, target) for every key, in ascending order: with `since_mark` false those held at
  // the last mark (all of them without one), with it true those added since.
  template <class F>
  void for_each(bool since_mark, F&& f) const {
    std::vector<uint32_t> order(pages_.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return pages_[a]->id < pages_[b]->id; });
    for (const uint32_t i : order) {
      const Page& now = *pages_[i];
      const bool existed = !marked_ || i < mark_pages_;
      auto saved = saved_.find(i);
      const Page& then = saved != saved_.end() ? *saved->second : now;
      for (size_t w = 0; w < kPageWords; ++w) {
        uint64_t bits = 0;
        if (!since_mark) bits = existed ? then.seen[w] : 0;
        else bits = existed ? now.seen[w] & ~then.seen[w] : now.seen[w];
        const uint64_t* target = since_mark ? now.target.get() : then.target.get();
        while (bits != 0) {
          const unsigned b = unsigned(std::countr_zero(bits));
          bits &= bits - 1;
          const uint64_t u = (now.id << kPageShift) | (w * 64 + b);
          f(int64_t(u ^ kSignBit), target != nullptr && (target[w] >> b & 1) != 0);
        }
      }
    }
  }

 private:
  // Values are offset by 2^63 so that pages follow the signed order.
  static constexpr uint64_t kSignBit = uint64_t(1) << 63;

  struct Page {
    uint64_t id = 0;
    std::unique_ptr<uint64_t[]> seen;
    std::unique_ptr<uint64_t[]> target;  // null until a seeded key falls here
    Page() = default;
    Page(const Page& o) : id(o.id), seen(copy(o.seen.get())), target(copy(o.target.get())) {}
    Page& operator=(Page&&) noexcept = default;
    Page(Page&&) noexcept = default;
    static std::unique_ptr<uint64_t[]> copy(const uint64_t* words) {
      if (words == nullptr) return nullptr;
      auto out = std::make_unique_for_overwrite<uint64_t[]>(kPageWords);
      std::memcpy(out.get(), words, kPageBytes);
      return out;
    }
  };
  struct Slot {
    uint64_t page = ~uint64_t(0);
    uint32_t index = 0;
    Page* entry = nullptr;
  };

  // Calls f(row, value + 2^63) for the rows of c with a key while f returns true; false when it
  // stopped.
  template <class F>
  static bool for_values(const Column& c, int64_t rows, F&& f) {
    auto each = [&](auto get) {
      const bool nulls = c.null_count() > 0;
      for (int64_t i = 0; i < rows; ++i) {
        if (nulls && c.is_null(i)) continue;
        if (!f(i, uint64_t(int64_t(get(i))) ^ kSignBit)) return false;
      }
      return true;
    };
    switch (c.type().id) {
      case TypeId::Int8: return each([&](int64_t i) { return c.value<int8_t>(i); });
      case TypeId::Int16: return each([&](int64_t i) { return c.value<int16_t>(i); });
      case TypeId::Int32: return each([&](int64_t i) { return c.value<int32_t>(i); });
      case TypeId::Int64: return each([&](int64_t i) { return c.value<int64_t>(i); });
      default: return true;
    }
  }

  // Pages and page copies held, each of kPageBytes (target bitmaps count as pages too).
  size_t held_pages() const { return pages_.size() + target_pages_ + 2 * saved_.size(); }

  Slot slot(uint64_t page) {
    auto [it, fresh] = index_.try_emplace(page, uint32_t(pages_.size()));
    if (fresh) {
      auto p = std::make_unique<Page>();
      p->id = page;
      p->seen = std::make_unique<uint64_t[]>(kPageWords);  // zeroed
      pages_.push_back(std::move(p));
    }
    return Slot{page, it->second, pages_[it->second].get()};
  }

  // Before the first change since the mark to a page that existed at the mark: keep its copy.
  void touch(uint32_t index) {
    if (!marked_ || index >= mark_pages_ || saved_.contains(index)) return;
    saved_.emplace(index, std::make_unique<Page>(*pages_[index]));
  }

  size_t max_pages_;
  std::unordered_map<uint64_t, uint32_t> index_;  // page id -> pages_ position
  std::vector<std::unique_ptr<Page>> pages_;       // in the order they were made
  size_t target_pages_ = 0;
  size_t count_ = 0;
  bool marked_ = false;
  size_t mark_pages_ = 0;
  size_t mark_count_ = 0;
  std::unordered_map<uint32_t, std::unique_ptr<Page>> saved_;
};

// ---- constraints ----

KeySpillOptions unique_key_spill_options() {
  KeySpillOptions options;
  // 8 MiB per thread of the pool, between 32 and 64 MiB. Spilled keys are written and merged
  // beside the scan, so a small budget costs little time: at one thread (where a spill runs
  // inline) 32 MiB takes the same CPU time on a 2 GiB CSV as 64 MiB, and at eight threads on an
  // 8 GiB CSV (32 M keys) 64 MiB takes ~3% more than 128 MiB and its peak RSS is ~60 MiB lower.
  options.memory_bytes = std::clamp(size_t(thread_count()) << 23, size_t(32) << 20, size_t(64) << 20);
  if (std::optional<uint64_t> v = env_u64("VAYL_UNIQUE_MEMORY_BYTES"); v && *v > 0) options.memory_bytes = size_t(*v);
  return options;
}

UniqueConstraint::UniqueConstraint(UniqueKeySpec spec, KeySpillOptions spill)
    : columns(std::move(spec.columns)),
      input_columns(std::move(spec.input_columns)),
      merge_key(spec.merge_key),
      keys_(std::move(spill)),
      duplicate_keys_(kPartitions),
      duplicate_counts_(kPartitions) {
  if (input_columns.size() == 1) {
    const size_t budget = keys_.options().memory_bytes;
    if (budget >= DenseIntKeys::kPageBytes) dense_ = std::make_unique<DenseIntKeys>(budget);
  }
}

UniqueConstraint::~UniqueConstraint() = default;
UniqueConstraint::UniqueConstraint(UniqueConstraint&&) noexcept = default;
UniqueConstraint& UniqueConstraint::operator=(UniqueConstraint&&) noexcept = default;

size_t UniqueConstraint::seen_keys_count() const { return keys_.size() + (dense_ ? dense_->size() : 0); }

namespace {

// The value of a key of one I64 part, else nothing.
std::optional<int64_t> single_i64(const CompositeKey& key) {
  const std::vector<KeyValue> parts = key.parts();
  if (parts.size() != 1 || parts[0].kind != KeyKind::I64) return std::nullopt;
  return int64_t(parts[0].bits);
}

// Inserts distinct keys that keys does not hold, with the target flag where target[i] is set.
Status insert_new_keys(SpillingKeySet& keys, const std::vector<int64_t>& values, const std::vector<uint8_t>& target) {
  frame::ColumnBuilder b(frame::DataType::int64(), int64_t(values.size()));
  for (const int64_t v : values) b.append_value<int64_t>(v);
  const std::vector<Column> series{b.finish()};
  return scan_keys(
      keys, series, int64_t(values.size()),
      [&](size_t, uint64_t row, std::string_view, uint64_t, const KeyHit& hit) {
        if (target[row] != 0 && hit.memory_flags != nullptr) *hit.memory_flags |= kTargetKeyFlag;
      },
      [](int64_t, int64_t) {});
}

}  // namespace

Status UniqueConstraint::hold_dense(const std::vector<Column>& series, int64_t rows, bool seed) {
  if (!dense_ || rows == 0) return ok_status();
  if (DenseIntKeys::admits(series[0]) && dense_->fits(series[0], rows, seed)) return ok_status();
  return leave_dense();
}

Status UniqueConstraint::leave_dense() {
  if (!dense_) return ok_status();
  std::unique_ptr<DenseIntKeys> dense = std::move(dense_);
  constexpr size_t kBatch = size_t(1) << 16;
  std::vector<int64_t> values;
  std::vector<uint8_t> target;
  Status status = ok_status();
  auto move_keys = [&](bool since_mark) {
    dense->for_each(since_mark, [&](int64_t v, bool t) {
      values.push_back(v);
      target.push_back(t ? 1 : 0);
      if (values.size() == kBatch && status.ok()) {
        status = insert_new_keys(keys_, values, target);
        values.clear();
        target.clear();
      }
    });
    if (!values.empty() && status.ok()) status = insert_new_keys(keys_, values, target);
    values.clear();
    target.clear();
  };
  // The keys held at the mark go first, so that the mark can be taken again between them and
  // those added since: a rollback then removes just these.
  move_keys(false);
  if (mark_) mark_->keys = keys_.mark();
  move_keys(true);
  if (!status.ok()) return spill_error(status.error());
  return ok_status();
}

bool UniqueConstraint::seen(const CompositeKey& key) const {
  if (dense_) {
    const std::optional<int64_t> v = single_i64(key);
    return v && dense_->find(*v).has_value();
  }
  auto flags = keys_.find(key.bytes());
  return flags.ok() && flags->has_value();
}

bool UniqueConstraint::in_target(const CompositeKey& key) const {
  if (dense_) {
    const std::optional<int64_t> v = single_i64(key);
    const std::optional<uint8_t> flags = v ? dense_->find(*v) : std::nullopt;
    return flags && (*flags & kTargetKeyFlag) != 0;
  }
  auto flags = keys_.find(key.bytes());
  return flags.ok() && flags->has_value() && (**flags & kTargetKeyFlag) != 0;
}

std::vector<std::pair<CompositeKey, uint64_t>> UniqueConstraint::duplicate_keys() const {
  std::vector<std::pair<CompositeKey, uint64_t>> out;
  for (size_t p = 0; p < kPartitions; ++p) {
    const FlatKeyTable& t = duplicate_keys_[p];
    for (uint32_t e = 0; e < t.size(); ++e) {
      out.emplace_back(CompositeKey::from_bytes(std::string(t.key(e))), duplicate_counts_[p][e]);
    }
  }
  return out;
}

void UniqueConstraint::mark() {
  Mark m;
  m.keys = keys_.mark();
  if (dense_) dense_->mark();
  m.duplicate_sizes.reserve(kPartitions);
  for (const FlatKeyTable& t : duplicate_keys_) m.duplicate_sizes.push_back(uint32_t(t.size()));
  m.duplicates_count = duplicates_count;
  m.batch_duplicates_count = batch_duplicates_count;
  m.target_duplicates_count = target_duplicates_count;
  m.counted.resize(kPartitions);
  mark_ = std::move(m);
}

void UniqueConstraint::rollback_to_mark() {
  if (!mark_) return;
  Mark& m = *mark_;
  keys_.rollback(m.keys);
  if (dense_) dense_->rollback();
  for (size_t p = 0; p < kPartitions; ++p) {
    // Keys first repeated since the mark are the newest entries: their counts come back to 0
    // and they go; older keys come back to their counts at the mark (at least 1).
    for (const uint32_t entry : m.counted[p]) --duplicate_counts_[p][entry];
    m.counted[p].clear();
    duplicate_keys_[p].truncate(m.duplicate_sizes[p]);
    duplicate_counts_[p].resize(m.duplicate_sizes[p]);
  }
  duplicates_count = m.duplicates_count;
  batch_duplicates_count = m.batch_duplicates_count;
  target_duplicates_count = m.target_duplicates_count;
}

void mark_unique_constraints(std::vector<UniqueConstraint>& constraints) {
  for (UniqueConstraint& c : constraints) c.mark();
}

void rollback_unique_constraints(std::vector<UniqueConstraint>& constraints) {
  for (UniqueConstraint& c : constraints) c.rollback_to_mark();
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
  for (UniqueConstraint& c : constraints) {
    VAYL_ASSIGN_OR_RETURN(std::vector<Column> series, unique_key_series(frame, c.input_columns));
    VAYL_TRY(c.hold_dense(series, frame.num_rows(), true));
    if (c.dense_) {
      c.dense_->add(series[0], frame.num_rows(), true, c.target_count_, [](uint64_t, int64_t, bool) {});
      continue;
    }
    std::array<uint64_t, kPartitions> flagged{};
    Status scanned = scan_keys(
        c.keys_, series, frame.num_rows(),
        [&](size_t p, uint64_t, std::string_view key, uint64_t hash, const KeyHit& hit) {
          if (hit.memory_flags != nullptr) {
            if ((*hit.memory_flags & kTargetKeyFlag) == 0) {
              *hit.memory_flags |= kTargetKeyFlag;
              ++flagged[p];
            }
          } else if ((hit.flags & kTargetKeyFlag) == 0 && c.keys_.add_spilled_flags(p, key, hash, kTargetKeyFlag)) {
            ++flagged[p];
          }
        },
        [](int64_t, int64_t) {});
    for (uint64_t n : flagged) c.target_count_ += n;
    if (!scanned.ok()) return spill_error(scanned.error());
  }
  return ok_status();
}

Result<RowErrorMap> check_unique_constraints(std::vector<UniqueConstraint>& constraints, const frame::Frame& frame,
                                             std::set<uint64_t>& merge_duplicate_rows) {
  RowErrorMap map;
  if (frame.num_rows() == 0 || constraints.empty()) return map;
  for (UniqueConstraint& c : constraints) {
    VAYL_ASSIGN_OR_RETURN(std::vector<Column> series, unique_key_series(frame, c.input_columns));
    const RuleError error{std::string(kRuleUnique), constraint_label(c.columns),
                          std::string(c.columns.size() == 1 ? kMessageDuplicateValue : kMessageDuplicateKey)};
    // The repeated rows of each partition, in row order; the target flag in the lowest bit.
    std::vector<std::vector<uint64_t>> repeats(kPartitions);
    const bool seeded = c.target_count_ > 0;
    std::vector<uint64_t> window_repeats;
    // A repeated key's count among the duplicate keys (partition p), and a repeated row's flag
    // and counts; both paths below record repeats through these two.
    auto count_repeat = [&](size_t p, std::string_view key, uint64_t hash) {
      const auto [entry, fresh] = c.duplicate_keys_[p].insert(key, hash);
      if (fresh) c.duplicate_counts_[p].push_back(0);
      ++c.duplicate_counts_[p][entry];
      if (c.mark_) c.mark_->counted[p].push_back(entry);
    };
    auto flag_row = [&](uint64_t row, bool target) {
      push_row_error(map, row, error);
      if (c.merge_key) merge_duplicate_rows.insert(merge_duplicate_rows.end(), row);
      ++c.duplicates_count;
      if (target) {
        ++c.target_duplicates_count;
      } else {
        ++c.batch_duplicates_count;
      }
    };
    VAYL_TRY(c.hold_dense(series, frame.num_rows(), false));
    if (c.dense_) {
      uint64_t unused = 0;
      c.dense_->add(series[0], frame.num_rows(), false, unused, [&](uint64_t row, int64_t value, bool target_flag) {
        char key[9];
        put_fixed_at(key, KeyKind::I64, uint64_t(value));
        const std::string_view bytes(key, sizeof key);
        const uint64_t hash = FlatKeyTable::hash(bytes);
        count_repeat(partition_of(hash), bytes, hash);
        flag_row(row, seeded && target_flag);
      });
      continue;
    }
    Status scanned = scan_keys(
        c.keys_, series, frame.num_rows(),
        [&](size_t p, uint64_t row, std::string_view key, uint64_t hash, const KeyHit& hit) {
          if (hit.inserted) return;
          const bool target = seeded && (hit.flags & kTargetKeyFlag) != 0;
          repeats[p].push_back(row << 1 | (target ? 1 : 0));
          count_repeat(p, key, hash);
        },
        [&](int64_t, int64_t) {
          // Flag the window's repeated rows in row order, as one scan of the rows would.
          window_repeats.clear();
          for (std::vector<uint64_t>& r : repeats) {
            window_repeats.insert(window_repeats.end(), r.begin(), r.end());
            r.clear();
          }
          std::sort(window_repeats.begin(), window_repeats.end());
          for (const uint64_t tagged : window_repeats) flag_row(tagged >> 1, (tagged & 1) != 0);
        });
    if (!scanned.ok()) return spill_error(scanned.error());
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
    for (const auto& part : c.duplicate_counts_) counts.insert(counts.end(), part.begin(), part.end());
    uint64_t threshold = 0;
    if (counts.size() > kSamples) {
      std::nth_element(counts.begin(), counts.begin() + (kSamples - 1), counts.end(), std::greater<uint64_t>());
      threshold = counts[kSamples - 1];
    }
    struct Candidate {
      uint64_t count;
      std::string diagnostic;
      std::string bytes;
    };
    std::vector<Candidate> candidates;
    for (size_t p = 0; p < kPartitions; ++p) {
      const FlatKeyTable& keys = c.duplicate_keys_[p];
      for (uint32_t e = 0; e < keys.size(); ++e) {
        const uint64_t count = c.duplicate_counts_[p][e];
        if (count < threshold) continue;
        CompositeKey key = CompositeKey::from_bytes(std::string(keys.key(e)));
        std::string diagnostic = key.diagnostic_text();
        candidates.push_back({count, std::move(diagnostic), key.bytes()});
      }
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
      if (a.count != b.count) return a.count > b.count;
      return a.diagnostic < b.diagnostic;
    });
    if (candidates.size() > kSamples) candidates.resize(kSamples);
    for (const Candidate& cand : candidates) {
      DuplicateSample sample;
      sample.count = cand.count;
      const std::vector<KeyValue> parts = CompositeKey::from_bytes(cand.bytes).parts();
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
