#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>

#include "lib/base/parallel.h"

namespace vayl {
namespace {

// A task's exception does not stop the others; wait() rethrows one of them on the waiting thread,
// once; a group destroyed with an exception not yet rethrown just waits.
TEST(TaskGroup, KeepsATasksExceptionForWaitAndNeverThrowsFromItsDestructor) {
  if (thread_count() == 1) GTEST_SKIP() << "a one-thread pool runs tasks inline";
  std::atomic<int> finished{0};
  {
    TaskGroup group;
    for (int i = 0; i < 16; ++i) {
      group.run([i, &finished] {
        if (i == 3) throw std::bad_alloc();
        if (i == 9) throw std::runtime_error("task 9");
        finished.fetch_add(1);
      });
    }
    bool bad_alloc = false, runtime = false;
    try {
      group.wait();
    } catch (const std::bad_alloc&) {
      bad_alloc = true;
    } catch (const std::runtime_error&) {
      runtime = true;
    }
    EXPECT_TRUE(bad_alloc || runtime);
    EXPECT_EQ(finished.load(), 14);
    EXPECT_NO_THROW(group.wait());
    group.run([&finished] { finished.fetch_add(1); });
    EXPECT_NO_THROW(group.wait());
    EXPECT_EQ(finished.load(), 15);
  }
  {
    TaskGroup dropped;
    dropped.run([] { throw std::bad_alloc(); });
    dropped.run([&finished] { finished.fetch_add(1); });
  }
  EXPECT_EQ(finished.load(), 16);
}

}  // namespace
}  // namespace vayl
