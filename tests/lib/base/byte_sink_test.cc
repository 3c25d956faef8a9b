#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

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

// Sizes around the sink's units: the alignment of its direct writes (at least a page), its
// writes through the page cache (256 KiB), the offset where a file goes direct (1 MiB) and its
// direct buffer (4 MiB).
constexpr size_t kAlign = 4096;
constexpr size_t kCached = size_t(256) << 10;
constexpr size_t kDirectFrom = size_t(1) << 20;
constexpr size_t kBuffer = size_t(4) << 20;

// The byte at offset i of a test file: no period that lines up with a page or a buffer.
uint8_t byte_at(size_t i, uint8_t seed) { return uint8_t(seed + i * 131 + (i >> 9) + (i >> 21) * 7); }

// Writes [from, to) of the pattern into `sink` in pieces of `piece` bytes (the last shorter) and
// appends the same to `expected`.
void write_span(ByteSink& sink, std::string& expected, size_t from, size_t to, size_t piece, uint8_t seed = 0) {
  std::vector<uint8_t> bytes;
  for (size_t at = from; at < to;) {
    const size_t n = std::min(piece, to - at);
    bytes.resize(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = byte_at(at + i, seed);
    ASSERT_TRUE(sink.write(bytes.data(), n).ok());
    expected.append(reinterpret_cast<const char*>(bytes.data()), n);
    at += n;
  }
}

void expect_file(const std::filesystem::path& path, const std::string& expected) {
  auto read = read_file_bytes(path);
  ASSERT_TRUE(read.ok()) << read.error().display();
  ASSERT_EQ(read->size(), expected.size());
  EXPECT_TRUE(*read == expected);
}

// The file holds exactly the bytes written, direct or through the page cache, for sizes at the
// edges of the alignment and the buffer and for write patterns from single bytes to writes
// spanning buffers.
TEST(ByteSink, FileSinkWritesExactlyTheBytesForEverySizeAndPattern) {
  auto dir = TempDir::create("vayl-sink-test-");
  ASSERT_TRUE(dir.ok());
  struct Case {
    size_t size;
    size_t piece;
  };
  const Case cases[] = {
      {0, 1},
      {1, 1},
      {kAlign - 1, 1},
      {kAlign, kAlign},
      {kAlign + 1, 7},
      {kCached - 1, 65536},
      {kCached, kCached},
      {kCached + 1, 4099},
      {kDirectFrom - 1, 100003},
      {kDirectFrom, kDirectFrom},
      {kDirectFrom + 1, kDirectFrom + 1},
      {kDirectFrom + kBuffer - 1, 65536},
      {kDirectFrom + kBuffer, kBuffer},
      {kDirectFrom + kBuffer + 1, kBuffer + 1},
      {kDirectFrom + 3 * kBuffer + kAlign + 17, (size_t(5) << 20) + 3},  // writes spanning buffers, an odd tail
      {2 * kBuffer + 999, 4093},
  };
  for (bool direct : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "direct " << direct << " size " << c.size << " piece " << c.piece);
      const auto path = dir->path() / "out.bin";
      auto sink = open_file_sink(path, FileSinkOptions{.direct = direct});
      ASSERT_TRUE(sink.ok());
      std::string expected;
      write_span(**sink, expected, 0, c.size, c.piece);
      EXPECT_EQ((*sink)->bytes_written(), int64_t(c.size));
      ASSERT_TRUE((*sink)->close().ok());
      expect_file(path, expected);
    }
  }
  // One byte at a time across a buffer boundary, then a large write.
  const auto path = dir->path() / "bytes.bin";
  auto sink = open_file_sink(path);
  ASSERT_TRUE(sink.ok());
  std::string expected;
  write_span(**sink, expected, 0, kBuffer - 5000, kBuffer);
  write_span(**sink, expected, kBuffer - 5000, kBuffer + 5000, 1);
  write_span(**sink, expected, kBuffer + 5000, 3 * kBuffer + 11, 3 * kBuffer);
  ASSERT_TRUE((*sink)->close().ok());
  expect_file(path, expected);
}

