// validate_profile: the profile rules that key-by-key reading cannot express: the runner kind's
// required settings, non-blank unique definition names, the default storage, the lineage endpoint
// and the ${VAR} syntax of the profile's variables. Stops at the first broken rule with a Config
// error (no entity, no rule).
//
// Threading: pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/profile/profile.h"
#include "lib/base/result.h"

namespace vayl {

Status validate_profile(const EnvironmentProfile& profile);

// Nothing, or a short description of the first malformed ${ reference of `value`:
// "${} (empty placeholder)", or "${... (unclosed placeholder in: "<value>")}" cut to its first
// 120 characters. Names are not looked up.
std::optional<std::string> find_malformed_placeholder(std::string_view value);

}  // namespace vayl
