// The scratch file: exclusive fresh names in the given directory, positional writes and reads
// from several threads, a read past the end and a missing directory as errors naming the file,
// and the file gone once the object is dropped (also after a move).
#include "lib/base/scratch_file.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/base/temp_dir.h"

namespace vayl {
namespace {

TEST(BaseScratchFile, PositionalIoAndRemoval) {
  auto dir = TempDir::create("vayl-scratch-test-");
  ASSERT_TRUE(dir.ok());
  auto a = ScratchFile::create(dir->path(), "keys-");
  auto b = ScratchFile::create(dir->path(), "keys-");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->path(), b->path());
  EXPECT_EQ(a->path().parent_path(), dir->path());
  EXPECT_EQ(a->path().filename().string().rfind("keys-", 0), 0u);

  // Eight threads write interleaved blocks at their own offsets; every byte reads back.
  constexpr size_t kBlock = 70'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string block(kBlock, char('a' + t));
      ASSERT_TRUE(a->write_at(uint64_t(t) * kBlock, block.data(), block.size()).ok());
    });
  }
  for (std::thread& t : threads) t.join();
  std::string back(kBlock * 8, '\0');
  ASSERT_TRUE(a->read_at(0, back.data(), back.size()).ok());
  for (size_t i = 0; i < back.size(); i += 997) ASSERT_EQ(back[i], char('a' + i / kBlock)) << i;

  char byte = 0;
  auto past = a->read_at(kBlock * 8, &byte, 1);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().display(), "failed to read " + a->path().string() + ": the file ended early");

  const std::filesystem::path moved_path = a->path();
  {
    ScratchFile moved = std::move(*a);
    EXPECT_TRUE(std::filesystem::exists(moved_path));
  }
  EXPECT_FALSE(std::filesystem::exists(moved_path));
  const std::filesystem::path other = b->path();
  *b = ScratchFile(std::move(*ScratchFile::create(dir->path(), "keys-")));  // replacing removes the old file
  EXPECT_FALSE(std::filesystem::exists(other));

  auto missing = ScratchFile::create(dir->path() / "absent", "keys-");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "failed to create " + (dir->path() / "absent" / "keys-XXXXXX").string() +
                                           ": No such file or directory");
}

}  // namespace
}  // namespace vayl
