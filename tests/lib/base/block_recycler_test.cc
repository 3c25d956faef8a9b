#include "lib/base/block_recycler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace vayl {
namespace {

constexpr size_t kMiB = size_t(1) << 20;
using Block = BlockRecycler::Block;

TEST(BlockRecycler, ClassesCoverEverySizeWithAtMostAFifthWasted) {
  struct Case {
    size_t n, capacity;
  };
  for (const Case& c : std::vector<Case>{{BlockRecycler::kMinBlock, BlockRecycler::kMinBlock},
                                         {BlockRecycler::kMinBlock + 1, 80 << 10},
                                         {256 << 10, 256 << 10},
                                         {(256 << 10) + 1, 320 << 10},
                                         {kMiB, kMiB},
                                         {kMiB + 1, kMiB + kMiB / 4},
                                         {kMiB + kMiB / 4, kMiB + kMiB / 4},
                                         {kMiB + kMiB / 4 + 1, kMiB + kMiB / 2},
                                         {2 * kMiB - 1, 2 * kMiB},
                                         {3 * kMiB, 3 * kMiB},
                                         {100 * kMiB, 112 * kMiB}}) {
    EXPECT_EQ(BlockRecycler::class_capacity(c.n), c.capacity) << c.n;
  }
  for (size_t n = BlockRecycler::kMinBlock; n < 64 * kMiB; n = n * 9 / 8 + 4093) {
    size_t cap = BlockRecycler::class_capacity(n);
    EXPECT_GE(cap, n);
    EXPECT_LE(double(cap), double(n) * 1.25);
    EXPECT_EQ(BlockRecycler::class_capacity(cap), cap) << n;  // a class's capacity is its own class
    EXPECT_EQ(cap % 64, 0u);
  }
}

TEST(BlockRecycler, FreedBlockIsReusedByARequestOfItsClass) {
  BlockRecycler r(64 * kMiB);
  Block a = r.take(3 * kMiB);
  ASSERT_NE(a.data, nullptr);
  EXPECT_EQ(a.capacity, 3 * kMiB);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data) % 64, 0u);
  std::memset(a.data, 7, a.capacity);
  r.give(a);
  EXPECT_EQ(r.stats().cached_bytes, 3 * kMiB);

  // Another class misses and leaves the cached block; a request of its class gets it back.
  Block other = r.take(kMiB);
  EXPECT_EQ(r.stats().misses, 2u);
  EXPECT_EQ(r.stats().cached_bytes, 3 * kMiB);
  Block b = r.take(3 * kMiB - 12345);
  EXPECT_EQ(b.data, a.data);
  EXPECT_EQ(b.capacity, 3 * kMiB);
  EXPECT_EQ(r.stats().hits, 1u);
  EXPECT_EQ(r.stats().cached_bytes, 0u);

  // A block of the next class up serves a request only when the caller asks for it.
  r.give(b);
  Block c = r.take(2 * kMiB + kMiB / 2);
  EXPECT_EQ(r.stats().hits, 1u);
  EXPECT_EQ(c.capacity, 2 * kMiB + kMiB / 2);
  Block d = r.take(2 * kMiB + kMiB / 2, true);
  EXPECT_EQ(d.data, a.data);
  EXPECT_EQ(d.capacity, 3 * kMiB);
  for (Block x : {other, c, d}) r.give(x);
  EXPECT_EQ(r.stats().cached_blocks, 3u);
}

// Asked for, a cached block serves a request of up to half its size, the smallest one first.
TEST(BlockRecycler, AllowLargerTakesTheSmallestCachedBlockUpToTwiceTheClass) {
  struct Case {
    size_t request;
    std::vector<size_t> cached;  // block sizes given back before the request
    size_t capacity;             // of the block served; a hit when it is one of `cached`
    bool hit;
  };
  const std::vector<Case> cases = {
      {2 * kMiB, {4 * kMiB}, 4 * kMiB, true},                     // twice the class
      {2 * kMiB, {5 * kMiB}, 2 * kMiB, false},                    // more than twice: fresh
      {2 * kMiB + 1, {5 * kMiB}, 5 * kMiB, true},                 // class 2.5 MiB, twice is 5 MiB
      {2 * kMiB + 1, {6 * kMiB}, 5 * kMiB / 2, false},
      {2 * kMiB, {4 * kMiB, 3 * kMiB, 7 * kMiB / 2}, 3 * kMiB, true},  // the smallest fitting
      {2 * kMiB, {kMiB, 3 * kMiB / 2}, 2 * kMiB, false},          // smaller blocks never serve
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.request));
    BlockRecycler r(64 * kMiB);
    std::vector<Block> given;
    for (size_t n : c.cached) given.push_back(r.take(n));
    for (const Block& b : given) r.give(b);
    Block got = r.take(c.request, true);
    EXPECT_EQ(got.capacity, c.capacity);
    EXPECT_EQ(r.stats().hits, c.hit ? 1u : 0u);
    EXPECT_EQ(r.stats().cached_blocks, c.cached.size() - (c.hit ? 1 : 0));
    r.give(got);
  }
}

