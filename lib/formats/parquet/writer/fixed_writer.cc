// Fixed-width families: booleans, integers, floats, dates, times, datetimes and decimals of up to
// 18 digits, as INT32/INT64/FLOAT/DOUBLE/BOOLEAN leaves.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>

#include "lib/formats/parquet/writer/chunk_encoder.h"

namespace vayl::parquet::writer_detail {
namespace {

using frame::Column;
using frame::TypeId;

// How min and max are compared. It is separate from the physical type because unsigned columns
// travel in signed INT32 and INT64 values.
enum class Order { Signed, Unsigned, Float };

template <class P>
using Bits = std::conditional_t<sizeof(P) == 4, uint32_t, uint64_t>;

// The value's bit pattern as an unsigned integer of equal size; memcpy does this without breaking
// aliasing rules.
template <class P>
Bits<P> bits_of(P v) {
  Bits<P> b;
  std::memcpy(&b, &v, sizeof(P));
  return b;
}

// Statistics hold the value's raw bytes in host order, which is Parquet's PLAIN form on a
// little-endian machine.
template <class P>
std::string plain_bytes(P v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof(P));
}

template <class P>
bool less(P a, P b, Order order) {
  // The UInt32 value 4294967295 is held as int32 -1. Compared as bits it ranks above 1; a signed
  // comparison would make it the minimum.
  if (order == Order::Unsigned) return bits_of(a) < bits_of(b);
  return a < b;
}

// Takes only the present values, the nulls having been counted before. With no values, or nothing
// but NaNs, min and max stay unset.
template <class P>
Statistics statistics_of(std::span<const P> dense, int64_t nulls, Order order) {
  Statistics s;
  s.null_count = nulls;
  bool any = false;
  int64_t nans = 0;
  P lo{}, hi{};
  for (P v : dense) {
    if constexpr (std::is_floating_point_v<P>) {
      // A NaN compares false with everything, so one taken as the first value would stay as both
      // min and max. NaNs are counted and left out of the range.
      if (std::isnan(v)) {
        ++nans;
        continue;
      }
    }
    if (!any) {
      lo = hi = v;
      any = true;
      continue;
    }
    if (less(v, lo, order)) lo = v;
    if (less(hi, v, order)) hi = v;
  }
  if constexpr (std::is_floating_point_v<P>) s.nan_count = nans;
  if (any) {
    if constexpr (std::is_floating_point_v<P>) {
      // Either zero may be present: the min is written -0.0 and the max +0.0.
      if (lo == 0) lo = -P(0);
      if (hi == 0) hi = P(0);
    }
    s.min_value = plain_bytes(lo);
    s.max_value = plain_bytes(hi);
    s.is_min_value_exact = s.is_max_value_exact = true;
  }
  return s;
}

// The present values of the pieces as P, in row order. Where one piece without nulls holds them
// in P's layout already (`same_layout`: get reads the value's own bytes), its buffer itself;
// otherwise `storage`, filled with get(column, row).
template <class P, class Get>
std::span<const P> present_values(std::span<const ColumnRows> pieces, const std::vector<uint8_t>& def, int64_t nulls,
                                  bool same_layout, Get& get, std::vector<P>& storage) {
  const size_t rows = def.size();
  // Also the way out for zero rows, where both sides are 0.
  if (nulls == int64_t(rows)) return {};
  if (nulls == 0 && same_layout) {
    if (pieces.size() == 1) {
      const ColumnRows& p = pieces.front();
      const uint8_t* v = p.column->value_bytes() + size_t(p.offset) * sizeof(P);
      // The returned span points into the column's own buffer, so the column must outlive it. A
      // start not aligned for P falls through to the copy below.
      if (reinterpret_cast<uintptr_t>(v) % alignof(P) == 0) return {reinterpret_cast<const P*>(v), size_t(p.rows)};
    }
    storage.resize(rows);
    size_t at = 0;
    for (const ColumnRows& p : pieces) {
      std::memcpy(storage.data() + at, p.column->value_bytes() + size_t(p.offset) * sizeof(P), size_t(p.rows) * sizeof(P));
      at += size_t(p.rows);
    }
    return storage;
  }
  // One slot more than the present values: every row's value is written at the next slot, which
  // moves on only for a present row.
  storage.resize(rows - size_t(nulls) + (nulls > 0 ? 1 : 0));
  P* out = storage.data();
  size_t k = 0, at = 0;
  for (const ColumnRows& p : pieces) {
    const Column& col = *p.column;
    if (nulls == 0) {
      for (int64_t i = 0; i < p.rows; ++i) out[k++] = get(col, p.offset + i);
    } else {
      const uint8_t* d = def.data() + at;
      for (int64_t i = 0; i < p.rows; ++i) {
        out[k] = get(col, p.offset + i);
        // A definition level is 1 for a present row and 0 for a null, so it serves as the step and
        // the loop needs no branch.
        k += d[i];
      }
    }
    at += size_t(p.rows);
  }
  storage.resize(k);
  return storage;
}

// get(column, row) is a row's value as P; `same_layout` when that is the value's own bytes.
template <class P, class Get>
Result<EncodedChunk> encode_fixed(std::span<const ColumnRows> pieces, const SchemaElement& leaf,
                                  const WriterOptions& options, Order order, Get&& get, bool same_layout = false) {
  int64_t nulls = 0;
  std::vector<uint8_t> def = definition_levels(pieces, &nulls);
  const int64_t rows = int64_t(def.size());
  std::vector<P> storage;
  // The span may point into `storage`, which must therefore stay alive and unchanged until the
  // pages are written.
  const std::span<const P> dense = present_values<P>(pieces, def, nulls, same_layout, get, storage);
  Statistics stats = statistics_of<P>(dense, nulls, order);
  ChunkAssembler out(leaf, options);

  // Dictionary while it stays small and pays for itself.
  std::vector<uint32_t> idx;
  // Keys are bit patterns, not values: 0.0 and -0.0 stay separate entries, and NaNs with equal
  // bits share one. Comparing floats would merge the zeros and never match a NaN.
  Dictionary<Bits<P>> dict;
  dict.reserve(std::min(dense.size(), kDictionaryProbe));
  // A chunk of nulls alone skips the dictionary and is written through the plain path, with no
  // value bytes.
  bool use_dict = options.dictionary && !dense.empty();
  if (use_dict) {
    // The limit is in bytes, so the entry count depends on the width: 1048576 bytes allow 131072
    // entries of 8 bytes.
    size_t max_entries = size_t(options.dictionary_size_limit) / sizeof(P);
    idx.resize(dense.size());
    dict.index_all(dense.size(), [&](size_t i) { return bits_of(dense[i]); }, idx.data(), [&](size_t i, bool) {
      if (dict.size() > max_entries || (i + 1 == kDictionaryProbe && dict.size() > kDictionaryProbe * 9 / 10)) {
        // Too many distinct values: either the limit is reached or the first values show it early.
        use_dict = false;
        return false;
      }
      return true;
    });
    // A dictionary within the limits must still be worth it: its size and entry count are weighed
    // against the value count and the plain size.
    if (use_dict) {
      use_dict = dictionary_pays(double(dict.size() * sizeof(P)), dict.size(), dense.size(),
                                 double(dense.size() * sizeof(P)), options);
    }
  }

  if (use_dict) {
    const auto& entries = dict.entries();
    VAYL_TRY(out.dictionary_page(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(entries.data()), entries.size() * sizeof(P)),
        int32_t(entries.size())));
    VAYL_TRY(dictionary_data_pages(out, def, idx, dict.size(), options));
  } else {
    // Pages are cut by rows, while `dense` holds present values only; k is where the page's first
    // present value lies in it and `present` how many follow.
    VAYL_TRY(for_each_page(def, rows_per_page(options, double(sizeof(P))), [&](auto page_def, size_t k, size_t present) {
      return out.data_page(page_def, Encoding::Plain, [&](PageBytes& buf) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(dense.data() + k);
        buf.insert(buf.end(), p, p + present * sizeof(P));
      });
    }));
  }
  // The row count includes nulls, unlike dense.size().
  return out.finish(rows, std::move(stats));
}

