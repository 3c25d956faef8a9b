#include "lib/base/parallel.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_group.h>
#include <tbb/task_arena.h>
#include <tbb/task_scheduler_observer.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

namespace vayl {
namespace {

std::mutex g_mu;
int g_threads = 0;  // 0 = not yet fixed

// Whether this thread is inside the shared arena: a worker between its entry and exit, which the
// observer marks; a caller for the length of its execute() below.
thread_local bool t_worker_inside = false;
thread_local int t_calls_inside = 0;

class WorkerMarks final : public tbb::task_scheduler_observer {
 public:
  explicit WorkerMarks(tbb::task_arena& a) : tbb::task_scheduler_observer(a) { observe(true); }
  void on_scheduler_entry(bool is_worker) override {
    if (is_worker) t_worker_inside = true;
  }
  void on_scheduler_exit(bool is_worker) override {
    if (is_worker) t_worker_inside = false;
  }
};

// Slots of the arena for threads outside the pool that call into it (an entity's thread, the
// thread staging its rows, a read's planning thread): with one slot, a second such caller would find the arena full and
// have its call handed to a worker, waiting until one is free. Those threads mostly wait for the
// pool's work, so the workers are as many as the pool's size.
constexpr int kCallerSlots = 3;

// The arena and its observer, for the process.
struct Pool {
  explicit Pool(int threads)
      : arena(threads <= 1 ? 1 : threads + kCallerSlots, threads <= 1 ? 1u : unsigned(kCallerSlots)) {
    arena.initialize();
    marks.emplace(arena);
  }
  tbb::task_arena arena;
  std::optional<WorkerMarks> marks;
};
Pool* g_pool = nullptr;

int hardware_threads() {
  unsigned h = std::thread::hardware_concurrency();
  return h == 0 ? 1 : static_cast<int>(h);
}

tbb::task_arena& arena() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_threads == 0) g_threads = std::min(4, hardware_threads());
  if (g_pool == nullptr) g_pool = new Pool(g_threads);
  return g_pool->arena;
}

// Runs fn in the shared arena, marking the calling thread inside it meanwhile. A thread already
// inside runs fn directly: entering the arena again would drop an isolation (run_isolated) around
// the call.
template <class F>
void execute(F&& fn) {
  if (t_worker_inside || t_calls_inside > 0) {
    fn();
    return;
  }
  tbb::task_arena& a = arena();
  ++t_calls_inside;
  struct Leave {
    ~Leave() { --t_calls_inside; }
  } leave;
  a.execute(std::forward<F>(fn));
}

}  // namespace

bool configure_threads(int n) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_threads != 0) return false;
  g_threads = std::clamp(n, 1, hardware_threads());
  return true;
}

int thread_count() {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_threads != 0) return g_threads;
  }
  arena();
  std::lock_guard<std::mutex> lock(g_mu);
  return g_threads;
}

void parallel_for(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& body) {
  if (n <= 0) return;
  if (grain < 1) grain = 1;
  if (n <= grain || thread_count() == 1) {
    body(0, n);
    return;
  }
  execute([&] {
    tbb::parallel_for(tbb::blocked_range<int64_t>(0, n, grain),
                      [&](const tbb::blocked_range<int64_t>& r) { body(r.begin(), r.end()); });
  });
}

void parallel_ordered(int64_t n, int64_t in_flight, const std::function<void(int64_t)>& produce,
                      const std::function<void(int64_t)>& consume, const std::function<bool()>& stop) {
  if (n <= 0) return;
  if (thread_count() == 1 || n == 1) {
    for (int64_t i = 0; i < n && !stop(); ++i) {
      produce(i);
      consume(i);
    }
    return;
  }
  int64_t next = 0;
  execute([&] {
    tbb::parallel_pipeline(
        size_t(std::max<int64_t>(1, in_flight)),
        tbb::make_filter<void, int64_t>(tbb::filter_mode::serial_in_order,
                                        [&](tbb::flow_control& fc) -> int64_t {
                                          if (next >= n || stop()) {
                                            fc.stop();
                                            return 0;
                                          }
                                          return next++;
                                        }) &
            tbb::make_filter<int64_t, int64_t>(tbb::filter_mode::parallel,
                                               [&](int64_t i) {
                                                 produce(i);
                                                 return i;
                                               }) &
            tbb::make_filter<int64_t, void>(tbb::filter_mode::serial_in_order, [&](int64_t i) { consume(i); }));
  });
}

void run_in_arena(const std::function<void()>& fn) { execute(fn); }

void enqueue_task(std::function<void()> task) {
  if (thread_count() == 1) {
    task();
    return;
  }
  execute([&] { tbb::this_task_arena::enqueue(std::move(task)); });
}

bool in_arena() { return t_worker_inside || t_calls_inside > 0; }

bool on_pool_worker() { return t_worker_inside; }

void run_isolated(const std::function<void()>& fn) {
  if (thread_count() == 1) {
    fn();
    return;
  }
  execute([&] { tbb::this_task_arena::isolate(fn); });
}

struct TaskGroup::Impl {
  bool inline_tasks = thread_count() == 1;
  bool pending = false;
  tbb::task_group group;
  std::mutex mu;
  std::exception_ptr thrown;  // the first exception of a task since the last wait, under mu

  void wait_all() {
    if (!pending) return;
    execute([&] { group.wait(); });
    pending = false;
  }
};

TaskGroup::TaskGroup() : impl_(std::make_unique<Impl>()) {}

TaskGroup::~TaskGroup() { impl_->wait_all(); }

void TaskGroup::run(std::function<void()> task) {
  if (impl_->inline_tasks) {
    task();
    return;
  }
  impl_->pending = true;
  Impl* impl = impl_.get();
  // The task's exception stays with the group: TBB's own capture would cancel the other tasks.
  execute([&] {
    impl->group.run([impl, t = std::move(task)] {
      try {
        t();
      } catch (...) {
        std::lock_guard<std::mutex> lock(impl->mu);
        if (!impl->thrown) impl->thrown = std::current_exception();
      }
    });
  });
}

void TaskGroup::wait() {
  impl_->wait_all();
  std::exception_ptr thrown;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    std::swap(thrown, impl_->thrown);
  }
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace vayl
