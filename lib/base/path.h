// Lexical path normalisation and the file-name helpers of local paths.
//
// normalize_path works component by component: a drive or UNC prefix and a root separator are
// kept, "." components dropped, a ".." removes the normal component before it unless the path so
// far is a symbolic link (checked without following it; unreadable metadata counts as no link),
// a ".." directly under an absolute root is dropped, any other ".." is kept. An empty result is
// ".". It never reports a file-system error.
//
// Thread-safe; normalize_path reads file metadata, the others are pure.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "lib/base/result.h"

namespace vayl {

std::filesystem::path normalize_path(const std::filesystem::path& path);

// The path's last component as text (invalid UTF-8 replaced by U+FFFD), or nothing when the path
// has no file name (empty, a root, or ending in ".." or "." after trailing separators).
std::optional<std::string> file_name_text(const std::filesystem::path& path);

// file_name_text without its last extension: "a.tar.gz" gives "a.tar", ".env" stays ".env".
std::optional<std::string> file_stem_text(const std::filesystem::path& path);

// Creates the parent directory of `path` with all missing ancestors; a path without a parent
// needs nothing. Fails with the operating system's I/O error.
Status ensure_parent_dir(const std::filesystem::path& path);

// The stem of a file name under the rule above (text after the last '.' removed, unless that '.'
// is the first character).
std::string file_stem_of_name(const std::string& name);

}  // namespace vayl
