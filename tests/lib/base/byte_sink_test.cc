#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "lib/base/byte_sink.h"
#include "lib/base/file.h"
#include "lib/base/temp_dir.h"

namespace vayl {
namespace {

// Records what was put and how; every other operation is unused here.
class RecordingStore final : public ObjectStore {
 public:
  std::string root_location() const override { return "mem://root"; }
  std::string location(std::string_view key) const override { return "mem://root/" + std::string(key); }
  std::optional<std::string> key_of(std::string_view) const override { return std::nullopt; }
  Result<std::optional<std::string>> get(std::string_view) const override { return std::nullopt; }
  Result<std::string> get_range(std::string_view, std::uint64_t, std::uint64_t) const override {
    return Error::message("unused");
  }
  Result<std::shared_ptr<ByteSource>> open_source(std::string_view) const override { return Error::message("unused"); }
  Result<std::optional<ObjectHead>> head(std::string_view) const override { return std::nullopt; }
  Status put(std::string_view key, std::string_view bytes) const override {
    std::lock_guard<std::mutex> lock(mu_);
    objects_[std::string(key)] = "put:" + std::string(bytes);
    return ok_status();
  }
  Status put_file(std::string_view key, const std::filesystem::path& local_path) const override {
    VAYL_ASSIGN_OR_RETURN(std::string bytes, read_file_bytes(local_path));
    std::lock_guard<std::mutex> lock(mu_);
    objects_[std::string(key)] = "file:" + bytes;
    spilled_ = local_path;
    return ok_status();
  }
  Result<std::optional<std::string>> put_if_absent(std::string_view, std::string_view) const override {
    return std::nullopt;
  }
  Result<std::optional<std::string>> put_if_match(std::string_view, std::string_view, std::string_view) const override {
    return std::nullopt;
  }
  Result<std::vector<ObjectListing>> list(std::string_view) const override { return std::vector<ObjectListing>{}; }
  Status remove(std::string_view) const override { return ok_status(); }

  mutable std::mutex mu_;
  mutable std::map<std::string, std::string> objects_;
  mutable std::filesystem::path spilled_;
};

Status write_text(ByteSink& sink, std::string_view text) {
  return sink.write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(ByteSink, ObjectStoreSinkPutsWholeObjectsAtCloseOnly) {
  auto store = std::make_shared<RecordingStore>();
  // Within the memory limit: one put of the bytes.
  auto small = open_object_store_sink(store, "a/small", 8);
  ASSERT_TRUE(small.ok());
  ASSERT_TRUE(write_text(**small, "abc").ok());
  ASSERT_TRUE(write_text(**small, "defgh").ok());
  EXPECT_TRUE(store->objects_.empty());
  ASSERT_TRUE((*small)->close().ok());
  EXPECT_EQ(store->objects_["a/small"], "put:abcdefgh");
  EXPECT_EQ((*small)->bytes_written(), 8);

  // Beyond it: the bytes go to a temporary file, streamed up and removed afterwards.
  auto large = open_object_store_sink(store, "a/large", 8);
  ASSERT_TRUE(large.ok());
  ASSERT_TRUE(write_text(**large, "abcdef").ok());
  ASSERT_TRUE(write_text(**large, "ghijkl").ok());
  ASSERT_TRUE((*large)->close().ok());
  EXPECT_EQ(store->objects_["a/large"], "file:abcdefghijkl");
  EXPECT_FALSE(std::filesystem::exists(store->spilled_));

  // Dropped without close: nothing appears, no file is left.
  {
    auto dropped = open_object_store_sink(store, "a/dropped", 4);
    ASSERT_TRUE(dropped.ok());
    ASSERT_TRUE(write_text(**dropped, "0123456789").ok());
  }
  EXPECT_EQ(store->objects_.count("a/dropped"), 0u);
}

// A file sink's bytes past its early writeback and page-cache drops (tens of MiB) are exactly the
// bytes written, with and without write-behind, and a cut back into a dropped range keeps only
// what is before the cut.
TEST(ByteSink, FileSinkKeepsEveryByteThroughWriteBehindAndCutBack) {
  auto dir = TempDir::create("vayl-sink-test-");
  ASSERT_TRUE(dir.ok());
  const size_t piece = (size_t(3) << 20) + 4097;  // not a multiple of a page or of a step
  std::vector<uint8_t> bytes(piece);
  for (bool write_behind : {true, false}) {
    SCOPED_TRACE(write_behind);
    const auto path = dir->path() / (write_behind ? "behind.bin" : "plain.bin");
    auto sink = open_file_sink(path, FileSinkOptions{.write_behind = write_behind});
    ASSERT_TRUE(sink.ok());
    std::string expected;
    auto write_piece = [&](uint8_t seed) {
      for (size_t i = 0; i < piece; ++i) bytes[i] = uint8_t(seed + i * 131 + (i >> 12));
      ASSERT_TRUE((*sink)->write(bytes.data(), bytes.size()).ok());
      expected.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    };
    for (uint8_t k = 0; k < 20; ++k) write_piece(k);  // about 60 MiB
    const int64_t cut = int64_t(piece) * 3 + 17;      // inside the first, dropped window
    ASSERT_TRUE((*sink)->truncate(cut).ok());
    expected.resize(size_t(cut));
    for (uint8_t k = 50; k < 62; ++k) write_piece(k);
    ASSERT_TRUE(write_text(**sink, "tail").ok());
    expected += "tail";
    EXPECT_EQ((*sink)->bytes_written(), int64_t(expected.size()));
    ASSERT_TRUE((*sink)->close().ok());
    auto read = read_file_bytes(path);
    ASSERT_TRUE(read.ok());
    EXPECT_TRUE(*read == expected);
  }
}

}  // namespace
}  // namespace vayl
