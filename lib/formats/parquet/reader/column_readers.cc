#include "lib/formats/parquet/reader/column_readers.h"

namespace vayl::parquet {

using frame::TypeId;

Result<frame::Column> read_flat_column(LeafChunk&& chunk, const SchemaElement& e, const frame::DataType& type,
                                       int16_t max_def, int64_t rows) {
  if (chunk.levels != rows) return Error::message("parquet column chunk holds a different number of rows");
  if (max_def > 0 && int64_t(chunk.def.size()) != rows) return Error::message("parquet column chunk lacks levels");
  if (max_def == 0 && chunk.values.count != rows) return Error::message("parquet column chunk lacks values");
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

std::shared_ptr<const frame::Buffer> validity_from_def(const LeafChunk& chunk, int16_t max_def, int64_t rows,
                                                       int64_t* null_count) {
  *null_count = 0;
  if (max_def == 0 || chunk.values.count == rows) return nullptr;
  auto bits = std::make_shared<frame::Buffer>(size_t((rows + 7) / 8), true);
  uint8_t* b = bits->data();
  const uint8_t* def = chunk.def.data();
  int64_t nulls = 0;
  for (int64_t i = 0; i < rows; ++i) {
    if (def[i] == max_def) {
      frame::bit_set(b, i);
    } else {
      ++nulls;
    }
  }
  *null_count = nulls;
  return bits;
}

}  // namespace reader_detail
}  // namespace vayl::parquet
