// Configuration paths: the configuration base and the joining of relative configuration paths to it.
//
// A configuration's relative local paths (source and sink paths on local storage, env.file, state
// paths) are taken relative to the directory of the configuration file. ConfigBase carries that
// directory; join_config_path anchors one path to it.
//
// Threading: pure functions (normalisation may read file metadata to see symbolic links).
#pragma once

#include <filesystem>
#include <string>

namespace vayl {

// Where the configuration lives: relative local paths are joined to `dir`. An empty `dir` stands
// for the current directory.
struct ConfigBase {
  std::filesystem::path dir;
};

// The parent of `config_path` as written (empty for a bare file name), or "." when the path has
// no parent at all (an empty path or a root).
ConfigBase local_config_base(const std::filesystem::path& config_path);

// An absolute `path` is kept, a relative one is joined to `base`; the result is normalised.
std::filesystem::path join_config_path(const std::filesystem::path& base,
                                       const std::filesystem::path& path);

// "local://" followed by the normalised path in the platform's syntax.
std::string local_uri(const std::filesystem::path& path);

}  // namespace vayl
