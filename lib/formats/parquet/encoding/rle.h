// The RLE / bit-packed hybrid encoding of definition and repetition levels, dictionary indices and
// RLE booleans: a sequence of runs, each either one value repeated (header count << 1) or groups of
// eight bit-packed values (header groups << 1 | 1).
//
// The decoder reads a byte range it does not own and fails (never reads past it) on truncated or
// damaged input. Threading: one decoder or encoder per thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lib/base/result.h"
#include "lib/formats/parquet/encoding/page_bytes.h"

namespace vayl::parquet::encoding {

class RleDecoder {
 public:
  // REQUIRES: 0 <= bit_width <= 32.
  RleDecoder(std::span<const uint8_t> data, int bit_width) : data_(data), width_(bit_width) {}

  // Decodes exactly `n` values into out; fails when the data ends first.
  template <class T>
  Status decode(T* out, size_t n);

  // Bytes consumed so far (whole runs).
  size_t consumed() const { return pos_; }

 private:
  Status next_run();

  std::span<const uint8_t> data_;
  int width_;
  size_t pos_ = 0;
  // Current run.
  bool packed_ = false;
  uint64_t left_ = 0;        // values left in the run
  uint32_t repeat_ = 0;      // RLE run value
  const uint8_t* bits_ = nullptr;  // bit-packed run start
  size_t bits_size_ = 0;
  uint64_t bit_pos_ = 0;
};

// Appends the hybrid encoding of values (each < 2^bit_width) to out.
void rle_encode(std::span<const uint32_t> values, int bit_width, std::vector<uint8_t>& out);
void rle_encode(std::span<const uint8_t> values, int bit_width, std::vector<uint8_t>& out);
void rle_encode(std::span<const uint32_t> values, int bit_width, PageBytes& out);
void rle_encode(std::span<const uint8_t> values, int bit_width, PageBytes& out);

}  // namespace vayl::parquet::encoding
