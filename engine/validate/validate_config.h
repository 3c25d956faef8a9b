// Validation and profile entry points: what the Python module and the run entry call to validate a
// configuration and to load an environment profile.
//
// Each operation reads its file again on every call, keeps no state and runs on the caller's
// thread. Failures are the readers' and validators' errors, unchanged.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/config/model.h"
#include "engine/config/resolve_config_path.h"
#include "engine/profile/profile.h"
#include "engine/vars/variable_map.h"
#include "lib/base/result.h"

namespace vayl {

struct ValidateOptions {
  std::vector<std::string> entities;  // empty: all
  VariableMap variables;              // for the template step
  std::optional<StoragesConfig> storages;
  std::optional<CatalogsConfig> catalogs;
  std::optional<LineageConfig> lineage;
};

// parse_profile, then validate_profile; nothing of a failing profile is kept.
Result<EnvironmentProfile> load_profile(const std::filesystem::path& profile_path);

// validate_config with the configuration base of `config_path`.
Status validate_config_file(const std::filesystem::path& config_path, const ValidateOptions& options);

// Reads the configuration, lays the options' profile sections over it, validates it and checks
// the requested entity names. Resolves no paths: `base` is not consulted.
Status validate_config(const std::filesystem::path& config_path, ConfigBase base,
                       const ValidateOptions& options);

}  // namespace vayl
