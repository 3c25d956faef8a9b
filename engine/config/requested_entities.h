// The check that every entity a caller asks for exists in the configuration.
#pragma once

#include <string>
#include <vector>

#include "engine/config/model.h"
#include "lib/base/result.h"

namespace vayl {

// Ok when `requested` is empty or every name equals (byte for byte) an entity's name; otherwise a
// Config error "entities not found: a, b" listing the unknown names in the order requested.
Status check_requested_entities(const RootConfig& config, const std::vector<std::string>& requested);

}  // namespace vayl
