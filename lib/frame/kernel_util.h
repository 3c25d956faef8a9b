// Internal helpers shared by the frame kernels: row chunking on the shared arena and bitmap
// copies. Not part of the frame's public surface.
//
// Chunks are kChunkRows rows (a multiple of 8), so chunks write disjoint bytes of any output
// bitmap and may run on different threads.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/base/parallel.h"
#include "lib/frame/column.h"

namespace vayl::frame::detail {

inline constexpr int64_t kChunkRows = int64_t{1} << 16;

inline int64_t chunk_count(int64_t n) { return (n + kChunkRows - 1) / kChunkRows; }

// Runs fn(chunk, begin, end) for every chunk of [0, n), in parallel when there are several.
template <class Fn>
void for_chunks(int64_t n, Fn&& fn) {
  const int64_t chunks = chunk_count(n);
  if (chunks <= 1) {
    if (n > 0) fn(int64_t{0}, int64_t{0}, n);
    return;
  }
  vayl::parallel_for(chunks, 1, [&](int64_t b, int64_t e) {
    for (int64_t c = b; c < e; ++c) {
      const int64_t begin = c * kChunkRows;
      const int64_t end = begin + kChunkRows < n ? begin + kChunkRows : n;
      fn(c, begin, end);
    }
  });
}

inline size_t bitmap_bytes(int64_t bits) { return size_t((bits + 7) / 8); }

// Copies n bits from src (starting at bit src_off) to dst (starting at bit dst_off). Bits of dst
// outside the range are kept.
void copy_bits(uint8_t* dst, int64_t dst_off, const uint8_t* src, int64_t src_off, int64_t n);

// Number of set bits among the first n bits.
int64_t count_set_bits(const uint8_t* bits, int64_t n);

// Sets bits [off, off + n) of dst.
void set_bits(uint8_t* dst, int64_t off, int64_t n);

// A shared buffer moved out of a Buffer.
inline std::shared_ptr<const Buffer> share(Buffer&& b) {
  return std::make_shared<const Buffer>(std::move(b));
}

// Assembles a column from a validity buffer of `n` bits and a null count: the validity is dropped
// when nothing is null.
Column assemble(DataType type, int64_t n, int64_t nulls, Buffer&& validity, Buffer&& values,
                Buffer* offsets = nullptr);

}  // namespace vayl::frame::detail
