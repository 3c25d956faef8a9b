/*
 * Makes a fresh directory and deletes it again; a non-empty path_ marks the object that must do
 * the deleting.
 */
#include "lib/base/temp_dir.h"

#include <string>
#include <system_error>

#include "lib/base/uuid.h"

namespace vayl {

namespace fs = std::filesystem;

Result<TempDir> TempDir::create(std::string_view prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return Error::io(ec);
  fs::path dir = base / (std::string(prefix) + uuid_v4());
  // An existing directory gives false with ec clear; reporting file_exists keeps this object from
  // adopting it and later deleting it.
  if (!fs::create_directory(dir, ec)) {
    return Error::io(ec ? ec : std::make_error_code(std::errc::file_exists));
  }
  return TempDir(std::move(dir));
}

// A moved-from path has an unspecified value, so clearing it leaves a single object with the duty
// to delete.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() { remove(); }

void TempDir::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  path_.clear();
}

}  // namespace vayl
