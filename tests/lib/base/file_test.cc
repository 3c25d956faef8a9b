// Portable file access: whole and prefix reads, memory maps, and replacing writes.
#include "lib/base/file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

namespace vayl {
namespace {

namespace fs = std::filesystem;

class BaseFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vayl_file_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    EXPECT_TRUE(write_file_replacing(p, bytes).ok());
    return p;
  }

  fs::path dir_;
};

bool is_errno(const Error& e, int code) {
  return e.is_io() && e.display() == Error::io(code).display();
}

TEST_F(BaseFile, PrefixReadsTellWhetherTheyHoldTheWholeFile) {
  const fs::path p = write("a.bin", "abcdef");
  struct Case {
    size_t limit;
    std::string bytes;
    bool whole;
  };
  // A limit of exactly the file's size still reads the whole file.
  for (const Case& c : {Case{0, "", false}, Case{3, "abc", false}, Case{6, "abcdef", true},
                        Case{7, "abcdef", true}, Case{SIZE_MAX, "abcdef", true}}) {
    bool whole = !c.whole;
    auto got = read_file_prefix(p, c.limit, &whole);
    ASSERT_TRUE(got.ok()) << c.limit;
    EXPECT_EQ(*got, c.bytes) << c.limit;
    EXPECT_EQ(whole, c.whole) << c.limit;
  }
  bool whole = false;
  auto empty = read_file_prefix(write("empty", ""), 0, &whole);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(whole);
}

TEST_F(BaseFile, MappedFilesHoldTheWholeContent) {
  const std::string big(3 << 20, 'x');
  for (MapAccess access : {MapAccess::Random, MapAccess::Sequential}) {
    auto mapped = MappedFile::open(write("big.bin", big), access);
    ASSERT_TRUE(mapped.ok());
    EXPECT_TRUE(mapped->is_mapped());
    EXPECT_EQ(mapped->bytes(), big);
    MappedFile moved = std::move(*mapped);
    EXPECT_TRUE(mapped->bytes().empty());
    EXPECT_EQ(moved.bytes().size(), big.size());
    moved.close();
    EXPECT_TRUE(moved.bytes().empty());
    moved.close();
  }
  // An empty file cannot be mapped and is read instead.
  auto empty = MappedFile::open(write("empty", ""));
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->is_mapped());
  EXPECT_TRUE(empty->bytes().empty());
}

TEST_F(BaseFile, FailuresAreTheSystemsErrors) {
  EXPECT_TRUE(is_errno(MappedFile::open(dir_).error(), EISDIR));
  EXPECT_TRUE(is_errno(MappedFile::open(dir_ / "missing").error(), ENOENT));
  EXPECT_TRUE(is_errno(read_file_prefix(dir_, 10, nullptr).error(), EISDIR));
  EXPECT_TRUE(is_errno(read_file_bytes(dir_ / "missing").error(), ENOENT));
  EXPECT_TRUE(is_errno(open_unique_file(dir_ / "missing", "rb").error(), ENOENT));
}

TEST_F(BaseFile, ReplacingWritesLeaveNoSiblingBehind) {
  const fs::path p = write("state.json", "old");
  EXPECT_TRUE(write_file_replacing(p, "new").ok());
  EXPECT_EQ(*read_file_bytes(p), "new");
  // A failing step before the rename keeps the old content and removes the sibling.
  Status refused = write_file_replacing(p, "lost", [](const fs::path&) -> Status { return Error::io(EACCES); });
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(*read_file_bytes(p), "new");
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir_)) entries += e.path().filename() == "state.json" ? 0 : 1;
  EXPECT_EQ(entries, 0u);
}

}  // namespace
}  // namespace vayl
