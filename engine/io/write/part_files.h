// Part files: the names of the files that make up a directory of accepted Parquet parts or of
// rejected CSV parts, the test that tells a part file from any other file, and the listing and
// removal of the part files directly inside a local directory.
//
// Names: sequential "part-{n:05}.{ext}" (more digits above 99999) or unique "part-{uuid v4}.{ext}".
// A file is a part file for an extension when its extension (the text after its last '.', where a
// name whose only '.' is its first character has none) equals the extension without leading dots
// and its stem begins with "part-" and is longer than that; comparisons are exact and
// case-sensitive, and a name that is not valid UTF-8 never qualifies.
//
// Threading: pure functions and plain directory operations; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace vayl {

// `extension` without its leading '.' characters.
std::string_view trim_leading_dots(std::string_view extension);

// "part-" + `number` zero-padded to at least five digits + "." + extension.
std::string part_file_name(std::uint64_t number, std::string_view extension);

// "part-" + a fresh random UUID + "." + extension.
std::string unique_part_file_name(std::string_view extension);

// Whether the last path component of `name_or_path` ('/' and '\' both separate) is a part-file
// name for `extension`.
bool is_part_file(std::string_view name_or_path, std::string_view extension);

// The part files (regular files only, not recursive) directly inside `directory`, sorted by file
// name bytewise. An empty path, a missing path and a regular file give an empty list.
// Errors: the operating system's I/O error of opening or reading the directory.
Result<std::vector<std::filesystem::path>> list_part_files(const std::filesystem::path& directory,
                                                           std::string_view extension);

// Deletes the part files directly inside `directory` and returns how many. An empty or missing
// path gives 0; a regular file at the path is replaced by an empty directory (missing ancestors
// created) and gives 0. Errors: the first I/O error; files deleted before it stay deleted.
Result<std::uint64_t> remove_part_files(const std::filesystem::path& directory,
                                        std::string_view extension);

}  // namespace vayl
