// DELTA_LENGTH_BYTE_ARRAY (delta-packed lengths, then the bytes of all values) and DELTA_BYTE_ARRAY
// (delta-packed prefix lengths, then the suffixes as DELTA_LENGTH_BYTE_ARRAY; each value is the
// previous value's prefix followed by its suffix).
//
// Both decode `n` values from a byte range they do not own and call emit(bytes, size) once per value
// in order; the bytes handed to emit are valid only during the call. Damaged input fails before
// any byte outside the range is read. Threading: pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "lib/base/result.h"

namespace vayl::parquet::encoding {

using EmitBytes = std::function<void(const uint8_t*, size_t)>;

Status decode_delta_length_byte_array(std::span<const uint8_t> data, size_t n, const EmitBytes& emit);
Status decode_delta_byte_array(std::span<const uint8_t> data, size_t n, const EmitBytes& emit);

}  // namespace vayl::parquet::encoding
