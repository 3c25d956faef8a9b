// The "iceberg" accepted sink: an entity's accepted rows as an Apache Iceberg table (format
// version 2, Parquet data files), written through the table library (lib/tables/iceberg) on the
// table's object store (local, s3, gcs, adls).
//
// One entity run is one snapshot. The staged write of an entity:
//   stage (first chunk)  resolves the table context (context/table_context.h), loads the table
//                        of the newest metadata file when there is one, builds the chunk's write
//                        input (write_input.h), checks an existing table's schema and partition
//                        spec against it, refuses the merge modes
//                          "entity.name={} sink.write_mode={} is only supported for delta accepted sinks"
//                        and creates the table when there is none (a table with no snapshot: the
//                        only change a write makes before its commit);
//   stage (every chunk)  builds and checks the chunk's input the same way and writes its rows as
//                        data files, which no snapshot lists yet;
//   commit               adds every staged file in one snapshot: a fast append, or for overwrite
//                        of an existing table one snapshot that deletes every live file and adds
//                        the new ones (readers never see an empty table in between, and the
//                        table's history is kept). Nothing staged (only zero-row chunks): no
//                        snapshot for an append or a new table, and the result reports 0 files
//                        and the current snapshot, if any; an overwrite of a table that has a
//                        snapshot still replaces its rows by none (a snapshot that deletes every
//                        live file and adds nothing, reported with 0 files and its id).
//                        A lost race with another writer is retried by the table library for an
//                        append and fails for an overwrite ("iceberg commit failed: ...");
//   abort / rollback     remove the staged data files.
// Streaming (overwrite and append; streamed_write.h): a chunk's first rows are held up to the hold
// limit and staged whole as above when the chunk ends within it; past it the pieces go into the
// open data files of the chunk (IcebergDataFileStream, data_files/data_files.h: by partition
// tuple, one name counter and UUID per chunk), closed when the chunk ends. A mark remembers the
// staged chunks and the open files; a rollback to it removes the chunks staged since and the
// files begun since, and cuts the files open at it back to their row groups then, so nothing of
// the rows after the mark is ever committed (a rollback across the end of a streamed chunk fails
// and leaves the write to be aborted; the accepted buffer never asks for one).
// The result: files_written and parts_written (data files of this write), part_files (their names,
// first 50), table_version (the metadata file's version), snapshot_id, the size metrics with the
// small-file threshold of iceberg_small_file_threshold, the timings conversion, data_write, commit
// and metrics_read; schema evolution is never applied (mode reported as configured).
//
// load_seed reads the requested columns of the current snapshot of the table at the accepted
// target; no table, nothing seeded. Errors: "iceberg seed failed: {}".
//
// Glue (an `iceberg` block naming a glue catalog): the table is the one Glue points to (none when
// Glue has no entry, whatever lies at the location), at the catalog target's location; after the
// commit (also when nothing was committed) Glue is pointed at the new metadata file with the
// entry's version as looked up (glue/glue_catalog.h). A Glue failure after a committed snapshot
// says so: "{glue error} (snapshot {id} was committed to {metadata}; the Glue table does not
// point to it)". The result then names the table root and the Glue table. Seeds read the table
// Glue points to ("glue get_table for iceberg seed failed: {}", "glue iceberg seed failed: {}").
//
// REST (an `iceberg` block naming a rest catalog): the catalog keeps the table's metadata; the
// files lie at the catalog target's location (rest/rest_table.h). The first chunk connects
// (rest/rest_connection.h), creates the namespace when missing and loads the catalog's table, or
// creates it there with the chunk's schema and spec. The commit is one catalog commit under
// assert-table-uuid and assert-ref-snapshot-id: a fast append, or for overwrite of an existing
// table one snapshot that removes every live file and adds the new ones, carrying the write's
// schema and spec when they differ from the table's (the table is replaced whole, never dropped
// and created again, so a failure leaves the old table). A commit refused for a failed
// requirement is prepared once more on the catalog's fresh table for append mode, and otherwise
// fails ("rest iceberg commit failed: {cause}", staged files removed); an unknown outcome (5xx, no
// answer) is never sent again and keeps the files ("... the outcome is unknown ({cause});
// snapshot {id} may have been committed to {ns}.{table} ..."). The result names the table root and
// the REST table; table_version is that of the catalog's metadata file name (absent without one).
// Seeds read the catalog's table; a missing namespace or table seeds nothing ("rest iceberg seed
// failed: {}").
//
// Threading: the adapter is stateless; a staged write belongs to one thread at a time.
#pragma once

#include "engine/io/write/sink_adapter.h"

namespace vayl {

// The process-wide adapter.
const AcceptedSinkAdapter& iceberg_sink_adapter();

}  // namespace vayl
