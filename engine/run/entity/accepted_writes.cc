/*
 * Brings an entity's accepted rows to its sink, either through AcceptedBuffer or in one go with
 * write_accepted_output. The buffer takes frames with add and passes them straight to an open
 * staged write if the sink streams, or else holds them until their estimated size reaches the
 * threshold and flush stages them as one chunk. mark and rollback_to undo rows added since the
 * latest mark. close must come last: it flushes the remainder and commits, or, when no write is
 * open, replaces the target with an empty frame or writes nothing.
 */
#include "engine/run/entity/accepted_writes.h"

#include <fmt/format.h>
#include <unordered_set>

#include "engine/checks/column_names.h"
#include "engine/checks/output_columns.h"
#include "engine/core/core_error.h"
#include "engine/io/read/typed_frame.h"
#include "engine/run/perf.h"
#include "lib/base/checked.h"
#include "lib/frame/compute.h"

namespace vayl {

namespace {

// The format's own phase is a share of write_accepted, not an addition to it: 40 ms on a delta
// sink raises both by 40.
void add_sink_time(EntityWork& work, uint64_t ms) {
  work.phases.write_accepted += ms;
  const std::string& format = work.entity.sink.accepted.format;
  if (format == "delta") work.phases.write_delta += ms;
  if (format == "iceberg") work.phases.write_iceberg += ms;
}

// Returns a pointer into the entity's configuration, or null when there is no pii section or no
// entry for the column. It must be looked up by the declared name.
const PiiColumnConfig* pii_entry(const EntityConfig& entity, const std::string& declared_name) {
  if (!entity.pii) return nullptr;
  for (const PiiColumnConfig& c : entity.pii->columns) {
    if (c.name == declared_name) return &c;
  }
  return nullptr;
}

}  // namespace

// Puts the columns named in order first and the rest after them in their present order, so no
// column is lost. A frame b, x, a with order a, b, c becomes a, b, x.
frame::Frame order_accepted_columns(frame::Frame frame, const std::vector<std::string>& order) {
  std::vector<std::string> names;
  names.reserve(frame.num_columns());
  std::unordered_set<std::string_view> placed;
  for (const std::string& n : order) {
    // The frame test comes first, so names the frame lacks are never recorded as placed; the
    // insert drops repeats. The set holds views into order, which outlives it.
    if (frame.find(n) != nullptr && placed.insert(n).second) names.push_back(n);
  }
  // If every column was placed and the sequence already matches, the frame goes back without a
  // select.
  if (names.size() == frame.num_columns()) {
    bool same = true;
    for (size_t i = 0; i < names.size() && same; ++i) same = names[i] == frame.name(i);
    if (same) return frame;
  }
  for (const std::string& n : frame.names()) {
    if (!placed.count(n)) names.push_back(n);
  }
  Result<frame::Frame> selected = frame.select(names);
  // There is no error to return here, so a failed select hands back the frame in its old column
  // order.
  return selected.ok() ? std::move(selected).value() : frame;
}

// An empty list is an error, so callers test for it beforehand. A single frame skips the join, and
// joined frames are ordered once, at the end.
Result<frame::Frame> concat_accepted_frames(std::vector<frame::Frame> frames, const std::vector<std::string>& order) {
  if (frames.empty()) return core_run("missing accepted dataframe");
  if (frames.size() == 1) return order_accepted_columns(std::move(frames.front()), order);
  Result<frame::Frame> joined = frame::concat_by_name(frames);
  if (!joined.ok()) return core_run(fmt::format("failed to concat accepted rows: {}", joined.error().display()));
  return order_accepted_columns(std::move(joined).value(), order);
}

// Builds a frame with no rows but with the names and types the output would have, including the
// effect of pii strategies on them.
Result<frame::Frame> empty_accepted_frame(const EntityConfig& entity) {
  VAYL_ASSIGN_OR_RETURN(std::optional<std::string> strategy, normalize_strategy(entity));
  std::vector<ColumnConfig> outputs = output_columns(entity.schema.columns, strategy);
  std::vector<std::string> names;
  std::vector<frame::Column> columns;
  for (size_t i = 0; i < outputs.size(); ++i) {
    VAYL_ASSIGN_OR_RETURN(frame::DataType type, column_dtype(outputs[i].type));
    // outputs[i] and schema.columns[i] must describe the same column: the pii entry is found by
    // the declared name, while the frame uses the output name.
    if (const PiiColumnConfig* pii = pii_entry(entity, entity.schema.columns[i].name)) {
      if (pii->strategy == PiiStrategy::Drop) continue;
      // These strategies replace the value by text, so a number column with Hash becomes a text
      // column here too. Drop, above, removes the column altogether.
      if (pii->strategy == PiiStrategy::Hash || pii->strategy == PiiStrategy::Mask ||
          pii->strategy == PiiStrategy::Redact) {
        type = frame::DataType::text();
      }
    }
    names.push_back(outputs[i].name);
    columns.push_back(frame::Column::nulls(type, 0));
  }
  Result<frame::Frame> built = frame::Frame::make(std::move(names), std::move(columns));
  if (!built.ok()) return core_run(fmt::format("failed to build empty accepted dataframe: {}", built.error().display()));
  return std::move(built).value();
}

// The explicit zero makes the report show files_written as 0 and not as null.
AcceptedWriteResult no_write_result(const EntityConfig& entity) {
  AcceptedWriteResult r;
  r.files_written = 0;
  r.parts_written = 0;
  r.schema_evolution = initial_schema_evolution_outcome(entity);
  return r;
}

namespace {

AcceptedWriteContext write_context(EntityWork& work, WriteMode mode) {
  return AcceptedWriteContext{*work.accepted_target, work.registry.storage_clients(), work.run.storage_resolver,
                              work.run.catalogs, work.entity, work.temp_dir, mode};
}

// Sends schema_evolution_applied when the sink says so.
void report_schema_evolution(EntityWork& work, const AcceptedWriteResult& result) {
  if (!result.schema_evolution.applied) return;
  SchemaEvolutionAppliedEvent e;
  e.run_id = work.run.run_id;
  e.entity = work.name();
  e.mode = result.schema_evolution.mode;
  e.added_columns = result.schema_evolution.added_columns;
  e.ts_ms = now_ms();
  work.observer.on_event(std::move(e));
}

}  // namespace

// Writes one frame as a complete write of its own, outside any staged write. The mode is a
// parameter because close passes Overwrite itself. A failure returns before the time is added or
// an event sent.
Result<AcceptedWriteResult> write_accepted_chunk(EntityWork& work, frame::Frame frame, WriteMode mode) {
  std::optional<PerfClock> clock = PerfClock::start_if(work.timings);
  VAYL_ASSIGN_OR_RETURN(AcceptedWriteResult result, work.accepted_adapter->write_accepted(AcceptedWriteRequest{
          *work.accepted_target, frame, work.registry.storage_clients(), work.run.storage_resolver,
          work.run.catalogs, work.entity, work.temp_dir, mode}));
  if (clock) add_sink_time(work, clock->elapsed_ms());
  report_schema_evolution(work, result);
  return result;
}

// Without an adapter streaming_ is false, and the short circuit then keeps takes_runs_ from
// touching the null pointer.
AcceptedBuffer::AcceptedBuffer(EntityWork& work) : work_(work) {
  threshold_ = configured_max_size_per_file(work.entity).value_or(kDefaultMaxSizePerFile);
  streaming_ = work.accepted_adapter != nullptr && work.accepted_adapter->streams_rows();
  takes_runs_ = streaming_ && work.accepted_adapter->takes_row_runs();
}

AcceptedBuffer::~AcceptedBuffer() = default;

// Opens the write at most once and reports success even if that fails. The error is kept in
// open_error_, which blocks another attempt and is returned by flush.
Status AcceptedBuffer::open_write() {
  if (write_ || open_error_) return ok_status();
  Result<std::unique_ptr<AcceptedStagedWrite>> opened =
      work_.accepted_adapter->begin_write(write_context(work_, work_.mode));
  if (opened.ok()) {
    write_ = std::move(opened).value();
  } else {
    open_error_ = opened.take_error();
  }
  return ok_status();
}

Status AcceptedBuffer::add(frame::Frame frame) { return add_rows(std::move(frame), std::nullopt); }

Status AcceptedBuffer::add(frame::Frame frame, std::span<const frame::RowRun> runs) {
  // A sink that cannot take runs gets the selected rows gathered into a frame of their own.
  if (!takes_row_runs()) return add(frame::gather(frame, runs));
  return add_rows(std::move(frame), runs);
}

Status AcceptedBuffer::add_rows(frame::Frame frame, std::optional<std::span<const frame::RowRun>> runs) {
  int64_t estimate = runs ? frame::estimated_size_of_runs(frame, *runs) : frame.estimated_size();
  // A negative estimate counts as 0; cast directly, -1 would become the largest 64-bit value and
  // force a flush.
  uint64_t e = estimate < 0 ? 0 : static_cast<uint64_t>(estimate);
  // Saturation keeps a huge sum at the maximum, where wrapping could drop it below the threshold.
  size_sum_ = saturating_add(size_sum_, e);
  ++frames_added_;
  if (streaming_) {
    // The rows go to the open part file at once. A write that failed to open fails where the
    // first chunk would have been staged (flush), as it did when rows were buffered.
    std::optional<PerfClock> clock = PerfClock::start_if(work_.timings);
    VAYL_TRY(open_write());
    // After a failed open there is no write and the rows are not staged; the kept error makes the
    // next flush fail.
    if (write_) VAYL_TRY(runs ? write_->stage_row_runs(frame, *runs) : write_->stage_rows(frame));
    if (clock) add_sink_time(work_, clock->elapsed_ms());
  } else {
    frames_.push_back(std::move(frame));
  }
  // With a threshold of 100, frames of 60 and 50 flush after the second, at 110. Once a mark has
  // been taken this check is off, because a chunk written in mid-input could no longer be rolled
  // back; finish_input checks instead.
  if (marks_ == 0 && size_sum_ >= threshold_) return flush();
  return ok_status();
}

Status AcceptedBuffer::finish_input() {
  if (size_sum_ >= threshold_) return flush();
  return ok_status();
}

// Settles a due chunk first, so the snapshot is taken at a point where the rows before it may
// already be written and the frame count starts from what is still buffered.
Result<AcceptedMark> AcceptedBuffer::mark() {
  VAYL_TRY(finish_input());
  AcceptedMark m;
  m.id = ++marks_;
  m.frames = frames_.size();
  m.size_sum = size_sum_;
  m.frames_added = frames_added_;
  // A failed open counts as open too, so a rollback to this mark keeps the error that was there
  // before it.
  m.write_open = write_ != nullptr || open_error_.has_value();
  if (write_) m.stage = write_->mark();
  return m;
}

// Only the latest mark is accepted, and id 0 means a mark that was never taken. The id is not used
// up, so rolling back to the same mark again is allowed.
Status AcceptedBuffer::rollback_to(const AcceptedMark& m) {
  if (m.id != marks_ || m.id == 0) return core_run("accepted rows rolled back to a mark that is not the latest");
  // Fewer frames than at the mark means a flush emptied the buffer since, and those rows cannot be
  // taken back.
  if (m.frames > frames_.size()) return core_run("accepted rows rolled back past a chunk written since the mark");
  frames_.resize(m.frames);
  size_sum_ = m.size_sum;
  frames_added_ = m.frames_added;
  if (!m.write_open) {
    // The write was opened for the rows rolled back only: as if it never had been.
    if (write_) write_->abort();
    write_.reset();
    open_error_.reset();
    return ok_status();
  }
  // The write was open before the mark, so it stays open and is only set back to its own stage
  // mark.
  if (write_ && m.stage) VAYL_TRY(write_->rollback_to(*m.stage));
  return ok_status();
}

Status AcceptedBuffer::flush() {
  if (streaming_) {
    // Leaves only if no frame was added at all. Frames of estimated size 0 still go on, so an open
    // error behind them is not lost.
    if (size_sum_ == 0 && frames_added_ == 0) return ok_status();
    size_sum_ = 0;
    if (open_error_) {
      Error e = std::move(*open_error_);
      // The error is moved out to the caller and a copy of its text kept, so later flushes fail as
      // well and open_write does not try again.
      open_error_ = Error::message(e.display());
      return e;
    }
    if (!write_) return ok_status();
    std::optional<PerfClock> clock = PerfClock::start_if(work_.timings);
    VAYL_TRY(write_->end_chunk());
    if (clock) add_sink_time(work_, clock->elapsed_ms());
    return ok_status();
  }
  if (frames_.empty()) return ok_status();
  std::optional<PerfClock> clock = PerfClock::start_if(work_.timings);
  std::vector<frame::Frame> frames = std::move(frames_);
  // A moved-from vector has no specified content, so it is cleared before reuse.
  frames_.clear();
  size_sum_ = 0;
  VAYL_ASSIGN_OR_RETURN(frame::Frame chunk, concat_accepted_frames(std::move(frames), work_.output_order));
  if (clock) work_.phases.concat_accepted += clock->elapsed_ms();
  std::optional<PerfClock> write_clock = PerfClock::start_if(work_.timings);
  // The write opens with the first chunk and later chunks are staged into the same one, so nothing
  // is committed before close.
  if (!write_) {
    VAYL_ASSIGN_OR_RETURN(write_, work_.accepted_adapter->begin_write(write_context(work_, work_.mode)));
  }
  VAYL_TRY(write_->stage(chunk));
  if (write_clock) add_sink_time(work_, write_clock->elapsed_ms());
  return ok_status();
}

Result<AcceptedWriteResult> AcceptedBuffer::close() {
  if (streaming_ && frames_added_ == 0 && write_) {
    // Every row streamed was rolled back: nothing was staged, as if the write never opened.
    write_->abort();
    write_.reset();
  }
  // With no rows left, a failed open no longer matters and must not make the flush below fail.
  if (streaming_ && frames_added_ == 0) open_error_.reset();
  VAYL_TRY(flush());
  if (write_) {
    std::optional<PerfClock> clock = PerfClock::start_if(work_.timings);
    // Taking the write out of the member leaves the buffer without one even if commit fails.
    std::unique_ptr<AcceptedStagedWrite> write = std::move(write_);
    VAYL_ASSIGN_OR_RETURN(AcceptedWriteResult result, write->commit());
    if (clock) add_sink_time(work_, clock->elapsed_ms());
    report_schema_evolution(work_, result);
    return result;
  }
  const bool nothing_selected = work_.selected == 0;
  // The empty frame replaces the target only after rows were read and checked, or when a full
  // refresh selected nothing: an aborted entity, or one whose inputs all failed before their rows
  // were read, leaves the previous output alone.
  const bool write_empty = work_.mode == WriteMode::Overwrite && !work_.stop &&
                           (work_.any_input_read || (nothing_selected && work_.run.full_refresh));
  if (!write_empty) return no_write_result(work_.entity);
  VAYL_ASSIGN_OR_RETURN(frame::Frame empty, empty_accepted_frame(work_.entity));
  return write_accepted_chunk(work_, std::move(empty), WriteMode::Overwrite);
}

// Leaves early on an empty list, so the missing-dataframe error of concat_accepted_frames cannot
// occur here.
Result<AcceptedWriteResult> write_accepted_output(EntityWork& work, std::vector<frame::Frame> frames) {
  if (work.selected == 0 || frames.empty()) return no_write_result(work.entity);
  std::optional<PerfClock> clock = PerfClock::start_if(work.timings);
  VAYL_ASSIGN_OR_RETURN(frame::Frame joined, concat_accepted_frames(std::move(frames), work.output_order));
  if (clock) work.phases.concat_accepted += clock->elapsed_ms();
  return write_accepted_chunk(work, std::move(joined), work.mode);
}

}  // namespace vayl