// A cut back keeps the bytes before the cut and writing goes on after it: within the buffer, into
// bytes already written to the file (at and off an aligned offset), back to nothing, twice in a row.
TEST(ByteSink, FileSinkCutsBackIntoTheBufferAndIntoTheFile) {
  auto dir = TempDir::create("vayl-sink-test-");
  ASSERT_TRUE(dir.ok());
  struct Cut {
    size_t before;             // bytes written before the cut
    std::vector<size_t> cuts;  // sizes cut back to, one after another
    size_t after;              // bytes written after it
  };
  constexpr size_t kTwoBuffers = kDirectFrom + 2 * kBuffer + 100;  // direct writes in the file
  const Cut cases[] = {
      {1000, {10}, 5000},                                              // within the buffer
      {kDirectFrom + kBuffer + 500, {kDirectFrom + kBuffer + 100}, 200},  // within it, past a direct write
      {kTwoBuffers, {kDirectFrom + kBuffer + 12345}, 3 * kBuffer + 7},  // into direct bytes, off alignment
      {kTwoBuffers, {kDirectFrom + kBuffer}, kBuffer},                  // at a direct buffer's end
      {kTwoBuffers, {5 * kAlign}, 10},                                  // into the first bytes, aligned
      {kTwoBuffers, {kDirectFrom - 3}, 2 * kBuffer},                    // into the first bytes, off it
      {3 * kCached + 5, {kCached + 7}, 2 * kDirectFrom + kBuffer},      // before going direct, then on
      {kDirectFrom + kBuffer + 1, {0}, kBuffer + kAlign + 1},           // back to nothing
      {kDirectFrom + 3 * kBuffer + 5, {2 * kBuffer + 9, kAlign + 1, kAlign - 1}, kBuffer},  // again and again
      {kDirectFrom + kBuffer, {kDirectFrom + kBuffer - 1}, 0},          // the last byte taken back
  };
  for (bool direct : {true, false}) {
    for (const Cut& c : cases) {
      SCOPED_TRACE(testing::Message() << "direct " << direct << " before " << c.before << " cut " << c.cuts[0]);
      const auto path = dir->path() / "cut.bin";
      auto sink = open_file_sink(path, FileSinkOptions{.direct = direct});
      ASSERT_TRUE(sink.ok());
      std::string expected;
      write_span(**sink, expected, 0, c.before, 1 << 20);
      for (size_t cut : c.cuts) {
        ASSERT_TRUE((*sink)->truncate(int64_t(cut)).ok());
        expected.resize(cut);
        EXPECT_EQ((*sink)->bytes_written(), int64_t(cut));
      }
      // Different bytes after the cut than before it, so that a stale byte shows.
      write_span(**sink, expected, expected.size(), expected.size() + c.after, 777777, 99);
      EXPECT_EQ((*sink)->bytes_written(), int64_t(expected.size()));
      EXPECT_FALSE((*sink)->truncate(int64_t(expected.size()) + 1).ok());
      ASSERT_TRUE((*sink)->close().ok());
      expect_file(path, expected);
    }
  }
}

// The pages of [from, to) of a file that are in the page cache.
size_t cached_pages(const std::filesystem::path& path, size_t from, size_t to) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return size_t(-1);
  void* map = ::mmap(nullptr, to, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return size_t(-1);
  std::vector<unsigned char> resident((to + kAlign - 1) / kAlign);
  size_t cached = 0;
  if (::mincore(map, to, resident.data()) == 0) {
    for (size_t i = from / kAlign; i < to / kAlign; ++i) cached += resident[i] & 1;
  } else {
    cached = size_t(-1);
  }
  ::munmap(map, to);
  return cached;
}

bool on_tmpfs(const std::filesystem::path& dir) {
  struct statfs fs;
  return ::statfs(dir.c_str(), &fs) == 0 && fs.f_type == 0x01021994;
}

// Full direct buffers are written around the page cache: after close their pages are not cached
// (on a file system that takes direct writes; tmpfs pages are the file itself).
TEST(ByteSink, FileSinkLeavesFullBuffersOutOfThePageCache) {
  auto dir = TempDir::create("vayl-sink-test-");
  ASSERT_TRUE(dir.ok());
  if (on_tmpfs(dir->path())) GTEST_SKIP() << "temporary directory on tmpfs";
  const auto path = dir->path() / "cold.bin";
  auto sink = open_file_sink(path, FileSinkOptions{.write_behind = false});
  ASSERT_TRUE(sink.ok());
  std::string expected;
  write_span(**sink, expected, 0, kDirectFrom + 2 * kBuffer + 100, kBuffer / 3);
  ASSERT_TRUE((*sink)->close().ok());
  EXPECT_EQ(cached_pages(path, kDirectFrom, kDirectFrom + 2 * kBuffer), 0u);
  expect_file(path, expected);
}

// Many files written at once: a bounded number go direct, the others through the page cache, all
// with their exact bytes; once they are closed a new file goes direct again.
TEST(ByteSink, FileSinksWrittenAtOnceGoDirectUpToABound) {
  auto dir = TempDir::create("vayl-sink-test-");
  ASSERT_TRUE(dir.ok());
  const bool check_cache = !on_tmpfs(dir->path());
  constexpr size_t kFiles = 20;  // more than the sink writes directly at once
  constexpr size_t kSize = kDirectFrom + kBuffer + 5000;
  std::vector<std::unique_ptr<ByteSink>> sinks;
  std::vector<std::string> expected(kFiles);
  for (size_t i = 0; i < kFiles; ++i) {
    auto sink = open_file_sink(dir->path() / ("f" + std::to_string(i)), FileSinkOptions{.write_behind = false});
    ASSERT_TRUE(sink.ok());
    sinks.push_back(std::move(*sink));
  }
  for (size_t at = 0; at < kSize; at += 100000) {
    for (size_t i = 0; i < kFiles; ++i) {
      write_span(*sinks[i], expected[i], at, std::min(kSize, at + 100000), 100000, uint8_t(i));
    }
  }
  size_t direct = 0;
  for (size_t i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(sinks[i]->close().ok());
    const auto path = dir->path() / ("f" + std::to_string(i));
    // Before reading the file back, which caches it.
    if (check_cache) direct += cached_pages(path, kDirectFrom, kDirectFrom + kBuffer) == 0 ? 1 : 0;
    expect_file(path, expected[i]);
  }
  if (!check_cache) return;
  EXPECT_EQ(direct, 16u);
  const auto path = dir->path() / "after.bin";
  auto sink = open_file_sink(path, FileSinkOptions{.write_behind = false});
  ASSERT_TRUE(sink.ok());
  std::string bytes;
  write_span(**sink, bytes, 0, kSize, 1 << 20);
  ASSERT_TRUE((*sink)->close().ok());
  EXPECT_EQ(cached_pages(path, kDirectFrom, kDirectFrom + kBuffer), 0u);
  expect_file(path, bytes);
}

