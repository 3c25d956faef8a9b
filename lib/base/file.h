// Portable file access: every reader and writer opens, reads, maps and replaces files through
// these, never through std::fopen(path.c_str()), so that paths keep the platform's own encoding
// (wide characters on Windows, where std::filesystem::path::c_str() is a wchar_t*).
//
// Each operation returns the operating system's error (Error::io) naming the operation and the
// path ("failed to write {path}: {reason}"; error_reason gives the reason alone): existence that tells
// "absent" from "unreadable", whole-file and prefix reads, read-only memory maps, and writes and
// copies that go through a temporary sibling renamed into place, so that a reader never sees a
// half-written file. For commits that must not overwrite: creation without replacing
// (link_no_replace, write_file_no_replace) and an exclusive lock on an existing file (FileLock).
//
// Threading: no shared state; every function may be called from any thread. A MappedFile is
// owned by one thread at a time; its bytes may be read from any number of threads.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/types.h>
#endif

#include "lib/base/result.h"

namespace vayl {

// std::fopen with the path in the platform's own encoding (wide on Windows). "x" in the mode
// asks for exclusive creation. nullptr on failure, with errno set.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

// An open file that closes itself.
struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// open_file as an owned handle, or the I/O error of the failed open.
Result<UniqueFile> open_unique_file(const std::filesystem::path& path, const char* mode);

#ifndef _WIN32
// Reads up to `n` bytes at `offset` of the open file `fd` into `data`, going on after short reads
// and interrupts: the bytes read (fewer only at the end of the file), or -1 with errno set.
// Threads may read one descriptor at once (pread moves no file position).
ssize_t pread_full(int fd, void* data, size_t n, int64_t offset);

// Opens `path` to read (close-on-exec) and fills `st` with its status; a directory is refused
// with EISDIR. The descriptor, which the caller closes, or -1 with errno set.
int open_for_read(const std::filesystem::path& path, struct stat& st);
#endif

// True when `ec` says the path (or one of its parents) does not exist.
bool is_not_found_error(const std::error_code& ec);

// The path's status (symbolic links followed), nothing when it does not exist, or the I/O error
// when its metadata cannot be read for another reason (a permission error is no absence).
Result<std::optional<std::filesystem::file_status>> status_if_exists(
    const std::filesystem::path& path);

// The whole content of a file. A directory fails with EISDIR.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// At most `limit` bytes from the start of a file; `*whole` (when given) tells whether that is
// the whole file. A directory fails with EISDIR.
Result<std::string> read_file_prefix(const std::filesystem::path& path, size_t limit, bool* whole);

// How the pages of a mapped file will be read.
enum class MapAccess {
  Random,      // from many threads at once; pages are faulted in where they are first read
  Sequential,  // by one reader front to back; every page is mapped in at once where supported
};

// The whole content of one file, read-only: memory-mapped where the platform allows it (a
// non-empty regular file), else read into memory. Movable, not copyable.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  ~MappedFile() { close(); }

  // The file's bytes, or the I/O error (a directory fails with EISDIR).
  static Result<MappedFile> open(const std::filesystem::path& path,
                                 MapAccess access = MapAccess::Random);

  // Valid until close(), a move or destruction.
  std::string_view bytes() const;
  bool is_mapped() const { return map_ != nullptr; }
  // Unmaps or frees the bytes; bytes() is empty afterwards. May be called more than once.
  void close();
  // Gives back the memory of a mapped view's pages from the one holding byte `begin` up to the
  // last that ends at or before byte `end` (for a reader done with the bytes before `end`, which
  // passes its previous `end` as the next `begin`). The pages read back as the file's bytes when
  // touched again, so bytes() stays valid. Does nothing for bytes read into memory or where the
  // platform has no such advice.
  void release_pages(size_t begin, size_t end);

 private:
  void* map_ = nullptr;  // the mapped view, or nullptr when the bytes were read into buffer_
  size_t size_ = 0;
  std::string buffer_;
};

// A fresh name for a temporary sibling of `path` in the same directory ("{name}.tmp-{unique}").
std::filesystem::path temporary_sibling(const std::filesystem::path& path);

// Writes `bytes` to a temporary sibling of `path`, flushed to disk, and hands the sibling to
// `before_rename` (which may adjust it, e.g. its modification time) before renaming it over
// `path`. The sibling is removed on every failure.
template <class F>
Status write_file_replacing(const std::filesystem::path& path, std::string_view bytes,
                            F&& before_rename);
