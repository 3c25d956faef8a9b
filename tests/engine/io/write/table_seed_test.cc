#include "engine/io/write/table_seed.h"

#include <gtest/gtest.h>

namespace vayl {
namespace {

TEST(ReadTableSeed, RenamesEachBatchAndSeedsItsKeys) {
  std::vector<UniqueConstraint> constraints;
  constraints.emplace_back(UniqueKeySpec{{"OrderId"}, {"order_id"}, false});
  std::vector<frame::Frame> batches;
  batches.emplace_back(std::vector<std::string>{"OrderId"},
                       std::vector<frame::Column>{frame::make_int64_column({1, 2})});
  batches.emplace_back(std::vector<std::string>{"OrderId"},
                       std::vector<frame::Column>{frame::make_int64_column({2, 3})});
  ASSERT_TRUE(table_batches_to_frame(constraints, std::move(batches), {{"OrderId", "order_id"}}).ok());
  EXPECT_EQ(constraints[0].target_keys_count(), 3u);
  EXPECT_EQ(constraints[0].seen_keys_count(), 3u);

  EXPECT_TRUE(table_batches_to_frame(constraints, {}, {}).ok());
  EXPECT_EQ(constraints[0].seen_keys_count(), 3u);
}

}  // namespace
}  // namespace vayl
