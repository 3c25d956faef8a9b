// Accepted writes of an entity: the accepted buffer of the write modes overwrite and append, which
// collects accepted frames until their estimated size reaches one output file's size and stages
// them as one chunk of the entity's one staged write (staged_write.h, opened at the first chunk
// in the entity's mode), committed once when the buffer closes; and the one final write of the
// merge modes after the last input.
//
// The staged write is committed at close, also after an input ended aborted (the rows of the
// inputs before it were reported accepted, and archived inputs are not read again). An entity
// that fails (an error out of the row stage) drops its buffer, and with it aborts the staged
// write: the accepted target keeps its content from before the run.
//
// Accepted frames arrive renamed to their output names, masked, and with their columns in the
// entity's output order (order_accepted_columns), so every chunk and part file has one schema;
// frames are concatenated by column name, so an input lacking a nullable column contributes nulls.
//
// An overwrite never replaces the accepted target with an empty frame unless some input's rows
// were actually read and checked (or a full refresh with nothing selected asks for it): an entity
// that aborted, or whose every input failed to download or read, leaves the previous output alone.
//
// Threading: the entity's thread; concatenation and the sinks' encoders use the shared pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <memory>
#include <span>
#include <vector>

#include "engine/io/write/accepted_write.h"
#include "engine/io/write/sink_adapter.h"
#include "engine/io/write/staged_write.h"
#include "engine/run/entity/entity_work.h"
#include "lib/base/result.h"
#include "lib/frame/frame.h"

namespace vayl {

// One frame of all `frames` in list order, aligned by column name, columns in `order` first (those
// present) and then any others in first-seen order. Errors: Run "missing accepted dataframe" for
// an empty list; Run "failed to concat accepted rows: {}".
Result<frame::Frame> concat_accepted_frames(std::vector<frame::Frame> frames, const std::vector<std::string>& order);

// The frame's columns in `order` (those present), then the rest in their order. Never fails.
frame::Frame order_accepted_columns(frame::Frame frame, const std::vector<std::string>& order);

// A frame of zero rows with the entity's output columns: declared order, output names, declared
// types; columns the PII section drops are absent, hashed, masked and redacted ones are text.
// Errors: the normalisation strategy's, "unsupported column type: {}", Run "failed to build empty
// accepted dataframe: {}".
Result<frame::Frame> empty_accepted_frame(const EntityConfig& entity);

// The result of no write: nothing written, the schema-evolution section from the entity.
AcceptedWriteResult no_write_result(const EntityConfig& entity);

// Writes one frame through the entity's accepted adapter in `mode` (one stage-and-commit), adds
// its time to the phase timings and sends schema_evolution_applied when the sink says so.
Result<AcceptedWriteResult> write_accepted_chunk(EntityWork& work, frame::Frame frame, WriteMode mode);

// A point in an entity's accepted rows between two inputs (AcceptedBuffer::mark). Opaque to the
// caller: only its buffer reads it.
struct AcceptedMark {
  uint64_t id = 0;          // which mark of the buffer (1 for the first)
  std::size_t frames = 0;   // frames buffered before the point
  uint64_t size_sum = 0;    // their size sum
  uint64_t frames_added = 0;  // frames added before the point and not rolled back
  bool write_open = false;    // whether the staged write had been opened (or failed to open)
  std::optional<StageMark> stage;  // where the staged write stood; absent while none was open
};

class AcceptedBuffer {
 public:
  // REQUIRES: work.mode is overwrite or append; `work` outlives the buffer.
  explicit AcceptedBuffer(EntityWork& work);
  AcceptedBuffer(const AcceptedBuffer&) = delete;
  AcceptedBuffer& operator=(const AcceptedBuffer&) = delete;
  // Aborts a staged write that close did not commit.
  ~AcceptedBuffer();

  // Adds one accepted frame (an input's rows, or a piece of them in row order). Before the first
  // mark() it flushes when the buffered estimate reaches the threshold; once inputs are marked,
  // chunks end only at input boundaries (mark, finish_input, close), as they did when each
  // input arrived as one frame.
  Status add(frame::Frame frame);
  // add() of the rows of `runs` of `frame` (in order, disjoint, none empty) as one frame: for a
  // sink that takes row runs (takes_row_runs) they are handed on where they are; otherwise they
  // are gathered first. Counted at the estimate of the gathered frame.
  Status add(frame::Frame frame, std::span<const frame::RowRun> runs);
  // Whether add() with runs hands them on without gathering them.
  bool takes_row_runs() const { return takes_runs_; }

  // Input boundaries. mark() is called before an input's first frame, finish_input() after its
  // last; rollback_to(mark) drops every row added since `mark` (the input turned out unreadable
  // part-way, or ended aborted) as if it had never been added: nothing of it is ever committed.
  // At a boundary, the rows buffered since the last chunk end form a chunk when their estimate
  // reaches the threshold. Errors: those of flush.
  // REQUIRES for rollback_to: `mark` is the latest mark of this buffer, and no finish_input,
  // flush or close came after it (rolling back is for the input in progress).
  Result<AcceptedMark> mark();
  Status finish_input();
  Status rollback_to(const AcceptedMark& mark);
  // Stages whatever is buffered as one chunk (opening the staged write at the first).
  Status flush();
  // Flushes, then commits the staged write and gives its result, which covers every chunk (see
  // the header comment for the empty frame). Called once.
  Result<AcceptedWriteResult> close();

  uint64_t threshold() const { return threshold_; }

 private:
  EntityWork& work_;
  std::unique_ptr<AcceptedStagedWrite> write_;  // open from the first chunk until close
  std::vector<frame::Frame> frames_;
  uint64_t size_sum_ = 0;
  uint64_t marks_ = 0;         // marks taken so far
  uint64_t frames_added_ = 0;  // frames added and not rolled back
  // A sink whose writes stream (the Parquet sink) gets every frame at once (stage_rows) into the
  // write opened at the first frame; a chunk ends (end_chunk) where the buffered one would have
  // been staged. Other sinks get their chunks whole, as staged by flush.
  bool streaming_ = false;
  bool takes_runs_ = false;  // streaming, and the sink's writes take row runs in place
  std::optional<Error> open_error_;  // begin_write's failure, reported where flush would stage

  Status open_write();
  // add() of `frame`, or of the rows of `runs` of it (REQUIRES then: takes_row_runs()).
  Status add_rows(frame::Frame frame, std::optional<std::span<const frame::RowRun>> runs);
  uint64_t threshold_;
};

// The one write of the merge modes: the buffered frames concatenated in input order and written in
// the effective mode; no write when nothing was selected or buffered.
Result<AcceptedWriteResult> write_accepted_output(EntityWork& work, std::vector<frame::Frame> frames);

}  // namespace vayl
