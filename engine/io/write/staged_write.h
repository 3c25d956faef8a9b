// AcceptedStagedWrite: one write of accepted rows to an entity's accepted target, made in steps.
// The rows arrive in chunks (stage), each chunk's data files are written where no reader of the
// target sees them, and one commit puts everything in place at once; abort throws away whatever
// was staged and leaves the target as it was. AcceptedSinkAdapter::begin_write
// (sink_adapter.h) opens one.
//
// Who drives it:
//   - the accepted buffer of an entity run (engine/run/entity/accepted_writes.h) opens one write
//     at its first chunk, stages every chunk as it flushes, commits once when the entity's
//     inputs are done and aborts when the entity fails;
//   - AcceptedSinkAdapter::write_accepted is begin_write, stage of one chunk and commit;
//   - a pipeline that reads a file in pieces streams the pieces (stage_rows, for a sink that
//     streams) or stages them and, when the file turns out unreadable part-way, drops that
//     file's pieces with rollback_to(the mark taken before its first piece).
//
// What a sink does in each step (the Parquet sink: parquet_sink.h; table sinks alike; the
// streaming shared by them: streamed_write.h):
//   stage       writes the chunk's data files under names or places no reader of the target
//               lists (a hidden staging directory, a temporary key, data files not yet in a
//               table's log), and may upload them;
//   commit      makes the staged files the target's content (overwrite) or adds them to it
//               (append) in one step as far as the storage allows: a directory swap, one
//               table-log commit; it holds the target's write lock (target_lock.h) for that
//               final step, so that concurrent writes of one target never mix;
//   abort       removes what stage wrote; the target is untouched.
// A write staged with no chunk commits nothing, unless the sink documents otherwise: the
// caller stages a zero-row chunk to replace a target by an empty one.
//
// Life cycle: open after begin_write; closed by the first commit or abort (also a failed
// commit). Destroying an open write aborts it. A failed stage or rollback_to leaves the write
// open and unusable except for abort (and destruction); what the caller sees of the target is
// still its content before the write.
//
// Ownership: the write borrows everything its AcceptedWriteContext names; all of it must
// outlive the write. The chunks handed to stage belong to the caller and may be consumed.
//
// Threading: one thread at a time may call a write (it may move between threads); a sink may
// use the shared worker pool inside a call. Distinct writes, also of one target, may run on
// distinct threads and processes at once: commits of one target are serialised by its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "engine/config/catalog_resolution.h"
#include "engine/config/model.h"
#include "engine/config/storage_resolution.h"
#include "engine/core/storage/location.h"
#include "engine/io/storage/providers/client_cache.h"
#include "engine/io/write/accepted_write.h"
#include "lib/base/result.h"
#include "lib/frame/compute.h"
#include "lib/frame/frame.h"

namespace vayl {

// Everything a staged write needs besides its rows (an AcceptedWriteRequest without its frame).
// Borrowed, like the request: build it in place and keep it no longer than the write.
struct AcceptedWriteContext {
  const StorageTarget& target;          // the entity's resolved accepted target
  StorageClientCache& storage_clients;  // the run's clients
  const StorageResolver& storages;      // the configuration's storage definitions
  const CatalogRegistry& catalogs;      // the configuration's catalogs
  const EntityConfig& entity;           // the entity being written
  const std::optional<std::filesystem::path>& temp_dir;  // absent when every storage is local
  WriteMode write_mode;                 // the mode of the whole write

  static AcceptedWriteContext of(const AcceptedWriteRequest& r) {
    return {r.target, r.storage_clients, r.storages, r.catalogs, r.entity, r.temp_dir, r.write_mode};
  }
};

// A point in a write's sequence of staged chunks: the number of chunks staged before it (and,
// for a write that streams, which mark it is: the rows of the chunk in progress count too).
struct StageMark {
  std::size_t chunks = 0;
  std::uint64_t serial = 0;  // 1 for the write's first mark
  bool operator==(const StageMark&) const = default;
};

class AcceptedStagedWrite {
 public:
  AcceptedStagedWrite() = default;
  AcceptedStagedWrite(const AcceptedStagedWrite&) = delete;
  AcceptedStagedWrite& operator=(const AcceptedStagedWrite&) = delete;
  // REQUIRES of implementations: their destructor calls abort_if_open() first, so that a write
  // dropped open is aborted while the implementation is still whole.
  virtual ~AcceptedStagedWrite() = default;

  // Stages one chunk of rows (zero rows allowed: a schema-only data file). The chunk may be
  // consumed (left empty). REQUIRES: open.
  Status stage(frame::Frame& chunk);

  // The point after the chunks staged so far (and the rows streamed into the chunk in
  // progress). REQUIRES: open.
  StageMark mark();

  // Drops the chunks staged after `mark` (their files are removed), and for a write that
  // streams the rows streamed after it; later chunks and rows may follow.
  // REQUIRES: open; `mark` was taken from this write and no rollback went below it since; for a
  // write that streams, `mark` is its latest mark.
  Status rollback_to(StageMark mark);

  // Streaming, for sinks that can take one chunk's rows in pieces (streams() true): stage_rows
  // hands over rows of the chunk in progress (starting one when none is), in row order, which
  // the sink may write at once (the Parquet sink encodes row groups into its open part file);
  // end_chunk ends the chunk in progress, which then counts as one staged chunk (no effect when
  // no rows came since the last end). commit() ends a chunk in progress first. The rows handed
  // over may be consumed. REQUIRES: open, streams().
  virtual bool streams() const { return false; }
  Status stage_rows(frame::Frame& rows);
  Status end_chunk();
  // stage_rows of the rows of `runs` of `rows` (in order, disjoint, inside it, none empty), as if
  // they were one frame (frame::gather of them). A sink whose adapter takes row runs
  // (AcceptedSinkAdapter::takes_row_runs) reads them where they are, without that frame; others
  // get it gathered. `rows` may be consumed. REQUIRES: open, streams().
  Status stage_row_runs(frame::Frame& rows, std::span<const frame::RowRun> runs);

  // Puts the staged chunks in place in the write's mode and closes the write. The result
  // covers every chunk staged (and not rolled back). On failure the write is closed too and
  // the sink has undone what it could: its documentation says what the target then holds.
  // REQUIRES: open.
  Result<AcceptedWriteResult> commit();

  // Removes what was staged and closes the write; never fails (what cannot be removed is left
  // for the next write of the target to clean up). No effect on a closed write.
  void abort();

  bool is_open() const { return open_; }

 protected:
  // The sink's steps, called only on an open write; `chunks_kept` is the mark's count.
  virtual Status do_stage(frame::Frame& chunk) = 0;
  virtual Status do_rollback(std::size_t chunks_kept) = 0;
  virtual Result<AcceptedWriteResult> do_commit() = 0;
  virtual void do_abort() noexcept = 0;
  // Streaming steps (only for a sink whose streams() is true); do_end_chunk tells whether a chunk
  // was in progress. do_mark is told of every mark taken (for a sink that must remember what a
  // rollback to it restores); a streaming sink's do_rollback is called for every rollback.
  virtual Status do_stage_rows(frame::Frame& rows);
  // Default: do_stage_rows of the gathered rows.
  virtual Status do_stage_row_runs(frame::Frame& rows, std::span<const frame::RowRun> runs);
  virtual Result<bool> do_end_chunk();
  virtual void do_mark(const StageMark&) {}

  // Aborts an open write; for implementations' destructors.
  void abort_if_open() noexcept;

 private:
  bool open_ = true;
  std::size_t staged_ = 0;
  std::uint64_t marks_ = 0;
};

}  // namespace vayl