// A writable directory on a file system that refuses direct I/O (VAYL_TEST_NO_DIRECT_DIR, else the
// first mount found), or nothing.
std::optional<std::filesystem::path> directory_without_direct_io() {
  std::vector<std::string> candidates;
  if (const char* given = std::getenv("VAYL_TEST_NO_DIRECT_DIR")) candidates.emplace_back(given);
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string device, where;
    fields >> device >> where;
    candidates.push_back(where);
  }
  for (const std::string& where : candidates) {
    if (::access(where.c_str(), W_OK) != 0) continue;
    const std::filesystem::path probe = std::filesystem::path(where) / ".vayl-direct-probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_DIRECT, 0600);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(probe.c_str());
    } else if (errno == EINVAL) {
      ::unlink(probe.c_str());
      return std::filesystem::path(where);
    }
  }
  return std::nullopt;
}

// Where direct I/O is refused the sink writes the same bytes through the page cache, cut backs
// included, and reports no error.
TEST(ByteSink, FileSinkFallsBackWhereDirectIoIsRefused) {
  std::optional<std::filesystem::path> where = directory_without_direct_io();
  if (!where) GTEST_SKIP() << "no writable file system refusing direct I/O here";
  std::string dir_name = (*where / "vayl-sink-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir_name.data()), nullptr);
  struct Remove {
    std::filesystem::path dir;
    ~Remove() { std::filesystem::remove_all(dir); }
  } remove{dir_name};
  const auto path = remove.dir / "fallback.bin";
  auto sink = open_file_sink(path);
  ASSERT_TRUE(sink.ok());
  std::string expected;
  write_span(**sink, expected, 0, 2 * kBuffer + 333, 100000);
  ASSERT_TRUE((*sink)->truncate(kBuffer + 5).ok());
  expected.resize(kBuffer + 5);
  write_span(**sink, expected, expected.size(), expected.size() + kBuffer, 65536, 7);
  ASSERT_TRUE((*sink)->close().ok());
  expect_file(path, expected);
}

// A failing write or open is the system's error naming the file, direct or not.
TEST(ByteSink, FileSinkErrorsNameTheFile) {
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct);
    auto sink = open_file_sink("/dev/full", FileSinkOptions{.direct = direct});
    ASSERT_TRUE(sink.ok());
    std::string expected;
    std::vector<uint8_t> bytes(kBuffer + 1, 'x');
    Status st = (*sink)->write(bytes.data(), bytes.size());
    if (st.ok()) st = (*sink)->close();
    ASSERT_FALSE(st.ok());
    ASSERT_TRUE(st.error().is_io());
    EXPECT_EQ(st.error().as<IoError>()->code(), std::error_code(ENOSPC, std::generic_category()));
    EXPECT_NE(st.error().display().find("/dev/full"), std::string::npos) << st.error().display();
  }
  // A regular file whose writes fail past a point (a file size limit): the failure of a full
  // buffer's write, direct or not, shows by close at the latest.
  auto dir = TempDir::create("vayl-sink-test-");
  ASSERT_TRUE(dir.ok());
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* const saved_handler = std::signal(SIGXFSZ, SIG_IGN);
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct);
    const auto path = dir->path() / "limited.bin";
    auto sink = open_file_sink(path, FileSinkOptions{.direct = direct});
    ASSERT_TRUE(sink.ok());
    struct rlimit limited = saved;
    limited.rlim_cur = 6 << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    std::vector<uint8_t> bytes(kBuffer, 'y');
    Status st = ok_status();
    for (int i = 0; i < 4 && st.ok(); ++i) st = (*sink)->write(bytes.data(), bytes.size());
    if (st.ok()) st = (*sink)->close();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_FALSE(st.ok());
    ASSERT_TRUE(st.error().is_io());
    EXPECT_EQ(st.error().as<IoError>()->code(), std::error_code(EFBIG, std::generic_category()));
    EXPECT_NE(st.error().display().find(path.string()), std::string::npos) << st.error().display();
  }
  std::signal(SIGXFSZ, saved_handler);
  auto missing = open_file_sink("/nonexistent-vayl-dir/a.bin");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().display().find("failed to write /nonexistent-vayl-dir/a.bin"), std::string::npos);
}

}  // namespace
}  // namespace vayl
