/*
 * Checks two functions that rename frame columns in place, one by a naming strategy and one by
 * explicit name pairs. Both report through a Status, and a refused call has to leave the names as
 * they were.
 */
#include "engine/checks/frame_renames.h"

#include <gtest/gtest.h>

namespace vayl {
namespace {

using frame::Frame;

// Column i holds the single value i, so a test can tell from the value whether a column kept its
// place while its name changed.
Frame frame_of(std::vector<std::string> names) {
  std::vector<frame::Column> columns;
  for (size_t i = 0; i < names.size(); ++i) columns.push_back(frame::make_int64_column({int64_t(i)}));
  return Frame(std::move(names), std::move(columns));
}

TEST(ChecksFrameRenames, NormalizeFrameColumns) {
  Frame f = frame_of({"Order Date", "customerID", "x"});
  ASSERT_TRUE(normalize_frame_columns(f, "snake_case").ok());
  EXPECT_EQ(f.names(), (std::vector<std::string>{"order_date", "customer_id", "x"}));
  EXPECT_EQ(f.column(1).value<int64_t>(0), 1);

  // Two pairs collide here, but order_date at index 3 repeats an earlier result before A at index
  // 4 does, so the error names that pair.
  Frame clash = frame_of({"a", "Order Date", "b", "order_date", "A"});
  Status s = normalize_frame_columns(clash, "snakecase");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().display(), "normalized input column collision: Order Date and order_date -> order_date");
  EXPECT_EQ(clash.names(), (std::vector<std::string>{"a", "Order Date", "b", "order_date", "A"}));
}

TEST(ChecksFrameRenames, RenameOutputColumns) {
  Frame f = frame_of({"cust_id", "total"});
  ASSERT_TRUE(rename_output_columns(f, {}).ok());
  ASSERT_TRUE(rename_output_columns(f, {{"nothing", "here"}}).ok());
  EXPECT_EQ(f.names(), (std::vector<std::string>{"cust_id", "total"}));
  ASSERT_TRUE(rename_output_columns(f, {{"cust_id", "CustomerId"}}).ok());
  EXPECT_EQ(f.names(), (std::vector<std::string>{"CustomerId", "total"}));
  // The new name is already held by the other column.
  Status s = rename_output_columns(f, {{"CustomerId", "total"}});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().display().rfind("failed to rename output columns: ", 0), 0u) << s.error().display();
  EXPECT_EQ(f.names(), (std::vector<std::string>{"CustomerId", "total"}));
}

}  // namespace
}  // namespace vayl
