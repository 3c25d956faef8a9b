// Entity resolution: every selected entity of a run turned into an EntityRunContext before the
// first one runs (its storage targets, a temporary directory when object storage is involved, its
// source storage client and its input files), and the DryRunPreview a dry run returns instead.
//
// Resolving all entities first means a configuration problem of any selected entity (an unknown
// format, a bad storage, no matching input) ends the run before anything was written.
//
// Threading: the run's thread; storage listings block on the clients' own runtimes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/config/loading.h"
#include "engine/config/model.h"
#include "engine/core/events.h"
#include "engine/core/storage/location.h"
#include "engine/io/storage/ops/input_file.h"
#include "engine/io/write/format_registry.h"
#include "lib/base/result.h"
#include "lib/base/temp_dir.h"

namespace vayl {

// The resolved storage targets of one entity.
struct EntityStorages {
  StorageTarget source;
  StorageTarget accepted;
  std::optional<StorageTarget> rejected;  // absent without sink.rejected
};

// One selected entity after resolution. Owned by the run loop until run_entity consumes it;
// dropping it deletes its temporary directory with everything in it. Move-only.
struct EntityRunContext {
  std::vector<InputFile> inputs;           // resolution order; empty in a dry run
  std::vector<std::string> scanned_files;  // the listed input locations, same order
  bool source_is_file = false;             // the source path named one existing local file
  EntityStorages storages;
  std::optional<TempDir> temp_dir;         // only when a target is on object storage (real runs)
  const EntityConfig* entity = nullptr;    // borrowed from the run's configuration

  EntityRunContext() = default;
  EntityRunContext(EntityRunContext&&) = default;
  EntityRunContext& operator=(EntityRunContext&&) = default;
  EntityRunContext(const EntityRunContext&) = delete;
  EntityRunContext& operator=(const EntityRunContext&) = delete;

  // The temporary directory's path, or nothing.
  std::optional<std::filesystem::path> temp_path() const {
    if (!temp_dir) return std::nullopt;
    return temp_dir->path();
  }
};

// What a dry run reports for one entity; fields in the order the Python module shows them.
struct DryRunPreview {
  std::string name;
  std::string input_path;
  std::string input_format;
  std::string accepted_path;
  std::string accepted_format;
  std::optional<std::string> rejected_path;
  std::optional<std::string> rejected_format;
  std::string archive_path;                    // "" without sink.archive
  std::optional<std::string> archive_storage;
  std::optional<std::string> report_file;      // absent without a report target
  std::vector<std::string> scanned_files;
  bool operator==(const DryRunPreview&) const = default;
};

// The source, accepted and optional rejected targets of an entity. A "duckdb" accepted sink whose
// connection (leading blanks removed) starts with "md:" resolves to a local target of storage
// "motherduck" holding the trimmed connection as uri and an empty local path.
Result<EntityStorages> resolve_entity_storages(const StorageResolver& resolver, const EntityConfig& entity);

// Resolves every selected entity in order. `dry_run` lists input locations only and creates no
// temporary directory. Sends the "resolve_inputs" phase event when phase timings are on and every
// entity resolved. The first error drops the contexts built so far and is returned.
// Errors: the registry's format lookup, storage resolution, "tempdir failed: {}" (Io), client
// creation and input resolution errors, unchanged.
Result<std::vector<EntityRunContext>> resolve_entities(const LoadedRunConfig& run,
                                                       const std::vector<const EntityConfig*>& selected,
                                                       FormatRegistry& registry, bool dry_run,
                                                       RunObserver& observer);

// The preview of one resolved entity (report_file from the run's report target and run id).
DryRunPreview dry_run_preview(const LoadedRunConfig& run, const EntityRunContext& context);

}  // namespace vayl
