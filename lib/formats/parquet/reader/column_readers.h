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

// Where the rows of one flat column chunk go when a field is read into one joined column: the
// chunk's first value slot in the joined value buffer and the byte of its first row in the joined
// validity bitmap (null when the field has no definition levels). REQUIRES: the chunk's first row
// is a multiple of 8, so chunks of one field never share a bitmap byte; the bitmap starts zeroed.
struct Placement {
  uint8_t* values = nullptr;
  uint8_t* validity = nullptr;
};

// Whether a flat field of frame type `type` can be read by placement (fixed-width values other
// than booleans).
bool placeable(const frame::DataType& type);
// Whether a chunk of `element` read as `type` can be decoded straight into its placement: the
// physical values are the frame values bit for bit.
bool decodes_in_place(const SchemaElement& element, const frame::DataType& type);

// Writes the chunk's `rows` rows into `at` (null slots zero) and returns their null count. A chunk
// decoded in place (values.external == at.values) is spread out in place.
// REQUIRES: placeable(type).
Result<int64_t> place_flat_column(LeafChunk&& chunk, const SchemaElement& element, const frame::DataType& type,
                                  int16_t max_def, int64_t rows, const Placement& at);

// A nested top-level field: assembles each row's value from the chunks of all its leaves (in leaf
// order) and renders it as text (README.md).
Result<frame::Column> read_nested_column(const Schema& schema, const TopField& field, std::vector<LeafChunk>& leaves,
                                         int64_t rows);

namespace reader_detail {

// Validity bitmap from definition levels (nullptr when there are no nulls).
std::shared_ptr<const frame::Buffer> validity_from_def(const LeafChunk& chunk, int16_t max_def, int64_t rows,
                                                       int64_t* null_count);

// Sets the bits of the present rows in `bits` (zeroed, `rows` bits) and returns the null count.
int64_t validity_into(const LeafChunk& chunk, int16_t max_def, int64_t rows, uint8_t* bits);

// Fills out[0, rows) from the chunk's dense values by convert(k) for the k-th present value; null
// slots are zero.
template <class Out, class F>
void scatter_into(const LeafChunk& chunk, int16_t max_def, int64_t rows, Out* out, F&& convert) {
  if (max_def == 0 || chunk.values.count == rows) {
    for (int64_t i = 0; i < rows; ++i) out[i] = convert(i);
  } else {
    int64_t k = 0;
    const uint8_t* def = chunk.def.data();
    for (int64_t i = 0; i < rows; ++i) out[i] = def[i] == max_def ? convert(k++) : Out{};
  }
}

// Value buffer of `rows` values of Out, filled as scatter_into does.
template <class Out, class F>
std::shared_ptr<const frame::Buffer> scatter(const LeafChunk& chunk, int16_t max_def, int64_t rows, F&& convert) {
  auto buf = std::make_shared<frame::Buffer>(size_t(rows) * sizeof(Out), false);
  scatter_into<Out>(chunk, max_def, rows, reinterpret_cast<Out*>(buf->data()), convert);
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