// Booleans need their own path because PLAIN packs them eight to a byte, lowest bit first. No
// dictionary is tried.
Result<EncodedChunk> encode_boolean(std::span<const ColumnRows> pieces, const SchemaElement& leaf,
                                    const WriterOptions& options) {
  int64_t nulls = 0;
  std::vector<uint8_t> def = definition_levels(pieces, &nulls);
  const int64_t rows = int64_t(def.size());
  // The present values as bytes 0/1; each row's is written at the next slot, which moves on only
  // for a present row (one slot to spare).
  std::vector<uint8_t> dense(size_t(rows - nulls) + 1);
  size_t at = 0, k = 0, ones = 0;
  for (const ColumnRows& p : pieces) {
    const uint8_t* bits = p.column->value_bytes();
    const uint8_t* d = def.data() + at;
    // Moved on before the possible `continue`, so that the next piece still finds its own
    // definition levels.
    at += size_t(p.rows);
    if (bits == nullptr) continue;  // no values: no row of the piece is present
    for (int64_t i = 0; i < p.rows; ++i) {
      const uint8_t v = uint8_t(frame::bit_get(bits, p.offset + i));
      dense[k] = v;
      // The AND with the definition level keeps a set bit under a null row from counting as a
      // true.
      ones += size_t(v & d[i]);
      k += d[i];
    }
  }
  dense.resize(k);
  // Of the k present values, fewer ones than k means that at least one is false. With k = 0 both
  // flags are false and no min or max is written.
  const bool seen_true = ones > 0, seen_false = ones < k;
  Statistics stats;
  stats.null_count = nulls;
  if (seen_true || seen_false) {
    // False sorts before true: a chunk of trues alone gets \1 for both bounds, a mixed one \0 and
    // \1.
    stats.min_value = std::string(1, seen_false ? '\0' : '\1');
    stats.max_value = std::string(1, seen_true ? '\1' : '\0');
    stats.is_min_value_exact = stats.is_max_value_exact = true;
  }
  ChunkAssembler out(leaf, options);
  // One value takes a bit, hence 0.125 bytes per row.
  VAYL_TRY(for_each_page(def, rows_per_page(options, 0.125), [&](auto page_def, size_t k, size_t present) {
    return out.data_page(page_def, Encoding::Plain, [&](PageBytes& buf) {
      size_t at = buf.size();
      // Ten values take (10 + 7) / 8 = 2 bytes. They must start as zero because the tail loop
      // below ORs its bits in.
      buf.resize(at + (present + 7) / 8, 0);
      uint8_t* o = buf.data() + at;
      const uint8_t* v = dense.data() + k;
      size_t i = 0;
      for (; i + 8 <= present; i += 8, v += 8) {
        o[i / 8] = uint8_t(v[0] | v[1] << 1 | v[2] << 2 | v[3] << 3 | v[4] << 4 | v[5] << 5 | v[6] << 6 | v[7] << 7);
      }
      // Continues where the loop over whole bytes stopped: of ten values, the last two land in
      // bits 0 and 1 of the second byte.
      for (; i < present; ++i, ++v) o[i / 8] |= uint8_t(*v << (i % 8));
    });
  }));
  return out.finish(rows, std::move(stats));
}

}  // namespace

