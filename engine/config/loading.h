// Configuration loading entry points: reading a configuration, its env variables, and loading it
// for a run into one LoadedRunConfig.
//
// load_root_config prepares everything a run needs before its first entity: the configuration
// read and rendered with the run's variables, the loaded profile's catalogs, storages and lineage
// laid over it (each replacing the configuration's section as a whole), the StorageResolver, the
// CatalogRegistry, the report location, the run id and the start time. The configuration file is
// read again on every call; nothing is written anywhere.
//
// Names that later become parts of paths are refused when they could leave their base directory
// (empty, ".", "..", beginning with a drive such as "C:", or holding '/', '\' or NUL): a caller's
// run id and every entity name.
//
// Threading: runs on the caller's thread, holds no lock, keeps no state between calls.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/config/catalog_resolution.h"
#include "engine/config/load_options.h"
#include "engine/config/model.h"
#include "engine/config/resolve_config_path.h"
#include "engine/config/storage_resolution.h"
#include "engine/core/storage/location.h"
#include "engine/vars/variable_map.h"
#include "lib/base/result.h"

namespace vayl {

// What load_root_config gives a run; owned by that run, read-only.
struct LoadedRunConfig {
  RootConfig config;                     // rendered, with the profile's sections laid over it
  std::string config_path;               // the path as given, normalised
  std::string config_dir;                // the configuration base's directory, normalised
  StorageResolver storage_resolver;      // owns the configuration base
  CatalogRegistry catalogs;
  std::optional<StorageTarget> report_target;
  std::optional<std::string> report_base;  // local path text, or the uri of an object store
  std::string run_id;
  std::string started_at;  // RFC 3339 UTC
  std::chrono::steady_clock::time_point started;
  bool full_refresh = false;
};

// parse_root_config with no variables.
Result<RootConfig> read_root_config(const std::filesystem::path& config_path);

// collect_config_env_vars, with every failure turned into an empty map.
VariableMap config_env_vars(const std::filesystem::path& config_path);

// Each section given replaces the configuration's section as a whole; absent ones leave it.
RootConfig apply_profile_sections(RootConfig config, const std::optional<CatalogsConfig>& catalogs,
                                  const std::optional<StoragesConfig>& storages,
                                  const std::optional<LineageConfig>& lineage);

// The run's variables: an empty map when the options carry no profile; otherwise the profile's
// variables, then the configuration's env variables (read leniently) on top, with ${VAR}
// references expanded (resolve_variables). The template step later lays the env section over
// this map once more, as written.
Result<VariableMap> merge_run_variables(const std::filesystem::path& config_path,
                                        const RunProfile& profile);

// Loads the configuration for a run. `variables` are the run's merged and expanded variables.
Result<LoadedRunConfig> load_root_config(const std::filesystem::path& config_path, ConfigBase base,
                                         const RunOptions& options, VariableMap variables);

// True when `name` can be one component of a path without leaving its base: not empty, not "."
// or "..", not beginning with a drive letter and ':', and without '/', '\' or NUL.
bool is_safe_path_name(std::string_view name);

}  // namespace vayl
