// Variable-width families: text and binary as BYTE_ARRAY; decimals of more than 18 digits as
// big-endian FIXED_LEN_BYTE_ARRAY.
#include <algorithm>
#include <cstring>
#include <optional>

#include "lib/formats/parquet/bounds.h"
#include "lib/formats/parquet/writer/chunk_encoder.h"

namespace vayl::parquet::writer_detail {
namespace {

using frame::Column;

// Copies n bytes, sizeof(W) <= n <= 2 * sizeof(W), as two words that may overlap.
template <class W>
inline void copy_two_words(uint8_t* dst, const char* src, size_t n) {
  W a, b;
  std::memcpy(&a, src, sizeof(W));
  std::memcpy(&b, src + n - sizeof(W), sizeof(W));
  std::memcpy(dst, &a, sizeof(W));
  std::memcpy(dst + n - sizeof(W), &b, sizeof(W));
}

// Copies n bytes without a call for the short values PLAIN pages hold most: 16-byte moves, the
// last one ending at n (overlapping the one before), and shorter values in two overlapping words.
inline void copy_value(uint8_t* dst, const char* src, size_t n) {
  if (n > 128) {
    std::memcpy(dst, src, n);
  } else if (n >= 16) {
    for (size_t i = 0; i + 16 < n; i += 16) std::memcpy(dst + i, src + i, 16);
    std::memcpy(dst + n - 16, src + n - 16, 16);
  } else if (n >= 8) {
    copy_two_words<uint64_t>(dst, src, n);
  } else if (n >= 4) {
    copy_two_words<uint32_t>(dst, src, n);
  } else {
    for (size_t i = 0; i < n; ++i) dst[i] = uint8_t(src[i]);
  }
}

// Unsigned byte order.
int compare_unsigned(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  return c != 0 ? c : (a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0);
}

// The first 8 bytes of v as a big-endian number, zero past its end. When the prefixes of two
// values differ, they order the values as compare_unsigned does (the shorter of two values that
// agree up to its end is a prefix of the other, so the smaller); when equal, nothing is known.
uint64_t order_prefix(std::string_view v) {
  const auto* p = reinterpret_cast<const uint8_t*>(v.data());
  uint64_t k = 0;
  if (v.size() >= 8) {
    for (int i = 0; i < 8; ++i) k = k << 8 | p[i];
    return k;
  }
  for (size_t i = 0; i < v.size(); ++i) k |= uint64_t(p[i]) << (56 - 8 * i);
  return k;
}

// Min and max of texts or byte strings in unsigned byte order, taken value by value (by the PLAIN
// page writer as it copies each value, or over a dictionary's entries, whose bounds are those of
// the values); bounds longer than the truncation length are truncated (a prefix below, an
// incremented prefix above) and marked inexact.
class BytesBounds {
 public:
  void add(std::string_view v) {
    // A value below the min cannot be above the max (min <= max), so one side is looked at
    // unless the value is at or above the min.
    const uint64_t key = order_prefix(v);
    if (!any_) {
      lo_ = hi_ = v;
      lo_key_ = hi_key_ = key;
      any_ = true;
    } else if (key < lo_key_ || (key == lo_key_ && compare_unsigned(v, lo_) < 0)) {
      lo_ = v;
      lo_key_ = key;
    } else if (key > hi_key_ || (key == hi_key_ && compare_unsigned(hi_, v) < 0)) {
      hi_ = v;
      hi_key_ = key;
    }
  }
  Statistics finish(int64_t nulls, bool text, const WriterOptions& options) const {
    Statistics s;
    s.null_count = nulls;
    if (!any_) return s;
    size_t limit = size_t(std::max<int64_t>(options.statistics_truncate_length, 1));
    s.min_value = text ? truncate_text_lower_bytes(lo_, limit) : truncate_binary_lower(lo_, limit);
    s.max_value = text ? truncate_text_upper_bytes(hi_, limit) : truncate_binary_upper(hi_, limit);
    s.is_min_value_exact = s.min_value->size() == lo_.size();
    if (s.max_value) s.is_max_value_exact = *s.max_value == hi_;
    return s;
  }

