// DeltaSinkAdapter: the accepted sink of format "delta". It writes an entity's accepted rows to a
// Delta table at the entity's accepted target (a local directory or an object-store prefix) with
// our Delta table library, reads the key columns of the table's current rows for the unique
// checks (load_seed) and, when sink.accepted.delta names a catalog, registers the table in
// Unity Catalog after the commit.
//
// One staged write is one table commit: every staged chunk is converted to a record batch
// (record_batch_conversion.h) and written as data files at once, invisible to readers until the
// commit adds them all in one new version (an overwrite also removes every file of the version
// it read). A failed or aborted write commits nothing; its data files are removed (a crash
// leaves orphan files at worst, never a commit naming a missing file). Concurrent appends of
// one table each land as their own version (the library retries a lost race on the next one).
//
// The merge modes (merge_scd1, merge_scd2) keep the staged chunks in memory (a rollback drops
// chunks freely) and at commit run their driver (merge/scd1_merge.h, merge/scd2_merge.h) over all
// of them: one table commit, reported like a plain write plus the merge outcome and the merge's
// timings (conversion, source build, merge execution, commit, metrics read).
//
// Before anything is written: the catalog registration is resolved (its configuration errors end the write here), a local target directory is
// created, and the first chunk's columns must all have a Delta type (the library's "column {}
// has type {}, which a Delta table cannot hold" through "delta write failed: {}"), so no reader
// ever meets a table it cannot read. Then the schema evolution of schema_evolution.h runs
// against the table's current schema.
//
// Commit result: files_written, part_files and the size metrics from the commit file of the new
// version (commit_metrics.h; the small-file threshold is half of
// sink.accepted.options.max_size_per_file, which is also the data files' target size),
// parts_written 1, table_version, the schema evolution outcome, the breakdown (conversion,
// commit, metrics_read), and, after a registration, table_root_uri and the catalog names.
// A commit with no chunk staged commits nothing (files_written 0, no version). Chunks without
// rows: an append to an existing table commits nothing (files_written 0, parts_written 0, the
// table_version it read); to an absent table it creates the table (version 0, no files); an
// overwrite commits a version that removes every file (the table is then empty).
//
// A failure after the commit (a local commit file that cannot be read back, the registration)
// fails the write, and its message ends with
// " (the rows were committed: version {v} of Delta table {location})", so nobody re-runs the
// write and appends the rows twice.
//
// Streaming (overwrite and append; streamed_write.h): a chunk's first rows are held up to the
// hold limit and written whole when the chunk ends within it; past it every piece goes into the
// table write's open data files at once (by partition; files roll at the target size as for
// chunks staged whole). A mark is a mark of the table write (DeltaWrite::mark): a rollback to it
// removes the data files begun since and cuts the files open at it back to their row groups then
// (a file open at the mark that fills up is kept without its footer until the next mark), so
// nothing of the rows after the mark is ever committed. The merge modes gather the source whole
// (the merge joins it with the table) and keep staged chunks in memory, as below.
//
// load_seed: no table at the target seeds nothing; any other failure to open the table is
// "delta load failed: {}" (a refused credential is not an absent table); the scan's failure,
// a missing column among them, is "delta scan failed: {}". Key columns the entity declares
// unsigned are read back as such (the table holds them in the next wider signed type), so a
// uint8 key of the input finds its twin in the table.
//
// Threading: the adapter is stateless (one shared instance); a staged write belongs to one
// thread at a time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/io/write/sink_adapter.h"
#include "lib/base/object_store.h"
#include "lib/tables/common/record_batch.h"
#include "lib/tables/delta/snapshot.h"

namespace vayl {

class DeltaSinkAdapter final : public AcceptedSinkAdapter {
 public:
  std::string_view format_name() const override { return "delta"; }
  // overwrite, append, merge_scd1, merge_scd2
  const std::vector<WriteMode>& supported_write_modes() const override;
  // "local", "s3", "gcs", "adls"
  const std::vector<std::string>& supported_storage_types() const override;
  Result<std::unique_ptr<AcceptedStagedWrite>> begin_write(const AcceptedWriteContext& context) const override;
  Status load_seed(std::vector<UniqueConstraint>& constraints, const SeedRequest& request) const override;
  // Yes for overwrite and append (see "Streaming" in the header comment); the merge modes, which
  // the accepted buffer never streams, gather their rows.
  bool streams_rows() const override { return true; }
};

// The shared instance.
const DeltaSinkAdapter& delta_sink_adapter();

// The rows of the table's live files, `columns` only, in that order, one batch per file.
// Error: "delta scan failed: {}".
Result<std::vector<tables::RecordBatch>> scan_delta_columns(const ObjectStore& store, const delta::Snapshot& table,
                                                            const std::vector<std::string>& columns);

}  // namespace vayl
