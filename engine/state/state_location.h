// Where an entity's ingestion state file lives.
//
// An entity names the file in `entity.state.path`, or it goes to ".vayl/state/{entity}/state.json"
// under the directory that holds the entity's inputs (worked out from the configured text of
// `entity.source.path`, see resolve_state_location). The resolved location is then classified as
// a local file or an object-store object (StateLocation), which is all the state file's read,
// write and delete need. Nothing is cached: every caller resolves afresh.
//
// Errors: those of the configuration's resolution (resolve_storage_target, resolve_state_path)
// unchanged; state_target_kind's own Config error.
// Threading: pure functions (the default location may examine the local source path).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "engine/config/model.h"
#include "engine/config/storage_resolution.h"
#include "engine/core/storage/location.h"
#include "lib/base/result.h"

namespace vayl {

// The state file's directory and name below the inputs' directory.
inline constexpr std::string_view kStateDirectory = ".vayl/state/";
inline constexpr std::string_view kStateFileName = "state.json";

struct StateLocation {
  // A local file: its path and "local://" followed by the path.
  struct Local {
    std::filesystem::path path;
    std::string uri;
    bool operator==(const Local&) const = default;
  };
  // An object in an object store: the storage that reaches it and its uri ("s3://...").
  struct Remote {
    std::string storage;
    std::string uri;
    bool operator==(const Remote&) const = default;
  };
  std::variant<Local, Remote> value;

  const std::string& uri() const;
  bool is_local() const { return std::holds_alternative<Local>(value); }
  bool operator==(const StateLocation&) const = default;
};

// The resolved location of the entity's state file. With `state.path`: a remote uri resolved on
// the source's storage (label "entity.state.path"), else a local path joined to the
// configuration's directory (resolve_state_path). Without: the default path text
// (default_state_path_text) resolved on the source's storage, label "entity.state.path"; the
// source path itself is resolved first (label "entity.source.path") and its error returned.
Result<ResolvedLocation> resolve_state_location(const StorageResolver& resolver,
                                                const EntityConfig& entity);

// The default state path text of an entity, before it is resolved: "{base}/.vayl/state/{name}/
// state.json", or ".vayl/state/{name}/state.json" when the base is empty or ".". The base is the
// part of `source.path` before its first glob character ('*', '?', '[') cut back to a directory;
// without one, the path itself when `local_source` names an existing directory, its parent when
// it names an existing file or when its last segment ends with one of the format's suffixes
// (any letter case), else the path itself. `local_source` is the resolved local path, empty for
// an object store.
std::string default_state_path_text(const EntityConfig& entity,
                                    const std::filesystem::path& local_source);

// Local when the location has a local path; Remote when its uri is a remote uri; otherwise the
// Config error "state path is neither local nor supported remote: {uri}".
Result<StateLocation> state_target_kind(const ResolvedLocation& location);

// The text before the last '/' or '\'; that separator alone when it is the first character;
// empty without a separator.
std::string_view parent_text(std::string_view text);

}  // namespace vayl
