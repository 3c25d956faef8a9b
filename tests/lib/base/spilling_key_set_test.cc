// The spilling key set on its own: keys inserted batch by batch under small budgets, spilled,
// written beside the caller and merged in tiers, answer as a map does, also while a write or a
// merge is under way and across marks and rollbacks; the runs left after settling stay within the
// tiers' bound. A write or merge that fails (a missing directory, a file-size limit) is an error
// naming the file, reported by the next call, and loses no key; a later call writes them again.
#include "lib/base/spilling_key_set.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "lib/base/temp_dir.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

namespace vayl {
namespace {

using Reference = std::map<std::string, uint8_t>;

// Background jobs held until the test runs them.
struct HeldJobs {
  std::vector<std::function<void()>> jobs;
  KeySpillOptions options(size_t budget, const std::filesystem::path& dir) {
    KeySpillOptions o{budget, dir};
    o.start_job = [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
    return o;
  }
  void run_all() {
    std::vector<std::function<void()>> now = std::move(jobs);
    jobs.clear();
    for (auto& job : now) job();
  }
};

// Inserts a batch of keys (about a third already seen) the way a scan does: room first, then each
// key looked up outside memory before it goes into memory. Some keys found outside memory get a
// flag added.
Status insert_batch(SpillingKeySet& set, Reference& ref, std::mt19937_64& rng, size_t n) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < n; ++i) {
    if (!ref.empty() && rng() % 3 == 0) {
      auto it = ref.lower_bound("key-" + std::to_string(rng() % 1'000'000'000));
      keys.push_back((it == ref.end() ? ref.begin() : it)->first);
    } else {
      keys.push_back("key-" + std::to_string(rng() % 1'000'000'000));
    }
  }
  std::vector<size_t> count(SpillingKeySet::kPartitions, 0), bytes(SpillingKeySet::kPartitions, 0);
  for (const std::string& k : keys) {
    const size_t p = SpillingKeySet::partition_of(FlatKeyTable::hash(k));
    ++count[p];
    bytes[p] += k.size();
  }
  VAYL_TRY(set.make_room(count, bytes));
  for (const std::string& k : keys) {
    const uint64_t h = FlatKeyTable::hash(k);
    const size_t p = SpillingKeySet::partition_of(h);
    if (set.has_spilled(p)) {
      std::vector<int> flags;
      const std::string_view view = k;
      VAYL_TRY(set.find_spilled(p, std::span<const std::string_view>(&view, 1), std::span<const uint64_t>(&h, 1), flags));
      if (flags[0] >= 0) {
        if (flags[0] != ref.at(k)) return Error::message("flags of a spilled key differ: " + k);
        if (rng() % 4 == 0) {
          set.add_spilled_flags(p, k, h, 0x80);
          ref[k] |= 0x80;
        }
        continue;
      }
    }
    const auto [e, inserted] = set.memory(p).insert(k, h);
    if (inserted) {
      set.memory(p).flags(e) = uint8_t(k.size() * 7 % 64);
      ref.emplace(k, uint8_t(k.size() * 7 % 64));
    }
  }
  return ok_status();
}

// Every key of `ref` (or, with `every` > 1, about one in `every`) and some absent ones.
void expect_answers(const SpillingKeySet& set, const Reference& ref, std::mt19937_64& rng, const std::string& where,
                    size_t every = 1) {
  EXPECT_EQ(set.size(), ref.size()) << where;
  for (const auto& [key, flags] : ref) {
    if (every > 1 && rng() % every != 0) continue;
    auto found = set.find(key);
    ASSERT_TRUE(found.ok()) << where << ": " << found.error().display();
    ASSERT_TRUE(found->has_value()) << where << ": " << key;
    EXPECT_EQ(**found, flags) << where << ": " << key;
  }
  for (int i = 0; i < 200; ++i) {
    const std::string absent = "absent-" + std::to_string(rng());
    auto found = set.find(absent);
    ASSERT_TRUE(found.ok() && !found->has_value()) << where << ": " << absent;
  }
}

// The keys after a rollback: those at the mark, with the flags added since (a rollback keeps them).
Reference rolled_back(const Reference& at_mark, const Reference& now) {
  Reference out = at_mark;
  for (auto& [key, flags] : out) flags = now.at(key);
  return out;
}

// The runs a settled set may hold: fewer than kMergeFanIn per level, levels up to log4(spills).
size_t settled_run_bound(uint64_t spills) {
  size_t levels = 1;
  for (uint64_t n = SpillingKeySet::kMergeFanIn; n <= spills; n *= SpillingKeySet::kMergeFanIn) ++levels;
  return (SpillingKeySet::kMergeFanIn - 1) * levels;
}

size_t files_in(const std::filesystem::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& f : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Budgets and batch sizes from a spill every batch to one every few dozen, with the jobs run on the
// pool, held and run at random points, or on the pool with marks and rollbacks between batches:
// after every batch the set answers as the map, and once settled its runs are within the tiers'
// bound and exactly its files are on disk.
TEST(BaseSpillingKeySet, AnswersAsAMapThroughManySpillsAndTiers) {
  enum class Jobs { Pool, Held, PoolWithRollbacks };
  struct Case {
    size_t budget;
    size_t batch;
    int batches;
    Jobs jobs;
  };
  const Case cases[] = {
      {1, 300, 40, Jobs::Pool},                    // every batch spills
      {1, 300, 40, Jobs::Held},
      {size_t(48) << 10, 400, 120, Jobs::Pool},    // filters soon take most of the budget
      {size_t(48) << 10, 400, 120, Jobs::Held},
      {size_t(256) << 10, 700, 100, Jobs::PoolWithRollbacks},
      {size_t(512) << 10, 2000, 60, Jobs::Held},   // a few spills, one merge
  };
  for (const Case& c : cases) {
    const std::string label = "budget " + std::to_string(c.budget) + " batch " + std::to_string(c.batch) + " jobs " +
                              std::to_string(int(c.jobs));
    auto dir = TempDir::create("vayl-keyset-test-");
    ASSERT_TRUE(dir.ok());
    HeldJobs held;
    SpillingKeySet set(c.jobs == Jobs::Held ? held.options(c.budget, dir->path())
                                            : KeySpillOptions{c.budget, dir->path()});
    Reference ref;
    std::mt19937_64 rng(c.budget + c.batch);
    std::optional<SpillingKeySet::Mark> mark;
    Reference at_mark;
    for (int b = 0; b < c.batches; ++b) {
      ASSERT_TRUE(insert_batch(set, ref, rng, c.batch).ok()) << label << " batch " << b;
      if (c.jobs == Jobs::Held && rng() % 3 == 0) held.run_all();
      if (c.jobs == Jobs::PoolWithRollbacks) {
        if (b % 7 == 2) {
          mark = set.mark();
          at_mark = ref;
        } else if (b % 7 == 5 && mark) {
          set.rollback(*mark);
          ref = rolled_back(at_mark, ref);
        }
      }
      if (b % 10 == 9) expect_answers(set, ref, rng, label + " batch " + std::to_string(b), 20);
    }
    expect_answers(set, ref, rng, label + " before settling");
    held.run_all();
    Status settled = set.settle();
    ASSERT_TRUE(settled.ok()) << label << ": " << settled.error().display();
    EXPECT_FALSE(set.busy()) << label;
    EXPECT_GE(set.spills(), c.budget == 1 ? uint64_t(c.batches - 1) : uint64_t(4)) << label;
    EXPECT_LE(set.runs(), settled_run_bound(set.spills())) << label << ", spills " << set.spills();
    EXPECT_EQ(files_in(dir->path()), set.run_files()) << label;
    expect_answers(set, ref, rng, label + " settled");
  }
}

// A handed-over set of tables answers lookups while its write waits: find_spilled finds their
// keys (with flags added meanwhile), memory() holds only the keys inserted after the hand-over,
// and a rollback to a mark before it hides its later keys; once the write runs, the next
// make_room publishes the run and the answers stay the same.
TEST(BaseSpillingKeySet, KeysOfARunBeingWrittenAnswerLookups) {
  auto dir = TempDir::create("vayl-keyset-test-");
  ASSERT_TRUE(dir.ok());
  HeldJobs held;
  SpillingKeySet set(held.options(size_t(1) << 20, dir->path()));
  Reference ref;
  std::mt19937_64 rng(11);
  ASSERT_TRUE(insert_batch(set, ref, rng, 500).ok());
  const SpillingKeySet::Mark mark = set.mark();
  const Reference at_mark = ref;
  while (set.spills() == 0) ASSERT_TRUE(insert_batch(set, ref, rng, 500).ok());
  ASSERT_EQ(held.jobs.size(), 1u);
  ASSERT_TRUE(set.busy());
  EXPECT_EQ(set.runs(), 0u);
  EXPECT_EQ(files_in(dir->path()), 0u) << "the write has not started";
  size_t in_memory = 0;
  for (size_t p = 0; p < SpillingKeySet::kPartitions; ++p) in_memory += set.memory(p).size();
  EXPECT_LT(in_memory, ref.size());
  // More batches meet the handed-over keys and add flags to some.
  for (int i = 0; i < 3 && held.jobs.size() == 1 && set.runs() == 0; ++i) {
    ASSERT_TRUE(insert_batch(set, ref, rng, 100).ok());
  }
  expect_answers(set, ref, rng, "while the write waits");
  // A rollback to a mark taken before the hand-over.
  set.rollback(mark);
  ref = rolled_back(at_mark, ref);
  expect_answers(set, ref, rng, "rolled back while the write waits");
  held.run_all();
  ASSERT_TRUE(insert_batch(set, ref, rng, 10).ok());
  EXPECT_FALSE(set.busy());
  EXPECT_EQ(set.runs(), 1u);
  expect_answers(set, ref, rng, "published");
}

#ifndef _WIN32
// Sets a file-size limit for its lifetime (SIGXFSZ ignored, so a write past it fails with EFBIG).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(uintmax_t bytes) {
    getrlimit(RLIMIT_FSIZE, &before_);
    struct rlimit small = before_;
    small.rlim_cur = rlim_t(bytes);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &before_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  struct rlimit before_ {};
  void (*old_handler_)(int) = nullptr;
};
#endif

// A write that fails beside the caller (its directory gone) is reported by the next make_room,
// naming the file; its keys still answer; a later make_room that needs the room writes them again.
TEST(BaseSpillingKeySet, FailedBackgroundWriteIsReportedByTheNextCall) {
  auto root = TempDir::create("vayl-keyset-test-");
  ASSERT_TRUE(root.ok());
  const std::filesystem::path dir = root->path() / "runs";
  std::filesystem::create_directory(dir);
  HeldJobs held;
  SpillingKeySet set(held.options(size_t(1) << 20, dir));
  Reference ref;
  std::mt19937_64 rng(13);
  while (set.spills() == 0) ASSERT_TRUE(insert_batch(set, ref, rng, 500).ok());
  ASSERT_TRUE(set.busy());
  std::filesystem::remove(dir);
  held.run_all();
  const Status failed = insert_batch(set, ref, rng, 1);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(),
            "failed to create " + (dir / "vayl-keys-XXXXXX").string() + ": No such file or directory");
  EXPECT_EQ(set.runs(), 0u);
  expect_answers(set, ref, rng, "after the failed write");
  std::filesystem::create_directory(dir);
  // Batches go on until the room is needed again: the tables are written again.
  while (set.runs() == 0) {
    ASSERT_TRUE(insert_batch(set, ref, rng, 200).ok());
    held.run_all();
  }
  ASSERT_TRUE(set.settle().ok());
  expect_answers(set, ref, rng, "written again");
  EXPECT_EQ(files_in(dir), set.run_files());
#ifndef _WIN32
  // A write past a file-size limit, on the pool this time.
  SpillingKeySet pooled({size_t(64) << 10, dir});
  Reference pooled_ref;
  Status limited = ok_status();
  {
    FileSizeLimit limit(1000);
    while (limited.ok() && pooled.spills() < 3) limited = insert_batch(pooled, pooled_ref, rng, 200);
    if (limited.ok()) limited = pooled.settle();
  }
  ASSERT_FALSE(limited.ok());
  const std::string text = limited.error().display();
  EXPECT_EQ(text.rfind("failed to write " + (dir / "vayl-keys-").string(), 0), 0u) << text;
  EXPECT_NE(text.find("File too large"), std::string::npos) << text;
  expect_answers(pooled, pooled_ref, rng, "after the failed write on the pool");
  ASSERT_TRUE(pooled.settle().ok());
  expect_answers(pooled, pooled_ref, rng, "written again on the pool");
#endif
}

#ifndef _WIN32
// A merge that fails part-way (a file-size limit the spills stay under and the merged file passes)
// is an error naming the file and loses no key; the partitions merged before the limit stay
// merged, and a later merge goes through.
TEST(BaseSpillingKeySet, FailedMergeLosesNoKey) {
  auto dir = TempDir::create("vayl-keyset-test-");
  ASSERT_TRUE(dir.ok());
  HeldJobs held;
  SpillingKeySet set(held.options(size_t(96) << 10, dir->path()));
  Reference ref;
  std::mt19937_64 rng(7);
  // Three runs of level 0, no merge yet.
  while (set.runs() < SpillingKeySet::kMergeFanIn - 1) {
    ASSERT_TRUE(insert_batch(set, ref, rng, 500).ok());
    held.run_all();
  }
  while (set.spills() < SpillingKeySet::kMergeFanIn) ASSERT_TRUE(insert_batch(set, ref, rng, 500).ok());
  uintmax_t largest = 0, total = 0;
  for (const auto& f : std::filesystem::directory_iterator(dir->path())) {
    largest = std::max(largest, f.file_size());
    total += f.file_size();
  }
  ASSERT_GT(largest, 0u);
  // Each run has as many files, partition p in file p % files of each: a merged file holds the
  // partitions of one file of each input.
  const uintmax_t files_per_run = set.run_files() / set.runs();
  Status failed = ok_status();
  {
    // The fourth write fits under the limit, the merge it calls for does not.
    FileSizeLimit limit(std::max(largest * 2, total * 3 / 4 / files_per_run));
    held.run_all();                 // the write
    failed = set.settle();          // publishes it and runs the merge
  }
  ASSERT_FALSE(failed.ok());
  const std::string text = failed.error().display();
  EXPECT_EQ(text.rfind("failed to write " + (dir->path() / "vayl-keys-").string(), 0), 0u) << text;
  EXPECT_GT(set.runs(), SpillingKeySet::kMergeFanIn) << "the partitions merged before the limit are kept";
  expect_answers(set, ref, rng, "after a failed merge");
  // Later spills merge again.
  const uint64_t spills = set.spills();
  while (set.spills() < spills + 8) {
    ASSERT_TRUE(insert_batch(set, ref, rng, 500).ok());
    held.run_all();
  }
  ASSERT_TRUE(set.settle().ok());
  EXPECT_LE(set.runs(), settled_run_bound(set.spills()));
  expect_answers(set, ref, rng, "merged again");
}
#endif

}  // namespace
}  // namespace vayl
