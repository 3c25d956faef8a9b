#include "lib/formats/compress/codec.h"

#include <gtest/gtest.h>

#include <lzma.h>
#include <zstd.h>

#include <random>

namespace vayl::compress {
namespace {

constexpr Codec kAll[] = {Codec::None,    Codec::Snappy,    Codec::Gzip,   Codec::Zlib,
                          Codec::Deflate, Codec::Zstd,      Codec::Lz4Raw, Codec::Lz4Hadoop,
                          Codec::Brotli,  Codec::Xz,        Codec::Bzip2};

std::vector<uint8_t> sample(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  // Half text-like repetition, half noise, so every codec has something to do.
  for (size_t i = 0; i < n; ++i) v[i] = (i / 64) % 2 ? uint8_t(rng()) : uint8_t("abcabcabd"[i % 9]);
  return v;
}

TEST(CompressCodec, RoundTripsEveryCodecExactAndBounded) {
  for (size_t n : {size_t(0), size_t(1), size_t(100), size_t(300000)}) {
    auto input = sample(n, uint32_t(n));
    for (Codec c : kAll) {
      SCOPED_TRACE(std::string(codec_name(c)) + " n=" + std::to_string(n));
      std::vector<uint8_t> packed{0xEE};  // compress appends after existing bytes
      ASSERT_TRUE(compress(c, input, packed).ok());
      std::span<const uint8_t> body(packed.data() + 1, packed.size() - 1);
      // Written in place, the block codecs give the same bytes within their bound; the streamed
      // ones have no bound.
      const size_t bound = compress_bound(c, n);
      const bool streamed = c == Codec::Gzip || c == Codec::Zlib || c == Codec::Deflate;
      EXPECT_EQ(bound == 0, streamed || (c == Codec::None && n == 0));
      if (!streamed) {
        std::vector<uint8_t> direct(bound + 1);
        Result<size_t> k = compress_into(c, input, direct.data(), bound);
        ASSERT_TRUE(k.ok()) << k.error().display();
        ASSERT_LE(*k, bound);
        EXPECT_EQ(std::vector<uint8_t>(direct.begin(), direct.begin() + std::ptrdiff_t(*k)),
                  std::vector<uint8_t>(body.begin(), body.end()));
      }
      std::vector<uint8_t> out(n);
      auto st = decompress_exact(c, body, out);
      ASSERT_TRUE(st.ok()) << st.error().display();
      EXPECT_EQ(out, input);
      // A bound of exactly the output's size holds it (an empty block included, with bound 0).
      for (size_t bound : {n, n + 10}) {
        auto bounded = decompress_bounded(c, body, bound);
        ASSERT_TRUE(bounded.ok()) << bounded.error().display() << " bound=" << bound;
        EXPECT_EQ(*bounded, input);
      }
    }
  }
}

TEST(CompressCodec, RefusesWrongSizesAndOversizedOutput) {
  auto input = sample(50000, 7);
  for (Codec c : kAll) {
    SCOPED_TRACE(codec_name(c));
    std::vector<uint8_t> packed;
    ASSERT_TRUE(compress(c, input, packed).ok());
    std::vector<uint8_t> small(input.size() - 1), large(input.size() + 1);
    EXPECT_FALSE(decompress_exact(c, packed, small).ok());
    EXPECT_FALSE(decompress_exact(c, packed, large).ok());
    EXPECT_FALSE(decompress_bounded(c, packed, input.size() - 1).ok());
  }
}

TEST(CompressCodec, HighlyCompressibleBombIsBounded) {
  std::vector<uint8_t> zeros(8 << 20, 0);
  for (Codec c : {Codec::Gzip, Codec::Zstd, Codec::Brotli, Codec::Xz, Codec::Bzip2, Codec::Lz4Raw}) {
    SCOPED_TRACE(codec_name(c));
    std::vector<uint8_t> packed;
    ASSERT_TRUE(compress(c, zeros, packed).ok());
    auto r = decompress_bounded(c, packed, 1 << 20);
    EXPECT_FALSE(r.ok());
  }
}

TEST(CompressCodec, DamagedAndTruncatedBlocksFailCleanly) {
  auto input = sample(20000, 3);
  std::mt19937 rng(11);
  for (Codec c : kAll) {
    if (c == Codec::None) continue;
    SCOPED_TRACE(codec_name(c));
    std::vector<uint8_t> packed;
    ASSERT_TRUE(compress(c, input, packed).ok());
    std::vector<uint8_t> truncated(packed.begin(), packed.begin() + packed.size() / 2);
    std::vector<uint8_t> out(input.size());
    EXPECT_FALSE(decompress_exact(c, truncated, out).ok());
    for (int trial = 0; trial < 40; ++trial) {
      auto flipped = packed;
      flipped[rng() % flipped.size()] ^= uint8_t(1u << (rng() % 8));
      // Whatever the outcome, the call returns and never writes past the output.
      (void)decompress_exact(c, flipped, out);
      (void)decompress_bounded(c, flipped, input.size() * 2);
    }
  }
}

// A block the LZ4 decoder accepts only when given room to spare (a match where the last bytes
// must be literals): refused whatever the bound, as the exact read refuses it.
TEST(CompressCodec, Lz4BlocksBreakingTheClosingRulesAreRefused) {
  const std::vector<uint8_t> block = {0x01};
  std::vector<uint8_t> none;
  EXPECT_FALSE(decompress_exact(Codec::Lz4Raw, block, none).ok());
  for (Codec c : {Codec::Lz4Raw, Codec::Lz4Hadoop}) EXPECT_FALSE(decompress_bounded(c, block, 92).ok());
}

TEST(CompressCodec, HadoopLz4AcceptsRawBlocksAndSeveralFrames) {
  auto a = sample(1000, 1), b = sample(3000, 2);
  std::vector<uint8_t> framed;
  ASSERT_TRUE(compress(Codec::Lz4Hadoop, a, framed).ok());
  ASSERT_TRUE(compress(Codec::Lz4Hadoop, b, framed).ok());
  std::vector<uint8_t> out(a.size() + b.size());
  ASSERT_TRUE(decompress_exact(Codec::Lz4Hadoop, framed, out).ok());
  std::vector<uint8_t> both = a;
  both.insert(both.end(), b.begin(), b.end());
  EXPECT_EQ(out, both);

  std::vector<uint8_t> raw;
  ASSERT_TRUE(compress(Codec::Lz4Raw, a, raw).ok());
  std::vector<uint8_t> out2(a.size());
  ASSERT_TRUE(decompress_exact(Codec::Lz4Hadoop, raw, out2).ok());
  EXPECT_EQ(out2, a);
}

std::vector<uint8_t> unhex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Headers that declare far more memory than the output can need: refused, or decoded within the
// output's own size, never an allocation of what the header asks for.
TEST(CompressCodec, HeadersDemandingHugeWindowsAreNotTrusted) {
  std::vector<uint8_t> out(30720);
  // A legacy .lzma header declaring a 4 GiB dictionary is not the .xz format.
  auto lzma_alone = unhex("09ffffffffffffff00000000000a");
  auto st = decompress_exact(Codec::Xz, lzma_alone, out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().display(), "xz block is not in the xz format");
  EXPECT_FALSE(decompress_bounded(Codec::Xz, lzma_alone, out.size()).ok());

  // Brotli: a 16 MiB window and a first meta-block claiming 16 MiB, for a 30 KiB output.
  auto brotli = unhex("cfffffff");
  brotli.resize(brotli.size() + 100, 'a');
  st = decompress_exact(Codec::Brotli, brotli, out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().display(), "brotli block declares a window larger than its output");
  EXPECT_FALSE(decompress_bounded(Codec::Brotli, brotli, out.size()).ok());
}

// Writers that declare large windows for small blocks are read: the window is cut to the output.
TEST(CompressCodec, LargeDeclaredWindowsOfHonestWritersDecode) {
  auto input = sample(5000, 5);
  std::vector<uint8_t> xz;
  ASSERT_TRUE(compress(Codec::Xz, input, xz, 9).ok());  // a 64 MiB dictionary
  // Two concatenated streams with stream padding between them.
  std::vector<uint8_t> two = xz;
  two.insert(two.end(), 4, 0);
  two.insert(two.end(), xz.begin(), xz.end());
  auto r = decompress_bounded(Codec::Xz, two, 2 * input.size());
  ASSERT_TRUE(r.ok()) << r.error().display();
  std::vector<uint8_t> both = input;
  both.insert(both.end(), input.begin(), input.end());
  EXPECT_EQ(*r, both);
  std::vector<uint8_t> bad_pad = xz;
  bad_pad.insert(bad_pad.end(), 3, 0);
  EXPECT_FALSE(decompress_bounded(Codec::Xz, bad_pad, input.size()).ok());

  // A zstd frame streamed without a content size and with a 128 MiB window.
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, 27);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 0);
  std::vector<uint8_t> zst(ZSTD_compressBound(input.size()) + 64);
  ZSTD_inBuffer ib{input.data(), input.size(), 0};
  ZSTD_outBuffer ob{zst.data(), zst.size(), 0};
  ASSERT_EQ(ZSTD_compressStream2(cctx.get(), &ob, &ib, ZSTD_e_end), 0u);
  zst.resize(ob.pos);
  std::vector<uint8_t> out(input.size());
  ASSERT_TRUE(decompress_exact(Codec::Zstd, zst, out).ok());
  EXPECT_EQ(out, input);
  r = decompress_bounded(Codec::Zstd, zst, input.size());
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(*r, input);
}

}  // namespace
}  // namespace vayl::compress
