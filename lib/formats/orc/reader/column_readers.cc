/*
 * Maps ORC types to frame types and picks the reader for each column. read_column() sends nested
 * kinds straight to read_nested(), which loads their PRESENT stream itself; for scalars it reads
 * PRESENT first and passes the result to the family's reader, which needs it to know how many
 * values the data streams hold and where they go.
 */
#include "lib/formats/orc/reader/column_readers.h"

#include <fmt/format.h>

#include "lib/formats/orc/encoding/rle.h"

namespace vayl::orc {

Result<frame::DataType> orc_frame_type(const OrcType& t) {
  switch (t.kind) {
    case TypeKind::Boolean: return frame::DataType::boolean();
    case TypeKind::Byte: return frame::DataType::int8();
    case TypeKind::Short: return frame::DataType::int16();
    case TypeKind::Int: return frame::DataType::int32();
    case TypeKind::Long: return frame::DataType::int64();
    case TypeKind::Float: return frame::DataType::float32();
    case TypeKind::Double: return frame::DataType::float64();
    case TypeKind::String:
    case TypeKind::Varchar:
    case TypeKind::Char: return frame::DataType::text();
    case TypeKind::Binary: return frame::DataType::binary();
    case TypeKind::Date: return frame::DataType::date();
    case TypeKind::Timestamp: return frame::DataType::datetime(frame::TimeUnit::Nano);
    case TypeKind::TimestampInstant: return frame::DataType::datetime(frame::TimeUnit::Nano, "UTC");
    case TypeKind::Decimal: {
      // Precision 0 is the unbounded decimal of old writers: read within 38 digits.
      uint32_t precision = t.precision == 0 ? 38 : t.precision;
      // Tested on the full 32-bit values, before the casts to uint8_t below could wrap them.
      // Precision 0 with scale 10 passes as decimal(38, 10).
      if (precision > 38 || t.scale > precision) {
        return Error::message(fmt::format("orc decimal({}, {}) is beyond 38 digits", t.precision, t.scale));
      }
      return frame::DataType::decimal(uint8_t(precision), uint8_t(t.scale));
    }
    case TypeKind::List:
    case TypeKind::Map:
    case TypeKind::Struct:
    case TypeKind::Union: return frame::DataType::text();
  }
  return Error::message("orc type kind is not supported");
}

Status check_count(int64_t count, size_t bytes, uint32_t column) {
  // The division rounds down, so this is a coarse bound: 5000 values give 4 and need at least 4
  // bytes, while counts below 1024 pass with any size.
  if (count < 0 || count / kMaxValuesPerByte > int64_t(bytes)) {
    return Error::message(fmt::format("orc column {} counts more values than its streams can hold", column));
  }
  return ok_status();
}

Result<Present> read_present(StripeContext& ctx, uint32_t column, int64_t count) {
  Present p;
  VAYL_ASSIGN_OR_RETURN(auto stream, ctx.streams.stream(column, StreamKind::Present));
  // Without the stream, bits stays empty, which at() and scatter() take to mean that every slot
  // holds a value.
  if (!stream) {
    p.non_null = count;
    return p;
  }
  VAYL_TRY(check_count(count, stream->size(), column));
  p.bits.resize(size_t(count));
  BoolRleDecoder bits(*stream);
  VAYL_TRY(bits.next(p.bits.data(), size_t(count)));
  // The flags are 0 or 1, so their sum is the number of values to expect in the data streams.
  for (uint8_t b : p.bits) p.non_null += b;
  return p;
}

Result<frame::Column> read_column(StripeContext& ctx, uint32_t column, int64_t count) {
  const OrcType& t = ctx.types[column];
  switch (t.kind) {
    case TypeKind::List:
    case TypeKind::Map:
    case TypeKind::Struct:
    case TypeKind::Union: return read_nested(ctx, column, count);
    default: break;
  }
  VAYL_ASSIGN_OR_RETURN(Present present, read_present(ctx, column, count));
  switch (t.kind) {
    case TypeKind::String:
    case TypeKind::Varchar:
    case TypeKind::Char:
    case TypeKind::Binary: return read_string(ctx, column, count, present);
    case TypeKind::Decimal: return read_decimal(ctx, column, count, present);
    case TypeKind::Timestamp:
    case TypeKind::TimestampInstant: return read_timestamp(ctx, column, count, present);
    default: return read_primitive(ctx, column, count, present);
  }
}

}  // namespace vayl::orc
