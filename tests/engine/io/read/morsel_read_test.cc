#include "engine/io/read/morsel_read.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "engine/io/read/csv_reader.h"
#include "engine/io/read/input_adapter.h"
#include "engine/io/read/source_formats.h"
#include "lib/base/parallel.h"
#include "tests/engine/io/read/read_test_util.h"

namespace vayl {
namespace {

using testing_read::cells;
using testing_read::col;
using testing_read::local_input;
using testing_read::TempDir;

// A plan of regions given by their row counts; region i sleeps a little, the early ones longest,
// so that later jobs finish first when they run ahead. A row count below zero makes that region
// unreadable (FileReadError "bad_<i>"); `fatal_at` makes that job fail outright; `throw_at` makes it
// throw.
class FakeSource : public MorselSource {
 public:
  explicit FakeSource(std::vector<int64_t> rows) : rows_(std::move(rows)) {}

  Result<std::optional<MorselJob>> next() override {
    Inside inside(*this);
    next_threads_.push_back(std::this_thread::get_id());
    if (planned_ == rows_.size()) return std::optional<MorselJob>();
    if (plan_error_at && *plan_error_at == planned_) {
      if (plan_throws) throw std::bad_alloc();
      return Error::message("cannot plan job " + std::to_string(planned_));
    }
    const size_t i = planned_++;
    started_.fetch_add(1);
    const int64_t n = rows_[i];
    const int sleep_us = int(rows_.size() - i) * 300;
    MorselJob job = [this, i, n, sleep_us]() -> Result<MorselOutcome> {
      std::this_thread::sleep_for(std::chrono::microseconds(sleep_us));
      finished_.fetch_add(1);
      if (fatal_at && *fatal_at == i) return Error::message("fatal in job " + std::to_string(i));
      if (throw_at && *throw_at == i) {
        if (throw_bad_alloc) throw std::bad_alloc();
        throw std::runtime_error("boom");
      }
      if (n < 0) return MorselOutcome(FileReadError{"bad_" + std::to_string(i), "region " + std::to_string(i)});
      MorselRows r;
      r.typed = frame::Frame::with_rows(n);
      r.raw = frame::Frame::with_rows(n);
      return MorselOutcome(std::move(r));
    };
    return std::optional<MorselJob>(std::move(job));
  }

  Result<MorselOutcome> settle(MorselOutcome outcome) override {
    Inside inside(*this);
    const size_t k = settled_.size();
    settled_.push_back(k);
    if (reparse_at && *reparse_at == k && std::holds_alternative<MorselRows>(outcome)) {
      // As a source whose guessed boundary proved wrong: new rows, not prepared.
      const int64_t n = rows_[k];
      MorselRows again;
      again.typed = frame::Frame::with_rows(n);
      again.raw = frame::Frame::with_rows(n);
      return MorselOutcome(std::move(again));
    }
    return outcome;
  }

  void consumed() override {
    Inside inside(*this);
    ++consumed_;
  }

  std::optional<size_t> fatal_at;
  std::optional<size_t> throw_at;
  std::optional<size_t> reparse_at;  // settle gives new rows for that job
  std::optional<size_t> plan_error_at;  // next() fails when asked for that job ...
  bool plan_throws = false;             // ... throwing std::bad_alloc, else with an error
  std::vector<std::thread::id> next_threads_;  // the thread of each next() call
  std::atomic<int> inside_{0};                 // calls of the source under way
  std::atomic<bool> overlapped_{false};        // two calls were under way at once
  bool throw_bad_alloc = false;  // what throw_at throws: std::bad_alloc, else a runtime_error
  std::atomic<size_t> started_{0};
  std::atomic<size_t> finished_{0};
  std::vector<size_t> settled_;
  size_t consumed_ = 0;

