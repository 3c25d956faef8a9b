#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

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

// enqueue_task hands the task to a worker and returns without waiting for it.
TEST(BaseParallel, EnqueuedTasksRunOnWorkers) {
  if (thread_count() == 1) GTEST_SKIP() << "a one-thread pool runs everything inline";
  EXPECT_FALSE(on_pool_worker());
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  int on_worker = 0;
  constexpr int kTasks = 32;
  for (int i = 0; i < kTasks; ++i) {
    enqueue_task([&] {
      const bool worker = on_pool_worker();
      std::lock_guard<std::mutex> lock(mu);
      on_worker += worker ? 1 : 0;
      ++done;
      cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return done == kTasks; });
  EXPECT_EQ(on_worker, kTasks);
  run_in_arena([&] { EXPECT_FALSE(on_pool_worker()); });  // a caller inside is no worker
}

// A thread waiting inside run_isolated for its loop's chunks runs none of the unrelated tasks
// another thread started meanwhile; the loop's results are those of a plain loop.
TEST(BaseParallel, AnIsolatedCallerRunsOnlyItsOwnTasks) {
  if (thread_count() == 1) GTEST_SKIP() << "a one-thread pool runs everything inline";
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> taken_by_caller{0};
  std::atomic<bool> started{false};
  std::thread other([&] {
    TaskGroup group;
    for (int i = 0; i < 400; ++i) {
      group.run([&] {
        if (std::this_thread::get_id() == caller) ++taken_by_caller;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      });
    }
    started = true;
    group.wait();
  });
  while (!started.load()) std::this_thread::yield();
  std::atomic<int64_t> sum{0};
  run_isolated([&] {
    parallel_for(32, 1, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) sum += i;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
  });
  EXPECT_EQ(sum.load(), 31 * 32 / 2);
  EXPECT_EQ(taken_by_caller.load(), 0);
  other.join();
}

}  // namespace
}  // namespace vayl
