#include "lib/base/byte_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "lib/base/file.h"
#include "lib/base/temp_dir.h"

namespace vayl {
namespace {

// A setting read once: VAYL_{name}=0 turns the feature off (for comparisons); anything else, or
// unset, leaves it on.
bool setting_on(const char* name) {
  const char* text = std::getenv(name);
  return text == nullptr || std::strcmp(text, "0") != 0;
}

bool write_behind_enabled() {
  static const bool on = setting_on("VAYL_SINK_WRITE_BEHIND");
  return on;
}

bool direct_enabled() {
  static const bool on = setting_on("VAYL_SINK_DIRECT");
  return on;
}

std::string failed_to_write(const std::filesystem::path& path) { return "failed to write " + path.string(); }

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

// The write-behind state of one file: what of it is handed to the kernel is the caller's to say.
// A file system without sync_file_range (or refusing it) only loses the early writeback: nothing
// here is needed for the bytes to be written.
class WriteBehind {
 public:
  explicit WriteBehind(bool on) : on_(on) {}

  // True when the bytes before `end` (all handed to the kernel by then) are worth a step.
  bool due(int64_t end) const { return on_ && end - started_ >= kWriteBehindStep; }

  // Starts the writeback of the bytes before `end` and, past two windows behind, waits for the
  // oldest window and drops it from the page cache. Fails only with a writeback error.
  Status step(int fd, int64_t end) {
    if (!on_) return ok_status();
    if (::sync_file_range(fd, started_, end - started_, SYNC_FILE_RANGE_WRITE) != 0) {
      on_ = false;
      return ok_status();
    }
    started_ = end;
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

  // At close, with every byte handed to the kernel: starts the writeback of the rest and drops
  // whatever of it is already clean; waits for nothing.
  void finish(int fd) {
    if (on_ && ::sync_file_range(fd, started_, 0, SYNC_FILE_RANGE_WRITE) == 0) {
      ::posix_fadvise(fd, dropped_, 0, POSIX_FADV_DONTNEED);
    }
  }

  // The file was cut back to `size` bytes.
  void cut(int64_t size) {
    started_ = std::min(started_, size);
    dropped_ = std::min(dropped_, size);
  }

 private:
  bool on_;
  int64_t started_ = 0;  // writeback started for the bytes before this offset
  int64_t dropped_ = 0;  // bytes before this offset are on disk and out of the page cache
};

// Writes through the C library's buffered stream (and so the page cache), with write-behind.
class FileSink final : public ByteSink {
 public:
  FileSink(UniqueFile f, std::filesystem::path path, bool write_behind)
      : f_(std::move(f)), path_(std::move(path)), behind_(write_behind) {}
  Status write(const uint8_t* data, size_t n) override {
    if (n && std::fwrite(data, 1, n, f_.get()) != n) return Error::io(errno, failed_to_write(path_));
    written_ += int64_t(n);
    if (behind_.due(written_)) {
      if (std::fflush(f_.get()) != 0) return Error::io(errno, failed_to_write(path_));
      VAYL_TRY(behind_.step(::fileno(f_.get()), written_));
    }
    return ok_status();
  }
  Status truncate(int64_t size) override {
    if (size < 0 || size > written_) return Error::message("byte sink cut back outside its bytes");
    std::FILE* f = f_.get();
    if (std::fflush(f) != 0) return Error::io(errno, failed_to_write(path_));
    if (::ftruncate(::fileno(f), off_t(size)) != 0) return Error::io(errno, failed_to_write(path_));
    if (std::fseek(f, long(size), SEEK_SET) != 0) return Error::io(errno, failed_to_write(path_));
    written_ = size;
    behind_.cut(size);
    return ok_status();
  }
  Status close() override {
    std::FILE* f = f_.release();
    if (f == nullptr) return ok_status();
    bool flushed = std::fflush(f) == 0;
    int e = errno;
    if (flushed) behind_.finish(::fileno(f));
    if (std::fclose(f) != 0 && flushed) return Error::io(errno, failed_to_write(path_));
    if (!flushed) return Error::io(e, failed_to_write(path_));
    return ok_status();
  }

