/*
 * Translates a frame data type into the Parquet leaf that describes it, and routes a column chunk
 * to the encoder that matches that leaf. The physical type picked in leaf_schema is what
 * encode_column_chunk later branches on, so both steps and the encoders behind them must agree on
 * how each type is represented. No values are read here and no state is kept between calls.
 */
#include "lib/formats/parquet/writer/column_writer.h"

namespace vayl::parquet {

namespace writer_detail {
int decimal_bytes(int precision);
}

Result<SchemaElement> leaf_schema(const std::string& name, const frame::DataType& t) {
  using frame::TypeId;
  using K = LogicalType::Kind;
  SchemaElement e;
  e.name = name;
  // Each leaf is optional, even for a column without nulls; the encoders count on this when they
  // write definition levels.
  e.repetition = Repetition::Optional;
  // Parquet stores small and unsigned integers as INT32 or INT64, so width and sign survive only
  // in the annotation. It is set twice, as logical type and as the older converted type, and the
  // two must say the same.
  auto integer = [&](PhysicalType pt, int8_t bits, bool is_signed, int32_t ct) {
    e.type = pt;
    e.logical.kind = K::Integer;
    e.logical.bit_width = bits;
    e.logical.is_signed = is_signed;
    e.converted_type = ct;
  };
  switch (t.id) {
    case TypeId::Null:
      e.type = PhysicalType::Int32;
      e.logical.kind = K::Unknown;
      break;
    case TypeId::Boolean: e.type = PhysicalType::Boolean; break;
    case TypeId::Int8: integer(PhysicalType::Int32, 8, true, converted::kInt8); break;
    case TypeId::Int16: integer(PhysicalType::Int32, 16, true, converted::kInt16); break;
    case TypeId::Int32: e.type = PhysicalType::Int32; break;
    case TypeId::Int64: e.type = PhysicalType::Int64; break;
    case TypeId::UInt8: integer(PhysicalType::Int32, 8, false, converted::kUint8); break;
    case TypeId::UInt16: integer(PhysicalType::Int32, 16, false, converted::kUint16); break;
    case TypeId::UInt32: integer(PhysicalType::Int32, 32, false, converted::kUint32); break;
    case TypeId::UInt64: integer(PhysicalType::Int64, 64, false, converted::kUint64); break;
    case TypeId::Float32: e.type = PhysicalType::Float; break;
    case TypeId::Float64: e.type = PhysicalType::Double; break;
    case TypeId::Text:
      e.type = PhysicalType::ByteArray;
      e.logical.kind = K::String;
      e.converted_type = converted::kUtf8;
      break;
    case TypeId::Binary: e.type = PhysicalType::ByteArray; break;
    case TypeId::Date:
      e.type = PhysicalType::Int32;
      e.logical.kind = K::Date;
      e.converted_type = converted::kDate;
      break;
    case TypeId::Time:
      e.type = PhysicalType::Int64;
      e.logical.kind = K::Time;
      e.logical.unit = LogicalTimeUnit::Nanos;
      e.logical.utc = false;
      break;
    case TypeId::Datetime:
      e.type = PhysicalType::Int64;
      e.logical.kind = K::Timestamp;
      // A column with a time zone is marked as UTC-adjusted; one without holds local time.
      e.logical.utc = !t.tz.empty();
      e.logical.unit = t.unit == frame::TimeUnit::Milli   ? LogicalTimeUnit::Millis
                       : t.unit == frame::TimeUnit::Micro ? LogicalTimeUnit::Micros
                                                          : LogicalTimeUnit::Nanos;
      // The older timestamp annotations imply UTC and have no nanosecond form, so local and
      // nanosecond columns carry the logical type alone.
      if (e.logical.utc && t.unit == frame::TimeUnit::Milli) e.converted_type = converted::kTimestampMillis;
      if (e.logical.utc && t.unit == frame::TimeUnit::Micro) e.converted_type = converted::kTimestampMicros;
      break;
    case TypeId::Decimal:
      if (t.precision < 1 || t.precision > 38) return Error::message("parquet writer: invalid decimal precision");
      e.logical.kind = K::Decimal;
      e.logical.precision = t.precision;
      e.logical.scale = t.scale;
      e.precision = t.precision;
      e.scale = t.scale;
      e.converted_type = converted::kDecimal;
      // The largest 9-digit value, 999999999, fits INT32, and any 18-digit value fits INT64.
      // encode_fixed_chunk splits at the same 9 digits, so the limits must change together.
      if (t.precision <= 9) {
        e.type = PhysicalType::Int32;
      } else if (t.precision <= 18) {
        e.type = PhysicalType::Int64;
      } else {
        e.type = PhysicalType::FixedLenByteArray;
        e.type_length = writer_detail::decimal_bytes(t.precision);
      }
      break;
  }
  return e;
}

Result<EncodedChunk> encode_column_chunk(std::span<const ColumnRows> pieces, const SchemaElement& leaf,
                                         const WriterOptions& options) {
  // Decimals of more than 18 digits take this branch too, as fixed-length byte arrays. The leaf's
  // type is read unchecked and must be set.
  if (*leaf.type == PhysicalType::ByteArray || *leaf.type == PhysicalType::FixedLenByteArray) {
    return writer_detail::encode_byte_array_chunk(pieces, leaf, options);
  }
  return writer_detail::encode_fixed_chunk(pieces, leaf, options);
}

}  // namespace vayl::parquet
