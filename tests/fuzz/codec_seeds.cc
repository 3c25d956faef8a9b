// Writes seed inputs of the codec target into the directory given: for every codec, a short text
// and a longer repetitive one compressed by our encoder, each behind the target's three leading
// bytes (codec index, declared size low and high byte).
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "lib/formats/compress/codec.h"

int main(int argc, char** argv) {
  using vayl::compress::Codec;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  const Codec codecs[] = {Codec::None,    Codec::Snappy, Codec::Gzip,      Codec::Zlib,
                          Codec::Deflate, Codec::Zstd,   Codec::Lz4Raw,    Codec::Lz4Hadoop,
                          Codec::Brotli,  Codec::Xz,     Codec::Bzip2};
  std::string longer;
  for (int i = 0; i < 200; ++i) longer += "row " + std::to_string(i % 17) + ", value;";
  const std::string texts[] = {"hello, fuzz", longer};
  for (size_t c = 0; c < std::size(codecs); ++c) {
    for (size_t t = 0; t < std::size(texts); ++t) {
      const std::string& text = texts[t];
      std::vector<uint8_t> out = {uint8_t(c), uint8_t(text.size()), uint8_t(text.size() >> 8)};
      std::span<const uint8_t> in(reinterpret_cast<const uint8_t*>(text.data()), text.size());
      if (!vayl::compress::compress(codecs[c], in, out).ok()) return 1;
      std::ofstream(std::string(argv[1]) + "/seed_" + std::to_string(c) + "_" + std::to_string(t), std::ios::binary)
          .write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
    }
  }
  return 0;
}
