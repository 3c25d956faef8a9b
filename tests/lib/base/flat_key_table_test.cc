// The flat key table: every key found again after the slot array has grown many times, flags
// kept with their entries, keys told apart byte for byte.
#include "lib/base/flat_key_table.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace vayl