 private:
  UniqueFile f_;
  std::filesystem::path path_;
  WriteBehind behind_;
};

#if defined(__linux__)

// Bytes gathered per direct write; the buffer is allocated when the file goes direct and reused.
constexpr size_t kDirectBufferBytes = size_t(4) << 20;
// Bytes gathered per write through the page cache (a file's first bytes, or all of them where
// direct I/O is refused).
constexpr size_t kCachedBufferBytes = size_t(256) << 10;
// A file goes direct once this many bytes are in it: reports, logs, manifests and state files
// stay below it and keep ordinary writes.
constexpr int64_t kDirectFromBytes = int64_t(1) << 20;
// Files written directly at once in the process, each holding up to two direct buffers: beyond
// it a file goes on through the page cache (until one of them is closed), which bounds the
// buffers of, say, a table write with many partition files open to 128 MiB.
constexpr int kMaxDirectFiles = 16;
// The least alignment of direct writes (offsets, lengths and memory): a page, so that no direct
// write covers part of a file system block.
constexpr size_t kDirectMinAlign = 4096;

std::atomic<int> direct_files{0};

struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};
using AlignedBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

// All `n` bytes at `offset`, or false with errno set.
bool pwrite_all(int fd, const uint8_t* data, size_t n, int64_t offset) {
  while (n > 0) {
    const ssize_t put = ::pwrite(fd, data, n, off_t(offset));
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (put == 0) {
      errno = EIO;
      return false;
    }
    data += put;
    n -= size_t(put);
    offset += put;
  }
  return true;
}

// One write at a time on a thread of its own (started at the first), so that the thread filling
// the next buffer does not wait for the device. Used by one thread; the writing thread only
// touches the bytes it was given, until wait() returns.
class BackgroundWrite {
 public:
  BackgroundWrite() = default;
  BackgroundWrite(const BackgroundWrite&) = delete;
  BackgroundWrite& operator=(const BackgroundWrite&) = delete;
  ~BackgroundWrite() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // Starts writing `n` bytes at `offset` of `fd`; the bytes must stay until wait().
  // REQUIRES: no write in flight (wait() returned since the last start()).
  void start(int fd, const uint8_t* data, size_t n, int64_t offset) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      job_ = Job{fd, data, n, offset};
      busy_ = true;
    }
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { run(); });
    } else {
      cv_.notify_all();
    }
  }

  // Waits for the write in flight (if any): 0, or the errno it failed with.
  int wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return !busy_; });
    return std::exchange(error_, 0);
  }

 private:
  struct Job {
    int fd = -1;
    const uint8_t* data = nullptr;
    size_t n = 0;
    int64_t offset = 0;
  };

  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      cv_.wait(lock, [this] { return busy_ || stop_; });
      if (!busy_) return;  // stopped, nothing in flight
      const Job job = job_;
      lock.unlock();
      const int error = pwrite_all(job.fd, job.data, job.n, job.offset) ? 0 : errno;
      lock.lock();
      error_ = error;
      busy_ = false;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
  Job job_;
  bool busy_ = false;
  bool stop_ = false;
  int error_ = 0;
};

// The alignment direct I/O on the regular file `fd` needs (offsets and lengths; memory), or nothing
// when the kernel says the file cannot be written that way. Where the kernel does not report it, a
// page.
std::optional<std::pair<size_t, size_t>> direct_alignment(int fd) {
  size_t offset_align = kDirectMinAlign;
  size_t memory_align = kDirectMinAlign;
#if defined(STATX_DIOALIGN)
  struct statx sx;
  std::memset(&sx, 0, sizeof sx);
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) == 0 && (sx.stx_mask & STATX_DIOALIGN) != 0) {
    if (sx.stx_dio_offset_align == 0) return std::nullopt;  // no direct I/O on this file
    offset_align = std::max<size_t>(offset_align, sx.stx_dio_offset_align);
    memory_align = std::max<size_t>(memory_align, sx.stx_dio_mem_align);
  }
