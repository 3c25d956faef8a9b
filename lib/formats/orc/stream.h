// The streams of one ORC stripe: where each lies, its decompression, and each column's encoding.
//
// A compressed stream is a sequence of chunks, each with a 3-byte little-endian header (length
// << 1 | is-original) followed by that many bytes, stored as they are or compressed with the
// file's codec (ZLIB is raw deflate, LZ4 a raw block, SNAPPY a raw block, ZSTD a frame). A chunk
// never decompresses beyond the file's compression block size, and a stream never beyond
// OrcLimits::max_stream_bytes.
//
// Threading: one StripeStreams per thread (it caches decompressed streams).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "lib/base/byte_source.h"
#include "lib/base/result.h"
#include "lib/formats/orc/proto/metadata.h"

namespace vayl::orc {

struct OrcLimits {
  uint64_t max_footer_bytes = uint64_t(256) << 20;
  uint64_t max_stream_bytes = uint64_t(1) << 30;  // one stream, decompressed
  uint64_t max_block_size = uint64_t(16) << 20;   // one chunk, decompressed
};

// Decompresses a whole stream (or a footer) into `out`.
Status decompress_stream(CompressionKind kind, uint64_t block_size, std::span<const uint8_t> stored,
                         const OrcLimits& limits, std::vector<uint8_t>& out);

class StripeStreams {
 public:
  // Reads and parses the stripe's footer. REQUIRES: `stripe` lies inside the file (checked by the
  // reader against the file's size).
  static Result<StripeStreams> open(const ByteSource& source, const StripeInformation& stripe, const PostScript& ps,
                                    const OrcLimits& limits, size_t column_count);

  const StripeFooter& footer() const { return footer_; }
  ColumnEncoding encoding(uint32_t column) const {
    return column < footer_.columns.size() ? footer_.columns[column] : ColumnEncoding{};
  }
  bool is_v2(uint32_t column) const {
    ColumnEncodingKind k = encoding(column).kind;
    return k == ColumnEncodingKind::DirectV2 || k == ColumnEncodingKind::DictionaryV2;
  }
  bool is_dictionary(uint32_t column) const {
    ColumnEncodingKind k = encoding(column).kind;
    return k == ColumnEncodingKind::Dictionary || k == ColumnEncodingKind::DictionaryV2;
  }

  // The decompressed bytes of a stream, or nothing when the stripe does not have it.
  Result<std::optional<std::span<const uint8_t>>> stream(uint32_t column, StreamKind kind);
  // As stream(), failing with "orc column {} lacks its {} stream" when it is absent.
  Result<std::span<const uint8_t>> required(uint32_t column, StreamKind kind, std::string_view what);

 private:
  const ByteSource* source_ = nullptr;
  PostScript ps_;
  OrcLimits limits_;
  StripeFooter footer_;
  // (column, kind) -> (file offset, stored length)
  std::map<std::pair<uint32_t, uint32_t>, std::pair<uint64_t, uint64_t>> where_;
  std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>> cache_;
};

}  // namespace vayl::orc
