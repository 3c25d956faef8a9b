#include <gtest/gtest.h>

#include <atomic>

#include "lib/base/parallel.h"

namespace vayl {
namespace {

// in_arena() tells the arena's workers and callers inside its functions from threads outside it,
// also a thread that used the arena before.
TEST(BaseParallel, InArenaOnlyInsideTheSharedArena) {
  if (thread_count() == 1) GTEST_SKIP() << "a one-thread pool runs everything inline";
  EXPECT_FALSE(in_arena());
  bool in_run = false;
  run_in_arena([&] { in_run = in_arena(); });
  EXPECT_TRUE(in_run);
  EXPECT_FALSE(in_arena());  // left again
  std::atomic<int> outside{0};
  parallel_for(64, 1, [&](int64_t, int64_t) {
    if (!in_arena()) ++outside;
  });
  EXPECT_EQ(outside.load(), 0);
  {
    TaskGroup group;
    for (int i = 0; i < 16; ++i) {
      group.run([&] {
        if (!in_arena()) ++outside;
      });
    }
    group.wait();
  }
  EXPECT_EQ(outside.load(), 0);
  EXPECT_FALSE(in_arena());
}

}  // namespace
}  // namespace vayl
