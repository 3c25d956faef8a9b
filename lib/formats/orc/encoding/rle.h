// The run-length encodings of ORC streams, decoded from a whole (decompressed) stream.
//
//   ByteRleDecoder     runs of 3 to 130 copies of one byte, or 1 to 128 literal bytes
//   BoolRleDecoder     byte RLE of bit-packed booleans, most significant bit first
//   IntRleDecoder      integer RLE v1 (runs with a fixed delta, literal varints) or v2 (short
//                      repeat, direct, patched base, delta), signed (zig-zag) or unsigned
//
// Every decoder checks each run against the bytes that remain and fails with a message on
// damage (a run past the end of the stream, a width the format does not have, a patch beyond
// its run); decoding never reads outside the stream.
//
// Threading: one decoder per thread; the stream bytes must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "lib/base/result.h"

namespace vayl::orc {

class ByteRleDecoder {
 public:
  explicit ByteRleDecoder(std::span<const uint8_t> data) : data_(data) {}
  // The next n bytes. REQUIRES: out holds n.
  Status next(uint8_t* out, size_t n);

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  size_t run_left_ = 0;  // values left in the current group
  bool literal_ = false;
  uint8_t value_ = 0;
};

class BoolRleDecoder {
 public:
  explicit BoolRleDecoder(std::span<const uint8_t> data) : bytes_(data) {}
  // The next n booleans as 0 or 1. REQUIRES: out holds n.
  Status next(uint8_t* out, size_t n);

 private:
  ByteRleDecoder bytes_;
  uint8_t current_ = 0;
  int bits_left_ = 0;
};

class IntRleDecoder {
 public:
  virtual ~IntRleDecoder() = default;
  // The next n values. REQUIRES: out holds n.
  virtual Status next(int64_t* out, size_t n) = 0;
};

// v2 for the *_V2 column encodings, v1 otherwise. Unsigned values above INT64_MAX wrap.
std::unique_ptr<IntRleDecoder> make_int_rle_decoder(std::span<const uint8_t> data, bool is_signed, bool v2);

}  // namespace vayl::orc
