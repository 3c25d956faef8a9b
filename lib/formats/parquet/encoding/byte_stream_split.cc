#include "lib/formats/parquet/encoding/byte_stream_split.h"

namespace vayl::parquet::encoding {

Status decode_byte_stream_split(std::span<const uint8_t> data, size_t n, size_t width, uint8_t* out) {
  if (width == 0 || n > data.size() / width) return Error::message("parquet byte-stream-split data is truncated");
  // The streams span the whole page: the stride is the page's value count, which may exceed n.
  size_t stride = data.size() / width;
  for (size_t k = 0; k < width; ++k) {
    const uint8_t* s = data.data() + k * stride;
    for (size_t i = 0; i < n; ++i) out[i * width + k] = s[i];
  }
  return ok_status();
}

}  // namespace vayl::parquet::encoding
