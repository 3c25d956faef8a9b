// The entity pipeline: one selected entity from its EntityRunContext to its EntityOutcome.
//
// In order: the column plan and key checks, the accepted sink format (looked up before any input
// is touched, so an unsupported format fails before anything is copied or archived), the
// incremental decision with its claims, the skipped files, the read stage, the target seed of the
// unique checks, the row stage with its accepted buffer, the final write of the merge modes, the
// entity report (written when the run has a report target), the commit of the claims (or their
// release when a file ended aborted or failed) and the per-entity phase-timing event.
//
// An error ends the entity and the run; data problems (rejected rows, unreadable inputs, failed
// downloads) are recorded in the file reports. The context's temporary directory is deleted when
// run_entity returns, on every path; a claim guard not committed is released when dropped.
//
// Threading: the run's thread; the claim-renewal thread of incremental mode file is the state's.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/checks/unique.h"
#include "engine/config/loading.h"
#include "engine/core/events.h"
#include "engine/io/write/format_registry.h"
#include "engine/report/report.h"
#include "engine/run/resolution.h"
#include "lib/base/result.h"

namespace vayl {

struct EntityOutcome {
  EntityReport report;
  bool stop = false;  // a file ended aborted: no further entity starts
};

Result<EntityOutcome> run_entity(const LoadedRunConfig& run, FormatRegistry& registry, RunObserver& observer,
                                 EntityRunContext context);

// The archive target: sink.archive.path on sink.archive.storage, else source.storage, else the
// default storage. REQUIRES: entity.sink.archive is set.
Result<StorageTarget> resolve_archive_target(const EntityConfig& entity, const LoadedRunConfig& run);

// Appends the input-side names of schema.primary_key to `required` (each once). Fails with Config
// "entity.name={} schema.primary_key references unknown column {}".
Status check_primary_key_columns(std::vector<std::string>& required, const EntityConfig& entity,
                                 const std::optional<std::string>& strategy);

// The entity's unique constraints with their input-side columns; merge_key marks the primary key
// under a merge write mode. Fails with Config
// "entity.name={} schema unique key references unknown column {}".
Result<std::vector<UniqueKeySpec>> check_unique_key_columns(const EntityConfig& entity,
                                                            const std::optional<std::string>& strategy,
                                                            WriteMode mode);

}  // namespace vayl
