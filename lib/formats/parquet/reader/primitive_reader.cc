// Booleans, integers, floats and dates: physical values copied or narrowed into the frame type.
#include "lib/formats/parquet/reader/column_readers.h"

namespace vayl::parquet::reader_detail {
namespace {

using frame::Column;
using frame::TypeId;

// Turns physical values of type In into a column of Out. An integer that does not fit keeps its
// low bits. The chunk may lose its value buffer here, so it must not be read afterwards.
template <class Out, class In>
Column narrow(LeafChunk& chunk, const frame::DataType& type, int16_t max_def, int64_t rows) {
  int64_t nulls = 0;
  auto validity = validity_from_def(chunk, max_def, rows, &nulls);
  const PhysicalValues& v = chunk.values;
  // With nulls the dense values are fewer than the rows, so the buffer cannot be handed over and
  // scatter has to open the gaps.
  if (sizeof(Out) == sizeof(In) && !validity) {
    // Same layout and no nulls: the decoded buffer becomes the column's.
    return Column(type, rows, 0, nullptr, std::make_shared<const frame::Buffer>(std::move(chunk.values.fixed)));
  }
  auto values = scatter<Out>(chunk, max_def, rows, [&](int64_t k) { return Out(fixed_at<In>(v, k)); });
  return Column(type, rows, nulls, validity, values);
}

}  // namespace

// Null and Boolean are dealt with first, as neither is a plain copy of fixed-width values. The
// remaining types differ only in the pair of widths given to narrow, apart from 16-bit floats.
Result<frame::Column> read_primitive(LeafChunk&& chunk, const SchemaElement& e, const frame::DataType& type,
                                     int16_t max_def, int64_t rows) {
  const PhysicalValues& v = chunk.values;
  switch (type.id) {
    case TypeId::Null: return Column::nulls(type, rows);
    case TypeId::Boolean: {
      int64_t nulls = 0;
      auto validity = validity_from_def(chunk, max_def, rows, &nulls);
      // The source has one byte per present value and the column one bit per row, so the values
      // are packed here.
      auto bits = std::make_shared<frame::Buffer>(size_t((rows + 7) / 8), true);
      uint8_t* b = bits->data();
      const uint8_t* src = v.fixed.data();
      int64_t k = 0;
      for (int64_t i = 0; i < rows; ++i) {
        // Null rows must not advance k. With rows present, null, present and source bytes {1, 1},
        // bits 0 and 2 are set and bit 1 stays zero.
        if (validity && !frame::bit_get(validity->data(), i)) continue;
        if (src[k++]) frame::bit_set(b, i);
      }
      return Column(type, rows, nulls, validity, bits);
    }
    default: break;
  }
  bool is64 = *e.type == PhysicalType::Int64;
  switch (type.id) {
    case TypeId::Int8: return narrow<int8_t, int32_t>(chunk, type, max_def, rows);
    case TypeId::UInt8: return narrow<uint8_t, int32_t>(chunk, type, max_def, rows);
    case TypeId::Int16: return narrow<int16_t, int32_t>(chunk, type, max_def, rows);
    case TypeId::UInt16: return narrow<uint16_t, int32_t>(chunk, type, max_def, rows);
    case TypeId::Int32:
    case TypeId::Date: return narrow<int32_t, int32_t>(chunk, type, max_def, rows);
    case TypeId::UInt32: return narrow<uint32_t, uint32_t>(chunk, type, max_def, rows);
    // An Int64 column may be stored as INT32, in which case each value is sign-extended instead of
    // the buffer being reused.
    case TypeId::Int64: return is64 ? narrow<int64_t, int64_t>(chunk, type, max_def, rows)
                                    : narrow<int64_t, int32_t>(chunk, type, max_def, rows);
    case TypeId::UInt64: return narrow<uint64_t, uint64_t>(chunk, type, max_def, rows);
    case TypeId::Float32:
      // Half floats take two bytes and need float16_value, so narrow's plain copy would misread
      // them.
      if (*e.type == PhysicalType::FixedLenByteArray) {
        int64_t nulls = 0;
        auto validity = validity_from_def(chunk, max_def, rows, &nulls);
        auto values = scatter<float>(chunk, max_def, rows,
                                     [&](int64_t k) { return float16_value(v.fixed.data() + size_t(k) * v.width); });
        return Column(type, rows, nulls, validity, values);
      }
      return narrow<float, float>(chunk, type, max_def, rows);
    case TypeId::Float64: return narrow<double, double>(chunk, type, max_def, rows);
    default: break;
  }
  return Error::message("parquet column has a type this reader cannot convert: " + type.to_string());
}

// Widens a little-endian IEEE half float to single precision by rebuilding its bit fields, which
// is exact for every finite value.
float float16_value(const uint8_t* p) {
  uint16_t h = uint16_t(p[0] | (p[1] << 8));
  uint32_t sign = uint32_t(h >> 15) << 31;
  int exp = (h >> 10) & 0x1F;
  uint32_t mant = h & 0x3FF;
  uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {
      // Subnormal: normalise.
      int e = -1;
      // Shifts until the implied leading bit appears, counting the steps in e. For 0x0001 that
      // takes ten shifts, so e ends at 9 and the exponent field is 127 - 15 - 9 = 103, which is
      // 2^-24.
      do {
        ++e;
        mant <<= 1;
      } while (!(mant & 0x400));
      bits = sign | (uint32_t(127 - 15 - e) << 23) | ((mant & 0x3FF) << 13);
    }
  } else if (exp == 31) {
    // Infinity has a zero mantissa; a NaN keeps its nonzero mantissa bits and so stays a NaN.
    bits = sign | 0x7F800000u | (mant << 13);
  } else {
    // Moves the exponent from bias 15 to bias 127 and the mantissa from 10 to 23 bits: 0xC000 has
    // exponent 16, which becomes 128, giving -2.0.
    bits = sign | (uint32_t(exp - 15 + 127) << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

}  // namespace vayl::parquet::reader_detail
