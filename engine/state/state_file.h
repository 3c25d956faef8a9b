// The entity state file: the records of one entity's ingestion state, their exact JSON, and the
// read, conditional write and conditional delete of the file.
//
// The document (schema "vayl.state.file-ingest.v2"; version 1 is still read and migrated) records
// the inputs already ingested (`files`) and the inputs claimed by running runs (`claims`), both
// keyed by input uri in byte order. Reading tolerates members it does not know and refuses a
// member named twice in one record; writing produces one exact byte layout (two-space indent, no
// trailing newline). The version token carried from a read to the next write or delete is the
// only protection against a concurrent change: a failed precondition is a Conflict, never an
// overwrite and never an error.
//
// Errors: the JSON reader's messages (plain errors: "missing field `{}`", "duplicate field `{}` at
// line {} column {}", ...); Config errors for a foreign schema or entity; the storage layer's and
// client lookup's errors unchanged.
// Threading: no state of their own; safe on any thread, including a claim-renewal thread. The
// cache and resolver given are used only during the call (a cache by one thread at a time).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/config/model.h"
#include "engine/config/storage_resolution.h"
#include "engine/io/storage/providers/client_cache.h"
#include "engine/state/state_location.h"
#include "lib/base/result.h"

namespace vayl {

inline constexpr std::string_view kStateSchemaV1 = "vayl.state.file-ingest.v1";
inline constexpr std::string_view kStateSchemaV2 = "vayl.state.file-ingest.v2";

// One ingested input.
struct EntityFileState {
  std::string processed_at;             // RFC 3339 UTC
  std::optional<std::uint64_t> size;    // bytes, as listed when it was claimed
  std::optional<std::string> mtime;     // the listing's last-modified text, unchanged
  bool operator==(const EntityFileState&) const = default;
};

// One claim of an input by a running run.
struct EntityFileClaim {
  std::string run_id;
  std::string acquired_at;  // RFC 3339 UTC
  std::string expires_at;   // RFC 3339 UTC; the claim lapses then unless renewed
  std::optional<std::uint64_t> size;
  std::optional<std::string> mtime;
  bool operator==(const EntityFileClaim&) const = default;
};

// The document. Maps are keyed by input uri and ordered by the keys' bytes.
struct EntityState {
  std::string schema = std::string(kStateSchemaV2);
  std::string entity;
  std::optional<std::string> updated_at;
  std::map<std::string, EntityFileState> files;
  std::map<std::string, EntityFileClaim> claims;
  bool operator==(const EntityState&) const = default;
};

// A state as read, with where it was read from and the version token of that read.
struct LoadedEntityState {
  EntityState state;
  StateLocation location;
  std::optional<std::string> version;  // absent exactly when no file existed
  bool exists = false;
  bool operator==(const LoadedEntityState&) const = default;
};

// Outcome of a conditional write: the new token, a failed precondition, or an error.
struct StateWritten {
  std::string version;
};
struct StateConflict {};
struct StateDeleted {};
struct StateFailed {
  Error error;
};
using StateWriteOutcome = std::variant<StateWritten, StateConflict, StateFailed>;
using StateDeleteOutcome = std::variant<StateDeleted, StateConflict, StateFailed>;

// The empty state of an entity: schema v2, the name, nothing else.
EntityState empty_entity_state(std::string_view entity_name);

// Reads one JSON document into an EntityState: `schema` and `entity` required; `updated_at`,
// `files` and `claims` optional (null `updated_at` is absent); `processed_at` required in a file
// entry, `run_id`, `acquired_at`, `expires_at` in a claim; `size` (a non-negative 64-bit integer)
// and `mtime` optional or null. Unknown members are ignored at every level; a uri named twice in
// `files` or `claims` keeps the later entry. A v1 document comes back as v2 without claims.
Result<EntityState> parse_entity_state(std::string_view bytes);

// The exact bytes written for `state` (its schema written as given): members in record order,
// absent values as null, two-space indentation, "{}" for an empty map, no final newline; the
// JSON writer's error should it fail.
Result<std::string> serialize_entity_state(const EntityState& state);

// The state unchanged, or Config "entity.name={} state schema mismatch: expected {} or {}, got {}"
// / "entity.name={} state entity mismatch: expected {}, got {}" (message only).
Result<EntityState> check_state_identity(std::string_view entity_name, EntityState state);

// Resolves the entity's state location and reads it (every call resolves afresh).
Result<LoadedEntityState> load_entity_state(const StorageResolver& resolver,
                                            StorageClientCache& cache, const EntityConfig& entity);

// Reads the state at `location`: an absent file gives the empty state (no version, exists
// false); a found file is parsed, migrated and checked against `entity_name`.
Result<LoadedEntityState> read_entity_state(StorageClientCache& cache,
                                            const StorageResolver& resolver,
                                            std::string_view entity_name,
                                            const StateLocation& location);

// Writes `loaded.state` (schema set to v2) to `loaded.location` if the file is still at
// `loaded.version` (create-only when absent). `loaded` is not changed.
StateWriteOutcome write_entity_state(StorageClientCache& cache, const StorageResolver& resolver,
                                     const LoadedEntityState& loaded);

// Deletes the file at `loaded.location` if it is still at `loaded.version`. Without a version
// nothing is removed: Deleted when no file exists (an object store answers Deleted unasked),
// Conflict when a local file has appeared.
StateDeleteOutcome delete_entity_state(StorageClientCache& cache, const StorageResolver& resolver,
                                       const LoadedEntityState& loaded);

}  // namespace vayl
