#include "engine/run/entity/row_stage.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <fmt/format.h>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "engine/core/core_error.h"
#include "engine/io/read/morsel_read.h"
#include "engine/io/read/read_output.h"
#include "engine/io/storage/ops/archive.h"
#include "engine/report/report_sections.h"
#include "engine/run/entity/accepted_writes.h"
#include "engine/run/entity/file_checks.h"
#include "engine/run/entity/rejected_outputs.h"
#include "engine/run/perf.h"
#include "engine/run/run_interrupt.h"
#include "lib/base/parallel.h"

namespace vayl {

namespace {

// The skip reason of inputs left unprocessed because an earlier input of the entity aborted.
constexpr std::string_view kSkipReasonEntityAborted = "entity_aborted";

Status require_rejected_sink(const EntityWork& work, std::string_view word) {
  if (!work.entity.sink.rejected) return core_config(fmt::format("sink.rejected is required for {} severity", word));
  return ok_status();
}

Status require_rejected_target(const EntityWork& work) {
  if (!work.rejected_target->has_value()) {
    return core_config(fmt::format("entity.name={} sink.rejected.storage is required for rejection", work.name()));
  }
  return ok_status();
}

// The unreadable-input path of a full read: report, raw copy or its warning, file_finished.
Status finish_unreadable(EntityWork& work, PendingRead& p, const FileReadError& error) {
  std::string message = fmt::format("entity.name={} {}", work.name(), error.message);
  emit_log_event("error", work.run.run_id, work.name(), p.input.uri, error.code, message);
  const bool aborted = work.entity.policy.severity == Severity::Abort;
  std::optional<std::string> rejected_path;
  if (work.rejected_target->has_value()) {
    if (work.has_pii()) {
      warn_pii_file_error_drop(work, p.input.uri, true);
    } else {
      VAYL_ASSIGN_OR_RETURN(std::string copied, copy_input_to_rejected(work, p.input));
      rejected_path = std::move(copied);
    }
  }
  FileReport r;
  r.input_file = p.input.uri;
  r.status = aborted ? FileStatus::Aborted : FileStatus::Rejected;
  r.mismatch = mismatch_report_of(p.mismatch);
  r.mismatch.error = MismatchError{error.code, message};
  r.mismatch.mismatch_action = aborted ? MismatchAction::Aborted : MismatchAction::RejectedFile;
  r.validation.errors = p.mismatch.errors + 1;
  r.validation.warnings = p.mismatch.warnings;
  r.output.rejected_path = std::move(rejected_path);
  work.totals.warnings_total += p.mismatch.warnings;
  work.totals.errors_total += p.mismatch.errors + 1;
  const FileStatus status = r.status;
  work.files.push_back(std::move(r));
  finish_input_without_rows(work, p.input, status, p.started);
  if (aborted) work.stop = true;
  return ok_status();
}

// The staging of accepted rows beside the ordered checks, in two steps per task: a prepare step
// that needs no other task (the filter to the accepted rows) runs on the pool at once, several
// tasks' at a time, and a stage step runs on one staging thread in the order of run() calls, each
// once its prepare step has finished. run() returns at once unless kStagingQueue tasks are queued
// already (then it waits for the oldest to finish): the queue bounds the morsels whose rows wait
// beside the checks. A task's error is returned by the next run() (which then does not queue its
// task) or wait(), once; the tasks queued after a failed one are dropped unrun. A task's
// std::bad_alloc is rethrown there, on the entity's thread, as memory exhaustion. Without the
// thread (a one-thread pool, where nothing would overlap and a morsel more would be held) both
// steps run inline in run().
class StagingThread {
 public:
  // Tasks queued (preparing, prepared or staging) at most.
  static constexpr size_t kStagingQueue = 4;

  explicit StagingThread(bool threaded) {
    if (threaded) thread_ = std::thread([this] { loop(); });
  }
  ~StagingThread() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  StagingThread(const StagingThread&) = delete;
  StagingThread& operator=(const StagingThread&) = delete;

