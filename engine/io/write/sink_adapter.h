// AcceptedSinkAdapter: the one interface of every accepted-row write, one stateless
// implementation per accepted format, found by exact name in the fixed order parquet, delta,
// iceberg.
// The FormatRegistry (format_registry.h) serves the lookup to a run; validation asks it what a
// format supports.
//
// An adapter states what its format supports (write modes, storage types), opens staged writes
// of accepted rows to the entity's accepted target (begin_write: chunks staged, one commit;
// staged_write.h), writes one frame as one such write (write_accepted) and reads the key columns
// of what the target already holds into the unique constraints' target key sets (load_seed).
// The records crossing the interface are in accepted_write.h and staged_write.h.
//
// Threading: adapters hold no state; the shared instances live for the whole process and may be
// used from any thread. The requests they receive belong to one entity's thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/checks/unique.h"
#include "engine/config/model.h"
#include "engine/io/write/accepted_write.h"
#include "engine/io/write/staged_write.h"
#include "lib/base/result.h"

namespace vayl {

class AcceptedSinkAdapter {
 public:
  AcceptedSinkAdapter() = default;
  AcceptedSinkAdapter(const AcceptedSinkAdapter&) = delete;
  AcceptedSinkAdapter& operator=(const AcceptedSinkAdapter&) = delete;
  virtual ~AcceptedSinkAdapter() = default;

  // The format's configuration word ("parquet", "delta", "iceberg").
  virtual std::string_view format_name() const = 0;
  // The write modes the format supports, in enumeration order.
  virtual const std::vector<WriteMode>& supported_write_modes() const = 0;
  // The storage type words the format accepts: "local", "s3", "gcs", "adls".
  virtual const std::vector<std::string>& supported_storage_types() const = 0;
  // Opens a staged write of context.target in context.write_mode (staged_write.h). A sink may
  // touch the target here only to remove what an earlier, crashed write of it left behind.
  // REQUIRES: everything `context` names outlives the returned write.
  // Errors are the implementation's own; nothing is retried.
  virtual Result<std::unique_ptr<AcceptedStagedWrite>> begin_write(const AcceptedWriteContext& context) const = 0;
  // Whether the writes that begin_write opens stream rows (AcceptedStagedWrite::streams), so
  // that a caller may open one before it has a whole chunk. Default: no.
  virtual bool streams_rows() const { return false; }
  // Whether those writes read the rows that stage_row_runs names where they are (so that a caller
  // hands them over as runs of a larger frame instead of gathering them first). Default: no.
  virtual bool takes_row_runs() const { return false; }
  // Writes request.frame to request.target in request.write_mode as one staged write: begin_write,
  // stage of the frame, commit. The frame may be consumed. Sinks keep this default; a test
  // double may record calls instead.
  virtual Result<AcceptedWriteResult> write_accepted(const AcceptedWriteRequest& request) const;
  // Adds the key values the target already holds (request.columns, renamed by
  // request.rename_map) to the target key sets of `constraints`. A target that does not exist
  // yet adds nothing and is no error.
  virtual Status load_seed(std::vector<UniqueConstraint>& constraints,
                           const SeedRequest& request) const = 0;
};

// The adapter of exactly "parquet", "delta" or "iceberg" (case-sensitive, whole text). "duckdb"
// is the Config error "accepted sink format 'duckdb' is not available in this build; rebuild
// with --features duckdb"; any other name "unsupported accepted sink format: {name}".
// The delta adapter is delta/delta_sink.h, the iceberg adapter iceberg/iceberg_sink.h.
Result<const AcceptedSinkAdapter*> accepted_sink_adapter(std::string_view format);

// Whether the adapter of `format` writes in this build ("parquet", "delta" and "iceberg").
bool accepted_sink_is_built(std::string_view format);

// The text of the "options ignored" warning for accepted-sink options that `format` does not
// read, or nothing: nothing when there are no options or the format is exactly "parquet", else
// "entity.name={} sink.accepted.options ({}) ignored for format={}" with the ignored keys among
// compression, row_group_size (in that order, joined by ", "), or "options" when the block sets
// none of the three. max_size_per_file is never named: every format still takes it as the
// accepted buffer's flush size (and as the table sinks' target file size and small-file
// threshold), so a block that sets only that key gives no warning.
std::optional<std::string> ignored_sink_options_warning(const std::string& entity_name,
                                                        const std::string& format,
                                                        const std::optional<SinkOptions>& options);

// ignored_sink_options_warning with the entity's name, sink.accepted.format and options.
std::optional<std::string> sink_options_warning(const EntityConfig& entity);

}  // namespace vayl
