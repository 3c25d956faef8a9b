#include "lib/base/byte_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "lib/base/file.h"
#include "lib/base/temp_dir.h"

namespace vayl {
namespace {

// VAYL_SINK_WRITE_BEHIND=0 turns write-behind off (for comparisons); anything else leaves it on.
bool write_behind_enabled() {
  static const bool on = [] {
    const char* text = std::getenv("VAYL_SINK_WRITE_BEHIND");
    return text == nullptr || std::strcmp(text, "0") != 0;
  }();
  return on;
}

// Write-behind: every kWriteBehindStep bytes the sink starts the kernel's writeback of what it
// wrote since (sync_file_range, no wait), and once more than two kWriteBehindWindow of written
// bytes are not yet confirmed on disk, waits for the oldest window and drops its pages from the
// page cache; close() starts the writeback of the rest and drops what of it is clean. The dirty
// pages of a large output stay bounded (about three windows) instead of
// piling up to the kernel's dirty limit, and the freed pages are the ones the next writes take,
// which on a machine short of free memory is much cheaper than fresh pages (each needing reclaim).
// It changes no byte and promises nothing more or less about durability (no fsync either way).
constexpr int64_t kWriteBehindStep = int64_t(4) << 20;
constexpr int64_t kWriteBehindWindow = int64_t(16) << 20;

class FileSink final : public ByteSink {
 public:
  FileSink(UniqueFile f, bool write_behind) : f_(std::move(f)), write_behind_(write_behind) {}
  Status write(const uint8_t* data, size_t n) override {
    if (n && std::fwrite(data, 1, n, f_.get()) != n) return Error::io(errno);
    written_ += int64_t(n);
    if (write_behind_ && written_ - started_ >= kWriteBehindStep) VAYL_TRY(write_behind());
    return ok_status();
  }
  Status truncate(int64_t size) override {
    if (size < 0 || size > written_) return Error::message("byte sink cut back outside its bytes");
    std::FILE* f = f_.get();
    if (std::fflush(f) != 0) return Error::io(errno);
    if (::ftruncate(::fileno(f), off_t(size)) != 0) return Error::io(errno);
    if (std::fseek(f, long(size), SEEK_SET) != 0) return Error::io(errno);
    written_ = size;
    started_ = std::min(started_, size);
    dropped_ = std::min(dropped_, size);
    return ok_status();
  }
  Status close() override {
    std::FILE* f = f_.release();
    if (f == nullptr) return ok_status();
    bool flushed = std::fflush(f) == 0;
    int e = errno;
    if (flushed && write_behind_) {
      // Starts the writeback of the rest and drops whatever of it is already clean; waits for
      // nothing.
      const int fd = ::fileno(f);
      if (::sync_file_range(fd, started_, 0, SYNC_FILE_RANGE_WRITE) == 0) {
        ::posix_fadvise(fd, dropped_, 0, POSIX_FADV_DONTNEED);
      }
    }
    if (std::fclose(f) != 0 && flushed) return Error::io(errno);
    if (!flushed) return Error::io(e);
    return ok_status();
  }

 private:
  // Hands the buffered bytes to the kernel, starts their writeback and, past two windows behind,
  // waits for the oldest window and drops it from the page cache. A file system without
  // sync_file_range (or refusing it) only loses the early writeback: nothing here is needed for
  // the bytes to be written.
  Status write_behind() {
    std::FILE* f = f_.get();
    if (std::fflush(f) != 0) return Error::io(errno);
    const int fd = ::fileno(f);
    if (::sync_file_range(fd, started_, written_ - started_, SYNC_FILE_RANGE_WRITE) != 0) {
      write_behind_ = false;
      return ok_status();
    }
    started_ = written_;
    while (started_ - dropped_ > 2 * kWriteBehindWindow) {
      if (::sync_file_range(fd, dropped_, kWriteBehindWindow,
                            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
        // A write-back failure shows here first; the kernel reports it again at close.
        return Error::io(errno);
      }
      ::posix_fadvise(fd, dropped_, kWriteBehindWindow, POSIX_FADV_DONTNEED);
      dropped_ += kWriteBehindWindow;
    }
    return ok_status();
  }

  UniqueFile f_;
  bool write_behind_;
  int64_t started_ = 0;  // writeback started for the bytes before this offset
  int64_t dropped_ = 0;  // bytes before this offset are on disk and out of the page cache
};

class ObjectStoreSink final : public ByteSink {
 public:
  ObjectStoreSink(std::shared_ptr<const ObjectStore> store, std::string key, size_t memory_limit)
      : store_(std::move(store)), key_(std::move(key)), memory_limit_(memory_limit) {}