  // `prepare` must not touch what other tasks' steps touch; `stage` runs after every earlier
  // task's stage.
  Status run(std::function<void()> prepare, std::function<Status()> stage) {
    if (!thread_.joinable()) {
      VAYL_TRY(take_failure());
      failed_ = guarded([&]() -> Status {
        prepare();
        return stage();
      });
      return take_failure();
    }
    auto task = std::make_shared<Task>();
    task->stage = std::move(stage);
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return queue_.size() < kStagingQueue; });
      VAYL_TRY(take_failure());
      queue_.push_back(task);
    }
    enqueue_task([this, task, prepare = std::move(prepare)] {
      std::exception_ptr thrown;
      try {
        prepare();
      } catch (...) {
        thrown = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(mu_);
      task->thrown = thrown;
      task->prepared = true;
      cv_.notify_all();
    });
    return ok_status();
  }

  // Waits for every task queued; their error, or an earlier one not yet returned.
  Status wait() {
    if (thread_.joinable()) {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return queue_.empty(); });
    }
    return take_failure();
  }

 private:
  struct Task {
    std::function<Status()> stage;
    bool prepared = false;      // under mu_
    std::exception_ptr thrown;  // the prepare step's exception, under mu_
  };

  Status guarded(const std::function<Status()>& task) {
    try {
      return task();
    } catch (const std::bad_alloc&) {
      out_of_memory_ = std::current_exception();
      return core_run("ran out of memory");
    } catch (const std::exception& e) {
      return core_run(fmt::format("staging accepted rows failed: {}", e.what()));
    } catch (...) {
      return core_run("staging accepted rows failed");
    }
  }

  // The error kept, returned once (the caller holds the lock or there is no thread).
  Status take_failure() {
    if (out_of_memory_) std::rethrow_exception(std::exchange(out_of_memory_, nullptr));
    if (failed_.ok()) return ok_status();
    Status e = std::move(failed_);
    failed_ = ok_status();
    return e;
  }

  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      cv_.wait(lock, [this] { return quit_ || (!queue_.empty() && queue_.front()->prepared); });
      // The destructor comes after every task was waited for, or while an error unwinds: then
      // the queued tasks' prepare steps still finish (they use the task), their stages not.
      if (quit_) {
        cv_.wait(lock, [this] {
          return std::all_of(queue_.begin(), queue_.end(), [](const auto& t) { return t->prepared; });
        });
        return;
      }
      std::shared_ptr<Task> task = queue_.front();
      const bool skip = !failed_.ok() || out_of_memory_ != nullptr;
      std::exception_ptr thrown = task->thrown;
      lock.unlock();
      Status done = ok_status();
      if (!skip) {
        done = guarded([&]() -> Status {
          if (thrown) std::rethrow_exception(thrown);
          return task->stage();
        });
      }
      task->stage = nullptr;  // the task's rows go here, not under the lock
      lock.lock();
      if (!done.ok() && failed_.ok() && !out_of_memory_) failed_ = std::move(done);
      queue_.pop_front();
      cv_.notify_all();
    }
  }

  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Task>> queue_;  // tasks in run() order, until staged (or dropped)
  Status failed_ = ok_status();
  std::exception_ptr out_of_memory_;  // kept with failed_, rethrown by take_failure
  bool quit_ = false;
};

// The accepted rows of an entity, added morsel by morsel with the input in progress marked, so
// that an input that ends unreadable or aborted leaves none of its rows: through the accepted
// buffer (overwrite, append; it decides chunks at input boundaries), or, for the merge modes,
// joined into one frame per input for the final write. The rows of a morsel are filtered to their
// accepted part on the pool (or, for a sink that takes row runs, their accepted runs found there,
// the rows left in place) and staged on the staging thread, in order, while later morsels are
// checked; every other call waits for the staging first, so the buffer is used by one thread at a
// time, in order.
class AcceptedRows {
 public:
  // Runs of accepted rows this long on average are handed on in place; shorter ones are gathered
  // (each run costs the sink a row range and the writer a piece, small only beside a long copy).
  static constexpr int64_t kMinRunRowsInPlace = 128;

