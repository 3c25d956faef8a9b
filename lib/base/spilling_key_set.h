// SpillingKeySet: a set of byte-string keys with one byte of flags each (the caller's), held in
// memory up to a budget and spilled to temporary files beyond it. Built for the distinct keys of
// tens of millions of rows: memory stays near the budget however many keys come.
//
// The keys are split by the top 8 bits of their hash into 256 partitions, each filled by one task
// at a time (different partitions in parallel). A partition's newest keys live in a FlatKeyTable
// (memory()); when the tables would pass the budget, make_room writes every partition's
// in-memory keys as a run to a new temporary file (per partition a segment sorted by hash, with a
// sparse index and a Bloom filter of about 10 bits per key kept in memory) and empties the tables.
// More than a few runs are merged into one, so that a lookup reads few; the merge goes partition by
// partition, each dropping its old segments' filters and indexes once its merged segment is written
// (a partition whose merge fails keeps its old segments). A key is in exactly one
// place: the caller looks a key up in the runs (find_spilled, batched per partition, which reads
// only the index groups of filter hits with positional reads; no file is mapped) before inserting
// it into the in-memory table.
//
// Every key gets an insertion number per partition (an in-memory entry e has number
// base + e); mark() remembers the numbers, rollback() removes every key inserted since: from the
// tables where they still are, and from the runs by recording their numbers as dead (dead keys are
// skipped by lookups and dropped by merges). Flags added to a spilled key (add_spilled_flags) are
// kept in memory beside the runs.
//
// Memory: the in-memory tables, plus per spilled key about 1.25 bytes of filter and 0.125 of index,
// plus the flags added to spilled keys. The budget covers all of them (the tables get at least a
// quarter of it); a scan that asks make_room before each batch of keys overshoots by at most that
// batch. Files: a run's file is removed when the run is merged away and when the set is dropped; a
// failed write removes its file and leaves the keys where they were.
//
// Errors: the I/O errors of the temporary files, naming the file ("failed to write {path}: ...").
// Threading: the per-partition operations (memory, has_spilled, find_spilled, add_spilled_flags)
// may run concurrently for different partitions; the other operations need the set to themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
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
};

class SpillingKeySet {
 public:
  static constexpr int kPartitionBits = 8;
  static constexpr size_t kPartitions = size_t(1) << kPartitionBits;
  static size_t partition_of(uint64_t hash) { return size_t(hash >> (64 - kPartitionBits)); }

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
  // Whether partition p has keys in runs (else find_spilled finds nothing).
  bool has_spilled(size_t p) const;
  // For each key i of partition p (hashes[i] = FlatKeyTable::hash(keys[i]); any order, repeats
  // allowed): flags[i] = the flags of the key when it is a live spilled key, else -1.
  Status find_spilled(size_t p, std::span<const std::string_view> keys, std::span<const uint64_t> hashes,
                      std::vector<int>& flags) const;
  // ORs `bits` into the flags of a live spilled key of partition p; true when that changed them.
  bool add_spilled_flags(size_t p, std::string_view key, uint64_t hash, uint8_t bits);

  // ---- the whole set ----

  // Spills first when the in-memory tables, once keys[p] more keys of key_bytes[p] bytes are
  // inserted into each partition p, would pass the budget (and hold any key).
  Status make_room(std::span<const size_t> keys, std::span<const size_t> key_bytes);
  // Whether those keys fit in the budget without a spill.
  bool fits(std::span<const size_t> keys, std::span<const size_t> key_bytes) const;

  // The flags of a live key, wherever it is, or nothing.
  Result<std::optional<uint8_t>> find(std::string_view key) const;
  // Live keys.
  size_t size() const;
  // The bytes held in memory: tables, filters, indexes, added flags.
  size_t memory_bytes() const;
  // Runs on disk now, and spills so far.
  size_t runs() const;
  uint64_t spills() const;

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