#endif
  const auto power_of_two = [](size_t v) { return (v & (v - 1)) == 0; };
  if (!power_of_two(offset_align) || !power_of_two(memory_align) || offset_align > kCachedBufferBytes ||
      memory_align > kCachedBufferBytes) {
    return std::nullopt;
  }
  return std::pair<size_t, size_t>(offset_align, memory_align);
}

// Writes large outputs around the page cache. Appending into fresh page-cache pages costs far more
// kernel time than the write itself on some machines, and an output written front to back is not
// read back soon. The bytes are gathered in an aligned buffer of the sink's own: a file's first
// kDirectFromBytes go through the page cache as usual (in writes of kCachedBufferBytes, with
// write-behind), so small files (reports, logs, manifests) are written as before; from there on
// every full buffer of kDirectBufferBytes is written with direct I/O (O_DIRECT) at its offset, and
// at close the aligned head of the rest directly, its last partial unit through the page cache, so
// that the file holds exactly the bytes written. Where the file system refuses direct I/O
// (setting O_DIRECT or the first direct write failing with EINVAL) the sink goes on through the
// page cache with the same bytes. At most kMaxDirectFiles files are written directly at once.
//
// Once a direct write has succeeded, full buffers are written by a thread of the sink while the
// caller fills a second buffer (a direct write waits for the device: about 3 ms per buffer here);
// a failure of that write is reported by the next write, cut back or close.
//
// Invariant: the file holds exactly the first flushed_ bytes (its size is flushed_) once the
// background write (if any) is done; the buffer holds the len_ bytes after them. In direct mode
// flushed_ is a multiple of the alignment.
class DirectFileSink final : public ByteSink {
 public:
  DirectFileSink(int fd, std::filesystem::path path, bool readable, bool write_behind)
      : fd_(fd), path_(std::move(path)), behind_(write_behind) {
    std::optional<std::pair<size_t, size_t>> align = readable ? direct_alignment(fd) : std::nullopt;
    if (align) {
      align_ = align->first;
      memory_align_ = align->second;
    } else {
      mode_ = Mode::Buffered;
    }
  }

  ~DirectFileSink() override {
    if (fd_ >= 0) {
      // As a stream would on closing: what is buffered is written; errors are dropped.
      (void)write_rest();
      ::close(fd_);
      release_direct();
    }
  }

  Status write(const uint8_t* data, size_t n) override {
    while (n > 0) {
      if (!buffer_) {
        VAYL_ASSIGN_OR_RETURN(buffer_, allocate_buffer(kCachedBufferBytes));
      }
      const size_t room = capacity() - len_;
      const size_t take = std::min(n, room);
      std::memcpy(buffer_.get() + len_, data, take);
      len_ += take;
      data += take;
      n -= take;
      written_ += int64_t(take);
      if (take == room) VAYL_TRY(write_full_buffer());
    }
    return ok_status();
  }

  Status truncate(int64_t size) override {
    if (size < 0 || size > written_) return Error::message("byte sink cut back outside its bytes");
    if (size >= flushed_) {
      len_ = size_t(size - flushed_);
      written_ = size;
      return ok_status();
    }
    // Into bytes already in the file: the file is cut back to `size` (in direct mode to the
    // aligned offset at or below it, the bytes from there to `size` read back into the buffer).
    VAYL_TRY(finish_background());
    const int64_t keep = mode_ == Mode::Direct ? size / int64_t(align_) * int64_t(align_) : size;
    if (keep < size) {
      // A whole unit: the file holds at least one past `keep` (flushed_ is aligned and > size).
      const ssize_t got = pread_full(fd_, buffer_.get(), align_, keep);
      if (got < 0) return Error::io(errno, failed_to_write(path_));
      if (size_t(got) < size_t(size - keep)) return Error::io(EIO, failed_to_write(path_));
    }
    if (::ftruncate(fd_, off_t(keep)) != 0) return Error::io(errno, failed_to_write(path_));
    flushed_ = keep;
    len_ = size_t(size - keep);
    written_ = size;
    behind_.cut(keep);
    return ok_status();
  }

