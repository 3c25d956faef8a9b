/*
 * Anchors configuration paths to the configuration file's directory, taken from config_base_dir so
 * that loading and later path resolution agree; both path results go through normalize_path.
 */
#include "engine/config/resolve_config_path.h"

#include "engine/config/root_reader.h"
#include "lib/base/path.h"

namespace vayl {

ConfigBase local_config_base(const std::filesystem::path& config_path) {
  return ConfigBase{config_base_dir(config_path)};
}

std::filesystem::path join_config_path(const std::filesystem::path& base,
                                       const std::filesystem::path& path) {
  if (path.is_absolute()) return normalize_path(path);
  return normalize_path(base / path);
}

std::string local_uri(const std::filesystem::path& path) {
  return "local://" + normalize_path(path).string();
}

}  // namespace vayl
