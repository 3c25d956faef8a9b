// Decoders checked against the worked examples of the format's encoding description, and the
// RLE encoder against the decoder over runs of every shape.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "lib/formats/parquet/encoding/byte_stream_split.h"
#include "lib/formats/parquet/encoding/delta_binary_packed.h"
#include "lib/formats/parquet/encoding/delta_byte_array.h"
#include "lib/formats/parquet/encoding/rle.h"

namespace vayl::parquet::encoding {
namespace {

TEST(ParquetEncoding, BitPackedRunFromTheFormatExample) {
  // 0..7 at bit width 3 packs to 10001000 11000110 11111010.
  std::vector<uint8_t> data = {0x03, 0x88, 0xC6, 0xFA};
  std::vector<uint32_t> out(8);
  RleDecoder dec(data, 3);
  ASSERT_TRUE(dec.decode(out.data(), 8).ok());
  EXPECT_EQ(out, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(ParquetEncoding, RleRoundTripsRunsOfEveryShape) {
  std::mt19937 rng(5);
  for (int width : {0, 1, 2, 3, 7, 8, 13, 20, 32}) {
    std::vector<uint32_t> values;
    uint64_t limit = width == 32 ? 0xFFFFFFFFull : (uint64_t(1) << width) - 1;
    for (int run = 0; run < 200; ++run) {
      uint32_t v = uint32_t(rng() & limit);
      int len = rng() % 3 == 0 ? int(rng() % 40) + 1 : 1;
      for (int i = 0; i < len; ++i) values.push_back(rng() % 4 == 0 ? uint32_t(rng() & limit) : v);
    }
    std::vector<uint8_t> enc;
    rle_encode(values, width, enc);
    std::vector<uint32_t> back(values.size());
    ASSERT_TRUE(RleDecoder(enc, width).decode(back.data(), back.size()).ok()) << width;
    EXPECT_EQ(back, values) << width;
    // Asking for more values than were written fails instead of inventing them.
    std::vector<uint32_t> more(values.size() + 64);
    EXPECT_FALSE(RleDecoder(enc, width).decode(more.data(), more.size()).ok()) << width;
  }
}

// The bytes themselves: values without a run of eight are one bit-packed run (header, then the
// values LSB first, the last group padded with zero bits), checked against a bit-by-bit packing
// at every width; a run of eight or more equal levels is one RLE run.
TEST(ParquetEncoding, RleBytesOfLiteralsAndLevelRuns) {
  std::mt19937 rng(11);
  for (int width = 1; width <= 32; ++width) {
    for (size_t n : {1u, 7u, 8u, 9u, 16u, 61u}) {
      const uint64_t limit = width == 32 ? 0xFFFFFFFFull : (uint64_t(1) << width) - 1;
      std::vector<uint32_t> values;
      while (values.size() < n) {
        uint32_t v = uint32_t(rng() & limit);
        if (!values.empty() && v == values.back() && width > 1) continue;  // no runs at all
        values.push_back(width == 1 ? uint32_t(values.size() % 2) : v);
      }
      const size_t groups = (n + 7) / 8;
      std::vector<uint8_t> want;
      for (uint64_t h = (groups << 1) | 1; ; h >>= 7) {
        want.push_back(uint8_t(h & 0x7F) | (h >= 0x80 ? 0x80 : 0));
        if (h < 0x80) break;
      }
      std::vector<uint8_t> bits(groups * size_t(width), 0);
      for (size_t i = 0; i < n; ++i) {
        for (int b = 0; b < width; ++b) {
          const size_t at = i * size_t(width) + size_t(b);
          if ((values[i] >> b) & 1) bits[at / 8] |= uint8_t(1u << (at % 8));
        }
      }
      want.insert(want.end(), bits.begin(), bits.end());
      std::vector<uint8_t> got;
      rle_encode(values, width, got);
      EXPECT_EQ(got, want) << "width " << width << " n " << n;
      PageBytes page;
      rle_encode(values, width, page);
      EXPECT_EQ(std::vector<uint8_t>(page.begin(), page.end()), want) << "width " << width << " n " << n;
    }
  }
  // Levels: one run of 1000 ones is the header 1000 << 1 and the value; runs of 7..17 between
  // other levels round-trip whatever the word-wise run scan starts on.
  std::vector<uint8_t> ones(1000, 1), got;
  rle_encode(ones, 1, got);
  EXPECT_EQ(got, (std::vector<uint8_t>{0xD0, 0x0F, 0x01}));
  for (size_t len = 7; len <= 17; ++len) {
    for (size_t lead = 0; lead < 9; ++lead) {
      std::vector<uint8_t> levels;
      for (size_t i = 0; i < lead; ++i) levels.push_back(uint8_t(i % 2));
      levels.insert(levels.end(), len, 1);
      levels.insert(levels.end(), {0, 1, 0});
      levels.insert(levels.end(), len + 1, 0);
      std::vector<uint8_t> enc;
      rle_encode(levels, 1, enc);
      std::vector<uint8_t> back(levels.size());
      ASSERT_TRUE(RleDecoder(enc, 1).decode(back.data(), back.size()).ok());
      EXPECT_EQ(back, levels) << len << " " << lead;
    }
  }
}

TEST(ParquetEncoding, RleRefusesTruncatedAndOverwideRuns) {
  std::vector<uint32_t> out(10);
  std::vector<uint8_t> rle_run_without_value = {0x14};  // run of 10, value byte missing
  EXPECT_FALSE(RleDecoder(rle_run_without_value, 8).decode(out.data(), 10).ok());
  std::vector<uint8_t> value_too_wide = {0x14, 0x05};  // value 5 at bit width 2
  EXPECT_FALSE(RleDecoder(value_too_wide, 2).decode(out.data(), 10).ok());
  std::vector<uint8_t> endless_varint(12, 0xFF);
  EXPECT_FALSE(RleDecoder(endless_varint, 1).decode(out.data(), 10).ok());
}

TEST(ParquetEncoding, DeltaBinaryPackedFormatExamples) {
  // 1, 2, 3, 4, 5: one block with min delta 1 and zero-width miniblocks.
  std::vector<uint8_t> a = {0x80, 0x01, 0x04, 0x05, 0x02, 0x02, 0, 0, 0, 0};
  DeltaBinaryPackedDecoder da(a);
  ASSERT_TRUE(da.init().ok());
  std::vector<int64_t> va(5);
  ASSERT_TRUE(da.decode(va.data(), 5).ok());
  EXPECT_EQ(va, (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(*da.end_offset(), a.size());

  // 7, 5, 3, 1, 2, 3, 4, 5: min delta -2, relative deltas 0 0 0 3 3 3 3 at bit width 2.
  std::vector<uint8_t> b = {0x80, 0x01, 0x04, 0x08, 0x0E, 0x03, 0x02, 0, 0, 0, 0xC0, 0xFF, 0, 0, 0, 0, 0, 0};
  DeltaBinaryPackedDecoder db(b);
  ASSERT_TRUE(db.init().ok());
  std::vector<int32_t> vb(8);
  ASSERT_TRUE(db.decode(vb.data(), 8).ok());
  EXPECT_EQ(vb, (std::vector<int32_t>{7, 5, 3, 1, 2, 3, 4, 5}));

  // Truncated miniblock and impossible layouts fail.
  std::vector<uint8_t> cut(b.begin(), b.begin() + 11);
  DeltaBinaryPackedDecoder dc(cut);
  ASSERT_TRUE(dc.init().ok());
  EXPECT_FALSE(dc.decode(vb.data(), 8).ok());
  std::vector<uint8_t> bad_block = {0x07, 0x04, 0x08, 0x0E};
  EXPECT_FALSE(DeltaBinaryPackedDecoder(bad_block).init().ok());
}

TEST(ParquetEncoding, DeltaBinaryPackedShortMiniblockIsCheckedOnEveryCall) {
  // 40 values; the one miniblock of width 8 needs 32 bytes but the data ends after 5. A first call
  // asking for 3 values fits; the values after them, asked for by later calls, do not.
  std::vector<uint8_t> data = {0x80, 0x01, 0x04, 0x28, 0x00, 0x00, 8, 0, 0, 0, 1, 2, 3, 4, 5};
  for (size_t second : {size_t(1), size_t(20)}) {
    DeltaBinaryPackedDecoder d(data);
    ASSERT_TRUE(d.init().ok());
    std::vector<int64_t> v(40);
    ASSERT_TRUE(d.decode(v.data(), 3).ok());
    EXPECT_EQ(v[2], 3);
    EXPECT_EQ(d.decode(v.data(), second).ok(), second == 1) << second;
    EXPECT_FALSE(d.end_offset().ok());
  }
}

TEST(ParquetEncoding, DeltaByteArrayRebuildsPrefixes) {
  // axis, axle, babble, babyhood: prefixes 0 2 0 3, suffixes axis le babble yhood.
  std::vector<uint8_t> data = {0x80, 0x01, 0x04, 0x04, 0x00, 0x03, 0x03, 0, 0, 0, 0x44, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                               0x80, 0x01, 0x04, 0x04, 0x08, 0x03, 0x03, 0, 0, 0, 0x70, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::string tail = "axislebabbleyhood";
  data.insert(data.end(), tail.begin(), tail.end());
  std::vector<std::string> got;
  auto emit = [&](const uint8_t* p, size_t n) { got.emplace_back(reinterpret_cast<const char*>(p), n); };
  ASSERT_TRUE(decode_delta_byte_array(data, 4, emit).ok());
  EXPECT_EQ(got, (std::vector<std::string>{"axis", "axle", "babble", "babyhood"}));

  // The suffixes alone are a DELTA_LENGTH_BYTE_ARRAY block.
  std::vector<uint8_t> dlba(data.begin() + 22, data.end());
  got.clear();
  ASSERT_TRUE(decode_delta_length_byte_array(dlba, 4, emit).ok());
  EXPECT_EQ(got, (std::vector<std::string>{"axis", "le", "babble", "yhood"}));
  dlba.erase(dlba.end() - 3, dlba.end());  // its last 3 bytes cut off
  EXPECT_FALSE(decode_delta_length_byte_array(dlba, 4, emit).ok());
}

TEST(ParquetEncoding, ByteStreamSplitReassemblesValues) {
  // Two 4-byte values AABBCCDD and 11223344 (little endian) as four streams.
  std::vector<uint8_t> data = {0xDD, 0x44, 0xCC, 0x33, 0xBB, 0x22, 0xAA, 0x11};
  uint32_t out[2];
  ASSERT_TRUE(decode_byte_stream_split(data, 2, 4, reinterpret_cast<uint8_t*>(out)).ok());
  EXPECT_EQ(out[0], 0xAABBCCDDu);
  EXPECT_EQ(out[1], 0x11223344u);
  EXPECT_FALSE(decode_byte_stream_split(data, 3, 4, reinterpret_cast<uint8_t*>(out)).ok());
}

}  // namespace
}  // namespace vayl::parquet::encoding
