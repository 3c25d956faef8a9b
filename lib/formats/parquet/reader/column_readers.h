// Type-family readers: turn the decoded levels and physical values of one column chunk into a
// frame column of the field's frame type. One file per family (primitive, temporal, decimal,
// string, nested); read_flat_column dispatches by frame type.
//
// Threading: reentrant; chunks may be converted in parallel.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/result.h"
#include "lib/formats/parquet/column_chunk.h"
#include "lib/formats/parquet/schema.h"
#include "lib/frame/column.h"

namespace vayl::parquet {

// A top-level, non-repeated primitive field: one entry per row (max_def 0 or 1).
Result<frame::Column> read_flat_column(LeafChunk&& chunk, const SchemaElement& element, const frame::DataType& type,
                                       int16_t max_def, int64_t rows);

// A nested top-level field: assembles each row's value from the chunks of all its leaves (in leaf
// order) and renders it as text (README.md).
Result<frame::Column> read_nested_column(const Schema& schema, const TopField& field, std::vector<LeafChunk>& leaves,
                                         int64_t rows);

namespace reader_detail {

// Validity bitmap from definition levels (nullptr when there are no nulls).
std::shared_ptr<const frame::Buffer> validity_from_def(const LeafChunk& chunk, int16_t max_def, int64_t rows,
                                                       int64_t* null_count);

// Value buffer of `rows` values of Out, filled from the chunk's dense values by convert(k) for the
// k-th present value; null slots are zero.
template <class Out, class F>
std::shared_ptr<const frame::Buffer> scatter(const LeafChunk& chunk, int16_t max_def, int64_t rows, F&& convert) {
  auto buf = std::make_shared<frame::Buffer>(size_t(rows) * sizeof(Out), false);
  Out* out = reinterpret_cast<Out*>(buf->data());
  if (max_def == 0 || chunk.values.count == rows) {
    for (int64_t i = 0; i < rows; ++i) out[i] = convert(i);
  } else {
    int64_t k = 0;
    const uint8_t* def = chunk.def.data();
    for (int64_t i = 0; i < rows; ++i) out[i] = def[i] == max_def ? convert(k++) : Out{};
  }
  return buf;
}

// Reads a little-endian T from the k-th fixed value.
template <class T>
T fixed_at(const PhysicalValues& v, int64_t k) {
  T x;
  std::memcpy(&x, v.fixed.data() + size_t(k) * v.width, sizeof(T));
  return x;
}

Result<frame::Column> read_primitive(LeafChunk&& chunk, const SchemaElement& e, const frame::DataType& type,
                                     int16_t max_def, int64_t rows);
Result<frame::Column> read_temporal(LeafChunk&& chunk, const SchemaElement& e, const frame::DataType& type,
                                    int16_t max_def, int64_t rows);
Result<frame::Column> read_decimal(LeafChunk&& chunk, const SchemaElement& e, const frame::DataType& type,
                                   int16_t max_def, int64_t rows);
Result<frame::Column> read_string(LeafChunk&& chunk, const SchemaElement& e, const frame::DataType& type,
                                  int16_t max_def, int64_t rows);

// Scalar conversions shared with the nested reader: the value of the k-th present entry of a
// chunk, in the frame type's representation.
frame::int128 decimal_value(const PhysicalValues& v, PhysicalType type, int64_t k);
int64_t temporal_value(const PhysicalValues& v, const SchemaElement& e, const frame::DataType& type, int64_t k);
float float16_value(const uint8_t* p);
std::string uuid_text(const uint8_t* p);

}  // namespace reader_detail
}  // namespace vayl::parquet
