// Object keys, output file names and small path-text helpers shared by every storage type.
//
// Keys use '/' only. A path or key is file-like when its last component (both '/' and '\'
// separate components; trailing separators are ignored) contains a '.' that is not its first
// character: a.csv and a. are file-like; a, .hidden, . and .. are not.
//
// All functions are pure text operations and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vayl {

// The file-like rule above.
bool is_file_like(std::string_view path);

// Trims '/' from both ends of `base`; "{base}/{name}" when something is left, else `name`.
std::string join_key(std::string_view base, std::string_view name);

// Naming mode 0 on keys: the trimmed base itself when it is file-like, else join_key.
std::string output_key(std::string_view base, std::string_view name);

// Naming mode 2 on keys: join_key of the trimmed base's parent (text before its last '/', empty
// when none) when the base is file-like, else join_key of the base.
std::string sibling_key(std::string_view base, std::string_view name);

// "{stem}{suffix}.{extension}" (leading '.' removed from the extension), or
// "{stem}.{extension}" when the suffix is empty.
std::string output_file_name(std::string_view stem, std::string_view suffix,
                             std::string_view extension);

// The longest prefix of whole UTF-8 characters no longer than `max_bytes`.
std::string truncate_utf8(std::string_view text, size_t max_bytes);

// Every '\' becomes '/', then '/' is trimmed from both ends.
std::string normalize_slashes(std::string_view text);

// Trims '/' from both ends of each part; an empty a gives b, an empty b gives a, else "{a}/{b}".
std::string join_path_parts(std::string_view a, std::string_view b);

// `text` without '/' at either end.
std::string_view trim_slashes(std::string_view text);

}  // namespace vayl