  explicit AcceptedRows(EntityWork& work) : work_(work), staging_(thread_count() > 1) {
    if (work.mode != WriteMode::MergeScd1 && work.mode != WriteMode::MergeScd2) buffer_.emplace(work);
  }

  // Before an input's first rows.
  Status begin_input() {
    VAYL_TRY(staging_.wait());
    input_rows_ = 0;
    input_frames_ = 0;
    pending_.clear();
    if (buffer_) {
      VAYL_ASSIGN_OR_RETURN(mark_, buffer_->mark());
    }
    return ok_status();
  }
  // Rows of the input in progress, after those added before. An error here may be that of the
  // rows added before (staged in the background).
  Status add(AcceptedPiece piece) {
    input_frames_ += 1;
    // The piece's accepted rows, made on the pool, are staged in order. A sink that takes row
    // runs gets long runs of accepted rows where they lie, uncopied.
    auto p = std::make_shared<AcceptedPiece>(std::move(piece));
    auto rows = std::make_shared<frame::Frame>();
    auto runs = std::make_shared<std::vector<frame::RowRun>>();
    const bool runs_taken = buffer_ && buffer_->takes_row_runs() && !p->keep.empty();
    return staging_.run(
        [p, rows, runs, runs_taken] {
          if (runs_taken) {
            const auto keep = std::span<const uint8_t>(p->keep).first(
                std::min(p->keep.size(), static_cast<size_t>(p->rows.num_rows())));
            int64_t kept = 0;
            *runs = frame::mask_runs(keep, &kept);
            if (kept > 0 && kept >= static_cast<int64_t>(runs->size()) * kMinRunRowsInPlace) {
              *rows = std::move(p->rows);
              *p = AcceptedPiece();
              return;
            }
            runs->clear();
          }
          *rows = accepted_rows(std::move(*p));
          *p = AcceptedPiece();
        },
        [this, rows, runs]() -> Status {
          if (!runs->empty()) {
            for (const frame::RowRun& r : *runs) input_rows_ += static_cast<uint64_t>(r.rows);
            return buffer_->add(std::move(*rows), *runs);
          }
          input_rows_ += static_cast<uint64_t>(rows->num_rows());
          if (buffer_) return buffer_->add(std::move(*rows));
          pending_.push_back(std::move(*rows));
          return ok_status();
        });
  }
  // Waits for the rows in flight: the error of staging them, if any.
  Status wait() { return staging_.wait(); }
  // Forgets the rows of the input in progress.
  Status drop_input() {
    VAYL_TRY(staging_.wait());
    const bool any = input_frames_ > 0;
    input_rows_ = 0;
    input_frames_ = 0;
    pending_.clear();
    if (buffer_ && any) return buffer_->rollback_to(*mark_);
    return ok_status();
  }
  // The rows of the input in progress become accepted rows of the entity.
  Status commit_input() {
    VAYL_TRY(staging_.wait());
    if (input_frames_ > 0) {
      rows_accumulated_ += input_rows_;
      frames_accumulated_ += 1;
    }
    input_frames_ = 0;
    if (buffer_) return buffer_->finish_input();
    if (pending_.empty()) return ok_status();
    VAYL_ASSIGN_OR_RETURN(frame::Frame rows, concat_accepted_frames(std::move(pending_), work_.output_order));
    pending_.clear();
    merge_frames_.push_back(std::move(rows));
    return ok_status();
  }

  Result<RowStageOutcome> close() {
    VAYL_TRY(staging_.wait());
    RowStageOutcome out;
    if (buffer_) {
      VAYL_ASSIGN_OR_RETURN(AcceptedWriteResult written, buffer_->close());
      out.accepted = std::move(written);
    }
    out.merge_frames = std::move(merge_frames_);
    out.accepted_rows_accumulated = rows_accumulated_;
    out.accepted_frames_accumulated = frames_accumulated_;
    return out;
  }

