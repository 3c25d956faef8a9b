// The row stage: the second pass over an entity's inputs. Each PendingRead is read in morsels
// (morsel_read.h); every morsel gets the input's schema mismatch and its row checks (not null,
// cast errors, unique keys), is split into accepted and rejected rows under policy.severity,
// renamed to output names and masked for PII (file_checks.h) while the reader parses the next.
// What of that needs no earlier morsel (FileChecks::prepare) runs in each morsel's parse job on
// the pool, so several morsels are checked at once; the ordered rest runs here as each arrives.
// Once the input's last morsel is in, its rejected outputs are written (while its last accepted
// rows are still being staged), the input archived, its accepted rows handed to the accepted
// buffer (overwrite, append) or kept for the final write (merge modes), and the file's outcome
// recorded with its file_finished: what a whole-file read of the input would have given. An input unreadable part-way leaves no row and no unique key
// behind and ends as an unreadable input. An aborted file stops the stage, and so does a stop
// requested from outside (run_interrupt.h), checked before each file.
//
// Every input the read stage announced gets its file_finished here, also when its full read fails.
//
// With more than one pool thread, each input's read runs on a thread of its own and the next
// input's read starts once this one has planned its last morsel, sharing its morsel budget: its
// first morsels are parsed and prepared while this input's last ones are checked and staged and
// its outcome recorded. Only the parse and the prepare step run ahead; the input's checks,
// staging, outputs and events come in their turn, and a read ahead of an input never processed
// (an abort, a stop, an error) is cancelled and leaves nothing.
//
// Threading: the entity's thread, one input at a time; the readers' parses, the checks, casts,
// masking and encoders fan out on the shared pool.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/io/write/accepted_write.h"
#include "engine/io/write/sink_adapter.h"
#include "engine/run/entity/entity_work.h"
#include "engine/run/entity/read_stage.h"
#include "lib/base/result.h"
#include "lib/frame/frame.h"

namespace vayl {

struct RowStageOutcome {
  // The combined result of the chunked writes (overwrite, append); absent for the merge modes,
  // whose write the entity pipeline makes with `merge_frames`.
  std::optional<AcceptedWriteResult> accepted;
  std::vector<frame::Frame> merge_frames;
  uint64_t accepted_rows_accumulated = 0;
  uint64_t accepted_frames_accumulated = 0;
};

// Consumes `pending` in order; appends to work.files, work.totals, work.phases; sets work.stop.
// Errors end the entity (the file in progress gets no report).
Result<RowStageOutcome> process_entity_files(EntityWork& work, std::vector<PendingRead> pending);

// Adds one "sink.accepted.options" warning to a file's rules (the schema_error rule).
void record_ignored_options_warning(std::vector<RuleSummary>& rules);

}  // namespace vayl