 private:
  // Marks a call of the source under way, and notes one that overlaps another.
  struct Inside {
    explicit Inside(FakeSource& s) : s_(s) {
      if (s_.inside_.fetch_add(1) != 0) s_.overlapped_ = true;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ~Inside() { s_.inside_.fetch_sub(1); }
    FakeSource& s_;
  };
  std::vector<int64_t> rows_;
  size_t planned_ = 0;
};

struct Seen {
  uint64_t first_row;
  int64_t rows;
  size_t started_when_consumed;
};

struct Outcome {
  Result<std::optional<FileReadError>> result = std::optional<FileReadError>();
  std::vector<Seen> seen;
};

Outcome run(FakeSource& source, size_t max_in_flight, std::optional<size_t> fail_consumer_at = std::nullopt) {
  Outcome out;
  const auto caller = std::this_thread::get_id();
  MorselOptions options;
  options.max_in_flight = max_in_flight;
  out.result = read_morsels(source, options, [&](Morsel m) -> Status {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_TRUE(m.raw.has_value());
    if (m.raw) {
      EXPECT_EQ(m.raw->num_rows(), m.typed.num_rows());
    }
    out.seen.push_back({m.first_row, m.typed.num_rows(), source.started_.load()});
    if (fail_consumer_at && out.seen.size() - 1 == *fail_consumer_at) return Error::message("consumer says no");
    return ok_status();
  });
  return out;
}

TEST(MorselRead, DeliversRegionsInOrderWithBoundedReadAhead) {
  for (size_t in_flight : {size_t(1), size_t(2), size_t(5)}) {
    SCOPED_TRACE(in_flight);
    FakeSource source({3, 1, 4, 1, 5, 9, 2, 6});
    Outcome r = run(source, in_flight);
    ASSERT_TRUE(r.result.ok()) << r.result.error().display();
    EXPECT_FALSE(r.result->has_value());
    ASSERT_EQ(r.seen.size(), 8u);
    uint64_t next = 0;
    for (size_t k = 0; k < r.seen.size(); ++k) {
      EXPECT_EQ(r.seen[k].first_row, next);
      next += uint64_t(r.seen[k].rows);
      // Morsel k is being consumed: at most max_in_flight jobs after it were started.
      EXPECT_LE(r.seen[k].started_when_consumed, k + 1 + in_flight);
    }
    EXPECT_EQ(next, 31u);
    EXPECT_EQ(source.settled_.size(), 8u);
    EXPECT_EQ(source.consumed_, 8u);
  }
}

TEST(MorselRead, JobsRunAheadOfTheConsumerOnThePool) {
  if (thread_count() < 2) GTEST_SKIP() << "one pool thread";
  FakeSource source({1, 1, 1, 1});
  MorselOptions options;
  options.max_in_flight = 2;
  std::vector<size_t> finished_at_entry;
  auto result = read_morsels(source, options, [&](Morsel) -> Status {
    // Give the pool time to finish the jobs already started.
    for (int i = 0; i < 200 && source.finished_.load() < std::min<size_t>(source.started_.load(), 4); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    finished_at_entry.push_back(source.finished_.load());
    return ok_status();
  });
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(finished_at_entry.size(), 4u);
  EXPECT_EQ(finished_at_entry[0], 3u);  // morsel 0 and the two parsed ahead while it is consumed
}

TEST(MorselRead, UnreadableRegionEndsTheReadWithItsError) {
  for (size_t in_flight : {size_t(1), size_t(3)}) {
    SCOPED_TRACE(in_flight);
    FakeSource source({2, 2, 2, -1, 2, -1, 2});
    Outcome r = run(source, in_flight);
    ASSERT_TRUE(r.result.ok());
    ASSERT_TRUE(r.result->has_value());
    EXPECT_EQ(**r.result, (FileReadError{"bad_3", "region 3"}));  // the first in row order
    EXPECT_EQ(r.seen.size(), 3u);
    EXPECT_EQ(source.finished_.load(), source.started_.load());  // nothing left running
    EXPECT_LE(source.started_.load(), 4u + in_flight);
  }
}

TEST(MorselRead, ConsumerAndJobErrorsAreReturnedAsIs) {
  {
    FakeSource source({1, 1, 1, 1, 1});
    Outcome r = run(source, 2, 1);
    ASSERT_FALSE(r.result.ok());
    EXPECT_EQ(r.result.error().display(), "consumer says no");
    EXPECT_EQ(r.seen.size(), 2u);
    EXPECT_EQ(source.finished_.load(), source.started_.load());
  }
  {
    FakeSource source({1, 1, 1, 1, 1});
    source.fatal_at = 2;
    Outcome r = run(source, 2);
    ASSERT_FALSE(r.result.ok());
    EXPECT_EQ(r.result.error().display(), "fatal in job 2");
    EXPECT_EQ(r.seen.size(), 2u);
  }
  {
    FakeSource source({1, 1, 1});
    source.throw_at = 0;
    Outcome r = run(source, 2);
    ASSERT_FALSE(r.result.ok());
    EXPECT_EQ(r.result.error().display(), "morsel parse failed: boom");
    EXPECT_TRUE(r.seen.empty());
  }
  for (size_t in_flight : {size_t(1), size_t(3)}) {
    // Memory exhaustion in a job is rethrown on the caller's thread, after the morsels before it
    // and once every job started has finished.
    FakeSource source({1, 1, 1, 1, 1});
    source.throw_at = 2;
    source.throw_bad_alloc = true;
    std::vector<uint64_t> seen;
    MorselOptions options;
    options.max_in_flight = in_flight;
    EXPECT_THROW((void)read_morsels(source, options, [&](Morsel m) {
      seen.push_back(m.first_row);
      return ok_status();
    }), std::bad_alloc);
    EXPECT_EQ(seen, (std::vector<uint64_t>{0, 1}));
    EXPECT_EQ(source.finished_.load(), source.started_.load());
  }
}

// With the pool the jobs are planned off the caller's thread, never while the source is settling
// or releasing a region; a planning error or exception reaches the caller after at most the
// morsels planned before it, once every job started has finished, and nothing more is planned.
TEST(MorselRead, PlanningRunsBesideTheConsumerAndItsFailuresReachTheCaller) {
  const bool pooled = thread_count() > 1;
  {
    FakeSource source({1, 2, 3, 4, 5, 6, 7, 8});
    Outcome r = run(source, 3);
    ASSERT_TRUE(r.result.ok());
    EXPECT_EQ(r.seen.size(), 8u);
    EXPECT_FALSE(source.overlapped_.load());
    for (const std::thread::id& t : source.next_threads_) {
      EXPECT_EQ(t != std::this_thread::get_id(), pooled);
    }
  }
  for (bool throws : {false, true}) {
    SCOPED_TRACE(throws);
    FakeSource source({1, 1, 1, 1, 1, 1});
    source.plan_error_at = 3;
    source.plan_throws = throws;
    std::vector<uint64_t> seen;
    MorselOptions options;
    options.max_in_flight = 2;
    auto read = [&] {
      return read_morsels(source, options, [&](Morsel m) {
        seen.push_back(m.first_row);
        return ok_status();
      });
    };
    if (throws) {
      EXPECT_THROW((void)read(), std::bad_alloc);
    } else {
      Result<std::optional<FileReadError>> result = read();
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().display(), "cannot plan job 3");
    }
    EXPECT_LE(seen.size(), 3u);
    EXPECT_EQ(source.started_.load(), 3u);
    EXPECT_EQ(source.finished_.load(), 3u);
    EXPECT_EQ(source.next_threads_.size(), 4u);  // no call after the failing one
    EXPECT_FALSE(source.overlapped_.load());
  }
}

TEST(MorselRead, RegionsWithoutRowsAreSkippedButAnEmptyInputGivesItsColumnsOnce) {
  struct Case {
    std::vector<int64_t> rows;
    std::vector<std::pair<uint64_t, int64_t>> delivered;  // first_row, rows
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{0}, {{0, 0}}},
      {{0, 0, 0}, {{0, 0}}},
      {{0, 3, 0, 2, 0}, {{0, 3}, {3, 2}}},
      {{4}, {{0, 4}}},
  };
  for (const Case& c : cases) {
    FakeSource source(c.rows);
    Outcome r = run(source, 2);
    ASSERT_TRUE(r.result.ok());
    std::vector<std::pair<uint64_t, int64_t>> got;
    for (const Seen& s : r.seen) got.emplace_back(s.first_row, s.rows);
    EXPECT_EQ(got, c.delivered) << ::testing::PrintToString(c.rows);
    EXPECT_EQ(source.consumed_, c.rows.size());
  }
}

// Reads started from pool workers (a parallel loop's bodies, more of them than workers) finish:
// a worker never blocks waiting for jobs that only workers could run.
TEST(MorselRead, ReadsFromInsideThePoolFinish) {
  const int64_t n = int64_t(thread_count()) * 3;
  std::vector<std::optional<Outcome>> runs(static_cast<size_t>(n));
  std::vector<std::unique_ptr<FakeSource>> sources;
  for (int64_t i = 0; i < n; ++i) sources.push_back(std::make_unique<FakeSource>(std::vector<int64_t>{2, 0, 3, 1}));
  parallel_for(n, 1, [&](int64_t lo, int64_t hi) {
    for (int64_t i = lo; i < hi; ++i) runs[size_t(i)] = run(*sources[size_t(i)], 2);
  });
  for (const auto& r : runs) {
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->result.ok());
    ASSERT_EQ(r->seen.size(), 3u);
    EXPECT_EQ(r->seen[1].first_row, 2u);
    EXPECT_EQ(r->seen[2].first_row, 5u);
  }
}

TEST(MorselRead, OptionsFromTheSetting) {
  const std::vector<std::pair<const char*, uint64_t>> cases = {
      {nullptr, kOneThreadMorselBytes}, {"", kOneThreadMorselBytes},   {"4096", 4096},
      {"1", 1},                         {"0", kOneThreadMorselBytes},  {"-5", kOneThreadMorselBytes},
      {"12k", kOneThreadMorselBytes},   {" 12", kOneThreadMorselBytes},
  };
  for (const auto& [text, bytes] : cases) {
    EXPECT_EQ(morsel_options_for(text, 1).target_bytes, bytes) << (text ? text : "(unset)");
    EXPECT_EQ(morsel_options_for(text, 1).max_in_flight, 2u);
  }
}

// The read-ahead grows with the pool while the input bytes in flight (the consumer's morsel and
// those ahead) stay within the budget; one thread parses one 16 MiB morsel at a time.
TEST(MorselRead, ReadAheadScalesWithThePoolWithinTheBudget) {
  constexpr uint64_t MiB = uint64_t(1) << 20;
  struct Case {
    const char* setting;
    int threads;
    uint64_t bytes;
    size_t in_flight;
  };
  const std::vector<Case> cases = {
      {nullptr, 1, 16 * MiB, 2},  {nullptr, 2, 24 * MiB, 2},         {nullptr, 4, 72 * MiB / 5, 4},
      {nullptr, 8, 8 * MiB, 8},   {nullptr, 15, 8 * MiB, 15},        {nullptr, 64, 8 * MiB, 64},
      {"256", 8, 256, 8},         {"256", 1, 256, 2},                {"25165824", 8, 24 * MiB, 2},
      {"67108864", 8, 64 * MiB, 1}, {"1073741824", 8, 1024 * MiB, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting ? c.setting : "(unset)") + " at " + std::to_string(c.threads));
    const MorselOptions o = morsel_options_for(c.setting, c.threads);
    EXPECT_EQ(o.target_bytes, c.bytes);
    EXPECT_EQ(o.max_in_flight, c.in_flight);
    if (c.threads > 1 && c.setting == nullptr) {
      EXPECT_LE(o.target_bytes * (o.max_in_flight + 1), morsel_bytes_in_flight(c.threads));
    }
  }
}

