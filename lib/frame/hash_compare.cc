// Row hashing and value comparison.
#include <xxhash.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <fmt/format.h>

#include "lib/base/hash.h"
#include "lib/frame/compute.h"
#include "lib/frame/kernel_util.h"

namespace vayl::frame {
namespace {

using detail::for_chunks;

// Each row's hash starts from kSeed. kNullHash takes the place of a null row's value, so the bytes
// stored in a null slot do not matter.
constexpr uint64_t kSeed = 0x243f6a8885a308d3ULL;
constexpr uint64_t kNullHash = 0x6a09e667f3bcc909ULL;

// Depends on order: the earlier state is rotated before the new value goes in, so the values (a,
// b) and (b, a) generally give different row hashes.
inline uint64_t combine(uint64_t h, uint64_t v) {
  return (std::rotl(h, 27) ^ v) * 0x9e3779b97f4a7c15ULL + 0x632be59bd9b4e019ULL;
}

template <class F>
inline uint64_t float_bits(F v) {
  // Equal values hash equal: -0.0 with 0.0, and every NaN with every other NaN.
  double d = double(v);
  if (std::isnan(d)) return 0x7ff8000000000000ULL;
  // -0.0 == 0 holds, so this assignment clears the sign bit.
  if (d == 0) d = 0;
  return std::bit_cast<uint64_t>(d);
}

// Widens before mixing, so a number hashes alike in columns of different widths: int8 -1 and int64
// -1 extend to the same 64 bits, and float 1.5 becomes double 1.5. Integer 1 and float 1.0 mix
// different bits.
template <class T>
inline uint64_t hash_fixed(T v) {
  if constexpr (std::is_floating_point_v<T>) {
    return mix64(float_bits(v));
  } else if constexpr (sizeof(T) == 16) {
    // The upper half is mixed by itself before it meets the lower one, so both halves affect the
    // result.
    const auto u = static_cast<uint128>(v);
    return mix64(uint64_t(u) ^ mix64(uint64_t(u >> 64) + 0x9e3779b97f4a7c15ULL));
  } else if constexpr (std::is_signed_v<T>) {
    return mix64(uint64_t(int64_t(v)));
  } else {
    return mix64(uint64_t(v));
  }
}

// Folds rows [b, e) into the hashes already in h. null_count() is tested once per range, which
// keeps the validity test out of the loop for columns without nulls.
template <class T>
void hash_fixed_column(const Column& c, uint64_t* h, int64_t b, int64_t e) {
  const T* v = c.values<T>();
  if (c.null_count() == 0) {
    for (int64_t i = b; i < e; ++i) h[i] = combine(h[i], hash_fixed(v[i]));
  } else {
    for (int64_t i = b; i < e; ++i) h[i] = combine(h[i], c.is_valid(i) ? hash_fixed(v[i]) : kNullHash);
  }
}

// Types with the same storage share a case, so the stored number alone counts, not the time unit
// or the decimal scale.
void hash_column(const Column& c, uint64_t* h, int64_t b, int64_t e) {
  switch (c.type().id) {
    case TypeId::Null:
      for (int64_t i = b; i < e; ++i) h[i] = combine(h[i], kNullHash);
      return;
    case TypeId::Boolean:
      for (int64_t i = b; i < e; ++i) {
        h[i] = combine(h[i], c.is_valid(i) ? mix64(c.boolean(i) ? 1 : 2) : kNullHash);
      }
      return;
    case TypeId::Text:
    case TypeId::Binary: {
      const int64_t* o = c.offsets();
      const uint8_t* d = c.value_bytes();
      for (int64_t i = b; i < e; ++i) {
        // Empty text hashes as zero bytes, not as kNullHash, which keeps it apart from null.
        const uint64_t v = c.is_valid(i) ? XXH3_64bits(d + o[i], size_t(o[i + 1] - o[i])) : kNullHash;
        h[i] = combine(h[i], v);
      }
      return;
    }
    case TypeId::Int8: hash_fixed_column<int8_t>(c, h, b, e); return;
    case TypeId::Int16: hash_fixed_column<int16_t>(c, h, b, e); return;
    case TypeId::Int32: case TypeId::Date: hash_fixed_column<int32_t>(c, h, b, e); return;
    case TypeId::Int64: case TypeId::Time: case TypeId::Datetime:
      hash_fixed_column<int64_t>(c, h, b, e);
      return;
    case TypeId::UInt8: hash_fixed_column<uint8_t>(c, h, b, e); return;
    case TypeId::UInt16: hash_fixed_column<uint16_t>(c, h, b, e); return;
    case TypeId::UInt32: hash_fixed_column<uint32_t>(c, h, b, e); return;
    case TypeId::UInt64: hash_fixed_column<uint64_t>(c, h, b, e); return;
    case TypeId::Float32: hash_fixed_column<float>(c, h, b, e); return;
    case TypeId::Float64: hash_fixed_column<double>(c, h, b, e); return;
    case TypeId::Decimal: hash_fixed_column<int128>(c, h, b, e); return;
  }
}

template <class F>
bool float_equal(F x, F y) {
  return x == y || (std::isnan(x) && std::isnan(y));
}

}  // namespace

// Hashes each row over the named columns in the order given, or over every column when no names
// are given. An unknown name fails before any hashing. Equal hashes do not prove equal rows;
// values_equal() settles that.
Result<std::vector<uint64_t>> hash_rows(const Frame& frame, const std::vector<std::string>& columns) {
  std::vector<const Column*> cols;
  if (columns.empty()) {
    for (const auto& c : frame.columns()) cols.push_back(&c);
  } else {
    for (const auto& name : columns) {
      const Column* c = frame.find(name);
      if (c == nullptr) return Error::message(fmt::format("column not found: {}", name));
      cols.push_back(c);
    }
  }
  const int64_t n = frame.num_rows();
  std::vector<uint64_t> h(size_t(n), kSeed);
  // A chunk writes only its own range of h, so chunks can run side by side. The columns are folded
  // in one after another, and the final mix runs once they are all in.
  for_chunks(n, [&](int64_t, int64_t b, int64_t e) {
    for (const Column* c : cols) hash_column(*c, h.data(), b, e);
    for (int64_t i = b; i < e; ++i) h[size_t(i)] = mix64(h[size_t(i)]);
  });
  return h;
}

// Two nulls are equal; a null and a value are not. The types must match, so int32 5 and int64 5
// differ here although their hashes agree. Both row numbers must be in range.
bool values_equal(const Column& a, int64_t i, const Column& b, int64_t j) {
  if (!(a.type() == b.type())) return false;
  const bool na = a.is_null(i), nb = b.is_null(j);
  if (na || nb) return na && nb;
  switch (a.type().id) {
    case TypeId::Null: return true;
    case TypeId::Boolean: return a.boolean(i) == b.boolean(j);
    case TypeId::Text:
    case TypeId::Binary: return a.text(i) == b.text(j);
    case TypeId::Float32: return float_equal(a.value<float>(i), b.value<float>(j));
    case TypeId::Float64: return float_equal(a.value<double>(i), b.value<double>(j));
    // Fixed-width types other than floats: with equal types, equal values have equal bytes. Floats
    // cannot come here, because -0.0 and 0.0 differ in their bytes.
    default: {
      const size_t w = size_t(a.type().byte_width());
      return std::memcmp(a.value_bytes() + size_t(i) * w, b.value_bytes() + size_t(j) * w, w) == 0;
    }
  }
}

bool columns_equal(const Column& a, const Column& b) {
  if (!(a.type() == b.type()) || a.length() != b.length() || a.null_count() != b.null_count()) {
    return false;
  }
  // Relaxed order is enough, as the flag guards no other data and just lets the other chunks stop
  // early.
  std::atomic<bool> equal{true};
  for_chunks(a.length(), [&](int64_t, int64_t s, int64_t e) {
    for (int64_t i = s; i < e && equal.load(std::memory_order_relaxed); ++i) {
      if (!values_equal(a, i, b, i)) {
        equal.store(false, std::memory_order_relaxed);
        return;
      }
    }
  });
  return equal.load();
}

// One byte per row, 1 where the row is null.
std::vector<uint8_t> null_mask(const Column& column) {
  std::vector<uint8_t> out(size_t(column.length()), 0);
  if (column.null_count() == 0) return out;
  for_chunks(column.length(), [&](int64_t, int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) out[size_t(i)] = column.is_null(i);
  });
  return out;
}

// A null counts as false, and a column that is not boolean gives all zeros instead of an error.
std::vector<uint8_t> bool_mask(const Column& column) {
  std::vector<uint8_t> out(size_t(column.length()), 0);
  if (column.type().id != TypeId::Boolean) return out;
  const uint8_t* values = column.value_bytes();
  // A null pointer here means that the column has no validity bitmap, so its value bits count as
  // they are.
  const uint8_t* valid = column.validity_bits();
  for_chunks(column.length(), [&](int64_t, int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) {
      out[size_t(i)] = bit_get(values, i) && (valid == nullptr || bit_get(valid, i));
    }
  });
  return out;
}

}  // namespace vayl::frame
