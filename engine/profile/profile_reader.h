// parse_profile: reads an environment profile file into an EnvironmentProfile, checking every key
// and value as it goes.
//
// Each record's keys are checked against its key table before any value is read. In the records
// read here (all but catalogs, storages and lineage, which the configuration's section readers
// read) a present key counts as given even when its value is null, so a null fails unless the
// declared kind allows it. Relative paths inside the profile are not resolved.
//
// Errors: load_yaml_file's unchanged; otherwise Config errors with no entity and no rule, the
// first one ending the read. Threading: pure apart from reading the file.
#pragma once

#include <filesystem>

#include "engine/profile/profile.h"
#include "lib/base/result.h"

namespace vayl {

Result<EnvironmentProfile> parse_profile(const std::filesystem::path& profile_path);

}  // namespace vayl