 private:
  EntityWork& work_;
  std::optional<AcceptedBuffer> buffer_;
  std::optional<AcceptedMark> mark_;
  uint64_t input_rows_ = 0;  // written by the staging tasks; read after a wait
  uint64_t input_frames_ = 0;
  std::vector<frame::Frame> pending_;  // merge modes: the input's rows
  std::vector<frame::Frame> merge_frames_;
  uint64_t rows_accumulated_ = 0;
  uint64_t frames_accumulated_ = 0;
  // Last: destroyed first, so that no task runs on the members above once they go.
  StagingThread staging_;
};

// Reads input `p` of the entity morsel by morsel into `consume` (the adapter's morsel read with
// the entity's source, declared columns and name strategy).
Result<std::optional<FileReadError>> read_input(EntityWork& work, const PendingRead& p, const MorselOptions& options,
                                                const MorselConsumer& consume) {
  return work.adapter->read_input_morsels(work.entity.source, p.input, work.entity.schema.columns, work.strategy, true,
                                          p.input_columns, options, consume);
}

// One input's morsel read on a thread of its own, so that it can start before the entity's thread
// is done with the input before it: its planning, parses and prepare steps (on the checks made
// for it ahead, unique state not yet marked) run while the earlier input's last morsels are
// checked, staged and its outcome recorded. Nothing else of the input happens ahead: the reading
// thread hands each morsel to the entity's thread and waits until it was consumed there, so the
// checks, staging, reports and events stay where and in the order they were. The read waits to
// start until open() (the earlier read has planned its last job, or the entity's thread asks for
// the morsels); the morsels in flight share the earlier read's budget, so the two reads hold no
// more than one would. Destroying it cancels the read (the morsel handed over next gets an error,
// a read not started never starts) and joins the thread; nothing of a cancelled read shows.
class InputRead {
 public:
  InputRead(EntityWork& work, PendingRead& input, MorselOptions options)
      : work_(work), input_(input), checks_(work, input.mismatch, false) {
    options.prepare = [this](MorselRows& rows) { return checks_.prepare(rows); };
    options.planned = [this] { planned(); };
    thread_ = std::thread([this, options = std::move(options)] { read(options); });
  }
  ~InputRead() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  InputRead(const InputRead&) = delete;
  InputRead& operator=(const InputRead&) = delete;

  // The input's checks; mark() them before its first morsel is consumed.
  FileChecks& checks() { return checks_; }

  // Lets the read start (any thread).
  void open() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

  // Opens `next` once this read has planned its last job (at once when it has); null: none.
  // REQUIRES: `next` outlives this read, or is reset here (null) before it goes.
  void open_next_when_planned(InputRead* next) {
    std::lock_guard<std::mutex> lock(mu_);
    next_ = next;
    if (planned_ && next_ != nullptr) next_->open();
  }

  // On the entity's thread: opens the read, hands its morsels to `consume` in row order, and
  // gives the read's outcome (as read_input_morsels would). An exception of `consume` cancels the
  // read, which is joined when this goes.
  Result<std::optional<FileReadError>> consume(const MorselConsumer& consume) {
    open();
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      cv_.wait(lock, [this] { return handed_.has_value() || done_; });
      if (handed_) {
        Morsel morsel = std::move(*handed_);
        handed_.reset();
        lock.unlock();
        Status status = ok_status();
        try {
          status = consume(std::move(morsel));
        } catch (...) {
          lock.lock();
          cancelled_ = true;
          cv_.notify_all();
          throw;
        }
        lock.lock();
        reply_ = std::move(status);
        cv_.notify_all();
        continue;
      }
      if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
      return std::move(result_);
    }
  }

 private:
  void planned() {
    std::lock_guard<std::mutex> lock(mu_);
    planned_ = true;
    if (next_ != nullptr) next_->open();
  }

  void read(const MorselOptions& options) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return open_ || cancelled_; });
      if (cancelled_) return;
    }
    Result<std::optional<FileReadError>> result = core_run("input read not run");
    std::exception_ptr thrown;
    try {
      result = read_input(work_, input_, options, [this](Morsel morsel) { return hand_over(std::move(morsel)); });
    } catch (...) {
      thrown = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(mu_);
    result_ = std::move(result);
    thrown_ = thrown;
    done_ = true;
    cv_.notify_all();
  }

  // On the reading thread: one morsel to the entity's thread, and what its consumer returned.
  Status hand_over(Morsel morsel) {
    std::unique_lock<std::mutex> lock(mu_);
    if (cancelled_) return core_run("input read cancelled");
    handed_ = std::move(morsel);
    cv_.notify_all();
    cv_.wait(lock, [this] { return reply_.has_value() || cancelled_; });
    if (!reply_) return core_run("input read cancelled");
    Status status = std::move(*reply_);
    reply_.reset();
    return status;
  }

  EntityWork& work_;
  PendingRead& input_;
  FileChecks checks_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool cancelled_ = false;
  bool planned_ = false;
  InputRead* next_ = nullptr;
  std::optional<Morsel> handed_;   // a morsel waiting for the entity's thread
  std::optional<Status> reply_;    // its consumer's status, for the reading thread
  bool done_ = false;
  Result<std::optional<FileReadError>> result_ = core_run("input read not run");
  std::exception_ptr thrown_;
  std::thread thread_;  // last: started once the members above exist
};