  Status write(const uint8_t* data, size_t n) override {
    if (!spill_ && memory_.size() + n > memory_limit_) {
      VAYL_ASSIGN_OR_RETURN(TempDir dir, TempDir::create("vayl-upload-"));
      dir_.emplace(std::move(dir));
      // Read back at close() at once: its pages stay cached.
      VAYL_ASSIGN_OR_RETURN(std::unique_ptr<ByteSink> file,
                            open_file_sink(dir_->path() / "object", FileSinkOptions{.write_behind = false}));
      spill_ = std::move(file);
      VAYL_TRY(spill_->write(memory_.data(), memory_.size()));
      std::vector<uint8_t>().swap(memory_);
    }
    if (spill_) {
      VAYL_TRY(spill_->write(data, n));
    } else {
      memory_.insert(memory_.end(), data, data + n);
    }
    written_ += int64_t(n);
    return ok_status();
  }

  Status truncate(int64_t size) override {
    if (size < 0 || size > written_) return Error::message("byte sink cut back outside its bytes");
    if (spill_) {
      VAYL_TRY(spill_->truncate(size));
    } else {
      memory_.resize(size_t(size));
    }
    written_ = size;
    return ok_status();
  }

  Status close() override {
    if (!spill_) {
      return store_->put(key_, std::string_view(reinterpret_cast<const char*>(memory_.data()), memory_.size()));
    }
    VAYL_TRY(spill_->close());
    Status st = store_->put_file(key_, dir_->path() / "object");
    dir_.reset();  // removes the temporary file
    return st;
  }

 private:
  std::shared_ptr<const ObjectStore> store_;
  std::string key_;
  size_t memory_limit_;
  std::vector<uint8_t> memory_;
  std::optional<TempDir> dir_;
  std::unique_ptr<ByteSink> spill_;
};

}  // namespace

Status ByteSink::truncate(int64_t) { return Error::message("this byte sink cannot cut back its bytes"); }

Result<std::unique_ptr<ByteSink>> open_object_store_sink(std::shared_ptr<const ObjectStore> store, std::string key,
                                                         size_t memory_limit) {
  if (!store) return Error::message("object store sink needs a store");
  return std::unique_ptr<ByteSink>(std::make_unique<ObjectStoreSink>(std::move(store), std::move(key), memory_limit));
}

Result<std::unique_ptr<ByteSink>> ObjectStore::open_sink(std::string_view key) const {
  // The sink borrows this store (the caller keeps it alive): an aliasing pointer owns nothing.
  std::shared_ptr<const ObjectStore> self(std::shared_ptr<const ObjectStore>(), this);
  return open_object_store_sink(std::move(self), std::string(key));
}

Result<std::unique_ptr<ByteSink>> open_file_sink(const std::filesystem::path& path, FileSinkOptions options) {
  VAYL_ASSIGN_OR_RETURN(UniqueFile f, open_unique_file(path, "wb"));
  return std::unique_ptr<ByteSink>(std::make_unique<FileSink>(std::move(f), options.write_behind && write_behind_enabled()));
}

Status BufferSink::write(const uint8_t* data, size_t n) {
  out_.insert(out_.end(), data, data + n);
  written_ += int64_t(n);
  return ok_status();
}

}  // namespace vayl
