// Lexical path normalisation and the file-name helpers of local paths.
#include "lib/base/path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace vayl {
namespace {

namespace fs = std::filesystem;

TEST(BasePath, NormalizePath) {
  EXPECT_EQ(normalize_path("a/./b/../c"), fs::path("a") / "c");
  EXPECT_EQ(normalize_path("../x"), fs::path("..") / "x");
  // An empty result is spelled "." and not left as an empty path.
  EXPECT_EQ(normalize_path(""), fs::path("."));
  EXPECT_EQ(normalize_path("a/.."), fs::path("."));
  EXPECT_EQ(normalize_path("/.."), fs::path("/"));
  // The first ".." cancels a, the second meets the root and is dropped; in the relative path below
  // it has nothing to cancel and stays in front.
  EXPECT_EQ(normalize_path("/a/../../b"), fs::path("/b"));
  EXPECT_EQ(normalize_path("a/../../b"), fs::path("..") / "b");
  EXPECT_EQ(normalize_path("a//b/"), fs::path("a") / "b");
}

TEST(BasePath, NormalizeKeepsDotDotAfterSymlink) {
  fs::path dir = fs::temp_directory_path() / ("vayl-norm-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  // The seed can repeat between runs, and creating the link throws if a leftover one exists.
  fs::remove_all(dir);
  fs::create_directories(dir / "real" / "inner");
  // On disk link/.. is real, so cancelling the pair would turn real/x into dir/x.
  fs::create_directory_symlink(dir / "real" / "inner", dir / "link");
  // Through a link ".." is not resolved lexically: link/.. is not dir.
  EXPECT_EQ(normalize_path(dir / "link" / ".." / "x"), dir / "link" / ".." / "x");
  EXPECT_EQ(normalize_path(dir / "real" / ".." / "x"), dir / "x");
  fs::remove_all(dir);
}

TEST(BasePath, FileNameAndStem) {
  EXPECT_EQ(file_name_text("a/b.tar.gz"), "b.tar.gz");
  EXPECT_EQ(file_stem_text("a/b.tar.gz"), "b.tar");
  // A leading dot starts the name, not an extension.
  EXPECT_EQ(file_stem_text(".env"), ".env");
  EXPECT_EQ(file_stem_text("data."), "data");
  // Neither ".." nor the root names a file.
  EXPECT_EQ(file_name_text("a/.."), std::nullopt);
  EXPECT_EQ(file_name_text("/"), std::nullopt);
  EXPECT_EQ(file_name_text("a/b/"), "b");
}

}  // namespace
}  // namespace vayl
