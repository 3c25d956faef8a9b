// TempDir: a new, uniquely named directory inside the system's temporary directory, removed with
// everything in it when the owning object is dropped.
//
// Threading: one owner; the directory's contents are the owner's business. Moving transfers the
// removal duty; copying is deleted.
#pragma once

#include <filesystem>
#include <string_view>

#include "lib/base/result.h"

namespace vayl {

class TempDir {
 public:
  // Creates "<system temp>/<prefix><random uuid>". Errors: the operating system's I/O error.
  static Result<TempDir> create(std::string_view prefix = "vayl-");

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Removes the directory and its contents; failures are ignored.
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  void remove();
  std::filesystem::path path_;  // empty after a move
};

}  // namespace vayl