TEST(BlockRecycler, RoundsOfLikeBuffersAreServedFromTheCache) {
  // A morsel's buffers in rounds, a little different in size each round: after the first round
  // every request is a hit and nothing is dropped.
  BlockRecycler r(1024 * kMiB);
  for (int round = 0; round < 20; ++round) {
    std::vector<Block> live;
    for (size_t k = 0; k < 12; ++k) {
      live.push_back(r.take((1 + k % 7) * kMiB - size_t(round % 3) * 40960, true));
      std::memset(live.back().data, int(k), 64);
    }
    for (const Block& b : live) r.give(b);
  }
  EXPECT_EQ(r.stats().misses, 12u);
  EXPECT_EQ(r.stats().hits, 19u * 12u);
  EXPECT_EQ(r.stats().dropped, 0u);
}

TEST(BlockRecycler, CapBoundsTheIdleBytesAndDropsTheOldestFirst) {
  BlockRecycler r(8 * kMiB);
  std::vector<Block> blocks;
  for (int i = 0; i < 6; ++i) blocks.push_back(r.take(2 * kMiB));
  Block big = r.take(16 * kMiB);
  for (const Block& b : blocks) r.give(b);
  EXPECT_EQ(r.stats().cached_bytes, 8 * kMiB);
  EXPECT_EQ(r.stats().cached_blocks, 4u);
  EXPECT_EQ(r.stats().dropped, 2u);
  r.give(big);  // larger than the cap: freed at once
  EXPECT_EQ(r.stats().cached_bytes, 8 * kMiB);
  EXPECT_EQ(r.stats().peak_cached_bytes, 8 * kMiB);
  // The four kept are the last given, handed out newest first.
  for (int i = 5; i >= 2; --i) EXPECT_EQ(r.take(2 * kMiB).data, blocks[size_t(i)].data);
  EXPECT_EQ(r.stats().cached_bytes, 0u);
  for (int i = 2; i < 6; ++i) r.give(blocks[size_t(i)]);
  r.release_all();
  EXPECT_EQ(r.stats().cached_bytes, 0u);
  EXPECT_EQ(r.stats().cached_blocks, 0u);
}

TEST(BlockRecycler, SetCapFreesTheOldestPastALowerCapAndKeepsMoreUnderAHigherOne) {
  BlockRecycler r(4 * kMiB);
  std::vector<Block> blocks;
  for (int i = 0; i < 4; ++i) blocks.push_back(r.take(2 * kMiB));
  Block big = r.take(8 * kMiB);
  r.set_cap(16 * kMiB);
  r.give(big);  // above the first cap, within the second
  for (const Block& b : blocks) r.give(b);
  EXPECT_EQ(r.stats().cached_bytes, 16 * kMiB);
  EXPECT_EQ(r.stats().dropped, 0u);
  r.set_cap(4 * kMiB);  // drops the oldest: the big block, then the first two small ones
  EXPECT_EQ(r.stats().cached_bytes, 4 * kMiB);
  EXPECT_EQ(r.stats().dropped, 3u);
  EXPECT_EQ(r.take(2 * kMiB).data, blocks[3].data);
  EXPECT_EQ(r.take(2 * kMiB).data, blocks[2].data);
  r.give(blocks[2]);
  r.give(blocks[3]);

  EXPECT_EQ(BlockRecycler::process_cap(1), BlockRecycler::kProcessCap);
  EXPECT_EQ(BlockRecycler::process_cap(4), BlockRecycler::kProcessCap);
  EXPECT_EQ(BlockRecycler::process_cap(8), 8 * BlockRecycler::kPerThreadCap);
}

TEST(BlockRecycler, BlocksAreNeverSharedBetweenLiveOwnersAcrossThreads) {
  // Each thread takes blocks, stamps them with its own mark, checks the mark survives while the
  // block is held and gives it back; any block handed to two owners at once breaks a mark.
  BlockRecycler r(32 * kMiB);
  std::atomic<int> broken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::vector<Block> held;
      for (int i = 0; i < 300; ++i) {
        Block b = r.take(BlockRecycler::kMinBlock + size_t((i * 31 + t) % 5) * kMiB / 4, (i & 1) != 0);
        std::memset(b.data, t + 1, 4096);
        std::memset(b.data + b.capacity - 4096, t + 1, 4096);
        held.push_back(b);
        if (held.size() == 3 || i == 299) {
          for (const Block& h : held) {
            for (size_t k : {size_t(0), size_t(4095), h.capacity - 1}) {
              if (h.data[k] != uint8_t(t + 1)) broken.fetch_add(1);
            }
            r.give(h);
          }
          held.clear();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(broken.load(), 0);
  BlockRecycler::Stats s = r.stats();
  EXPECT_GT(s.hits, 0u);
  EXPECT_EQ(s.hits + s.misses, 8u * 300u);
  EXPECT_LE(s.cached_bytes, 32 * kMiB);
}

#if defined(__SANITIZE_ADDRESS__)
#define VAYL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VAYL_TEST_ASAN 1
#endif
#endif
#if defined(VAYL_TEST_ASAN)
TEST(BlockRecycler, CachedBlocksArePoisonedUnderAddressSanitizer) {
  BlockRecycler r(8 * kMiB);
  Block b = r.take(kMiB);
  r.give(b);
  EXPECT_DEATH(b.data[100] = 1, "use-after-poison");
  Block c = r.take(kMiB);
  ASSERT_EQ(c.data, b.data);
  c.data[100] = 1;  // handed out again: writable
  r.give(c);
}
#endif

}  // namespace
}  // namespace vayl
