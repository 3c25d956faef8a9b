// The flat key table: every key found again after the slot array has grown many times, flags
// kept with their entries, keys told apart byte for byte; fixed-width keys, keys of mixed lengths
// and the wide slots of very large arrays checked against a std::unordered_map.
#include "lib/base/flat_key_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>

namespace vayl {
namespace {

TEST(BaseFlatKeyTable, KeysAndFlagsSurviveGrowth) {
  FlatKeyTable table;
  EXPECT_FALSE(table.find("").has_value());
  constexpr uint32_t kKeys = 200000;  // from 64 slots through a dozen doublings
  for (uint32_t i = 0; i < kKeys; ++i) {
    auto [entry, inserted] = table.insert("key-" + std::to_string(i));
    ASSERT_TRUE(inserted);
    ASSERT_EQ(entry, i);
    table.flags(entry) = uint8_t(i % 7);
  }
  EXPECT_EQ(table.size(), kKeys);
  for (uint32_t i = 0; i < kKeys; i += 97) {
    const std::string key = "key-" + std::to_string(i);
    auto again = table.insert(key);
    EXPECT_FALSE(again.second);
    EXPECT_EQ(again.first, i);
    EXPECT_EQ(table.find(key), std::optional<uint32_t>(i));
    EXPECT_EQ(table.flags(i), uint8_t(i % 7));
    EXPECT_EQ(table.key(i), key);
  }
  EXPECT_FALSE(table.find("key-200000").has_value());
}

TEST(BaseFlatKeyTable, KeysDifferingInOneByteAreDistinct) {
  FlatKeyTable table;
  using namespace std::string_literals;
  const std::string keys[] = {""s, "\0"s, "\0\0"s, "a"s, "ab"s, "a\0b"s, "b"s};
  table.reserve_more(std::size(keys));
  for (const std::string& k : keys) {
    table.prefetch(FlatKeyTable::hash(k));
    EXPECT_TRUE(table.insert(k, FlatKeyTable::hash(k)).second) << k.size();
  }
  for (uint32_t i = 0; i < std::size(keys); ++i) EXPECT_EQ(table.find(keys[i]), std::optional<uint32_t>(i));
  EXPECT_FALSE(table.find("ab\0"s).has_value());
}

TEST(BaseFlatKeyTable, TruncateUndoesTheNewestInsertions) {
  FlatKeyTable table;
  auto key = [](uint32_t i) { return "k" + std::to_string(i); };
  // Cut points inside one slot array, right after growths, and at both ends.
  for (uint32_t i = 0; i < 1000; ++i) table.insert(key(i));
  table.truncate(2000);  // beyond the size: nothing happens
  EXPECT_EQ(table.size(), 1000u);
  for (const uint32_t keep : {999u, 600u, 45u, 44u, 0u}) {
    table.truncate(keep);
    ASSERT_EQ(table.size(), keep);
    for (uint32_t i = 0; i < 1000; ++i) {
      ASSERT_EQ(table.find(key(i)).has_value(), i < keep) << keep << " " << i;
    }
    // Removed keys come back as new entries numbered after the kept ones, and a probe for every
    // kept key still ends at its own entry.
    for (uint32_t i = keep; i < 1000; ++i) {
      auto [entry, inserted] = table.insert(key(i));
      ASSERT_TRUE(inserted);
      ASSERT_EQ(entry, i);
      ASSERT_EQ(table.key(entry), key(i));
    }
    for (uint32_t i = 0; i < 1000; i += 7) ASSERT_EQ(table.find(key(i)), std::optional<uint32_t>(i));
  }
}

// A 9-byte key as the unique checks encode an int64 part: kind byte, 8 little-endian bytes.
std::string int_key(uint64_t v) {
  std::string k(9, '\1');
  for (int i = 0; i < 8; ++i) k[size_t(1 + i)] = char((v >> (8 * i)) & 0xFF);
  return k;
}

// Random keys with repeats into an empty table, a truncate now and then, every answer checked
// against a map that is cut back to the kept entries on truncate.
void check_against_map(FlatKeyTable& table, const std::function<std::string(uint64_t)>& make, uint64_t distinct,
                       int steps) {
  std::mt19937_64 rng(42);
  std::unordered_map<std::string, uint32_t> model;
  std::vector<std::string> order;
  for (int step = 0; step < steps; ++step) {
    if (step % 5000 == 4999) {
      const size_t keep = order.empty() ? 0 : size_t(rng() % (order.size() + 1));
      table.truncate(keep);
      for (size_t e = keep; e < order.size(); ++e) model.erase(order[e]);
      order.resize(keep);
      ASSERT_EQ(table.size(), keep);
      continue;
    }
    const std::string key = make(rng() % distinct);
    const auto [entry, inserted] = table.insert(key);
    auto it = model.find(key);
    if (it == model.end()) {
      ASSERT_TRUE(inserted) << step;
      ASSERT_EQ(entry, order.size());
      model.emplace(key, entry);
      order.push_back(key);
    } else {
      ASSERT_FALSE(inserted) << step;
      ASSERT_EQ(entry, it->second);
    }
  }
  ASSERT_EQ(table.size(), order.size());
  for (uint32_t e = 0; e < order.size(); ++e) {
    ASSERT_EQ(table.key(e), order[e]);
    ASSERT_EQ(table.find(order[e]), std::optional<uint32_t>(e));
  }
  for (uint64_t v = 0; v < 2000; ++v) {
    const std::string key = make(v);
    const auto found = table.find(key);
    ASSERT_EQ(found.has_value(), model.count(key) == 1) << v;
  }
}

TEST(BaseFlatKeyTable, AgreesWithAMapOverGrowthRepeatsAndTruncates) {
  const struct {
    const char* name;
    std::function<std::string(uint64_t)> make;
  } cases[] = {
      {"fixed width", int_key},
      {"short texts", [](uint64_t v) { return "c" + std::to_string(v); }},
      // Fixed-width keys first, then other lengths; truncates go back across the change.
      {"one length, then others",
       [](uint64_t v) { return v < 30000 ? int_key(v) : std::string(v % 13, 'x') + std::to_string(v); }},
      {"empty and one-byte keys", [](uint64_t v) { return std::string(v % 2, char(v % 251)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlatKeyTable table;
    check_against_map(table, c.make, 60000, 200000);
  }
}

TEST(BaseFlatKeyTable, FixedWidthKeysTakeAboutEighteenBytes) {
  FlatKeyTable table;
  constexpr uint32_t kKeys = 300000;
  for (uint32_t i = 0; i < kKeys; ++i) ASSERT_TRUE(table.insert(int_key(i * 7919u)).second);
  // 9 key bytes, 1 flag byte, a 4-byte slot at 53-80% load, up to half again of unused room.
  EXPECT_LT(table.memory_bytes(), size_t(kKeys) * 24);
  EXPECT_GT(table.memory_bytes(), size_t(kKeys) * 15);
}

TEST(BaseFlatKeyTable, WideSlotsOfAVeryLargeArray) {
  // Room for 14 million keys: past 2^24 slots, where slots hold 64 bits.
  FlatKeyTable table;
  table.reserve_more(14000000);
  for (uint32_t i = 0; i < 1000; ++i) ASSERT_TRUE(table.insert(int_key(i)).second);
  table.truncate(500);
  for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(table.find(int_key(i)).has_value(), i < 500) << i;
  table.truncate(0);
  check_against_map(table, [](uint64_t v) { return "w" + std::to_string(v); }, 20000, 60000);
}

// memory_bytes_after foretells the memory of inserting keys one by one, from empty and part-full
// tables: exactly for fixed-width keys, within an eighth for mixed lengths; clear forgets every key and keeps the storage.
TEST(BaseFlatKeyTable, MemoryForetoldAndClearKeepsStorage) {
  const std::function<std::string(uint64_t)> fixed = [](uint64_t v) { return int_key(uint32_t(v)); };
  const std::function<std::string(uint64_t)> mixed = [](uint64_t v) { return std::string(v % 5, 'x') + std::to_string(v); };
  for (const auto* make : {&fixed, &mixed}) {
    for (const size_t start : {size_t(0), size_t(1000), size_t(50'000)}) {
      for (const size_t more : {size_t(1), size_t(5000), size_t(200'000)}) {
        FlatKeyTable table;
        for (size_t i = 0; i < start; ++i) table.insert((*make)(i));
        size_t bytes = 0;
        for (size_t i = start; i < start + more; ++i) bytes += (*make)(i).size();
        const size_t foretold = table.memory_bytes_after(more, bytes);
        for (size_t i = start; i < start + more; ++i) ASSERT_TRUE(table.insert((*make)(i)).second);
        if (make == &fixed) {
          EXPECT_EQ(table.memory_bytes(), foretold) << start << " + " << more;
        } else {
          EXPECT_NEAR(double(table.memory_bytes()), double(foretold), double(foretold) / 8) << start << " + " << more;
        }
        const size_t held = table.memory_bytes();
        table.clear();
        EXPECT_EQ(table.size(), 0u);
        EXPECT_EQ(table.memory_bytes(), held);
        EXPECT_FALSE(table.find((*make)(start)).has_value());
        auto [entry, inserted] = table.insert((*make)(7));
        EXPECT_TRUE(inserted);
        EXPECT_EQ(entry, 0u);
        EXPECT_EQ(table.find((*make)(7)), std::optional<uint32_t>(0));
      }
    }
  }
}

// entries_by_hash lists every entry once, in (rotated hash, key) order, as a full sort does: for
// tables of a few keys, of clusters wrapped around the end of the array, and of many keys.
TEST(BaseFlatKeyTable, EntriesByHashAreSorted) {
  for (const uint32_t keys : {1u, 3u, 50u, 4000u, 250'000u}) {
    FlatKeyTable table;
    for (uint32_t i = 0; i < keys; ++i) table.insert(std::string(i % 3, 'q') + std::to_string(i * 2654435761u));
    std::vector<std::pair<uint64_t, uint32_t>> got;
    table.entries_by_hash(got);
    std::vector<std::pair<uint64_t, uint32_t>> want;
    for (uint32_t e = 0; e < table.size(); ++e) want.emplace_back(FlatKeyTable::hash(table.key(e)), e);
    std::sort(want.begin(), want.end(), [&](const auto& a, const auto& b) {
      const uint64_t ra = std::rotl(a.first, 8);
      const uint64_t rb = std::rotl(b.first, 8);
      return ra != rb ? ra < rb : table.key(a.second) < table.key(b.second);
    });
    EXPECT_EQ(got, want) << keys;
  }
}

}  // namespace
}  // namespace vayl
