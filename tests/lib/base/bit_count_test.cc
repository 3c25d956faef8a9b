// bit_count against a bit-by-bit count: edge words, single bits and a run of pseudo-random words.
#include "lib/base/bit_count.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace vayl {
namespace {

int slow_count(uint64_t w) {
  int n = 0;
  for (int i = 0; i < 64; ++i) n += int((w >> i) & 1u);
  return n;
}

TEST(BitCount, CountsEveryBit) {
  for (uint64_t w : {uint64_t(0), ~uint64_t(0), uint64_t(1), uint64_t(1) << 63, uint64_t(0x5555555555555555ULL),
                     uint64_t(0xaaaaaaaaaaaaaaaaULL), uint64_t(0xff00ff00ff00ff00ULL), uint64_t(0x8000000000000001ULL)}) {
    EXPECT_EQ(bit_count(w), slow_count(w)) << w;
  }
  for (int i = 0; i < 64; ++i) EXPECT_EQ(bit_count(uint64_t(1) << i), 1) << i;
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (int i = 0; i < 1000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    ASSERT_EQ(bit_count(x), slow_count(x)) << x;
  }
}

}  // namespace
}  // namespace vayl
