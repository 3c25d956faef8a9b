#include "engine/io/read/morsel_read.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "lib/base/env.h"
#include "lib/base/parallel.h"

namespace vayl {
namespace {

// One job handed to the pool and the place its outcome lands.
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Result<MorselOutcome>> result;
  std::exception_ptr thrown;

  // Runs the job and the prepare step (prepare_rows) on its rows, and keeps the outcome; a task
  // on the pool must not throw. Memory exhaustion (std::bad_alloc) is kept as it is and rethrown
  // by take() on the consumer's thread, so that the caller's unwinding aborts what it staged and
  // reports it as such; any other exception becomes the job's error.
  void run(const MorselJob& job, const MorselPrepare& prepare);
  Result<MorselOutcome> take() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [this] { return done; });
    if (thrown) std::rethrow_exception(thrown);
    return std::move(*result);
  }
};

// Runs the prepare step on rows that have not had it.
void prepare_rows(const MorselPrepare& prepare, MorselOutcome& outcome) {
  if (!prepare) return;
  MorselRows* rows = std::get_if<MorselRows>(&outcome);
  if (rows == nullptr || rows->prepared) return;
  rows->prepared = prepare(*rows);
}

void Slot::run(const MorselJob& job, const MorselPrepare& prepare) {
  std::optional<Result<MorselOutcome>> r;
  std::exception_ptr e;
  try {
    Result<MorselOutcome> outcome = job();
    if (outcome.ok()) prepare_rows(prepare, *outcome);
    r.emplace(std::move(outcome));
  } catch (const std::bad_alloc&) {
    e = std::current_exception();
  } catch (const std::exception& ex) {
    r.emplace(Error::message(std::string("morsel parse failed: ") + ex.what()));
  } catch (...) {
    r.emplace(Error::message("morsel parse failed"));
  }
  std::lock_guard<std::mutex> lock(mu);
  result = std::move(r);
  thrown = e;
  done = true;
  cv.notify_all();
}

// True where jobs may be handed to the pool and waited for: more than one pool thread, and the
// caller is not a pool worker (workers blocked waiting for jobs that need workers could starve the
// pool).
bool use_pool() { return thread_count() > 1 && !on_pool_worker(); }

// Runs one read. Inline (no pool): each job is planned and run on the caller's thread just before
// its morsel is delivered. With the pool, a planning thread asks the source for jobs and starts
// them while the caller settles and delivers earlier morsels, so that planning a region (which
// may scan its bytes) never holds up the consumer; the source's calls are serialised by a mutex.
class Driver {
 public:
  Driver(MorselSource& source, const MorselOptions& options, const MorselConsumer& consumer)
      : source_(source),
        consumer_(consumer),
        prepare_(options.prepare),
        window_limit_(std::max<size_t>(1, options.max_in_flight) + 1),
        pooled_(use_pool()),
        budget_(pooled_ ? options.budget : nullptr),
        planned_callback_(options.planned) {}

  ~Driver() {
    stop_planning();
    drain();
    if (budget_ && held_ > 0) budget_->release(held_);
  }

  Result<std::optional<FileReadError>> run() {
    if (pooled_) planner_ = std::thread([this] { plan(); });
    while (true) {
      VAYL_ASSIGN_OR_RETURN(std::shared_ptr<Slot> slot, next_slot());
      if (!slot) break;
      // With the pool the job runs there; inline it runs here, just before its rows are used.
      Result<MorselOutcome> outcome = slot->take();
      if (!outcome.ok()) return outcome.take_error();
      Result<MorselOutcome> settled_or = settle(std::move(*outcome));
      if (!settled_or.ok()) return settled_or.take_error();
      MorselOutcome& settled = *settled_or;
      prepare_rows(prepare_, settled);
      if (FileReadError* bad = std::get_if<FileReadError>(&settled)) return std::optional<FileReadError>(std::move(*bad));
      MorselRows& rows = std::get<MorselRows>(settled);
      if (rows.typed.num_rows() == 0) {
        if (!delivered_ && !first_empty_) first_empty_ = std::move(rows);
      } else {
        VAYL_TRY(deliver(std::move(rows)));
      }
      {
        std::lock_guard<std::mutex> source_lock(source_mu_);
        source_.consumed();
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        consuming_ = false;
        cv_.notify_all();
      }
      give_back_slot();
    }
    if (!delivered_ && first_empty_) VAYL_TRY(deliver(std::move(*first_empty_)));
    return std::optional<FileReadError>();
  }

