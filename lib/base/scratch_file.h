// ScratchFile: a private temporary file for data that outgrows memory, read and written at
// positions. Created with an exclusive, unguessable name ("{prefix}XXXXXX", mode 0600) in a given
// directory or the system's temporary directory, and removed when the object is dropped, so a
// failure part-way leaves no file behind (a crash of the process can).
//
// Errors are the operating system's I/O errors naming the operation and the file ("failed to
// write {path}: No space left on device"); a read past the end is "failed to read {path}: the
// file ended early".
//
// Threading: write_at and read_at may be called from several threads at once (positional I/O,
// no shared file offset) on ranges that do not overlap a write in progress. Move-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "lib/base/result.h"

namespace vayl {

class ScratchFile {
 public:
  // A new empty file in `directory` (empty: std::filesystem::temp_directory_path(), which follows
  // TMPDIR on POSIX and TMP/TEMP on Windows).
  static Result<ScratchFile> create(const std::filesystem::path& directory, std::string_view prefix);

  ScratchFile(ScratchFile&& other) noexcept;
  ScratchFile& operator=(ScratchFile&& other) noexcept;
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  // Closes and removes the file; failures are ignored.
  ~ScratchFile();

  // Writes all `size` bytes at `offset` (the file grows as needed).
  Status write_at(uint64_t offset, const void* data, size_t size) const;
  // Reads exactly `size` bytes at `offset`.
  Status read_at(uint64_t offset, void* data, size_t size) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  ScratchFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  void close_and_remove();

  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace vayl
