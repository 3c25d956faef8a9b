// Incremental selection: which of an entity's resolved inputs a run processes, and the claims that
// keep concurrent runs of one entity from processing the same file twice.
//
// Only an entity with incremental_mode "file" consults its state file. An input the state records
// as ingested is skipped ("already_ingested", or "already_ingested_changed" with a warning when
// its size or modification time differ from the record); an input held by a live claim (of any
// run, this run's id included) is skipped as "active_claim" with a warning; every other input is
// claimed for this run in the state file (create-only or under the read's version token; up to 8
// attempts with retry_backoff between them) and returned, together with a ClaimGuard that owns
// the claims. A full refresh claims every input whatever the state records, dropping every claim
// it held (a warn log event, code "full_refresh_claims_dropped", names each other run whose live
// claims were dropped and their number). Other modes return every input and touch no state.
//
// The warnings go out as warn log events (codes "incremental_file_changed",
// "incremental_file_claimed") with the run id, the entity name and the input's uri.
//
// Errors: the state file's read, parse, identity and write errors unchanged; Config
// "entity.name={} incremental state update conflicted after 8 retries" and
// "entity.name={} full-refresh state write conflicted after 8 retries".
// Threading: runs on the run's thread; the returned guard starts the one renewal thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/config/model.h"
#include "engine/config/storage_resolution.h"
#include "engine/io/storage/ops/input_file.h"
#include "engine/io/storage/providers/client_cache.h"
#include "engine/state/claim_guard.h"
#include "engine/state/state_clock.h"
#include "engine/state/state_file.h"
#include "lib/base/result.h"

namespace vayl {

inline constexpr std::string_view kSkipAlreadyIngested = "already_ingested";
inline constexpr std::string_view kSkipAlreadyIngestedChanged = "already_ingested_changed";
inline constexpr std::string_view kSkipActiveClaim = "active_claim";

// One skipped input, as the pipeline reports it: a FileReport with input_file = `input_file`,
// status skipped, skip_reason = `skip_reason`, all counts 0, mismatch.declared_columns_count and
// input_columns_count 0, no missing or extra columns, mismatch_action none, mismatch.error absent,
// mismatch.warning = `warning`, all four output paths absent, validation errors 0, validation
// warnings 1 with a warning and 0 without, no rules. (The report records live above this layer.)
struct SkippedInput {
  std::string input_file;              // the input's uri
  std::string skip_reason;             // one of the kSkip* texts
  std::optional<std::string> warning;  // the warning text, when the reason has one
  bool operator==(const SkippedInput&) const = default;
};

struct IncrementalSelection {
  // Present when this selection wrote claims, and after every full-refresh claim.
  std::unique_ptr<ClaimGuard> claim_guard;
  std::vector<InputFile> inputs;      // to process, in the resolved order
  std::vector<SkippedInput> skipped;  // changed-metadata skips first, then claimed ones
};

struct ClaimOutcome {
  std::vector<InputFile> to_process;                            // claimed, input order
  std::vector<std::string> blocked;                             // held by a live claim
  std::vector<std::pair<InputFile, EntityFileState>> already;  // recorded in `files`
  std::optional<LoadedEntityState> snapshot;  // the state as written; only when claims were
};

// The run's selection for one entity. `run_id` is the run's effective id; `inputs` are taken
// over. REQUIRES: timing.clock outlives the returned guard.
Result<IncrementalSelection> select_incremental_inputs(const std::string& run_id,
                                                       bool full_refresh,
                                                       const StorageResolver& storages,
                                                       StorageClientCache& clients,
                                                       const EntityConfig& entity,
                                                       std::vector<InputFile> inputs,
                                                       StateTiming timing = {});

// Claims every input neither recorded nor claimed, with up to 8 attempts. An empty list reads
// nothing. When nothing is left to claim and nothing is blocked, the state is written back once
// without its expired claims (best effort: a conflict is ignored).
Result<ClaimOutcome> claim_with_retry(const StorageResolver& storages, StorageClientCache& clients,
                                      const EntityConfig& entity, const std::string& run_id,
                                      const std::vector<InputFile>& inputs,
                                      const StateClock& clock = system_state_clock());

// Writes a state whose `files` are those loaded and whose claims are one new claim per input,
// all for this run; returns it as written with the new version token.
Result<LoadedEntityState> claim_full_refresh(const StorageResolver& storages,
                                             StorageClientCache& clients,
                                             const EntityConfig& entity,
                                             const std::string& run_id,
                                             const std::vector<InputFile>& inputs,
                                             const StateClock& clock = system_state_clock());

// Whether `claim` is live at `now_unix_ns`: its expires_at parses as RFC 3339 and lies strictly
// after that instant.
bool claim_is_live(const EntityFileClaim& claim, std::int64_t now_unix_ns);

}  // namespace vayl
