// Morsel reads: one input delivered as a sequence of bounded row ranges (morsels) instead of one
// whole-file frame, so that the pipeline can check and write morsel k while morsel k+1 is parsed.
//
// A reader's morsel read (InputAdapter::read_input_morsels) hands each morsel to a MorselConsumer
// on the caller's thread, in row order. The morsels of one input, put end to end, hold exactly the
// rows, columns, types and raw texts of the whole-file read of that input (read_inputs), except
// that a reader may deliver a sparse raw frame (the CSV reader: raw texts only where a cast failed,
// see csv_reader.h); a reader without its own morsels delivers the whole-file read as one morsel
// (the default implementation).
//
// The shared driver, read_morsels, runs a reader's parse jobs on the shared pool
// (lib/base/parallel.h) with bounded read-ahead: while the consumer runs on morsel k, jobs k+1 ..
// k+max_in_flight may be parsing or parsed; no further job is started until the consumer returns.
// The read-ahead scales with the pool under a budget of input bytes (morsel_options_for): with
// more threads the morsels get smaller and more of them are parsed at once, so that every worker
// has a region to parse while the input bytes in flight stay at kMorselBytesInFlight (or one
// smallest morsel per worker, on pools larger than that budget feeds).
//
// A consumer may hand the driver a prepare step (MorselOptions::prepare): work on one morsel's rows
// that needs no earlier morsel (checks that look at the morsel alone, say). It runs in the parse
// job, on the pool, right after the parse, so that the prepare steps of several morsels run at
// once and beside the consumer; a region that settle parses again is prepared again on the
// caller's thread. Its result travels with the morsel (Morsel::prepared).
// A reader describes its input as a MorselSource: a serial planner of jobs (asked on a planning
// thread of the driver's while the caller settles and delivers earlier morsels, so that planning a
// region never holds up the consumer), plus an in-order settle step (for readers whose job boundaries are guesses checked
// against the previous job's end, such as the CSV ranges).
//
// Failures:
//   - ok(nullopt): every morsel was delivered.
//   - ok(FileReadError): the input is unreadable. Morsels before the damaged region may already
//     have been delivered; the caller drops them. The error is the same FileReadError (code,
//     message) that the whole-file read reports for that input.
//   - an error Status: a fatal error of the read, or the consumer's own error, returned as is. No
//     further morsel is delivered after the consumer fails. Another exception of a job becomes
//     the error "morsel parse failed: {what}".
//   - std::bad_alloc thrown: a job (or the consumer) ran out of memory; the job's exception is
//     rethrown on the calling thread when its morsel is next, for the caller to unwind.
// In every case all jobs started have finished before read_morsels returns or throws.
//
// Threading: read_morsels blocks the calling thread; the consumer runs on it, never concurrently
// with itself. The source's calls (next, settle, consumed) come one at a time, never two at once,
// from the calling thread or the driver's planning thread. Jobs run on pool threads and may run concurrently with each other and with the
// consumer; they must only touch state the source gives them. Called on a pool worker (from a
// parallel loop's body, say), the driver runs the jobs inline, one after another, so that it
// never blocks a worker waiting on the pool.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>

#include "engine/io/read/file_read_error.h"
#include "lib/base/result.h"
#include "lib/frame/frame.h"

namespace vayl {

// A bounded row range of one input.
// What a consumer's prepare step made of one morsel's rows; the consumer's own type.
class MorselPrepared {
 public:
  virtual ~MorselPrepared() = default;
};

struct Morsel {
  uint64_t first_row = 0;            // index in the input of the morsel's first row
  std::optional<frame::Frame> raw;   // text frame of the same rows when keep_raw (may be sparse)
  frame::Frame typed;
  // The prepare step's result for these rows; null without a prepare step (or when the rows
  // came to the consumer another way).
  std::shared_ptr<MorselPrepared> prepared;
};

// The default input bytes per morsel: 64 MiB.
inline constexpr uint64_t kDefaultMorselBytes = uint64_t(64) << 20;
// The smallest default morsel, however large the pool: below it the per-morsel costs dominate.
inline constexpr uint64_t kMinDefaultMorselBytes = uint64_t(8) << 20;
// The input bytes of the morsels in flight (the consumer's and those parsed ahead) that the
// default options keep to up to 8 threads: nine smallest morsels. The frames of the morsels in
// flight are most of a run's memory; at 8 threads 8 MiB morsels run as fast as 21 MiB ones
// (CSV, NDJSON and Parquet inputs of 2 GiB) with about 400 MiB less peak memory.
inline constexpr uint64_t kMorselBytesInFlight = 9 * kMinDefaultMorselBytes;
// The default morsel of a one-thread pool, where a morsel's parse, checks, split and encoding
// run one after another: its frames are what the run holds, and 16 MiB runs as fast as 64 MiB
// (measured on CSV and NDJSON) with about half the peak memory.
inline constexpr uint64_t kOneThreadMorselBytes = uint64_t(16) << 20;

struct MorselRows;
// Runs on a pool thread (or the caller's), concurrently with other morsels' prepare steps and the
// consumer; may change the rows. Must not throw; it keeps its own errors in its result.
using MorselPrepare = std::function<std::shared_ptr<MorselPrepared>(MorselRows&)>;

// Morsel slots shared by the reads of consecutive inputs, so that the read of the next input,
// started while the caller still consumes this one's morsels, plans a job only where the earlier
// read has handed a slot back: the two together hold no more morsels than one read alone. A read
// takes a slot for each job it plans and gives it back once the job's morsel was consumed (or the
// job came to nothing). Threading: any thread.
class MorselBudget {
 public:
  explicit MorselBudget(size_t slots) : free_(slots) {}
  MorselBudget(const MorselBudget&) = delete;
  MorselBudget& operator=(const MorselBudget&) = delete;

