/*
 * Writes small frames with write_parquet_file and reads them back, covering the accepted
 * compression words, a refused one and a frame without rows.
 */
#include "engine/io/write/parquet_file.h"

#include <gtest/gtest.h>

#include "engine/core/core_error.h"
#include "engine/io/read/parquet_reader.h"
#include "tests/engine/io/read/read_test_util.h"

namespace vayl {
namespace {

using testing_read::cells;
using testing_read::TempDir;

TEST(ParquetSinkFile, CompressionWordsRowGroupsAndEmptiedFrame) {
  TempDir dir;
  frame::Frame f({"x"}, {frame::make_int64_column({1, 2, 3, 4, 5})});
  SinkOptions o;
  // Five rows in groups of two need three row groups, the last holding one row, so the read must
  // join them in order.
  o.row_group_size = 2;
  for (std::string c : {"uncompressed", "snappy", "gzip", "zstd"}) {
    o.compression = c;
    // The writer empties the frame it is given, so each round passes a copy and keeps f for the
    // next.
    frame::Frame copy = f;
    auto path = dir.path() / "deep" / "dir" / (c + ".parquet");
    ASSERT_TRUE(write_parquet_file(copy, path, o).ok()) << c;
    EXPECT_EQ(copy.num_columns(), 0u);
    auto back = scan_parquet_input(path, std::nullopt);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(cells(*back, "x"), (testing_read::Cells{"1", "2", "3", "4", "5"}));
  }
  // Compression words are matched by exact case, and a refused word leaves no file behind.
  o.compression = "ZSTD";
  frame::Frame copy = f;
  auto st = write_parquet_file(copy, dir.path() / "z.parquet", o);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(is_core_error(st.error(), CoreErrorKind::Config));
  EXPECT_EQ(st.error().display(), "unsupported parquet compression: ZSTD");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "z.parquet"));
  // Without rows the file still records the column name.
  frame::Frame empty({"x"}, {frame::make_int64_column({})});
  ASSERT_TRUE(write_parquet_file(empty, dir.path() / "empty.parquet", std::nullopt).ok());
  auto names = read_parquet_schema(dir.path() / "empty.parquet");
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace vayl
