// The spilling key set on its own: keys inserted batch by batch under a small budget, spilled and
// merged, answer as a map does; a merge that fails part-way (a file-size limit that the spills stay
// under and the merged file passes) is an error naming the file and loses no key, and the next
// merge goes through.
#include "lib/base/spilling_key_set.h"

#include <gtest/gtest.h>

#include <filesystem>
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

// Inserts a batch of keys (about a third already seen) the way a scan does: room first, then each
// key looked up in the runs before it goes into memory.
Status insert_batch(SpillingKeySet& set, Reference& ref, std::mt19937_64& rng, size_t n) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < n; ++i) {
    if (!ref.empty() && rng() % 3 == 0) {
      keys.push_back(std::next(ref.begin(), long(rng() % std::min<size_t>(ref.size(), 64)))->first);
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
      if (flags[0] >= 0) continue;
    }
    const auto [e, inserted] = set.memory(p).insert(k, h);
    if (inserted) {
      set.memory(p).flags(e) = uint8_t(k.size() * 7);
      ref.emplace(k, uint8_t(k.size() * 7));
    }
  }
  return ok_status();
}

void expect_answers(const SpillingKeySet& set, const Reference& ref, std::mt19937_64& rng, const std::string& where) {
  EXPECT_EQ(set.size(), ref.size()) << where;
  for (const auto& [key, flags] : ref) {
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

TEST(BaseSpillingKeySet, MergesAnswerAsAMapAndAFailedMergeLosesNoKey) {
  auto dir = TempDir::create("vayl-keyset-test-");
  ASSERT_TRUE(dir.ok());
  SpillingKeySet set({size_t(96) << 10, dir->path()});
  Reference ref;
  std::mt19937_64 rng(7);
  // Four spills, no merge yet.
  while (set.spills() < 4) ASSERT_TRUE(insert_batch(set, ref, rng, 500).ok());
  ASSERT_EQ(set.runs(), 4u);
  expect_answers(set, ref, rng, "four runs");
  uintmax_t largest = 0, total = 0;
  for (const auto& f : std::filesystem::directory_iterator(dir->path())) {
    largest = std::max(largest, f.file_size());
    total += f.file_size();
  }
  ASSERT_GT(largest, 0u);
#ifndef _WIN32
  // The fifth spill fits under the limit, its merge with the other four does not.
  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  struct rlimit small = before;
  small.rlim_cur = rlim_t(std::max(largest * 2, total * 3 / 4));
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Status failed = ok_status();
  while (failed.ok() && set.spills() < 5) failed = insert_batch(set, ref, rng, 500);
  setrlimit(RLIMIT_FSIZE, &before);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(failed.ok());
  const std::string text = failed.error().display();
  EXPECT_EQ(text.rfind("failed to write " + (dir->path() / "vayl-keys-").string(), 0), 0u) << text;
  EXPECT_EQ(set.spills(), 5u);
  EXPECT_GT(set.runs(), 1u) << "the partitions merged before the limit are kept";
  expect_answers(set, ref, rng, "after a failed merge");
#endif
  // Later spills merge again.
  while (set.spills() < 12) ASSERT_TRUE(insert_batch(set, ref, rng, 500).ok());
  EXPECT_LE(set.runs(), 4u);
  expect_answers(set, ref, rng, "twelve spills");
}

}  // namespace
}  // namespace vayl
