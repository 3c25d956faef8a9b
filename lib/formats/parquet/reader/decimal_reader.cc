// Decimals: INT32, INT64, or big-endian two's complement bytes (FIXED_LEN_BYTE_ARRAY, BYTE_ARRAY),
// widened to the frame's 128-bit unscaled value.
#include "lib/base/int128.h"
#include "lib/formats/parquet/reader/column_readers.h"

namespace vayl::parquet::reader_detail {

// Integers are sign-extended by the conversion to int128, while byte forms are read with the most
// significant byte first: 0xFF 0x38 gives -200, which is -2.00 at scale 2. The default branch
// expects FIXED_LEN_BYTE_ARRAY, so callers must screen the type.
frame::int128 decimal_value(const PhysicalValues& v, PhysicalType type, int64_t k) {
  switch (type) {
    case PhysicalType::Int32: return fixed_at<int32_t>(v, k);
    case PhysicalType::Int64: return fixed_at<int64_t>(v, k);
    case PhysicalType::ByteArray: {
      std::string_view b = v.bytes(k);
      return int128_from_big_endian(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    }
    default: return int128_from_big_endian(v.fixed.data() + size_t(k) * v.width, v.width);
  }
}

Result<frame::Column> read_decimal(LeafChunk&& chunk, const SchemaElement& e, const frame::DataType& type,
                                   int16_t max_def, int64_t rows) {
  // This must precede scatter, whose lambda calls decimal_value without any way to report an
  // error.
  if (*e.type != PhysicalType::Int32 && *e.type != PhysicalType::Int64 && *e.type != PhysicalType::ByteArray &&
      *e.type != PhysicalType::FixedLenByteArray) {
    return Error::message("parquet decimal column " + e.name + " has an unsupported physical type");
  }
  int64_t nulls = 0;
  auto validity = validity_from_def(chunk, max_def, rows, &nulls);
  const PhysicalValues& v = chunk.values;
  PhysicalType pt = *e.type;
  // k counts present values only, and scatter leaves zero in the null slots.
  auto values = scatter<frame::int128>(chunk, max_def, rows, [&](int64_t k) { return decimal_value(v, pt, k); });
  return frame::Column(type, rows, nulls, validity, values);
}

}  // namespace vayl::parquet::reader_detail
