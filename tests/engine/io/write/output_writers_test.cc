#include "engine/io/write/output_writers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <unistd.h>

#include "engine/core/core_error.h"
#include "lib/formats/csv/writer.h"

namespace vayl {
namespace {

namespace fs = std::filesystem;
using frame::Frame;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SinkOutputWriters : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vayl_writers_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SinkOutputWriters, RejectedCsvQuotesOnlyWhatNeedsIt) {
  Frame rows({"id", "note", "amount"},
             {frame::make_int64_column({1, 2, std::nullopt, 4}),
              frame::make_text_column({"plain", "a,b", "say \"hi\"\nbye", std::string()}),
              frame::make_float64_column({1.5, 2.0, std::nullopt, -0.25})});
  auto out = write_rejected_csv(rows, dir_ / "a/b/rejected.csv");
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(slurp(*out),
            "id,note,amount\n"
            "1,plain,1.5\n"
            "2,\"a,b\",2.0\n"
            ",\"say \"\"hi\"\"\nbye\",\n"
            "4,\"\",-0.25\n");
  // A directory in the way of the file is the system's error, unchanged.
  fs::create_directories(dir_ / "taken.csv");
  auto bad = write_rejected_csv(rows, dir_ / "taken.csv");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is_io());
}

TEST_F(SinkOutputWriters, RowErrorsJsonListsRowsWithErrors) {
  auto out = write_row_errors_json(dir_ / "x/errors.json",
                                   {std::nullopt, std::string("[{\"rule\":\"not_null\"}]"), std::nullopt,
                                    std::string("[]")});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(slurp(*out), "[{\"row_index\":1,\"errors\":[{\"rule\":\"not_null\"}]},{\"row_index\":3,\"errors\":[]}]");
  auto none = write_row_errors_json(dir_ / "none.json", {std::nullopt});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(slurp(*none), "[]");
}

TEST_F(SinkOutputWriters, CopyCreatesDirectoriesAndReplaces) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "src.txt") << "new";
  std::ofstream(dir_ / "old.txt") << "old content";
  auto out = copy_file_creating_dirs(dir_ / "src.txt", dir_ / "deep/er/copy.txt");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(slurp(dir_ / "deep/er/copy.txt"), "new");
  ASSERT_TRUE(copy_file_creating_dirs(dir_ / "src.txt", dir_ / "old.txt").ok());
  EXPECT_EQ(slurp(dir_ / "old.txt"), "new");
  auto missing = copy_file_creating_dirs(dir_ / "absent.txt", dir_ / "y.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is_io());
  EXPECT_EQ(missing.error().display(), "No such file or directory");
}

}  // namespace
}  // namespace vayl
