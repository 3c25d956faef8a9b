// The run loop: from a loaded configuration to the RunResult.
//
// run_entities selects the entities (all, or the requested ones in configuration order), refuses
// a full refresh of a merge write mode before any event, sends run_started (real runs), resolves
// every selected entity (resolution.h), returns the previews of a dry run, runs each entity
// between entity_started and entity_finished, stops after an entity whose file aborted, builds
// and writes the run summary and sends run_finished. An entity error ends the run at once: that
// entity gets entity_finished "failed" with zero counts, no summary is written and no
// run_finished is sent. Memory exhaustion during an entity (std::bad_alloc) is such an error, Run
// "entity.name={} ran out of memory", after the entity's state has been unwound (its staged writes
// aborted, its claims released).
//
// Threading: everything on the calling thread; events are delivered synchronously in order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/config/load_options.h"
#include "engine/config/loading.h"
#include "engine/io/write/format_registry.h"
#include "engine/report/report.h"
#include "engine/run/run_entry.h"
#include "lib/base/result.h"

namespace vayl {

Result<RunResult> run_entities(LoadedRunConfig run, const RunOptions& options, FormatRegistry& registry);

// The status of a list of file statuses with a warnings count: failed over aborted over rejected;
// then success_with_warnings when warnings > 0, else success (skipped files count as success).
RunStatus roll_up_status(const std::vector<FileStatus>& statuses, uint64_t warnings);

// 1 when any file failed, else 2 when any file was aborted, else 0.
int32_t run_exit_code(const std::vector<FileStatus>& statuses);

// Entity name -> location of its report file under the report target; empty without a target.
std::map<std::string, std::string> entity_report_uris(const std::vector<EntityReport>& reports,
                                                      const std::optional<StorageTarget>& report_target,
                                                      const std::string& run_id);

}  // namespace vayl