// The rejected outputs of a checked input and where they went.
struct RejectedPaths {
  std::optional<std::string> rejected_path;
  std::optional<std::string> errors_path;
};

class RowStage {
 public:
  explicit RowStage(EntityWork& work) : work_(work), accepted_(work), morsels_(morsel_options_from_env()) {}

  Result<RowStageOutcome> run(std::vector<PendingRead> pending) {
    size_t done = 0;
    // With more than one thread each input is read on a thread of its own, the next input's read
    // starting once this one's is planned (InputRead); the read ahead of an input not processed
    // (an abort, a stop, an error) is cancelled when `next` goes.
    const bool ahead = thread_count() > 1;
    MorselOptions options = morsels_;
    if (ahead) options.budget = std::make_shared<MorselBudget>(std::max<size_t>(1, options.max_in_flight) + 1);
    std::unique_ptr<InputRead> next;
    while (done < pending.size() && !work_.stop) {
      if (run_stop_requested()) {  // stopped from outside: the rest is skipped as after an abort
        work_.stop = true;
        break;
      }
      std::unique_ptr<InputRead> read = std::move(next);
      if (ahead && !read) read = std::make_unique<InputRead>(work_, pending[done], options);
      if (ahead && done + 1 < pending.size()) {
        next = std::make_unique<InputRead>(work_, pending[done + 1], options);
        read->open_next_when_planned(next.get());
      }
      Status processed = process(pending[done++], read.get());
      read.reset();  // before `next` can go: its planning may open `next`
      VAYL_TRY(std::move(processed));
    }
    next.reset();
    // Inputs announced by the read stage but not processed after an abort still get their
    // file_finished, so that every file_started is answered; they have no report.
    for (size_t i = done; i < pending.size(); ++i) {
      FileFinishedEvent e;
      e.run_id = work_.run.run_id;
      e.entity = work_.name();
      e.input = pending[i].input.uri;
      e.status = std::string(file_status_word(FileStatus::Skipped));
      e.skip_reason = std::string(kSkipReasonEntityAborted);
      e.elapsed_ms = elapsed_ms_since(pending[i].started);
      e.ts_ms = now_ms();
      work_.observer.on_event(std::move(e));
    }
    pending.clear();
    return accepted_.close();
  }