// Chooses by the frame type, which tells how values lie in memory, while P must match the leaf's
// physical type. `pieces` must not be empty, as its first column supplies the type for all of
// them.
Result<EncodedChunk> encode_fixed_chunk(std::span<const ColumnRows> pieces, const SchemaElement& leaf,
                                        const WriterOptions& options) {
  const frame::DataType& t = pieces.front().column->type();
  switch (t.id) {
    case TypeId::Null:
      // A column of type Null has no values to read, so the getter returns 0 without touching it.
      return encode_fixed<int32_t>(pieces, leaf, options, Order::Signed, [](const Column&, int64_t) { return 0; });
    case TypeId::Boolean: return encode_boolean(pieces, leaf, options);
    case TypeId::Int8:
      // Widening from one byte to four changes the layout, so `same_layout` stays false and each
      // value goes through the getter.
      return encode_fixed<int32_t>(pieces, leaf, options, Order::Signed,
                                   [](const Column& col, int64_t i) { return int32_t(col.value<int8_t>(i)); });
    case TypeId::Int16:
      return encode_fixed<int32_t>(pieces, leaf, options, Order::Signed,
                                   [](const Column& col, int64_t i) { return int32_t(col.value<int16_t>(i)); });
    case TypeId::Int32:
    case TypeId::Date:
      return encode_fixed<int32_t>(pieces, leaf, options, Order::Signed,
                                   [](const Column& col, int64_t i) { return col.value<int32_t>(i); }, true);
    case TypeId::UInt8:
      return encode_fixed<int32_t>(pieces, leaf, options, Order::Unsigned,
                                   [](const Column& col, int64_t i) { return int32_t(col.value<uint8_t>(i)); });
    case TypeId::UInt16:
      return encode_fixed<int32_t>(pieces, leaf, options, Order::Unsigned,
                                   [](const Column& col, int64_t i) { return int32_t(col.value<uint16_t>(i)); });
    case TypeId::UInt32:
      // The cast keeps the bits, 3000000000 becoming -1294967296, so the buffer can be used as it
      // stands.
      return encode_fixed<int32_t>(pieces, leaf, options, Order::Unsigned,
                                   [](const Column& col, int64_t i) { return int32_t(col.value<uint32_t>(i)); }, true);
    case TypeId::Time:
      // The column holds nanoseconds. For a microsecond leaf the division drops the remainder,
      // 1999 becoming 1, and rules out using the buffer directly.
      if (leaf.logical.unit == LogicalTimeUnit::Micros) {
        return encode_fixed<int64_t>(pieces, leaf, options, Order::Signed,
                                     [](const Column& col, int64_t i) { return col.value<int64_t>(i) / 1000; });
      }
      return encode_fixed<int64_t>(pieces, leaf, options, Order::Signed,
                                   [](const Column& col, int64_t i) { return col.value<int64_t>(i); }, true);
    case TypeId::Int64:
    case TypeId::Datetime:
      return encode_fixed<int64_t>(pieces, leaf, options, Order::Signed,
                                   [](const Column& col, int64_t i) { return col.value<int64_t>(i); }, true);
    case TypeId::UInt64:
      return encode_fixed<int64_t>(pieces, leaf, options, Order::Unsigned,
                                   [](const Column& col, int64_t i) { return int64_t(col.value<uint64_t>(i)); }, true);
    case TypeId::Float32:
      return encode_fixed<float>(pieces, leaf, options, Order::Float,
                                 [](const Column& col, int64_t i) { return col.value<float>(i); }, true);
    case TypeId::Float64:
      return encode_fixed<double>(pieces, leaf, options, Order::Float,
                                  [](const Column& col, int64_t i) { return col.value<double>(i); }, true);
    case TypeId::Decimal:
      // The frame keeps decimals as 128-bit integers. Narrowing loses nothing while values keep to
      // the declared precision; longer decimals are sent to the byte-array encoder by their leaf.
      if (t.precision <= 9) {
        return encode_fixed<int32_t>(pieces, leaf, options, Order::Signed,
                                     [](const Column& col, int64_t i) { return int32_t(col.value<frame::int128>(i)); });
      }
      return encode_fixed<int64_t>(pieces, leaf, options, Order::Signed,
                                   [](const Column& col, int64_t i) { return int64_t(col.value<frame::int128>(i)); });
    default: break;
  }
  return Error::message("parquet writer cannot write a column of type " + t.to_string());
}

}  // namespace vayl::parquet::writer_detail
