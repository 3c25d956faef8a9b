// Storage resolution: turns a configured (storage name, path) pair into a ResolvedLocation.
//
// A StorageResolver holds the storage definitions of one loaded configuration (after the profile's
// sections were laid over it), its default storage (`storages.default`, or an implicit "local"
// storage when the configuration has no storages block) and the configuration's directory, which
// anchors relative local paths. Object-store uris are built from the definition's bucket, account,
// container and prefix; the prefix is applied exactly once, to relative paths. Full uris of the
// storage's own scheme are taken as they are, after their bucket (or container and account) has
// been checked against the definition.
//
// Every failure is a Config error with no entity and no rule. No resolution touches the network;
// local resolution reads file metadata only through normalize_path.
// Threading: a resolver is read-only once built; share it freely between threads.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/config/model.h"
#include "engine/config/resolve_config_path.h"
#include "engine/core/storage/location.h"
#include "lib/base/result.h"

namespace vayl {

class StorageResolver {
 public:
  StorageResolver() = default;  // no storages block, current directory

  const ConfigBase& config_base() const { return base_; }
  const std::string& default_storage() const { return default_storage_; }
  bool has_storages_block() const { return has_storages_block_; }
  // Definitions by exact name; empty without a storages block.
  const std::map<std::string, StorageDefinition>& definitions() const { return definitions_; }

 private:
  friend Result<StorageResolver> build_storage_resolver(const std::optional<StoragesConfig>&,
                                                        ConfigBase);
  ConfigBase base_;
  std::string default_storage_ = "local";
  std::map<std::string, StorageDefinition> definitions_;
  bool has_storages_block_ = false;
};

// Fails with "storages.definitions name={} is duplicated", "storages.default is required" or
// "storages.default={} does not match any definition".
Result<StorageResolver> build_storage_resolver(const std::optional<StoragesConfig>& storages,
                                               ConfigBase base);

// The definition of that exact name (a copy). Without a storages block only "local" is found, as
// the implicit local definition.
std::optional<StorageDefinition> find_storage_definition(const StorageResolver& resolver,
                                                         std::string_view storage_name);

// Resolves an entity's path on `storage_name` (the default storage when absent). `label` is the
// key path that named the storage ("source.storage", "sink.accepted.storage", ...), used only in
// messages.
Result<ResolvedLocation> resolve_storage_target(const StorageResolver& resolver,
                                                std::string_view entity_name,
                                                std::string_view label,
                                                const std::optional<std::string>& storage_name,
                                                std::string_view path);

// A local state path on the storage "local", whatever storages the configuration defines.
Result<ResolvedLocation> resolve_state_path(const StorageResolver& resolver, std::string_view path);

// The report location: `report.storage` or the default storage, with report.* messages.
Result<ResolvedLocation> resolve_report_location(const StorageResolver& resolver,
                                                 const std::optional<std::string>& report_storage,
                                                 std::string_view report_path);

// The object-store uri builders, exposed for tests and for callers that hold a definition.
// join_storage_prefix trims '/' from both ends of the prefix and leading '/' from the path.
std::string join_storage_prefix(const std::optional<std::string>& prefix, std::string_view path);
Result<std::string> resolve_s3_uri(const StorageDefinition& def, std::string_view path);
Result<std::string> resolve_gcs_uri(const StorageDefinition& def, std::string_view path);
Result<std::string> resolve_adls_uri(const StorageDefinition& def, std::string_view path);

}  // namespace vayl
