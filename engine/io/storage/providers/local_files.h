// Small file-system operations of the local storage client, each returning the operating
// system's error unchanged: existence that tells "absent" from "unreadable", whole-file reads,
// and writes and copies that go through a temporary sibling renamed into place, so that a reader
// never sees a half-written file.
//
// Thread-safe; no state.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace vayl {

// std::fopen with the path in the platform's own encoding (wide on Windows). "x" in the mode
// asks for exclusive creation.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

// True when `ec` says the path (or one of its parents) does not exist.
bool is_not_found_error(const std::error_code& ec);

// The path's status (symbolic links followed), nothing when it does not exist, or the I/O error
// when its metadata cannot be read for another reason (a permission error is no absence).
Result<std::optional<std::filesystem::file_status>> status_if_exists(
    const std::filesystem::path& path);

// The whole content of a file.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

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

// Internals of write_file_replacing.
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
