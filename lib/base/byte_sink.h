// ByteSink: an append-only output of bytes, for writers of file formats that produce a file front
// to back (Parquet data files, Avro containers) without knowing where it goes: a local file, a
// buffer in memory, or an object of an object store.
//
// A sink is written by one thread at a time; it is not shareable. write() appends; close() makes
// the bytes final (a file sink flushes and closes its file and reports the error of either) and
// may be called once. After a failed write the sink's content is unspecified. bytes_written()
// counts every byte accepted so far. truncate(n) cuts the bytes back to the first n, for a writer
// that takes back what it appended last; the file and object store sinks can (the buffer sink
// refuses).
//
// Ownership: the file sink owns its open file and its buffers (256 KiB from the first write; two
// of 4 MiB once it writes directly) and closes the file on destruction when close() was not called
// (writing what it buffers, dropping errors). The buffer sink appends into a vector the caller
// owns, which must outlive it. The object store sink shares its store; it keeps the bytes in memory
// up to a limit and in a temporary local file beyond it, and puts the object at close() only, so
// the object appears whole or not at all (a sink destroyed without close() puts nothing and
// removes its temporary file). A file sink writing directly has a thread of its own for its
// writes, joined at close() or destruction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/object_store.h"
#include "lib/base/result.h"

namespace vayl {

class ByteSink {
 public:
  ByteSink() = default;
  ByteSink(const ByteSink&) = delete;
  ByteSink& operator=(const ByteSink&) = delete;
  virtual ~ByteSink() = default;

  // Appends n bytes. REQUIRES: close() has not been called.
  virtual Status write(const uint8_t* data, size_t n) = 0;
  // Makes the written bytes final. REQUIRES: called at most once.
  virtual Status close() = 0;
  // Keeps the first `size` bytes only; later writes append after them. REQUIRES: close() has not
  // been called; 0 <= size <= bytes_written(). The default refuses.
  virtual Status truncate(int64_t size);
  int64_t bytes_written() const { return written_; }

 protected:
  int64_t written_ = 0;
};

struct FileSinkOptions {
  // Starts the writeback of the written bytes early and drops from the page cache what is on disk,
  // a few tens of MiB behind the end (for outputs not read back at once). The bytes and the
  // durability are the same either way; VAYL_SINK_WRITE_BEHIND=0 turns it off everywhere.
  bool write_behind = true;
  // Writes the bytes past a file's first MiB around the page cache (direct I/O, where the
  // platform and the file system allow it; else through the page cache as above), the file's last
  // bytes through it at close; up to 16 files at once in the process, the others go on through the
  // page cache. For large outputs not read back soon: no fresh page-cache pages to fill. The bytes
  // and the durability are the same either way; VAYL_SINK_DIRECT=0 turns it off everywhere.
  bool direct = true;
};

// Creates (or truncates) a local file. Errors are the operating system's I/O error naming the
// file ("failed to write {path}: {reason}"), of the open as of any later write or the close.
Result<std::unique_ptr<ByteSink>> open_file_sink(const std::filesystem::path& path, FileSinkOptions options = {});

// Puts the object `key` of `store` at close(): from memory (ObjectStore::put) while the bytes stay
// within `memory_limit`, else from a temporary local file (ObjectStore::put_file, streamed).
// close() fails with the store's error.
Result<std::unique_ptr<ByteSink>> open_object_store_sink(std::shared_ptr<const ObjectStore> store, std::string key,
                                                         size_t memory_limit = size_t(8) << 20);

// Appends into `out`.
class BufferSink final : public ByteSink {
 public:
  explicit BufferSink(std::vector<uint8_t>& out) : out_(out) {}
  Status write(const uint8_t* data, size_t n) override;
  Status close() override { return ok_status(); }

 private:
  std::vector<uint8_t>& out_;
};

}  // namespace vayl