 private:
  // Reads one input morsel by morsel, each checked and its accepted rows held as it arrives, then
  // decides the input's outcome once its last morsel is in.
  // `read`: the input's read on its own thread (null: read here, inline).
  Status process(PendingRead& p, InputRead* read) {
    std::optional<PerfClock> clock = PerfClock::start_if(work_.timings);
    const uint64_t morsel_ms_before = work_.phases.checks_validation + work_.phases.accept_reject_split;
    std::optional<FileChecks> own_checks;
    if (read == nullptr) own_checks.emplace(work_, p.mismatch);
    FileChecks& checks = read != nullptr ? read->checks() : *own_checks;
    if (read != nullptr) checks.mark();
    // The checks of each morsel that need no earlier one run in its parse job, on the pool.
    MorselOptions options = morsels_;
    options.prepare = [&checks](MorselRows& rows) { return checks.prepare(rows); };
    VAYL_TRY(accepted_.begin_input());
    size_t morsels = 0;
    // The first error of a morsel's checks waits for the end of the read: an input that turns out
    // unreadable later ends as unreadable, as a whole-file read would have it, not with that error.
    // An error of staging its accepted rows waits longer, until they would have been handed on
    // after the rejected outputs and the archive.
    std::optional<Status> failed;
    std::optional<Status> staging_failed;
    MorselConsumer consume = [&](Morsel morsel) -> Status {
      ++morsels;
      if (failed) return ok_status();
      // The ordered checks hold up every later morsel: while they wait for their parallel parts,
      // this thread takes no unrelated task (a row group's encoding, a parse) from the pool.
      Result<std::optional<AcceptedPiece>> rows = core_run("morsel not checked");
      run_isolated([&] { rows = checks.add(std::move(morsel)); });
      if (!rows.ok()) {
        failed = rows.take_error();
        return ok_status();
      }
      if (staging_failed) return ok_status();
      Status staged = ok_status();
      if (!checks.accepting()) {
        staged = accepted_.drop_input();
      } else if (rows->has_value()) {
        staged = accepted_.add(std::move(**rows));
      }
      if (!staged.ok()) staging_failed = std::move(staged);
      return ok_status();
    };
    VAYL_ASSIGN_OR_RETURN(std::optional<FileReadError> unreadable,
                          read != nullptr ? read->consume(consume) : read_input(work_, p, options, consume));
    if (!unreadable && morsels == 0) {
      // A reader that found no rows to deliver: the whole-file read gives the input's (empty)
      // frames with their columns, as before morsels.
      VAYL_ASSIGN_OR_RETURN(unreadable, read_whole(p, consume));
    }
    if (clock) {
      const uint64_t morsel_ms = work_.phases.checks_validation + work_.phases.accept_reject_split - morsel_ms_before;
      const uint64_t total = clock->elapsed_ms();
      work_.phases.read_parse += total > morsel_ms ? total - morsel_ms : 0;
    }
    // The last morsels' rows may still be staging; an input whose every morsel was checked waits
    // for them later (finish_checked).
    if (unreadable) {
      checks.rollback();
      wait_for_staging(staging_failed);
      if (staging_failed) return std::move(*staging_failed);
      VAYL_TRY(accepted_.drop_input());
      return finish_unreadable(work_, p, *unreadable);
    }
    if (morsels == 0) {
      wait_for_staging(staging_failed);
      return core_run(fmt::format("entity.name={} missing input data", work_.name()));
    }
    work_.any_input_read = true;
    if (failed) {
      wait_for_staging(staging_failed);
      return std::move(*failed);
    }
    return finish_checked(p, checks, std::move(staging_failed));
  }

  // The whole-file read of one input, delivered as one morsel; its FileReadError when unreadable.
  Result<std::optional<FileReadError>> read_whole(PendingRead& p, const MorselConsumer& consume) {
    VAYL_ASSIGN_OR_RETURN(std::vector<ReadOutput> outputs,
                          work_.adapter->read_inputs_with_columns(work_.entity.source, {p.input},
                                                                  work_.entity.schema.columns, work_.strategy, true,
                                                                  p.input_columns));
    if (outputs.empty()) return std::optional<FileReadError>();
    ReadOutput& out = outputs.back();
    if (const ReadOutput::Failed* failed = out.as_failed()) return std::optional<FileReadError>(failed->error);
    ReadOutput::Read& read = *out.as_read();
    VAYL_TRY(consume(Morsel{0, std::move(read.raw), std::move(read.typed), nullptr}));
    return std::optional<FileReadError>();
  }