 private:
  bool any_ = false;
  std::string_view lo_, hi_;
  uint64_t lo_key_ = 0, hi_key_ = 0;
};

// Min and max of decimals written as big-endian fixed-length bytes (`dense` holds those bytes).
Statistics decimal_statistics(const std::vector<frame::int128>& values, const std::vector<std::string_view>& dense,
                              int64_t nulls) {
  Statistics s;
  s.null_count = nulls;
  if (values.empty()) return s;
  size_t lo = 0, hi = 0;
  for (size_t i = 1; i < values.size(); ++i) {
    if (values[i] < values[lo]) lo = i;
    if (values[hi] < values[i]) hi = i;
  }
  s.min_value = std::string(dense[lo]);
  s.max_value = std::string(dense[hi]);
  s.is_min_value_exact = s.is_max_value_exact = true;
  return s;
}

// The pages of a chunk whose present values are `dense` (fixed: FIXED_LEN_BYTE_ARRAY, else
// BYTE_ARRAY). `stats` are the chunk's when known; else they are the min and max of the values
// in unsigned byte order (`text`: truncated as UTF-8), taken over the dictionary's entries or as
// the PLAIN pages copy the values, so that the values are read once.
Result<EncodedChunk> encode_views(const SchemaElement& leaf, const WriterOptions& options,
                                  const std::vector<std::string_view>& dense, std::vector<uint8_t>& def,
                                  int64_t nulls, std::optional<Statistics> stats, bool fixed, bool text) {
  ChunkAssembler out(leaf, options);
  const size_t prefix = fixed ? 0 : 4;
  size_t total = dense.size() * prefix;
  for (auto v : dense) total += v.size();

  std::vector<uint32_t> idx;
  Dictionary<std::string_view> dict;
  dict.reserve(std::min(dense.size(), kDictionaryProbe));
  bool use_dict = options.dictionary && !dense.empty();
  size_t dict_bytes = 0;
  if (use_dict) {
    idx.resize(dense.size());
    dict.index_all(dense.size(), [&](size_t i) -> const std::string_view& { return dense[i]; }, idx.data(),
                   [&](size_t i, bool added) {
                     if (i + 1 == kDictionaryProbe && dict.size() > kDictionaryProbe * 9 / 10) {
                       use_dict = false;  // the first values already show too many distinct ones
                       return false;
                     }
                     if (added) {
                       dict_bytes += dense[i].size() + prefix;
                       if (dict_bytes > size_t(options.dictionary_size_limit)) {
                         use_dict = false;
                         return false;
                       }
                     }
                     return true;
                   });
    if (use_dict) {
      use_dict = dictionary_pays(double(dict_bytes), dict.size(), dense.size(), double(total), options);
    }
  }
  BytesBounds bounds;
  if (use_dict) {
    std::vector<uint8_t> page(dict_bytes);
    uint8_t* o = page.data();
    for (auto v : dict.entries()) {
      if (!stats) bounds.add(v);
      if (!fixed) {
        const uint32_t len = uint32_t(v.size());
        std::memcpy(o, &len, 4);
        o += 4;
      }
      if (!v.empty()) std::memcpy(o, v.data(), v.size());
      o += v.size();
    }
    VAYL_TRY(out.dictionary_page(page, int32_t(dict.size())));
    VAYL_TRY(dictionary_data_pages(out, def, idx, dict.size(), options));
  } else {
    double avg = dense.empty() ? 4.0 : double(total) / double(dense.size());
    VAYL_TRY(for_each_page(def, rows_per_page(options, avg), [&](auto page_def, size_t k, size_t present) {
      return out.data_page(page_def, Encoding::Plain, [&](PageBytes& buf) {
        const std::string_view* v = dense.data() + k;
        size_t need = present * prefix;
        for (size_t i = 0; i < present; ++i) need += v[i].size();
        size_t at = buf.size();
        buf.resize(at + need);  // left unfilled: every byte is written below
        uint8_t* o = buf.data() + at;
        for (size_t i = 0; i < present; ++i) {
          if (!stats) bounds.add(v[i]);
          if (!fixed) {
            const uint32_t len = uint32_t(v[i].size());
            std::memcpy(o, &len, 4);
            o += 4;
          }
          copy_value(o, v[i].data(), v[i].size());
          o += v[i].size();
        }
      });
    }));
  }
  return out.finish(int64_t(def.size()), stats ? std::move(*stats) : bounds.finish(nulls, text, options));
}

}  // namespace

int decimal_bytes(int precision) {
  // Smallest n with 10^precision - 1 < 2^(8n - 1).
  static const int table[39] = {1, 1, 1, 2, 2, 3, 3, 4, 4, 4, 5, 5, 6, 6, 6, 7, 7, 8, 8, 9,
                                9, 9, 10, 10, 11, 11, 11, 12, 12, 13, 13, 14, 14, 14, 15, 15, 16, 16, 16};
  return table[std::clamp(precision, 0, 38)];
}

Result<EncodedChunk> encode_byte_array_chunk(std::span<const ColumnRows> pieces, const SchemaElement& leaf,
                                             const WriterOptions& options) {
  int64_t nulls = 0;
  std::vector<uint8_t> def = definition_levels(pieces, &nulls);
  const int64_t rows = int64_t(def.size());
  const frame::TypeId type = pieces.front().column->type().id;
  std::vector<std::string_view> dense;
  dense.reserve(size_t(rows - nulls));
  if (type == frame::TypeId::Decimal) {
    int n = leaf.type_length.value_or(16);
    std::vector<char> storage(size_t(rows - nulls) * size_t(n));
    std::vector<frame::int128> values;
    values.reserve(size_t(rows - nulls));
    size_t k = 0, at = 0;
    for (const ColumnRows& piece : pieces) {
      for (int64_t i = 0; i < piece.rows; ++i) {
        if (!def[at + size_t(i)]) continue;
        values.push_back(piece.column->value<frame::int128>(piece.offset + i));
        uint128 v = uint128(values.back());
        char* p = storage.data() + k * size_t(n);
        for (int b = n - 1; b >= 0; --b) {
          p[b] = char(uint8_t(v));
          v >>= 8;
        }
        dense.emplace_back(p, size_t(n));
        ++k;
      }
      at += size_t(piece.rows);
    }
    return encode_views(leaf, options, dense, def, nulls, decimal_statistics(values, dense, nulls), true, false);
  }
  size_t at = 0;
  for (const ColumnRows& piece : pieces) {
    const Column& col = *piece.column;
    if (!col.has_validity()) {
      // Every row present: the views straight from the offsets.
      const int64_t* o = col.offsets() + piece.offset;
      const char* data = reinterpret_cast<const char*>(col.value_bytes());
      const size_t k = dense.size();
      dense.resize(k + size_t(piece.rows));
      std::string_view* out = dense.data() + k;
      for (int64_t i = 0; i < piece.rows; ++i) out[i] = std::string_view(data + o[i], size_t(o[i + 1] - o[i]));
    } else {
      for (int64_t i = 0; i < piece.rows; ++i) {
        if (def[at + size_t(i)]) dense.push_back(col.text(piece.offset + i));
      }
    }
    at += size_t(piece.rows);
  }
  return encode_views(leaf, options, dense, def, nulls, std::nullopt, false, type == frame::TypeId::Text);
}

}  // namespace vayl::parquet::writer_detail
