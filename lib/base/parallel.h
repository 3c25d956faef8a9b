// The process-wide worker pool: one TBB task_arena, sized once.
//
// configure_threads(n) fixes the size before the first use (later calls are ignored and return
// false); without it the arena has 4 workers capped by the processors available. All data-parallel
// kernels run through parallel_for so that they share the one arena.
//
// Threading: every function here is safe to call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace vayl {

// Sets the worker count (clamped to [1, hardware threads]). Returns true when this call set it.
bool configure_threads(int n);
// The arena's worker count (fixing the default size when not yet configured).
int thread_count();

// Runs body(begin, end) over [0, n) in chunks of about `grain` items on the shared arena, and
// returns when all chunks are done. Runs inline when n <= grain or the pool has one thread.
void parallel_for(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& body);

// Runs produce(i) for every i in [0, n) on the shared arena, at most `in_flight` items at once,
// and consume(i) for each in the order of i, one consume at a time, while later items are still
// being produced. The caller keeps the results (indexed by i) between the two; stop() returning
// true (it is asked before each new item) ends the run early: items already started still finish
// and are consumed. Runs inline, produce and consume alternating, when the pool has one thread.
void parallel_ordered(int64_t n, int64_t in_flight, const std::function<void(int64_t)>& produce,
                      const std::function<void(int64_t)>& consume, const std::function<bool()>& stop);

// A set of tasks started on the shared arena that run while the caller goes on, and a wait for
// all of them (the waiting thread helps to run them). With a one-thread pool a task runs inline,
// inside run(). A task should report failures in its results; an exception it throws anyway
// (memory exhaustion) is kept and rethrown by the next wait() on the waiting thread, the first
// one when several throw; the other tasks still run. One thread at a time uses a group;
// destroying it waits for the tasks and drops an exception not yet rethrown, so that a group
// destroyed while an exception unwinds the stack never ends the process.
class TaskGroup {
 public:
  TaskGroup();
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Starts `task` (inline with a one-thread pool, where its exception leaves run() at once).
  void run(std::function<void()> task);
  // Waits for every task started; rethrows the first exception a task threw since the last wait.
  void wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether the calling thread is inside the shared arena (a worker of it, or a caller in
// one of the functions here, run_in_arena included): such a thread must not block on work queued to the arena without helping it
// (TaskGroup::wait helps), or the arena may run out of threads to do that work.
bool in_arena();

// Whether the calling thread is one of the pool's workers (not a caller inside the arena).
bool on_pool_worker();

// Runs fn inside the shared arena such that the calling thread, while it waits inside fn (for the
// chunks of a parallel loop, say), runs only tasks of fn's own, never other work queued to the
// arena: for ordered steps that others wait for, which would otherwise sit out a long unrelated
// task picked up meanwhile. Runs fn directly with a one-thread pool.
void run_isolated(const std::function<void()>& fn);

// Runs fn inside the shared arena (for code that uses TBB algorithms directly).
void run_in_arena(const std::function<void()>& fn);

// Starts `task` on the shared arena and returns at once; the caller learns of its end by its own
// means (a flag under a mutex, say). The task must not throw. Runs inline, inside the call, with
// a one-thread pool.
void enqueue_task(std::function<void()> task);

}  // namespace vayl
