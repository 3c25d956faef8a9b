/*
 * Chains the readers and validators into two flows, each ending at its first failure. A profile is
 * parsed, then validated. A configuration is parsed with the caller's variables, then merged with
 * the sections from the options, and the root rules judge that merged result.
 */
#include "engine/validate/validate_config.h"

#include "engine/config/loading.h"
#include "engine/config/root_reader.h"
#include "engine/validate/validate_root.h"
#include "engine/profile/profile_reader.h"
#include "engine/profile/profile_validation.h"
#include "engine/config/requested_entities.h"

namespace vayl {

Result<EnvironmentProfile> load_profile(const std::filesystem::path& profile_path) {
  VAYL_ASSIGN_OR_RETURN(EnvironmentProfile profile, parse_profile(profile_path));
  VAYL_TRY(validate_profile(profile));
  return profile;
}

Status validate_config_file(const std::filesystem::path& config_path, const ValidateOptions& options) {
  return validate_config(config_path, local_config_base(config_path), options);
}

Status validate_config(const std::filesystem::path& config_path, ConfigBase,
                       const ValidateOptions& options) {
  VAYL_ASSIGN_OR_RETURN(RootConfig config, parse_root_config(config_path, options.variables));
  // Must come before validation, since an entity may name a storage or catalog that only these
  // sections define.
  config = apply_profile_sections(std::move(config), options.catalogs, options.storages, options.lineage);
  VAYL_TRY(validate_root_config(config));
  if (!options.entities.empty()) VAYL_TRY(check_requested_entities(config, options.entities));
  return ok_status();
}

}  // namespace vayl