  // Takes one slot, waiting while none is free; false, taking none, once `stopped` is set (it is
  // looked at whenever a slot comes back and on interrupt()).
  bool acquire(const std::atomic<bool>& stopped);
  void release(size_t slots);
  // Wakes the acquire calls waiting, to look at their `stopped` again.
  void interrupt();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t free_;
};

struct MorselOptions {
  uint64_t target_bytes = kDefaultMorselBytes;  // input bytes per morsel (about); at least 1
  size_t max_in_flight = 2;                      // morsels parsed ahead of the consumer; at least 1
  MorselPrepare prepare;                         // optional per-morsel step run in the parse job
  // Optional: slots shared with other reads (planned jobs wait for one beside the window bound).
  std::shared_ptr<MorselBudget> budget;
  // Optional: called once the source has no more jobs (on the planning thread, before the last
  // morsels are consumed), so that the caller may start the next input's read; never called when
  // the jobs run inline. A reader runs one read_morsels per input, so the input needs no slot
  // after this (the next read's jobs may hold them all while they wait for their turn).
  std::function<void()> planned;
};

// The options for a pool of `threads` workers. One thread (the reads run inline): target_bytes
// kOneThreadMorselBytes, one morsel at a time. More: a budget of kMorselBytesInFlight, or
// (threads+1) smallest morsels where that is more; target_bytes budget/(threads+1) kept within
// [kMinDefaultMorselBytes, kDefaultMorselBytes], and max_in_flight as many morsels as fit the
// budget beside the consumer's, at most `threads`: at 8 threads 8 morsels of 8 MiB ahead of the
// consumer's, 72 MiB in all; at 2 threads 2 of 24 MiB. `morsel_bytes` (a positive
// whole number of bytes, else ignored) fixes target_bytes, a test and tuning setting; the read
// ahead is then as many morsels as fit the budget, between 1 and `threads`.
MorselOptions morsel_options_for(const char* morsel_bytes, int threads);
// The input bytes in flight that the default options of a pool of `threads` workers keep to.
uint64_t morsel_bytes_in_flight(int threads);
// morsel_options_for the environment variable VAYL_MORSEL_BYTES and the shared pool's size.
MorselOptions morsel_options_from_env();

// Called on the caller's thread, in row order. An error stops the read and is returned as is.
using MorselConsumer = std::function<Status(Morsel)>;

// What one parse job gives: the rows of one region, or why that region makes the input unreadable.
struct MorselRows {
  std::optional<frame::Frame> raw;
  frame::Frame typed;
  std::shared_ptr<MorselPrepared> prepared;  // set by the driver; a source leaves it alone
};
using MorselOutcome = std::variant<MorselRows, FileReadError>;

// A parse job: runs on a pool thread. An error Result is fatal for the read.
using MorselJob = std::function<Result<MorselOutcome>()>;

// A reader's plan of one input.
class MorselSource {
 public:
  MorselSource() = default;
  MorselSource(const MorselSource&) = delete;
  MorselSource& operator=(const MorselSource&) = delete;
  virtual ~MorselSource() = default;

  // The next job in row order, or nullopt when the input has no more. Called serially (on the
  // driver's planning thread when the jobs run on the pool, else on the caller's), never at the
  // same time as another call of the source, possibly before the earlier jobs have finished. An
  // error (or exception) reaches the caller in place of the morsels not yet delivered.
  virtual Result<std::optional<MorselJob>> next() = 0;

  // Called on the caller's thread, in order, with job k's outcome once it has finished and every
  // earlier morsel has been delivered; returns what is delivered for it (a reader whose job
  // boundaries are guesses re-parses here when the guess proved wrong). Rows changed here must come
  // back without `prepared` (new MorselRows have none), so that the driver prepares them again.
  // Default: the outcome.
  virtual Result<MorselOutcome> settle(MorselOutcome outcome) { return outcome; }

  // Called on the caller's thread once a settled region has been handled (its morsel delivered
  // and the consumer returned, or the region skipped for having no rows): a reader may release
  // the pages of the input the region came from. Default: nothing.
  virtual void consumed() {}
};

// Runs `source`'s jobs with at most options.max_in_flight of them ahead of the consumer, settles
// each in order, prepares each (options.prepare, when set: in the job, or after settle when settle
// gave rows the job did not prepare), and delivers each region's rows as a Morsel with first_row counted from the rows
// delivered before it. Regions of zero rows are not delivered, except that an input whose regions
// all have zero rows (or that has none) delivers the first such region once, so that its columns
// are seen; a source with no job at all delivers nothing. A FileReadError from a job (after
// settle) ends the read with that error; results of later jobs are dropped.
Result<std::optional<FileReadError>> read_morsels(MorselSource& source, const MorselOptions& options,
                                                  const MorselConsumer& consumer);

}  // namespace vayl
