// Root validation: decides, before anything is read or written, whether a configuration can run.
//
// validate_root_config runs the root rules (version, entities, storages, catalogs, report,
// lineage), then every entity's rules (validate_entity.h) and the unique-name check, and returns
// the first violation as a Config CoreError. It changes nothing; warnings go out as log events.
// StorageIndex and CatalogIndex are the lookups entity validation consults; they live for one
// call. Everything here is pure apart from the warnings and safe to call from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/config/model.h"
#include "lib/base/result.h"

namespace vayl {

struct StorageIndex {
  bool has_storages_block = false;
  std::string default_name;
  std::map<std::string, StorageDefinition> definitions;
};

struct CatalogIndex {
  bool has_catalogs_block = false;
  std::optional<std::string> default_name;
  std::map<std::string, CatalogDefinition> definitions;
};

// The parsed `root.version`.
struct ConfigVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
};

// "major.minor" with unsigned decimal parts (optional leading '+'); refusals as validation words
// them ("root.version=... is invalid ...", "... is unsupported ...").
Result<ConfigVersion> parse_config_version(const std::string& version);

Status validate_root_config(const RootConfig& config);

// The storage name an entity path key uses: the explicit one, else the default storage of the
// storages block, else "local".
std::string entity_storage_name(const StorageIndex& index, const EntityConfig& entity,
                                std::string_view key, const std::optional<std::string>& explicit_name);

// The type word of the named storage, or nothing when the name is unknown.
std::optional<std::string> storage_type_of(const StorageIndex& index, std::string_view name);

// Refuses a storage name that the configuration does not define.
Status check_storage_reference(const StorageIndex& index, const EntityConfig& entity,
                               std::string_view key, std::string_view name);

}  // namespace vayl
