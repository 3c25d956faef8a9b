// The column writers' dictionary: dense indices in first-seen order, checked against a map, for
// texts of every length (values differing in one byte anywhere, so every compared word counts)
// and for integer keys past the table's early growth steps; index_all stops where asked.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "lib/formats/parquet/writer/chunk_encoder.h"

namespace vayl::parquet::writer_detail {
namespace {

template <class Key, class Ref>
void expect_first_seen(Dictionary<Key>& dict, const std::vector<Key>& keys, const std::vector<Ref>& refs) {
  std::map<Ref, uint32_t> seen;
  for (size_t i = 0; i < keys.size(); ++i) {
    const uint32_t want = seen.emplace(refs[i], uint32_t(seen.size())).first->second;
    ASSERT_EQ(dict.index(keys[i]), want) << i;
  }
  ASSERT_EQ(dict.size(), seen.size());
  for (const auto& [ref, at] : seen) EXPECT_EQ(Ref(dict.entries()[at]), ref);
}

TEST(ParquetDictionary, TextsOfEveryLengthInFirstSeenOrder) {
  // Every length up to 40, each base value and its variants with one byte changed at each position.
  std::vector<std::string> pool;
  std::mt19937 rng(3);
  for (size_t len = 0; len <= 40; ++len) {
    std::string base(len, '\0');
    for (char& c : base) c = char('a' + rng() % 3);
    pool.push_back(base);
    for (size_t at = 0; at < len; ++at) {
      std::string v = base;
      v[at] = char(v[at] ^ 0x40);
      pool.push_back(v);
    }
  }
  std::vector<std::string_view> keys;
  std::vector<std::string> refs;
  for (int i = 0; i < 60000; ++i) {
    const std::string& v = pool[rng() % pool.size()];
    keys.push_back(v);
    refs.push_back(v);
  }
  Dictionary<std::string_view> dict;
  dict.reserve(32768);
  expect_first_seen(dict, keys, refs);
}

TEST(ParquetDictionary, IntegerKeysPastTheGrowthSteps) {
  std::mt19937_64 rng(9);
  for (size_t distinct : {size_t(5), size_t(3000), size_t(20000)}) {
    std::vector<uint64_t> keys64;
    std::vector<uint32_t> keys32;
    for (int i = 0; i < 50000; ++i) {
      const uint64_t k = rng() % distinct;
      keys64.push_back(k * 0x9E3779B97F4A7C15ull);
      keys32.push_back(uint32_t(k * 2654435761u));
    }
    Dictionary<uint64_t> d64;
    d64.reserve(32768);
    expect_first_seen(d64, keys64, keys64);
    Dictionary<uint32_t> d32;  // no reserve: grows a slot doubling at a time
    expect_first_seen(d32, keys32, keys32);
  }
}

TEST(ParquetDictionary, IndexAllMatchesIndexAndStopsWhereAsked) {
  std::mt19937 rng(4);
  std::vector<uint32_t> keys(5000);
  for (uint32_t& k : keys) k = rng() % 700;
  Dictionary<uint32_t> one, all;
  std::vector<uint32_t> want, got(keys.size());
  for (uint32_t k : keys) want.push_back(one.index(k));
  size_t added = 0;
  EXPECT_EQ(all.index_all(keys.size(), [&](size_t i) { return keys[i]; }, got.data(),
                          [&](size_t, bool is_new) {
                            added += is_new;
                            return true;
                          }),
            keys.size());
  EXPECT_EQ(got, want);
  EXPECT_EQ(added, one.size());
  Dictionary<uint32_t> cut;
  EXPECT_EQ(cut.index_all(keys.size(), [&](size_t i) { return keys[i]; }, got.data(),
                          [&](size_t i, bool) { return i + 1 < 100; }),
            100u);
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 100, want.begin()));
}

}  // namespace
}  // namespace vayl::parquet::writer_detail
