#include "engine/config/resolve_config_path.h"

#include "engine/io/storage/core/path.h"

namespace vayl {


ConfigBase local_config_base(const std::filesystem::path& config_path) {
  if (config_path.empty() || config_path == config_path.root_path()) return ConfigBase{"."};
  return ConfigBase{config_path.parent_path()};
}

std::filesystem::path join_config_path(const std::filesystem::path& base,
                                       const std::filesystem::path& path) {
  if (path.is_absolute()) return normalize_path(path);
  return normalize_path(base / path);
}

std::string local_uri(const std::filesystem::path& path) { return "local://" + normalize_path(path).string(); }

}  // namespace vayl
