// Inspection and reset of one entity's state file, outside any run (the Python module's
// inspect_entity_state and reset_entity_state).
//
// Both parse the configuration without variables, find the entity by exact name (Config
// "entity not found: {}"), resolve its state location as a run would, and build their own storage
// clients for the call. Inspection reads the file (a v1 file shows as v2 without claims; the file
// is not changed). Reset deletes it: a local file directly (no lock, contents not read, so an
// invalid or foreign file goes too; the operating system's error is passed on unwrapped), an
// object only at the version just read (Config "entity.name={} remote state changed while
// resetting: {}" when it changed in between). They work for every incremental mode.
//
// Threading: the caller's thread; no lock held. Nothing is retried.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/config/model.h"
#include "engine/config/resolve_config_path.h"
#include "engine/core/storage/location.h"
#include "engine/state/state_file.h"
#include "lib/base/result.h"

namespace vayl {

struct StateInspection {
  std::string entity_name;
  ResolvedLocation location;           // where a run reads and writes the state
  std::optional<EntityState> state;    // present exactly when a state file was found
  IncrementalMode incremental_mode = IncrementalMode::None;
};

// The entity (a pointer into `config`) and its state file's location.
struct EntityStateLocation {
  const EntityConfig* entity = nullptr;
  ResolvedLocation location;
};

Result<StateInspection> inspect_state_for_config(const std::filesystem::path& config_path,
                                                 const ConfigBase& base,
                                                 std::string_view entity_name);
// True when a state file existed and was deleted.
Result<bool> reset_state_for_config(const std::filesystem::path& config_path,
                                    const ConfigBase& base, std::string_view entity_name);

Result<StateInspection> inspect_state(const RootConfig& config, const ConfigBase& base,
                                      std::string_view entity_name);
Result<bool> reset_state(const RootConfig& config, const ConfigBase& base,
                         std::string_view entity_name);
Result<EntityStateLocation> find_entity_state_location(const RootConfig& config,
                                                       const ConfigBase& base,
                                                       std::string_view entity_name);

}  // namespace vayl