  Status close() override {
    if (fd_ < 0) return ok_status();
    Status st = write_rest();
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && st.ok()) return Error::io(errno, failed_to_write(path_));
    release_direct();
    buffer_.reset();
    spare_.reset();
    return st;
  }

 private:
  enum class Mode {
    Cached,    // through the page cache so far; goes direct past kDirectFromBytes
    Direct,    // full buffers written with O_DIRECT
    Buffered,  // through the page cache for good (direct I/O refused or not possible)
  };

  // The bytes the buffer takes before it is written out. Through the page cache the writes end at
  // aligned offsets, so that the file can go direct after any of them.
  size_t capacity() const {
    if (mode_ == Mode::Direct) return kDirectBufferBytes;
    return kCachedBufferBytes - size_t(flushed_ % int64_t(align_));
  }

  // Writes the full buffer at flushed_; a cached file past kDirectFromBytes goes direct after it.
  Status write_full_buffer() {
    if (mode_ == Mode::Direct && direct_proven_) {
      // On the sink's thread, while the caller fills the other buffer.
      VAYL_TRY(finish_background());
      if (!spare_) {
        VAYL_ASSIGN_OR_RETURN(spare_, allocate_buffer(kDirectBufferBytes));
      }
      background_.start(fd_, buffer_.get(), len_, flushed_);
      flushed_ += int64_t(len_);
      std::swap(buffer_, spare_);
      len_ = 0;
      return ok_status();
    }
    VAYL_TRY(write_at(buffer_.get(), len_));
    len_ = 0;
    if (mode_ == Mode::Cached && flushed_ >= kDirectFromBytes) VAYL_TRY(try_direct());
    return ok_status();
  }

  // Sets O_DIRECT when a direct slot is free (else stays cached, to try again after the next
  // write) and takes the direct buffer.
  Status try_direct() {
    if (flushed_ % int64_t(align_) != 0) return ok_status();  // after a cut back: at the next write
    if (direct_files.fetch_add(1, std::memory_order_relaxed) >= kMaxDirectFiles) {
      direct_files.fetch_sub(1, std::memory_order_relaxed);
      return ok_status();
    }
    holds_slot_ = true;
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_DIRECT) != 0) {
      mode_ = Mode::Buffered;
      release_direct();
      return ok_status();
    }
    mode_ = Mode::Direct;
    VAYL_ASSIGN_OR_RETURN(buffer_, allocate_buffer(kDirectBufferBytes));
    return ok_status();
  }

  void release_direct() {
    if (holds_slot_) direct_files.fetch_sub(1, std::memory_order_relaxed);
    holds_slot_ = false;
  }

  // Waits for the full buffer written in the background, if any.
  Status finish_background() {
    const int error = background_.wait();
    if (error != 0) return Error::io(error, failed_to_write(path_));
    return ok_status();
  }

  Result<AlignedBuffer> allocate_buffer(size_t bytes) const {
    AlignedBuffer b(static_cast<uint8_t*>(std::aligned_alloc(memory_align_, bytes)));
    if (!b) return Error::io(ENOMEM, failed_to_write(path_));
    return b;
  }

  // Writes `n` buffered bytes at flushed_: in direct mode (n a multiple of the alignment), else
  // through the page cache with write-behind.
  Status write_at(const uint8_t* data, size_t n) {
    if (mode_ == Mode::Direct) {
      if (pwrite_all(fd_, data, n, flushed_)) {
        direct_proven_ = true;
        flushed_ += int64_t(n);
        return ok_status();
      }
      // Refused at the first direct write: the same bytes through the page cache. A direct
      // write's partial progress is rewritten from flushed_.
      if (errno != EINVAL || direct_proven_ || !clear_direct()) return Error::io(errno, failed_to_write(path_));
      mode_ = Mode::Buffered;
    }
    if (!pwrite_all(fd_, data, n, flushed_)) return Error::io(errno, failed_to_write(path_));
    flushed_ += int64_t(n);
    if (behind_.due(flushed_)) VAYL_TRY(behind_.step(fd_, flushed_));
    return ok_status();
  }

  // Writes what the buffer holds: in direct mode its aligned head directly and the tail through
  // the page cache (O_DIRECT cleared), so that no padding is written.
  Status write_rest() {
    VAYL_TRY(finish_background());
    if (len_ > 0) {
      size_t head = 0;
      if (mode_ == Mode::Direct) {
        head = len_ / align_ * align_;
        if (head > 0) VAYL_TRY(write_at(buffer_.get(), head));
        if (mode_ == Mode::Direct && head < len_) {
          if (!clear_direct()) return Error::io(errno, failed_to_write(path_));
          mode_ = Mode::Buffered;
        }
      }
      if (head < len_) VAYL_TRY(write_at(buffer_.get() + head, len_ - head));
      len_ = 0;
    }
    behind_.finish(fd_);  // the bytes that went through the page cache
    return ok_status();
  }

  bool clear_direct() {
    const int flags = ::fcntl(fd_, F_GETFL);
    return flags >= 0 && ::fcntl(fd_, F_SETFL, flags & ~O_DIRECT) == 0;
  }

  int fd_;
  std::filesystem::path path_;
  WriteBehind behind_;
  Mode mode_ = Mode::Cached;
  bool holds_slot_ = false;     // counted in direct_files
  bool direct_proven_ = false;  // a direct write succeeded: a later EINVAL is an error
  size_t align_ = 1;
  size_t memory_align_ = kDirectMinAlign;
  AlignedBuffer buffer_;  // the bytes after flushed_
  AlignedBuffer spare_;   // the full buffer written in the background, then free
  size_t len_ = 0;
  int64_t flushed_ = 0;
  // Declared last: destroyed (its thread joined) first, before the buffers it may write from.
  BackgroundWrite background_;
};

