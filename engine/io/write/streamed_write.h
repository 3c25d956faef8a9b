// The streaming shared by the staged writes whose rows arrive in pieces (staged_write.h,
// stage_rows): the hold of a chunk's first rows (ChunkHold, used by the Parquet sink and the
// table sinks) and the stream/mark/rollback steps of the table sinks (StreamedTableWrite, for
// Delta and Iceberg).
//
// The hold: a chunk's first rows are held until their estimated size passes a limit (64 MiB;
// the environment variable VAYL_STREAM_HOLD_BYTES, a test and tuning setting, sets another,
// 0 streams every chunk from its first rows). A chunk that ends within the hold is written as
// the chunk staged whole would be, so small outputs are laid out as before; past the limit the
// held rows go on as the chunk's first streamed rows. A hold is a value: copying it keeps the
// held rows (sharing their buffers), which is how a mark remembers them.
//
// StreamedTableWrite: a staged write that streams (streams() true) on top of four steps of its
// sink: write a chunk whole, stream rows of the chunk in progress, end a streamed chunk, and
// remember (mark) / restore (rollback) its files. It holds each chunk's first rows, passes the
// rest on as they come, and at a mark keeps the hold and the chunk state with the sink's own
// mark, so that a rollback to the latest mark restores all of it: nothing of the rows after the
// mark remains. A mark's failure is kept and returned by the next call.
//
// Threading: as the staged write's (one thread at a time).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/io/write/staged_write.h"
#include "lib/base/result.h"
#include "lib/frame/frame.h"

namespace vayl {

// The hold limit of streamed writes (see the header comment).
std::uint64_t stream_hold_limit();
// For tests: the hold limit (nullopt: the environment's or the default).
void set_stream_hold_limit_for_testing(std::optional<std::uint64_t> bytes);

// Whether `f` has exactly these columns, in this order, of these types.
bool same_columns(const std::vector<std::string>& names, const std::vector<frame::DataType>& types,
                  const frame::Frame& f);
// `piece` with the columns `names` (of `types`): the same columns in another order, and nulls for
// a column it lacks (as a chunk concatenated by column name would have them); nullopt when it has
// other columns or other types. Never fails today (Result for the frame calls).
Result<std::optional<frame::Frame>> conform_columns(const frame::Frame& piece, const std::vector<std::string>& names,
                                                    const std::vector<frame::DataType>& types);

class ChunkHold {
 public:
  // Starts holding a new chunk (nothing held).
  void start();
  bool holding() const { return holding_; }
  // Holds `piece`. True when the held rows have passed the hold limit: the caller then takes
  // them (release) and streams them. REQUIRES: holding().
  bool add(frame::Frame piece);
  // The held rows as one frame (aligned by column name, as a chunk staged whole), and the hold
  // stops; bytes_per_row() is then the estimate of those rows over their count (at least 1).
  // Errors: Run "failed to concat accepted rows: {}". REQUIRES: holding().
  Result<frame::Frame> release();
  // The held rows as release() gives them, without the copy of joining them when every held
  // piece has the columns of the first (same names and types, in order): the pieces themselves,
  // in order, whose rows one after another are the rows of the joined frame; bytes_per_row() is
  // then exactly what release() would have set (the estimate of the joined frame, computed from
  // the pieces). Otherwise one frame, joined as release() joins it. Errors and REQUIRES: as
  // release().
  Result<std::vector<frame::Frame>> release_pieces();
  std::uint64_t bytes_per_row() const { return bytes_per_row_; }
  // Drops the held rows (holding() unchanged).
  void clear();

 private:
  void set_bytes_per_row(std::int64_t rows, std::int64_t estimate);

  bool holding_ = false;
  std::vector<frame::Frame> held_;
  std::uint64_t estimate_ = 0;
  std::uint64_t limit_ = 0;  // read at start
  std::uint64_t bytes_per_row_ = 1;
};

class StreamedTableWrite : public AcceptedStagedWrite {
 public:
  bool streams() const override { return true; }

 protected:
  // The sink's steps.
  // A whole chunk: one staged whole, or a held chunk that ended within the hold.
  virtual Status write_chunk(frame::Frame& chunk) = 0;
  // Rows of the chunk in progress, in order, past its hold.
  virtual Status stream_rows(frame::Frame rows) = 0;
  // The streamed chunk in progress ends.
  virtual Status end_streamed_chunk() = 0;
  // Remembers the sink's files at this point (only the latest mark is rolled back to); and
  // restores them.
  virtual Status mark_files() = 0;
  virtual Status rollback_files() = 0;

  // The implementations of AcceptedStagedWrite's steps.
  Status do_stage(frame::Frame& chunk) final;
  Status do_stage_rows(frame::Frame& rows) final;
  Result<bool> do_end_chunk() final;
  void do_mark(const StageMark& mark) final;
  Status do_rollback(std::size_t chunks_kept) final;

  // The failure of a mark, if one failed; later calls get its text.
  Status take_failure();

 private:
  // Streams `rows` with the columns of the rows streamed before them where it can (conform_columns).
  Status stream(frame::Frame rows);

  struct Snapshot {
    std::size_t chunks = 0;
    bool in_chunk = false;
    bool streaming = false;
    ChunkHold hold;
    std::vector<std::string> names;
    std::vector<frame::DataType> types;
  };
  bool in_chunk_ = false;
  bool streaming_ = false;  // the chunk in progress is past its hold
  ChunkHold hold_;
  std::vector<std::string> names_;  // the columns of the rows streamed last
  std::vector<frame::DataType> types_;
  std::optional<Snapshot> mark_;
  std::optional<Error> failure_;
};

}  // namespace vayl