  // Waits for the rows still staging; their error counts as the input's staging error unless one
  // was met before.
  void wait_for_staging(std::optional<Status>& staging_failed) {
    if (Status staged = accepted_.wait(); !staged.ok() && !staging_failed) staging_failed = std::move(staged);
  }

  // The outcome of an input whose every morsel was checked: rule summaries, rejected outputs,
  // archive, accepted rows (or the error of staging them), counts, report and file_finished. The
  // input's last accepted rows may still be staging on entry (the staging thread's queue): the
  // rejected outputs are written beside them, and they are waited for before the archive, so that
  // an error of staging them still ends the entity after the rejected outputs and the archive and
  // before the input's report, and memory exhaustion while staging them before the archive, as
  // when they were waited for first.
  Status finish_checked(PendingRead& p, FileChecks& checks, std::optional<Status> staging_failed) {
    const Severity severity = work_.entity.policy.severity;
    const uint64_t rows = checks.rows();
    const uint64_t accepted_by_mask = checks.accepted_by_mask();
    const bool failing = checks.failing();
    std::vector<RuleSummary> rules;
    if (failing) rules = checks.take_rules();
    const bool options_warning = work_.ignored_options_warning.has_value();
    if (options_warning) {
      if (!options_warning_sent_) {
        emit_log_event("warn", work_.run.run_id, work_.name(), std::nullopt, std::string("sink_options_ignored"),
                       *work_.ignored_options_warning);
        options_warning_sent_ = true;
      }
      record_ignored_options_warning(rules);
    }

    std::optional<PerfClock> rejected_clock = PerfClock::start_if(work_.timings);
    VAYL_ASSIGN_OR_RETURN(RejectedPaths written, write_rejected(p, checks));
    if (rejected_clock) work_.phases.write_rejected += rejected_clock->elapsed_ms();
    // The input's last rows were staging meanwhile.
    wait_for_staging(staging_failed);

    std::optional<PerfClock> archive_clock = PerfClock::start_if(work_.timings);
    VAYL_ASSIGN_OR_RETURN(std::optional<std::string> archived,
                          archive_input_file(work_.registry.storage_clients(), work_.run.storage_resolver,
                                             work_.run.run_id, work_.entity, work_.archive_target, p.input));
    if (archive_clock) work_.phases.archive_input += archive_clock->elapsed_ms();
    if (staging_failed) return std::move(*staging_failed);
    VAYL_TRY(accepted_.commit_input());

    // Counts and status by severity.
    const uint64_t violations = checks.violations();
    uint64_t accepted_count = 0, rejected_count = 0, errors = 0, warnings = 0;
    FileStatus status = FileStatus::Success;
    switch (severity) {
      case Severity::Warn: {
        const uint64_t dups = checks.merge_duplicates();
        accepted_count = rows > dups ? rows - dups : 0;
        rejected_count = dups;
        warnings = violations;
        break;
      }
      case Severity::Reject:
        accepted_count = std::min(rows, accepted_by_mask);
        rejected_count = failing ? rows - accepted_by_mask : 0;
        if (failing) {
          status = FileStatus::Rejected;
          errors = violations;
        }
        break;
      case Severity::Abort:
        accepted_count = failing ? 0 : rows;
        rejected_count = failing ? rows : 0;
        if (failing) {
          status = FileStatus::Aborted;
          errors = violations;
        }
        break;
    }
    FileReport r;
    r.input_file = p.input.uri;
    r.status = status;
    r.row_count = rows;
    r.accepted_count = accepted_count;
    r.rejected_count = rejected_count;
    r.mismatch = mismatch_report_of(p.mismatch);
    r.validation.rules = std::move(rules);
    r.validation.errors = errors + p.mismatch.errors;
    r.validation.warnings = warnings + (options_warning ? 1 : 0) + p.mismatch.warnings;
    r.output.rejected_path = std::move(written.rejected_path);
    r.output.errors_path = std::move(written.errors_path);
    r.output.archived_path = std::move(archived);
    work_.totals.rows_total += rows;
    work_.totals.accepted_total += accepted_count;
    work_.totals.rejected_total += rejected_count;
    work_.totals.errors_total += r.validation.errors;
    work_.totals.warnings_total += r.validation.warnings;
    work_.files.push_back(std::move(r));

    FileFinishedEvent e;
    e.run_id = work_.run.run_id;
    e.entity = work_.name();
    e.input = p.input.uri;
    e.status = std::string(file_status_word(status));
    e.rows = rows;
    e.accepted = accepted_count;
    e.rejected = rejected_count;
    e.elapsed_ms = elapsed_ms_since(p.started);
    e.ts_ms = now_ms();
    work_.observer.on_event(std::move(e));
    if (p.input.downloaded) {
      std::error_code ec;
      std::filesystem::remove(p.input.local_path, ec);
    }
    if (status == FileStatus::Aborted) work_.stop = true;
    return ok_status();
  }

