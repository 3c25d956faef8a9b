// Byte arrays: text (UTF-8, repaired when invalid) and binary; fixed-length byte arrays as binary,
// or UUIDs as their canonical text.
#include "lib/formats/parquet/reader/column_readers.h"

#include "lib/base/text.h"

namespace vayl::parquet::reader_detail {

std::string uuid_text(const uint8_t* p) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(hex[p[i] >> 4]);
    s.push_back(hex[p[i] & 15]);
  }
  return s;
}

namespace {

// True when every value is valid UTF-8: the whole buffer is, and no value starts inside a
// character (on a continuation byte), so every value boundary is a character boundary.
bool values_valid_utf8(const PhysicalValues& v) {
  std::string_view all(reinterpret_cast<const char*>(v.data.data()), v.data.size());
  if (!utf8_valid(all)) return false;
  const int64_t* o = v.offset_ptr();
  const uint8_t* d = v.data.data();
  for (int64_t i = 0; i < v.count; ++i) {
    if (o[i + 1] > o[i] && (d[o[i]] & 0xC0) == 0x80) return false;
  }
  return true;
}

}  // namespace

Result<frame::Column> read_string(LeafChunk&& chunk, const SchemaElement& e, const frame::DataType& type,
                                  int16_t max_def, int64_t rows) {
  int64_t nulls = 0;
  auto validity = validity_from_def(chunk, max_def, rows, &nulls);
  PhysicalValues& v = chunk.values;
  bool text = type.id == frame::TypeId::Text;
  bool uuid = e.logical.kind == LogicalType::Kind::Uuid && v.width == 16;

  if (v.is_bytes() && (!text || values_valid_utf8(v))) {
    // The bytes are usable as they are: hand the data over; with nulls, only the offsets are
    // spread out (a null row is empty).
    if (!validity) {
      return frame::Column(type, rows, 0, nullptr, std::make_shared<const frame::Buffer>(std::move(v.data)),
                           std::make_shared<const frame::Buffer>(std::move(v.offsets)));
    }
    auto offsets = std::make_shared<frame::Buffer>(size_t(rows + 1) * 8, false);
    int64_t* o = reinterpret_cast<int64_t*>(offsets->data());
    const int64_t* dense = v.offset_ptr();
    const uint8_t* def = chunk.def.data();
    o[0] = 0;
    int64_t k = 0;
    for (int64_t i = 0; i < rows; ++i) {
      k += def[i] == max_def;
      o[i + 1] = dense[k];
    }
    return frame::Column(type, rows, nulls, validity, std::make_shared<const frame::Buffer>(std::move(v.data)),
                         offsets);
  }

  auto offsets = std::make_shared<frame::Buffer>(size_t(rows + 1) * 8, false);
  int64_t* o = reinterpret_cast<int64_t*>(offsets->data());
  auto data = std::make_shared<frame::Buffer>();
  data->reserve(v.is_bytes() ? v.data.size() : size_t(v.count) * (uuid ? 36 : v.width));
  o[0] = 0;
  int64_t k = 0;
  std::string tmp;
  for (int64_t i = 0; i < rows; ++i) {
    if (!validity || frame::bit_get(validity->data(), i)) {
      std::string_view s;
      if (uuid) {
        tmp = uuid_text(v.fixed.data() + size_t(k) * 16);
        s = tmp;
      } else if (v.is_bytes()) {
        s = v.bytes(k);
      } else {
        s = std::string_view(reinterpret_cast<const char*>(v.fixed.data()) + size_t(k) * v.width, v.width);
      }
      ++k;
      if (text && !utf8_valid(s)) {
        tmp = utf8_lossy(s);
        s = tmp;
      }
      data->append(s.data(), s.size());
    }
    o[i + 1] = int64_t(data->size());
  }
  return frame::Column(type, rows, nulls, validity, data, offsets);
}

}  // namespace vayl::parquet::reader_detail
