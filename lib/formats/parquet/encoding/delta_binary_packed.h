// DELTA_BINARY_PACKED: blocks of zigzag-varint minimum deltas and bit-packed miniblocks of deltas,
// after a header of block size, miniblock count, value count and first value.
//
// The decoder reads a byte range it does not own; damaged input fails. Arithmetic wraps as the
// format requires (two's complement). Threading: one decoder per thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lib/base/result.h"

namespace vayl::parquet::encoding {

class DeltaBinaryPackedDecoder {
 public:
  explicit DeltaBinaryPackedDecoder(std::span<const uint8_t> data) : data_(data) {}

  // Reads the header. REQUIRES: called once before decode().
  Status init();
  // Values the header announces.
  uint64_t total() const { return total_; }
  // Decodes the next n values (T is int32_t or int64_t).
  template <class T>
  Status decode(T* out, size_t n);
  // Bytes consumed so far; after all values are decoded, the end of the encoded block.
  Result<size_t> end_offset();

 private:
  Result<uint64_t> varint();
  Status next_block();

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  uint64_t block_size_ = 0, miniblocks_ = 0, per_mini_ = 0, total_ = 0;
  uint64_t emitted_ = 0;
  int64_t last_ = 0;
  bool first_pending_ = true;
  // Current block.
  int64_t min_delta_ = 0;
  std::vector<uint8_t> widths_;
  uint64_t mini_index_ = 0;
  uint64_t in_mini_ = 0;   // values decoded from the current miniblock
  size_t mini_start_ = 0;  // byte offset of the current miniblock
  bool in_block_ = false;
};

}  // namespace vayl::parquet::encoding
