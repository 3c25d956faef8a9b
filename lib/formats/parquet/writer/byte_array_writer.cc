// Variable-width families: text and binary as BYTE_ARRAY; decimals of more than 18 digits as
// big-endian FIXED_LEN_BYTE_ARRAY.
#include <algorithm>
#include <cstring>

#include "lib/formats/parquet/bounds.h"
#include "lib/formats/parquet/writer/chunk_encoder.h"

namespace vayl::parquet::writer_detail {
namespace {

using frame::Column;

void append_plain(std::vector<uint8_t>& buf, std::string_view v) {
  uint32_t len = uint32_t(v.size());
  uint8_t b[4];
  std::memcpy(b, &len, 4);
  buf.insert(buf.end(), b, b + 4);
  buf.insert(buf.end(), v.begin(), v.end());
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

// Min and max of texts or byte strings in unsigned byte order; bounds longer than the truncation
// length are truncated (a prefix below, an incremented prefix above) and marked inexact.
Statistics bytes_statistics(const std::vector<std::string_view>& dense, int64_t nulls, bool text,
                            const WriterOptions& options) {
  Statistics s;
  s.null_count = nulls;
  if (dense.empty()) return s;
  std::string_view lo = dense[0], hi = dense[0];
  uint64_t lo_key = order_prefix(lo), hi_key = lo_key;
  for (std::string_view v : dense) {
    // A value below the min cannot be above the max (min <= max), so one side is looked at
    // unless the value is at or above the min.
    const uint64_t key = order_prefix(v);
    if (key < lo_key || (key == lo_key && compare_unsigned(v, lo) < 0)) {
      lo = v;
      lo_key = key;
    } else if (key > hi_key || (key == hi_key && compare_unsigned(hi, v) < 0)) {
      hi = v;
      hi_key = key;
    }
  }
  size_t limit = size_t(std::max<int64_t>(options.statistics_truncate_length, 1));
  s.min_value = text ? truncate_text_lower_bytes(lo, limit) : truncate_binary_lower(lo, limit);
  s.max_value = text ? truncate_text_upper_bytes(hi, limit) : truncate_binary_upper(hi, limit);
  s.is_min_value_exact = s.min_value->size() == lo.size();
  if (s.max_value) s.is_max_value_exact = *s.max_value == hi;
  return s;
}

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
// BYTE_ARRAY).
Result<EncodedChunk> encode_views(const SchemaElement& leaf, const WriterOptions& options,
                                  const std::vector<std::string_view>& dense, std::vector<uint8_t>& def,
                                  Statistics stats, bool fixed) {
  ChunkAssembler out(leaf, options);
  size_t total = 0;
  for (auto v : dense) total += v.size() + (fixed ? 0 : 4);

  std::vector<uint32_t> idx;
  Dictionary<std::string_view> dict;
  // The probe's values fit without a rehash.
  if (options.dictionary) dict.reserve(std::min(dense.size(), kDictionaryProbe));
  bool use_dict = options.dictionary && !dense.empty();
  size_t dict_bytes = 0;
  if (use_dict) {
    idx.resize(dense.size());
    for (size_t i = 0; i < dense.size(); ++i) {
      size_t before = dict.size();
      idx[i] = dict.index(dense[i]);
      if (i + 1 == kDictionaryProbe && dict.size() > kDictionaryProbe * 9 / 10) {
        use_dict = false;  // the first values already show too many distinct ones
        break;
      }
      if (dict.size() != before) {
        dict_bytes += dense[i].size() + (fixed ? 0 : 4);
        if (dict_bytes > size_t(options.dictionary_size_limit)) {
          use_dict = false;
          break;
        }
      }
    }
    if (use_dict) {
      use_dict = dictionary_pays(double(dict_bytes), dict.size(), dense.size(), double(total), options);
    }
  }
  if (use_dict) {
    std::vector<uint8_t> page;
    page.reserve(dict_bytes);
    for (auto v : dict.entries()) {
      if (fixed) {
        page.insert(page.end(), v.begin(), v.end());
      } else {
        append_plain(page, v);
      }
    }
    VAYL_TRY(out.dictionary_page(page, int32_t(dict.size())));
    VAYL_TRY(dictionary_data_pages(out, def, idx, dict.size(), options));
  } else {
    double avg = dense.empty() ? 4.0 : double(total) / double(dense.size());
    VAYL_TRY(for_each_page(def, rows_per_page(options, avg), [&](auto page_def, size_t k, size_t present) {
      return out.data_page(page_def, Encoding::Plain, [&](std::vector<uint8_t>& buf) {
        size_t need = 0;
        for (size_t i = 0; i < present; ++i) need += dense[k + i].size() + (fixed ? 0 : 4);
        size_t at = buf.size();
        buf.resize(at + need);
        uint8_t* out = buf.data() + at;
        for (size_t i = 0; i < present; ++i) {
          const std::string_view v = dense[k + i];
          if (!fixed) {
            const uint32_t len = uint32_t(v.size());
            std::memcpy(out, &len, 4);
            out += 4;
          }
          if (!v.empty()) std::memcpy(out, v.data(), v.size());
          out += v.size();
        }
      });
    }));
  }
  return out.finish(int64_t(def.size()), std::move(stats));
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
    return encode_views(leaf, options, dense, def, decimal_statistics(values, dense, nulls), true);
  }
  size_t at = 0;
  for (const ColumnRows& piece : pieces) {
    const Column& col = *piece.column;
    for (int64_t i = 0; i < piece.rows; ++i) {
      if (def[at + size_t(i)]) dense.push_back(col.text(piece.offset + i));
    }
    at += size_t(piece.rows);
  }
  bool text = type == frame::TypeId::Text;
  return encode_views(leaf, options, dense, def, bytes_statistics(dense, nulls, text, options), false);
}

}  // namespace vayl::parquet::writer_detail