 private:
  // The next job's slot in row order, null after the last; the error of planning it, if any.
  Result<std::shared_ptr<Slot>> next_slot() {
    if (!pooled_) {
      if (exhausted_) return std::shared_ptr<Slot>();
      VAYL_ASSIGN_OR_RETURN(std::optional<MorselJob> job, source_.next());
      if (!job) {
        exhausted_ = true;
        return std::shared_ptr<Slot>();
      }
      auto slot = std::make_shared<Slot>();
      slot->run(*job, prepare_);
      return slot;
    }
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return !window_.empty() || exhausted_ || !planned_.ok() || thrown_; });
    if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
    if (!planned_.ok()) return planned_.take_error();
    if (window_.empty()) return std::shared_ptr<Slot>();
    std::shared_ptr<Slot> slot = std::move(window_.front());
    window_.pop_front();
    consuming_ = true;
    return slot;
  }

  Result<MorselOutcome> settle(MorselOutcome outcome) {
    if (!pooled_) return source_.settle(std::move(outcome));
    std::lock_guard<std::mutex> source_lock(source_mu_);
    return source_.settle(std::move(outcome));
  }

  // One slot of the shared budget back, for a job consumed or planned to nothing (pooled only).
  void give_back_slot() {
    if (!budget_) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (held_ == 0) return;
      held_ -= 1;
    }
    budget_->release(1);
  }

  // The planning thread: starts jobs while the window (the jobs started and not yet taken, and the
  // morsel the caller holds) has room and the shared budget a slot, until the source has no more,
  // it fails, or the driver stops.
  void plan() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      cv_.wait(lock, [this] { return stop_ || window_.size() + (consuming_ ? 1 : 0) < window_limit_; });
      if (stop_) return;
      lock.unlock();
      if (budget_) {
        if (!budget_->acquire(stopping_)) return;
        lock.lock();
        held_ += 1;
        lock.unlock();
      }
      Result<std::optional<MorselJob>> job = Error::message("morsel not planned");
      std::shared_ptr<Slot> slot;
      std::exception_ptr thrown;
      try {
        {
          std::lock_guard<std::mutex> source_lock(source_mu_);
          job = source_.next();
        }
        if (job.ok() && *job) {
          slot = std::make_shared<Slot>();
          enqueue_task([slot, j = std::move(**job), p = &prepare_] { slot->run(j, *p); });
        }
      } catch (...) {
        thrown = std::current_exception();
      }
      lock.lock();
      if (thrown) {
        thrown_ = thrown;  // rethrown on the caller's thread, as if it had planned the job
        cv_.notify_all();
        return;
      }
      if (!job.ok()) {
        planned_ = job.take_error();
      } else if (!*job) {
        exhausted_ = true;
      } else {
        window_.push_back(std::move(slot));
      }
      cv_.notify_all();
      if (exhausted_ || !planned_.ok()) {
        lock.unlock();
        give_back_slot();  // the slot taken for a job that did not come
        if (exhausted_ && planned_callback_) planned_callback_();
        return;
      }
    }
  }

  void stop_planning() {
    if (!planner_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    stopping_ = true;
    cv_.notify_all();
    if (budget_) budget_->interrupt();
    planner_.join();
  }

  Status deliver(MorselRows rows) {
    Morsel m;
    m.first_row = next_row_;
    next_row_ += static_cast<uint64_t>(rows.typed.num_rows());
    m.raw = std::move(rows.raw);
    m.typed = std::move(rows.typed);
    m.prepared = std::move(rows.prepared);
    delivered_ = true;
    return consumer_(std::move(m));
  }

  // Waits for every job still running: they use the source's state. The planner has stopped.
  void drain() {
    for (auto& slot : window_) {
      std::unique_lock<std::mutex> lock(slot->mu);
      slot->cv.wait(lock, [&] { return slot->done; });
    }
    window_.clear();
  }

  MorselSource& source_;
  const MorselConsumer& consumer_;
  const MorselPrepare& prepare_;  // the options' step: outlives the driver, as the options do
  const size_t window_limit_;
  const bool pooled_;
  const std::shared_ptr<MorselBudget> budget_;  // null: the window bound alone
  const std::function<void()>& planned_callback_;  // the options', as prepare_
  std::atomic<bool> stopping_{false};              // set with stop_, for the budget's wait
  std::mutex source_mu_;  // held around every call of the source's (pooled)
  std::mutex mu_;         // guards what follows, shared with the planning thread
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Slot>> window_;  // started jobs in row order, not yet taken
  bool consuming_ = false;                    // the caller holds a taken job's morsel
  size_t held_ = 0;                           // budget slots taken and not given back
  bool exhausted_ = false;
  bool stop_ = false;
  Status planned_ = ok_status();  // the planning error, once one came
  std::exception_ptr thrown_;      // an exception of the planning, for the caller
  std::thread planner_;
  bool delivered_ = false;
  uint64_t next_row_ = 0;
  std::optional<MorselRows> first_empty_;
};

}  // namespace

bool MorselBudget::acquire(const std::atomic<bool>& stopped) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return free_ > 0 || stopped.load(); });
  if (stopped.load()) return false;
  free_ -= 1;
  return true;
}

void MorselBudget::release(size_t slots) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    free_ += slots;
  }
  cv_.notify_all();
}

void MorselBudget::interrupt() {
  { std::lock_guard<std::mutex> lock(mu_); }
  cv_.notify_all();
}

uint64_t morsel_bytes_in_flight(int threads) {
  const uint64_t workers = static_cast<uint64_t>(std::max(threads, 1));
  return std::max(kMorselBytesInFlight, (workers + 1) * kMinDefaultMorselBytes);
}

MorselOptions morsel_options_for(const char* morsel_bytes, int threads) {
  MorselOptions options;
  std::optional<uint64_t> fixed = env_u64_value(morsel_bytes);
  if (fixed == 0) fixed.reset();
  if (threads <= 1) {
    // The reads run inline, one morsel at a time: the read-ahead is never used.
    options.target_bytes = fixed ? *fixed : kOneThreadMorselBytes;
    return options;
  }
  const uint64_t workers = static_cast<uint64_t>(threads);
  const uint64_t budget = morsel_bytes_in_flight(threads);
  options.target_bytes =
      fixed ? *fixed : std::clamp(budget / (workers + 1), kMinDefaultMorselBytes, kDefaultMorselBytes);
  // The consumer's morsel and those ahead of it within the budget; a worker for each one ahead.
  const uint64_t fit = budget / options.target_bytes;
  options.max_in_flight = static_cast<size_t>(std::clamp<uint64_t>(fit > 1 ? fit - 1 : 1, 1, workers));
  return options;
}

MorselOptions morsel_options_from_env() { return morsel_options_for(std::getenv("VAYL_MORSEL_BYTES"), thread_count()); }

Result<std::optional<FileReadError>> read_morsels(MorselSource& source, const MorselOptions& options,
                                                  const MorselConsumer& consumer) {
  Driver driver(source, options, consumer);
  return driver.run();
}

}  // namespace vayl
