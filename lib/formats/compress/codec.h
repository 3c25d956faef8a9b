// Block compression codecs shared by the columnar file formats (Parquet, ORC, Avro).
//
// Each call compresses or decompresses one whole block held in memory. Decompression is always
// bounded: either the caller knows the exact decompressed size (Parquet pages record it) and the
// output must come out at exactly that size, or the caller gives an upper bound and a block that
// would grow beyond it is refused (a block of exactly the bound is accepted). A damaged or hostile
// block gives an Error, never a crash and never an allocation above the bound.
//
// Decoder memory follows the output, not what a block's header claims: zstd decodes straight into
// the output; an xz block's dictionary is cut to the output it can still produce; brotli allocates
// from a budget of twice the output (rounded up to a power of two) plus its decoding tables, so a
// stream declaring a larger window than that fails.
//
// Codecs:
//   Snappy       raw snappy block
//   Gzip         a gzip member (RFC 1952); decompression also accepts a zlib stream
//   Zlib         a zlib stream (RFC 1950)
//   Deflate      raw deflate (RFC 1951), as ORC and Avro store it
//   Zstd         one or more zstd frames
//   Lz4Raw       a raw LZ4 block
//   Lz4Hadoop    the older Hadoop framing: blocks of [u32 BE decompressed size][u32 BE compressed
//                size][raw LZ4 block]; decompression falls back to a raw block when the framing
//                does not fit, as files labelled with this codec hold either form
//   Brotli, Bzip2
//   Xz           the .xz format (one or more streams); the legacy .lzma format is refused
//
// Threading: every function is reentrant; no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace vayl::compress {

enum class Codec : uint8_t { None, Snappy, Gzip, Zlib, Deflate, Zstd, Lz4Raw, Lz4Hadoop, Brotli, Xz, Bzip2 };

// Level meaning "the library's default" for every codec that has levels.
inline constexpr int kDefaultLevel = -1000;

// A readable codec name ("zstd", "lz4_hadoop", ...), for messages.
std::string_view codec_name(Codec codec);

// Appends the compressed form of `input` to `out`. `level` is codec-specific (zlib 0..9, zstd
// 1..22, brotli 0..11, xz 0..9, bzip2 1..9); kDefaultLevel picks the library default.
Status compress(Codec codec, std::span<const uint8_t> input, std::vector<uint8_t>& out,
                int level = kDefaultLevel);

// The most bytes compress_into writes for `input_size` bytes of input; 0 for the streamed codecs
// (Gzip, Zlib, Deflate), which only compress() writes, and for an input too large for the codec.
size_t compress_bound(Codec codec, size_t input_size);

// Writes the compressed form of `input` (the bytes compress() appends) to dst and returns its
// length. REQUIRES: capacity >= compress_bound(codec, input.size()) > 0, or codec None with
// capacity >= input.size().
Result<size_t> compress_into(Codec codec, std::span<const uint8_t> input, uint8_t* dst, size_t capacity,
                             int level = kDefaultLevel);

// Decompresses `input` into exactly `output.size()` bytes. Fails when the block is damaged or
// decompresses to any other size.
Status decompress_exact(Codec codec, std::span<const uint8_t> input, std::span<uint8_t> output);

// Decompresses `input` whose size is not known in advance; fails when the result would exceed
// `max_output` bytes.
Result<std::vector<uint8_t>> decompress_bounded(Codec codec, std::span<const uint8_t> input,
                                                size_t max_output);

}  // namespace vayl::compress
