/*
 * Collects every requested name that RootConfig::find_entity does not know before failing, so one
 * error reports them all; a name requested twice is listed twice.
 */
#include "engine/config/requested_entities.h"

#include <fmt/format.h>

#include "engine/core/core_error.h"

namespace vayl {

Status check_requested_entities(const RootConfig& config, const std::vector<std::string>& requested) {
  std::vector<std::string> missing;
  for (const std::string& name : requested) {
    if (config.find_entity(name) == nullptr) missing.push_back(name);
  }
  if (missing.empty()) return ok_status();
  return core_config(fmt::format("entities not found: {}", fmt::join(missing, ", ")));
}

}  // namespace vayl
