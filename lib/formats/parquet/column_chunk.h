// Decoding of one column chunk: its pages (dictionary, data v1 and v2), their decompression, the
// repetition and definition levels and the values in every supported encoding, into LeafChunk:
// the levels of every entry and the dense non-null values in physical form.
//
// The type-family readers (reader/*.h) turn a LeafChunk into a frame column.
//
// Bounds: pages larger than kMaxPageBytes decompressed or holding more than kMaxPageValues entries
// are refused; every length read from the file is checked against the bytes that hold it.
// Threading: decode_column_chunk and append_column_chunk are reentrant; chunks of one file may be
// decoded in parallel. A ReusedBytes belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "lib/base/result.h"
#include "lib/formats/parquet/thrift/metadata.h"
#include "lib/frame/column.h"

namespace vayl::parquet {

inline constexpr int64_t kMaxPageBytes = int64_t(1) << 30;
inline constexpr int64_t kMaxPageValues = int64_t(1) << 26;

// Dense values in physical form. Fixed-width types hold `width` bytes per value in `fixed`
// (booleans one byte of 0/1, INT96 twelve bytes); BYTE_ARRAY values hold `offsets` (count + 1
// int64 entries) into `data`.
struct PhysicalValues {
  size_t width = 0;  // 0 for BYTE_ARRAY
  int64_t count = 0;
  frame::Buffer fixed;
  frame::Buffer offsets;
  frame::Buffer data;
  // When set, fixed-width values go to this caller-owned room for `external_capacity` values
  // instead of `fixed` (which then stays empty).
  uint8_t* external = nullptr;
  int64_t external_capacity = 0;

  bool is_bytes() const { return width == 0; }
  const int64_t* offset_ptr() const { return reinterpret_cast<const int64_t*>(offsets.data()); }
  std::string_view bytes(int64_t i) const {
    const int64_t* o = offset_ptr();
    return {reinterpret_cast<const char*>(data.data()) + o[i], size_t(o[i + 1] - o[i])};
  }
};

struct LeafChunk {
  int64_t levels = 0;          // entries (values and nulls, including empty lists)
  std::vector<uint8_t> def;    // per entry; empty when the max definition level is 0
  std::vector<uint8_t> rep;    // per entry; empty when the max repetition level is 0
  PhysicalValues values;       // entries whose definition level is the maximum
};

struct LeafDescriptor {
  PhysicalType type = PhysicalType::Int32;
  int32_t type_length = 0;  // FIXED_LEN_BYTE_ARRAY
  int16_t max_def = 0;
  int16_t max_rep = 0;
};

// Bytes per value of a fixed-width physical type (0 for BYTE_ARRAY).
size_t physical_width(PhysicalType type, int32_t type_length);

// Decodes the pages in `bytes` (the chunk's whole byte range) until `expected_levels` entries have
// been read. Fails on damaged pages, unsupported encodings or codecs, or a different entry count.
// With `fixed_out` (fixed-width leaves only; room for `expected_levels` values) the dense values
// are written there (values.external) rather than into values.fixed.
Result<LeafChunk> decode_column_chunk(std::span<const uint8_t> bytes, const ColumnMetaData& meta,
                                      const LeafDescriptor& leaf, int64_t expected_levels,
                                      uint8_t* fixed_out = nullptr);

// A chunk of no entries of `leaf`, for append_column_chunk. With `fixed_out` (fixed-width leaves
// only) its dense values go there, room for `capacity` values, rather than into values.fixed.
LeafChunk empty_leaf_chunk(const LeafDescriptor& leaf, uint8_t* fixed_out = nullptr, int64_t capacity = 0);

// Decodes one more column chunk of the same leaf onto the end of `chunk`, as decode_column_chunk
// decodes it alone: its `expected_levels` entries follow those `chunk` holds (the chunks of one
// leaf in consecutive row groups, read into one run of entries with no join after). On failure
// `chunk` is left part-way and is only good for dropping.
Status append_column_chunk(std::span<const uint8_t> bytes, const ColumnMetaData& meta, const LeafDescriptor& leaf,
                           int64_t expected_levels, LeafChunk& chunk);

// Room for bytes that a thread reuses from one chunk to the next (raw chunk bytes, decompressed
// pages): grows on demand and is never cleared, so its bytes are unspecified until written.
class ReusedBytes {
 public:
  // At least `n` bytes; earlier contents are not kept when it grows.
  uint8_t* room(size_t n);
  // Gives the memory back when more than `keep` bytes are held (after a very large chunk).
  void trim(size_t keep);

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t capacity_ = 0;
};

}  // namespace vayl::parquet