  // The rejected outputs of a checked input under the entity's severity.
  Result<RejectedPaths> write_rejected(PendingRead& p, FileChecks& checks) {
    RejectedPaths out;
    if (!checks.failing()) return out;
    switch (work_.entity.policy.severity) {
      case Severity::Warn:
        if (work_.rejected_target->has_value()) {
          VAYL_ASSIGN_OR_RETURN(std::string path, write_reject_errors_file(work_, p.input, checks.row_errors()));
          out.errors_path = std::move(path);
        } else {
          emit_log_event("warn", work_.run.run_id, work_.name(), std::nullopt, std::string("sink_rejected_missing"),
                         fmt::format("entity.name={} sink.rejected missing; error report not written", work_.name()));
        }
        return out;
      case Severity::Reject: {
        VAYL_TRY(require_rejected_sink(work_, "reject"));
        VAYL_ASSIGN_OR_RETURN(RejectedRows rejected, checks.take_rejected_rows());
        VAYL_TRY(require_rejected_target(work_));
        VAYL_ASSIGN_OR_RETURN(std::string path, write_rejected_rows(work_, rejected));
        out.rejected_path = std::move(path);
        return out;
      }
      case Severity::Abort: {
        VAYL_TRY(require_rejected_sink(work_, "abort"));
        VAYL_TRY(require_rejected_target(work_));
        if (work_.has_pii()) {
          warn_pii_file_error_drop(work_, p.input.uri, true);
        } else {
          VAYL_ASSIGN_OR_RETURN(std::string copied, copy_input_to_rejected(work_, p.input));
          out.rejected_path = std::move(copied);
        }
        VAYL_ASSIGN_OR_RETURN(std::string errors_path, write_reject_errors_file(work_, p.input, checks.row_errors()));
        out.errors_path = std::move(errors_path);
        return out;
      }
    }
    return out;
  }

  EntityWork& work_;
  AcceptedRows accepted_;
  const MorselOptions morsels_;
  bool options_warning_sent_ = false;
};

}  // namespace

void record_ignored_options_warning(std::vector<RuleSummary>& rules) {
  constexpr std::string_view kColumn = "sink.accepted.options";
  for (RuleSummary& rule : rules) {
    if (rule.rule != RuleKind::SchemaError) continue;
    rule.violations += 1;
    rule.severity = Severity::Warn;
    for (ColumnViolation& c : rule.columns) {
      if (c.column == kColumn) {
        c.violations += 1;
        return;
      }
    }
    ColumnViolation c;
    c.column = std::string(kColumn);
    c.violations = 1;
    rule.columns.push_back(std::move(c));
    return;
  }
  RuleSummary rule;
  rule.rule = RuleKind::SchemaError;
  rule.severity = Severity::Warn;
  rule.violations = 1;
  ColumnViolation c;
  c.column = std::string(kColumn);
  c.violations = 1;
  rule.columns.push_back(std::move(c));
  rules.push_back(std::move(rule));
}

Result<RowStageOutcome> process_entity_files(EntityWork& work, std::vector<PendingRead> pending) {
  RowStage stage(work);
  return stage.run(std::move(pending));
}

}  // namespace vayl