// Outcome of a read with a prepare step that records where it ran and what it saw.
struct Prepared final : MorselPrepared {
  int64_t rows = 0;
  std::thread::id thread;
};

TEST(MorselRead, PrepareRunsInTheJobAndAgainAfterAReparse) {
  for (size_t in_flight : {size_t(1), size_t(4)}) {
    SCOPED_TRACE(in_flight);
    FakeSource source({3, 1, 4, 0, 5, 9});
    source.reparse_at = 2;
    std::atomic<size_t> calls{0};
    MorselOptions options;
    options.max_in_flight = in_flight;
    options.prepare = [&](MorselRows& rows) -> std::shared_ptr<MorselPrepared> {
      calls.fetch_add(1);
      auto p = std::make_shared<Prepared>();
      p->rows = rows.typed.num_rows();
      p->thread = std::this_thread::get_id();
      rows.typed = frame::Frame::with_rows(rows.typed.num_rows() * 10);  // the step may change the rows
      return p;
    };
    const auto caller = std::this_thread::get_id();
    std::vector<std::pair<uint64_t, int64_t>> got;
    std::vector<bool> on_caller;
    auto result = read_morsels(source, options, [&](Morsel m) -> Status {
      auto* p = dynamic_cast<Prepared*>(m.prepared.get());
      if (p == nullptr) return Error::message("morsel not prepared");
      EXPECT_EQ(p->rows * 10, m.typed.num_rows());
      got.emplace_back(m.first_row, p->rows);
      on_caller.push_back(p->thread == caller);
      return ok_status();
    });
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_FALSE(result->has_value());
    // first_row counts the rows the consumer is given (the step's).
    const std::vector<std::pair<uint64_t, int64_t>> want = {{0, 3}, {30, 1}, {40, 4}, {80, 5}, {130, 9}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(calls.load(), 7u);  // every job once (the empty region too) and the re-parsed one again
    ASSERT_EQ(on_caller.size(), 5u);
    EXPECT_TRUE(on_caller[2]);  // re-prepared after settle, on the caller's thread
    if (thread_count() > 1) {
      EXPECT_FALSE(on_caller[0]);
      EXPECT_FALSE(on_caller[4]);
    }
  }
}

// Two reads at once on one budget (an input's and the next one's read ahead): the jobs planned and
// not yet consumed, over both, never pass the budget, whatever the window of each; each read says
// once that it has planned its last job; a read whose consumer fails gives its slots back, so a
// read after both gets the whole budget. One pool thread: the jobs run inline, no budget is used
// and nothing is announced.
TEST(MorselRead, ReadsSharingABudgetHoldNoMoreThanItTogether) {
  const bool pooled = thread_count() > 1;
  for (const bool consumer_fails : {false, true}) {
    SCOPED_TRACE(consumer_fails);
    auto budget = std::make_shared<MorselBudget>(3);
    FakeSource a({2, 1, 3, 1, 2, 4, 1, 1}), b({1, 2, 1, 3, 2, 1});
    std::atomic<size_t> returned{0}, most{0};
    std::atomic<int> planned_a{0}, planned_b{0};
    auto read = [&](FakeSource& source, std::atomic<int>& planned, std::optional<size_t> fail_at) {
      MorselOptions options;
      options.max_in_flight = 4;  // a window of 5 alone: the budget binds
      options.budget = budget;
      options.planned = [&planned] { planned.fetch_add(1); };
      size_t seen = 0;
      return read_morsels(source, options, [&](Morsel) -> Status {
        const size_t held = a.started_.load() + b.started_.load() - returned.load();
        size_t m = most.load();
        while (held > m && !most.compare_exchange_weak(m, held)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a slow consumer: reads pile up
        returned.fetch_add(1);
        if (fail_at && seen++ == *fail_at) return Error::message("consumer says no");
        return ok_status();
      });
    };
    Result<std::optional<FileReadError>> ra = std::optional<FileReadError>();
    Result<std::optional<FileReadError>> rb = std::optional<FileReadError>();
    std::thread other([&] { rb = read(b, planned_b, consumer_fails ? std::optional<size_t>(1) : std::nullopt); });
    ra = read(a, planned_a, std::nullopt);
    other.join();
    ASSERT_TRUE(ra.ok()) << ra.error().display();
    EXPECT_EQ(rb.ok(), !consumer_fails);
    if (pooled && !consumer_fails) {  // (jobs of b dropped after its failure count as held here)
      EXPECT_LE(most.load(), 3u);
      EXPECT_GE(most.load(), 2u);  // both reads had jobs out at once
    }
    EXPECT_EQ(planned_a.load(), pooled ? 1 : 0);
    EXPECT_EQ(planned_b.load(), pooled && !consumer_fails ? 1 : 0) << "b may stop before its last job";
    // Every slot came back: a third read plans with all three.
    FakeSource c({1, 1, 1, 1, 1});
    MorselOptions options;
    options.max_in_flight = 4;
    options.budget = budget;
    size_t consumed = 0;
    std::atomic<bool> no{false};
    auto rc = read_morsels(c, options, [&](Morsel) -> Status {
      if (consumed++ == 0 && pooled) {
        // Three jobs planned on the three slots before the first morsel is consumed.
        for (int i = 0; i < 400 && c.started_.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(c.started_.load(), 3u);
      }
      return ok_status();
    });
    ASSERT_TRUE(rc.ok());
    EXPECT_EQ(consumed, 5u);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget->acquire(no));
  }
}

// The default implementation: the whole-file read of the one input as a single morsel, or that
// read's FileReadError.
TEST(MorselRead, DefaultDeliversTheWholeReadAsOneMorsel) {
  TempDir dir;
  SourceConfig src;
  src.format = "csv";
  src.options = csv_options_for_format("csv");
  const std::vector<ColumnConfig> declared = {col("a", "int"), col("b")};
  const InputAdapter& adapter = csv_input_adapter();
  auto good = local_input(dir.write("good.csv", "a;b\n1;x\nz;y\n"));
  std::vector<Morsel> got;
  auto consumer = [&](Morsel m) -> Status {
    got.push_back(std::move(m));
    return ok_status();
  };
  // Called through the base class: the default, whatever the CSV adapter overrides later.
  auto r = adapter.InputAdapter::read_input_morsels(src, good, declared, std::nullopt, true, std::nullopt,
                                                    MorselOptions{}, consumer);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_FALSE(r->has_value());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first_row, 0u);
  auto whole = adapter.read_inputs(src, {good}, declared, std::nullopt, true);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(cells(got[0].typed, "a"), cells(whole->at(0).as_read()->typed, "a"));
  ASSERT_TRUE(got[0].raw.has_value());
  EXPECT_EQ(cells(*got[0].raw, "a"), cells(*whole->at(0).as_read()->raw, "a"));

  got.clear();
  auto bad = local_input(dir.write("bad.csv", "a;b\n1;\"open\n"));
  auto failed = adapter.InputAdapter::read_input_morsels(src, bad, declared, std::nullopt, true, std::nullopt,
                                                         MorselOptions{}, consumer);
  ASSERT_TRUE(failed.ok());
  ASSERT_TRUE(failed->has_value());
  auto whole_bad = adapter.read_inputs(src, {bad}, declared, std::nullopt, true);
  ASSERT_TRUE(whole_bad.ok());
  EXPECT_EQ(**failed, whole_bad->at(0).as_failed()->error);
  EXPECT_TRUE(got.empty());

  auto refused = adapter.InputAdapter::read_input_morsels(
      src, good, declared, std::nullopt, true, std::nullopt, MorselOptions{},
      [](Morsel) -> Status { return Error::message("stop"); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "stop");
}

}  // namespace
}  // namespace vayl