Status write_file_replacing(const std::filesystem::path& path, std::string_view bytes);

// Copies `source` to a temporary sibling of `destination`, then renames it over `destination`.
// The error is the I/O error of the failing step.
Status copy_file_replacing(const std::filesystem::path& source,
                           const std::filesystem::path& destination);

// Internals of write_file_replacing, for writers that produce their file in steps: create the
// file exclusively, write and flush it to disk; rename over an existing file; remove, ignoring
// errors.
Status write_file_synced(const std::filesystem::path& path, std::string_view bytes);
Status rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);
void remove_quietly(const std::filesystem::path& path);

// A fresh name for a hidden temporary sibling of `path` (".{name}.tmp-{unique}"): hidden so that
// readers listing a table's folders (which skip names beginning with '.') never take it for data.
std::filesystem::path hidden_temporary_sibling(const std::filesystem::path& path);

// Gives the file `from` the name `to` only when no file of that name exists, and drops the name
// `from`: true when `to` now names the file, false when `to` existed already (`from` is then left
// in place for the caller to remove). Atomic: of several callers racing for one `to`, in this
// process or others, exactly one gets true, and `to` never names a partly written file. Never
// replaces an existing `to`. POSIX: link() then unlink(); Windows: MoveFileExW without
// MOVEFILE_REPLACE_EXISTING. REQUIRES: `from` and `to` on the same file system.
Result<bool> link_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates `path` with `bytes` only when no file of that name exists: writes a hidden temporary
// sibling flushed to disk, hands it to `before_link` (which may adjust it), then link_no_replace.
// True when created, false when `path` existed. The sibling is removed on every path.
template <class F>
Result<bool> write_file_no_replace(const std::filesystem::path& path, std::string_view bytes,
                                   F&& before_link);
Result<bool> write_file_no_replace(const std::filesystem::path& path, std::string_view bytes);

// An exclusive lock on an existing file, held through an open handle and released when dropped
// (or when its process ends: a crashed holder leaves nothing behind). Advisory: it excludes only
// callers that lock the same file this way; readers are never blocked. POSIX: flock() on the file,
// so two handles in one process exclude each other as well; Windows: LockFileEx on a byte range
// past the end of any file, so that reads of the content never meet the lock. No lock file is
// created. Move-only; one thread owns a lock at a time.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  bool held() const;
  // Unlocks and closes the handle; may be called more than once.
  void release();

 private:
  friend struct FileLockAccess;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

enum class FileLockOutcome {
  Locked,  // the lock is held, and `path` named the locked file after the lock was taken
  Busy,    // another handle holds the lock of the file
  Absent,  // no file of that name exists
};

struct FileLockAttempt {
  FileLockOutcome outcome = FileLockOutcome::Absent;
  FileLock lock;  // held exactly when outcome is Locked
};

// One attempt, without waiting, to lock the file that `path` names. Files are replaced by renames:
// when `path` names another file once the lock is taken (the locked one was replaced meanwhile),
// the attempt starts again on the new file, so a Locked outcome always locks the current file.
// Any other failure is the I/O error.
Result<FileLockAttempt> try_lock_file(const std::filesystem::path& path);

template <class F>
Status write_file_replacing(const std::filesystem::path& path, std::string_view bytes,
                            F&& before_rename) {
  std::filesystem::path tmp = temporary_sibling(path);
  Status written = write_file_synced(tmp, bytes);
  if (!written.ok()) {
    remove_quietly(tmp);
    return written;
  }
  Status adjusted = before_rename(tmp);
  if (!adjusted.ok()) {
    remove_quietly(tmp);
    return adjusted;
  }
  Status renamed = rename_replacing(tmp, path);
  if (!renamed.ok()) remove_quietly(tmp);
  return renamed;
}

template <class F>
Result<bool> write_file_no_replace(const std::filesystem::path& path, std::string_view bytes,
                                   F&& before_link) {
  std::filesystem::path tmp = hidden_temporary_sibling(path);
  Status written = write_file_synced(tmp, bytes);
  if (!written.ok()) {
    remove_quietly(tmp);
    return written.take_error();
  }
  Status adjusted = before_link(tmp);
  if (!adjusted.ok()) {
    remove_quietly(tmp);
    return adjusted.take_error();
  }
  Result<bool> linked = link_no_replace(tmp, path);
  if (!linked.ok() || !*linked) remove_quietly(tmp);
  return linked;
}

}  // namespace vayl
