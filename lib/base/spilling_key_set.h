// SpillingKeySet: a set of byte-string keys with one byte of flags each (the caller's), held in
// memory up to a budget and spilled to temporary files beyond it. Built for the distinct keys of
// tens of millions of rows: memory stays near the budget however many keys come.
//
// The keys are split by the top 8 bits of their hash into 256 partitions, each filled by one task
// at a time (different partitions in parallel). A partition's newest keys live in a FlatKeyTable
// (memory()). When the tables grow past their share of the budget, make_room hands the whole set
// of tables to a writer and gives the partitions empty ones: the writer turns them into a run in
// new temporary files (per partition a segment sorted by hash, with a sparse index and a Bloom
// filter of about 10 bits per key kept in memory) while the caller goes on; lookups consult the
// handed-over tables until the run is published, at a later make_room (one that would otherwise
// pass the budget waits for it). Runs are merged size-tiered: a spill makes a run of level 0, and
// kMergeFanIn runs of one level are merged into one of the next, so every key is rewritten about
// log4(spills) times and the runs stay few (at most kMergeFanIn - 1 per level once settled). A
// run's partitions are spread over up to 8 files (one per pool thread), so that parallel writers
// do not queue on one file's lock. A merge also runs beside the caller; its runs answer lookups until the merged one replaces them.
// A key is in exactly one place: the caller looks a key up (find_spilled, batched per partition:
// the handed-over tables, then the runs, reading only the index groups of filter hits with
// positional reads; no file is mapped) before inserting it into the in-memory table.
//
// Background work: writes and merges start through KeySpillOptions::start_job, by default as tasks
// of the shared pool, and inline (make_room returns once they are published) when the pool has
// one thread. At most one write and one merge are under way at a time. Their failures are
// reported by the next make_room (or settle); a failed write keeps its tables in memory, still
// answering lookups, and the write is tried again by a later make_room.
//
// Every key gets an insertion number per partition (an in-memory entry e has number
// base + e); mark() remembers the numbers, rollback() removes every key inserted since: from the
// tables where they still are, and from the handed-over tables and the runs by recording their
// numbers as dead (dead keys are skipped by lookups and dropped by merges). Flags added to a key
// that is no longer in memory() (add_spilled_flags) are kept in memory beside the runs.
//
// Memory: the in-memory and handed-over tables, plus per spilled key about 1.25 bytes of filter
// and 0.125 of index (twice that for the runs of a merge under way, until it is published), plus
// the flags added to spilled keys. The budget covers all of them (the tables get at least a
// quarter of it); a scan that asks make_room before each batch of keys overshoots by at most that
// batch. Files: a run's file is removed when the run is merged away and when the set is dropped; a
// failed write removes its file and leaves the keys where they were.
//
// Errors: the I/O errors of the temporary files, naming the file ("failed to write {path}: ...").
// Threading: the per-partition operations (memory, has_spilled, find_spilled, add_spilled_flags)
// may run concurrently for different partitions; the other operations need the set to themselves.
// The background jobs touch only what was handed to them. Dropping the set stops its jobs and
// waits for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lib/base/flat_key_table.h"
#include "lib/base/result.h"

namespace vayl {

struct KeySpillOptions {
  // The bytes the set may hold in memory before it spills.
  size_t memory_bytes = size_t(256) << 20;
  // Where the run files go; empty: the system's temporary directory.
  std::filesystem::path directory;
  // Starts a background write or merge (the job must run once, on any thread, and may use the
  // shared pool); empty: a task of the shared pool when it has more than one thread, else the job
  // runs inline.
  std::function<void(std::function<void()>)> start_job;
};

class SpillingKeySet {
 public:
  static constexpr int kPartitionBits = 8;
  static constexpr size_t kPartitions = size_t(1) << kPartitionBits;
  static size_t partition_of(uint64_t hash) { return size_t(hash >> (64 - kPartitionBits)); }
  // Runs of one level merged into one of the next.
  static constexpr size_t kMergeFanIn = 4;

  explicit SpillingKeySet(KeySpillOptions options = {});
  ~SpillingKeySet();
  SpillingKeySet(SpillingKeySet&&) noexcept;
  SpillingKeySet& operator=(SpillingKeySet&&) noexcept;
  SpillingKeySet(const SpillingKeySet&) = delete;
  SpillingKeySet& operator=(const SpillingKeySet&) = delete;

  const KeySpillOptions& options() const;

  // ---- one partition (REQUIRES: p < kPartitions) ----

  // The keys of partition p inserted since its last spill. Insert a key here only when
  // find_spilled did not find it; truncate and remove nothing (rollback does).
  FlatKeyTable& memory(size_t p);
  const FlatKeyTable& memory(size_t p) const;
  // Whether partition p has keys outside memory(p), handed over or in runs (else find_spilled finds
  // nothing).
  bool has_spilled(size_t p) const;
  // For each key i of partition p (hashes[i] = FlatKeyTable::hash(keys[i]); any order, repeats
  // allowed): flags[i] = the flags of the key when it is a live key outside memory(p), else -1.
  Status find_spilled(size_t p, std::span<const std::string_view> keys, std::span<const uint64_t> hashes,
                      std::vector<int>& flags) const;
  // ORs `bits` into the flags of a live spilled key of partition p; true when that changed them.
  bool add_spilled_flags(size_t p, std::string_view key, uint64_t hash, uint8_t bits);

  // ---- the whole set ----

  // Publishes the finished background jobs (the first failure among them is returned), then
  // makes room for keys[p] more keys of key_bytes[p] bytes in each partition p: hands the tables
  // over to a writer when, with those keys, they pass their share of the budget (three quarters of
  // it when the write runs beside the caller, so that the new tables can grow meanwhile), and
  // waits for the write under way when the new and the handed-over tables together would pass it.
  Status make_room(std::span<const size_t> keys, std::span<const size_t> key_bytes);
  // Whether those keys fit in the budget beside the tables now held.
  bool fits(std::span<const size_t> keys, std::span<const size_t> key_bytes) const;
  // Waits for every background job, publishes it and starts the merges it calls for, until none
  // is left; the first failure.
  Status settle();

  // The flags of a live key, wherever it is, or nothing.
  Result<std::optional<uint8_t>> find(std::string_view key) const;
  // Live keys.
  size_t size() const;
  // The bytes held in memory: tables (handed-over ones too), filters, indexes, added flags.
  size_t memory_bytes() const;
  // Runs published now, their files, and spills started so far (tables handed over).
  size_t runs() const;
  size_t run_files() const;
  uint64_t spills() const;
  // Whether a write or a merge is under way or finished but not yet published.
  bool busy() const;

  // The insertion numbers of every partition now.
  struct Mark {
    std::vector<uint64_t> next;
  };
  Mark mark() const;
  // Removes every key inserted after `mark` was taken. Flags added since are kept.
  // REQUIRES: `mark` is from this set, and no rollback to an earlier mark came after it.
  void rollback(const Mark& mark);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vayl
