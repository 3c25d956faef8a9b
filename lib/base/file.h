// Portable file access: every reader and writer opens, reads, maps and replaces files through
// these, never through std::fopen(path.c_str()), so that paths keep the platform's own encoding
// (wide characters on Windows, where std::filesystem::path::c_str() is a wchar_t*).
//
// Each operation returns the operating system's error unchanged (Error::io): existence that tells
// "absent" from "unreadable", whole-file and prefix reads, read-only memory maps, and writes and
// copies that go through a temporary sibling renamed into place, so that a reader never sees a
// half-written file.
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

}  // namespace vayl
