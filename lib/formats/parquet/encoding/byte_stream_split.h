// BYTE_STREAM_SPLIT: the k-th byte of every value stored together in stream k, streams one after
// another. Decoding reassembles n values of `width` bytes into out (n * width bytes).
// Threading: pure function.
#pragma once

#include <cstdint>
#include <span>

#include "lib/base/result.h"

namespace vayl::parquet::encoding {

// REQUIRES: out holds n * width bytes. Fails unless data holds at least n * width bytes.
Status decode_byte_stream_split(std::span<const uint8_t> data, size_t n, size_t width, uint8_t* out);

}  // namespace vayl::parquet::encoding