#endif  // __linux__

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
                            open_file_sink(dir_->path() / "object", FileSinkOptions{.write_behind = false, .direct = false}));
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
  const bool write_behind = options.write_behind && write_behind_enabled();
#if defined(__linux__)
  if (options.direct && direct_enabled()) {
    // Readable too, for reading back a partly cut unit; a file we may only write is written
    // through the page cache.
    bool readable = true;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EACCES) {
      readable = false;
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    }
    if (fd < 0) return Error::io(errno != 0 ? errno : EIO, failed_to_write(path));
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      return std::unique_ptr<ByteSink>(std::make_unique<DirectFileSink>(fd, path, readable, write_behind));
    }
    // Not a regular file (a device, a pipe): a stream as below, which needs no offsets.
    UniqueFile f(::fdopen(fd, "wb"));
    if (!f) {
      const int e = errno;
      ::close(fd);
      return Error::io(e, failed_to_write(path));
    }
    return std::unique_ptr<ByteSink>(std::make_unique<FileSink>(std::move(f), path, write_behind));
  }
#endif
  VAYL_ASSIGN_OR_RETURN(UniqueFile f, open_unique_file(path, "wb"));
  return std::unique_ptr<ByteSink>(std::make_unique<FileSink>(std::move(f), path, write_behind));
}

Status BufferSink::write(const uint8_t* data, size_t n) {
  out_.insert(out_.end(), data, data + n);
  written_ += int64_t(n);
  return ok_status();
}

}  // namespace vayl
