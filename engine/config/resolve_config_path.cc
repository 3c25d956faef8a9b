#include "engine/config/resolve_config_path.h"

namespace vayl {

namespace {

// Lexical normalisation until the storage layer's normalize_path is available.
std::filesystem::path normalized(const std::filesystem::path& path) {
  std::filesystem::path out = path.lexically_normal();
  if (out.has_relative_path() && !out.has_filename()) out = out.parent_path();
  if (out.empty()) return ".";
  return out;
}

}  // namespace

ConfigBase local_config_base(const std::filesystem::path& config_path) {
  if (config_path.empty() || config_path == config_path.root_path()) return ConfigBase{"."};
  return ConfigBase{config_path.parent_path()};
}

std::filesystem::path join_config_path(const std::filesystem::path& base,
                                       const std::filesystem::path& path) {
  if (path.is_absolute()) return normalized(path);
  return normalized(base / path);
}

std::string local_uri(const std::filesystem::path& path) { return "local://" + normalized(path).string(); }

}  // namespace vayl
