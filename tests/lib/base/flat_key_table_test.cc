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

}  // namespace
}  // namespace vayl
