// The library readers fed bytes in memory: Parquet files, and the block codecs (each decoder with
// an exact and a bounded size, and a round trip of the input through every encoder).
#include <memory>
#include <vector>

#include "lib/formats/compress/codec.h"
#include "lib/formats/parquet/reader.h"
#include "tests/fuzz/targets.h"

namespace vayl::fuzz {

void parquet_target(const uint8_t* data, size_t size) {
  auto bytes = std::make_shared<std::vector<uint8_t>>(data, data + size);
  auto reader = parquet::ParquetReader::open(parquet::memory_source(bytes));
  if (!reader.ok()) return;
  (void)(*reader)->read();
  // Each row group alone too, the way the engine's parallel read takes them.
  for (int g = 0; g < (*reader)->num_row_groups() && g < 4; ++g) (void)(*reader)->read_row_group(g);
}

void codec_target(const uint8_t* data, size_t size) {
  using compress::Codec;
  constexpr Codec kCodecs[] = {Codec::None,   Codec::Snappy,    Codec::Gzip,   Codec::Zlib,
                               Codec::Deflate, Codec::Zstd,     Codec::Lz4Raw, Codec::Lz4Hadoop,
                               Codec::Brotli, Codec::Xz,        Codec::Bzip2};
  if (size < 3) return;
  Codec codec = kCodecs[data[0] % std::size(kCodecs)];
  // The declared output: up to 64 KiB, from the next two bytes.
  size_t declared = size_t(data[1]) | (size_t(data[2]) << 8);
  std::span<const uint8_t> block(data + 3, size - 3);

  std::vector<uint8_t> out(declared);
  (void)compress::decompress_exact(codec, block, out);
  auto bounded = compress::decompress_bounded(codec, block, declared);
  if (bounded.ok() && bounded->size() > declared) fuzz_failed("codec", "a bounded block came out above its bound");
  // What the bounded call produced, the exact call must reproduce at that size.
  if (bounded.ok()) {
    std::vector<uint8_t> again(bounded->size());
    if (!compress::decompress_exact(codec, block, again).ok() || again != *bounded) {
      fuzz_failed("codec", "the exact call disagrees with the bounded one");
    }
  }

  // Round trip: the block as plain input, through the same codec (at a fast level where the
  // default one costs tens of megabytes of encoder state per call).
  int level = codec == Codec::Xz ? 0 : codec == Codec::Brotli ? 1 : codec == Codec::Bzip2 ? 1 : compress::kDefaultLevel;
  std::vector<uint8_t> packed;
  if (!compress::compress(codec, block, packed, level).ok()) {
    fuzz_failed("codec", "compression failed");
    return;
  }
  std::vector<uint8_t> back(block.size());
  if (!compress::decompress_exact(codec, packed, back).ok() || !std::equal(back.begin(), back.end(), block.begin())) {
    fuzz_failed("codec", "a compressed block does not decompress to itself");
  }
  auto round = compress::decompress_bounded(codec, packed, block.size());
  if (!round.ok() || !std::equal(round->begin(), round->end(), block.begin(), block.end())) {
    fuzz_failed("codec", "a compressed block does not decompress to itself within its own size");
  }
}

}  // namespace vayl::fuzz
