/*
 * Converts the decoded levels and dense values of a flat column chunk into one frame value per
 * row, along two routes. read_flat_column checks the chunk and hands it to a type-family reader
 * that builds a column of its own, while place_flat_column runs the same check but writes values
 * and validity into buffers its caller supplies. placeable and decodes_in_place answer beforehand
 * whether the second route applies and whether decoding may target the value buffer directly. Both
 * routes rest on one rule: an entry is present when its definition level equals max_def, and
 * present entries use up the dense values in row order.
 */
#include "lib/formats/parquet/reader/column_readers.h"

#include <cstring>

namespace vayl::parquet {

using frame::TypeId;

namespace {

// The conversions below index def and the dense values without bounds checks of their own, so
// these counts must be settled first. A field with max_def 0 needs no levels but must have a value
// for each row.
Status check_flat_chunk(const LeafChunk& chunk, int16_t max_def, int64_t rows) {
  if (chunk.levels != rows) return Error::message("parquet column chunk holds a different number of rows");
  if (max_def > 0 && int64_t(chunk.def.size()) != rows) return Error::message("parquet column chunk lacks levels");
  if (max_def == 0 && chunk.values.count != rows) return Error::message("parquet column chunk lacks values");
  return ok_status();
}

// Moves the `count` dense values at the start of out[0, rows) to the slots of their rows, back to
// front (a value never moves left), zeroing the null slots.
template <class T>
void spread_in_place(T* out, const uint8_t* def, int16_t max_def, int64_t rows, int64_t count) {
  // With def {1, 0, 1, 1}, max_def 1 and dense values a, b, c: row 3 takes c, row 2 takes b, row 1
  // is zeroed and row 0 keeps a. A forward pass would zero row 1 while b still sat there.
  int64_t k = count;
  for (int64_t i = rows; i-- > 0;) {
    if (def[i] == max_def) {
      out[i] = out[--k];
    } else {
      out[i] = T{};
    }
  }
}

template <class Out, class F>
void put_values(const LeafChunk& chunk, int16_t max_def, int64_t rows, uint8_t* at, F&& convert) {
  reader_detail::scatter_into<Out>(chunk, max_def, rows, reinterpret_cast<Out*>(at), convert);
}

}  // namespace

// A type accepted here also needs a case in place_flat_column, or its chunks end in that switch's
// default error.
bool placeable(const frame::DataType& type) {
  switch (type.id) {
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64:
    case TypeId::Float32:
    case TypeId::Float64:
    case TypeId::Date:
    case TypeId::Time:
    case TypeId::Datetime:
    case TypeId::Decimal: return true;
    default: return false;
  }
}

// The narrow integers are refused because their physical values are four bytes wide, and decimals
// because they are widened to 128 bits. An Int64 field stored as INT32 is refused too, since each
// value must first be sign-extended. The element's type must be set, as it is dereferenced
// unchecked.
bool decodes_in_place(const SchemaElement& e, const frame::DataType& type) {
  switch (type.id) {
    case TypeId::Int32:
    case TypeId::UInt32:
    case TypeId::Date: return *e.type == PhysicalType::Int32;
    case TypeId::Int64:
    case TypeId::UInt64:
    case TypeId::Datetime: return *e.type == PhysicalType::Int64;
    case TypeId::Float32: return *e.type == PhysicalType::Float;
    case TypeId::Float64: return *e.type == PhysicalType::Double;
    default: return false;
  }
}

Result<int64_t> place_flat_column(LeafChunk&& chunk, const SchemaElement& e, const frame::DataType& type,
                                  int16_t max_def, int64_t rows, const Placement& at) {
  VAYL_TRY(check_flat_chunk(chunk, max_def, rows));
  using namespace reader_detail;
  // A field with definition levels must come with a validity pointer: without one the null count
  // stays 0, and the in-place branch below then returns before spreading the values.
  int64_t nulls = at.validity ? validity_into(chunk, max_def, rows, at.validity) : 0;
  const PhysicalValues& v = chunk.values;
  if (v.external) {
    // Spreading works within a single buffer, so the dense values must already lie at the start of
    // this placement.
    if (v.external != at.values) return Error::message("parquet column chunk was decoded elsewhere");
    if (nulls == 0) return nulls;
    // decodes_in_place admits only 4-byte and 8-byte physical types, so any other width than 4 is
    // handled as 8. Moving the values as unsigned integers keeps float bits unchanged.
    if (v.width == 4) {
      spread_in_place(reinterpret_cast<uint32_t*>(at.values), chunk.def.data(), max_def, rows, v.count);
    } else {
      spread_in_place(reinterpret_cast<uint64_t*>(at.values), chunk.def.data(), max_def, rows, v.count);
    }
    return nulls;
  }
  bool is64 = *e.type == PhysicalType::Int64;
  switch (type.id) {
    // Small integers are stored as INT32 and cut to their low bits, so a stored -1 becomes 255 in
    // a UInt8 column.
    case TypeId::Int8: put_values<int8_t>(chunk, max_def, rows, at.values, [&](int64_t k) { return int8_t(fixed_at<int32_t>(v, k)); }); break;
    case TypeId::UInt8: put_values<uint8_t>(chunk, max_def, rows, at.values, [&](int64_t k) { return uint8_t(fixed_at<int32_t>(v, k)); }); break;
    case TypeId::Int16: put_values<int16_t>(chunk, max_def, rows, at.values, [&](int64_t k) { return int16_t(fixed_at<int32_t>(v, k)); }); break;
    case TypeId::UInt16:
      put_values<uint16_t>(chunk, max_def, rows, at.values, [&](int64_t k) { return uint16_t(fixed_at<int32_t>(v, k)); });
      break;
    case TypeId::Int32:
    case TypeId::Date: put_values<int32_t>(chunk, max_def, rows, at.values, [&](int64_t k) { return fixed_at<int32_t>(v, k); }); break;
    case TypeId::UInt32: put_values<uint32_t>(chunk, max_def, rows, at.values, [&](int64_t k) { return fixed_at<uint32_t>(v, k); }); break;
    case TypeId::Int64:
      put_values<int64_t>(chunk, max_def, rows, at.values, [&](int64_t k) { return is64 ? fixed_at<int64_t>(v, k) : int64_t(fixed_at<int32_t>(v, k)); });
      break;
    case TypeId::UInt64: put_values<uint64_t>(chunk, max_def, rows, at.values, [&](int64_t k) { return fixed_at<uint64_t>(v, k); }); break;
    case TypeId::Float32:
      if (*e.type == PhysicalType::FixedLenByteArray) {
        put_values<float>(chunk, max_def, rows, at.values, [&](int64_t k) { return float16_value(v.fixed.data() + size_t(k) * v.width); });
      } else {
        put_values<float>(chunk, max_def, rows, at.values, [&](int64_t k) { return fixed_at<float>(v, k); });
      }
      break;
    case TypeId::Float64: put_values<double>(chunk, max_def, rows, at.values, [&](int64_t k) { return fixed_at<double>(v, k); }); break;
    case TypeId::Time:
    case TypeId::Datetime:
      put_values<int64_t>(chunk, max_def, rows, at.values, [&](int64_t k) { return temporal_value(v, e, type, k); });
      break;
    case TypeId::Decimal: {
      PhysicalType pt = *e.type;
      // decimal_value treats any type it does not list as fixed-length bytes, so other physical
      // types have to be rejected before it runs.
      if (pt != PhysicalType::Int32 && pt != PhysicalType::Int64 && pt != PhysicalType::ByteArray &&
          pt != PhysicalType::FixedLenByteArray) {
        return Error::message("parquet decimal column " + e.name + " has an unsupported physical type");
      }
      put_values<frame::int128>(chunk, max_def, rows, at.values, [&](int64_t k) { return decimal_value(v, pt, k); });
      break;
    }
    default: return Error::message("parquet column has a type this reader cannot convert: " + type.to_string());
  }
  return nulls;
}

Result<frame::Column> read_flat_column(LeafChunk&& chunk, const SchemaElement& e, const frame::DataType& type,
                                       int16_t max_def, int64_t rows) {
  // read_decimal and read_primitive do not repeat this check, so it has to come before the
  // dispatch.
  VAYL_TRY(check_flat_chunk(chunk, max_def, rows));
  switch (type.id) {
    case TypeId::Datetime:
    case TypeId::Time: return reader_detail::read_temporal(std::move(chunk), e, type, max_def, rows);
    case TypeId::Decimal: return reader_detail::read_decimal(std::move(chunk), e, type, max_def, rows);
    case TypeId::Text:
    case TypeId::Binary: return reader_detail::read_string(std::move(chunk), e, type, max_def, rows);
    default: return reader_detail::read_primitive(std::move(chunk), e, type, max_def, rows);
  }
}

namespace reader_detail {

int64_t validity_into(const LeafChunk& chunk, int16_t max_def, int64_t rows, uint8_t* bits) {
  // Without nulls the levels need not be read, and with max_def 0 they may be empty. For 13 rows,
  // one byte becomes 0xFF and the next gets its low five bits, 0x1F.
  if (max_def == 0 || chunk.values.count == rows) {
    std::memset(bits, 0xFF, size_t(rows / 8));
    if (rows % 8) bits[rows / 8] |= uint8_t((1u << (rows % 8)) - 1);
    return 0;
  }
  const uint8_t* def = chunk.def.data();
  int64_t full = rows / 8;
  for (int64_t b = 0; b < full; ++b) {
    const uint8_t* d = def + b * 8;
    uint8_t byte = 0;
    // The lowest row goes to bit 0: levels {1, 1, 0, 1, 0, 0, 0, 0} with max_def 1 give 1 + 2 + 8
    // = 0x0B.
    for (int j = 0; j < 8; ++j) byte |= uint8_t(d[j] == max_def) << j;
    bits[b] |= byte;
  }
  for (int64_t i = full * 8; i < rows; ++i) {
    if (def[i] == max_def) frame::bit_set(bits, i);
  }
  // Every entry at the maximum level holds one dense value.
  return rows - chunk.values.count;
}

std::shared_ptr<const frame::Buffer> validity_from_def(const LeafChunk& chunk, int16_t max_def, int64_t rows,
                                                       int64_t* null_count) {
  *null_count = 0;
  if (max_def == 0 || chunk.values.count == rows) return nullptr;
  // validity_into only sets bits in a partial byte and never clears them, so the bitmap has to
  // start zeroed. Ten rows take (10 + 7) / 8 = 2 bytes.
  auto bits = std::make_shared<frame::Buffer>(size_t((rows + 7) / 8), true);
  *null_count = validity_into(chunk, max_def, rows, bits->data());
  return bits;
}

}  // namespace reader_detail
}  // namespace vayl::parquet
