#include "lib/base/spilling_key_set.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <string>
#include <utility>

#include "lib/base/checked.h"
#include "lib/base/int128.h"
#include "lib/base/leb128.h"
#include "lib/base/parallel.h"
#include "lib/base/scratch_file.h"

namespace vayl {

namespace {

// ---- run records ----
//
// A segment is a sequence of records sorted by (hash, key bytes): the key's 64-bit hash and its
// insertion number (8 bytes each, little-endian), the flags byte, the key's length (LEB128) and its
// bytes. Keys within a segment are distinct.

constexpr size_t kRecordHeader = 17;

size_t record_size(size_t key_size) { return kRecordHeader + leb128_size(key_size) + key_size; }

void put_u64(char* out, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &v, 8);
  } else {
    for (int i = 0; i < 8; ++i) out[i] = char((v >> (8 * i)) & 0xFF);
  }
}

uint64_t get_u64(const char* in) {
  uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, in, 8);
  } else {
    for (int i = 0; i < 8; ++i) v |= uint64_t(uint8_t(in[i])) << (8 * i);
  }
  return v;
}

// Writes the record at `p`, which has record_size(key.size()) bytes.
void put_record(char* p, uint64_t hash, uint64_t seq, uint8_t flags, std::string_view key) {
  put_u64(p, hash);
  put_u64(p + 8, seq);
  p[16] = char(flags);
  p = put_leb128(p + kRecordHeader, key.size());
  if (!key.empty()) std::memcpy(p, key.data(), key.size());
}

struct Record {
  uint64_t hash = 0;
  uint64_t seq = 0;
  uint8_t flags = 0;
  std::string_view key;
};

// Parses the record at `p` of `avail` bytes; the bytes it takes, or 0 when they hold only part of
// it (`need` then says how many it takes at least).
size_t parse_record(const char* p, size_t avail, Record& r, size_t& need) {
  need = kRecordHeader + 1;
  if (avail < need) return 0;
  r.hash = get_u64(p);
  r.seq = get_u64(p + 8);
  r.flags = uint8_t(p[16]);
  uint64_t n = 0;
  const char* key = get_leb128(p + kRecordHeader, p + avail, n);
  if (key == nullptr) {
    // A length cut short by the end of the bytes (a length past 64 bits cannot be written).
    need = avail + 1;
    return 0;
  }
  const size_t at = size_t(key - p);
  need = at + size_t(n);
  if (avail < need) return 0;
  r.key = std::string_view(p + at, size_t(n));
  return need;
}

bool record_less(uint64_t ha, std::string_view ka, uint64_t hb, std::string_view kb) {
  return ha != hb ? ha < hb : ka < kb;
}

// ---- filters ----

// A blocked Bloom filter: 64-byte blocks of eight 64-bit words, a key sets one bit in each word of
// the block its hash picks (the block from hash bits 55 down, the bits from its low 32 bits), so a
// probe reads one cache line. About 10 bits per key: some 1.0% false positives (0.4% at 12 bits;
// a false positive reads one index group of a run: no CPU time that a one-thread run of 32 M keys
// shows, for 1/4 byte less per spilled key).
class BlockBloom {
 public:
  static constexpr size_t kBitsPerKey = 10;

  void init(uint64_t keys) {
    blocks_ = std::max<uint64_t>(1, (keys * kBitsPerKey + 511) / 512);
    words_.assign(size_t(blocks_) * 8, 0);
  }
  void add(uint64_t hash) {
    uint64_t* b = &words_[block(hash) * 8];
    for (int w = 0; w < 8; ++w) b[w] |= bit(hash, w);
  }
  bool may_contain(uint64_t hash) const {
    const uint64_t* b = &words_[block(hash) * 8];
    for (int w = 0; w < 8; ++w) {
      if ((b[w] & bit(hash, w)) == 0) return false;
    }
    return true;
  }
  void prefetch(uint64_t hash) const { prefetch_read(&words_[block(hash) * 8]); }
  size_t bytes() const { return words_.capacity() * sizeof(uint64_t); }

 private:
  size_t block(uint64_t hash) const { return size_t((uint128(hash << 8) * blocks_) >> 64); }
  static uint64_t bit(uint64_t hash, int w) {
    static constexpr uint32_t kSalt[8] = {0x47b6137bu, 0x44974d91u, 0x8824ad5bu, 0xa2b7289du,
                                          0x705495c7u, 0x2df1424bu, 0x9efc4947u, 0x5c6bfb31u};
    return uint64_t(1) << ((uint32_t(hash) * kSalt[w]) >> 26);
  }
  uint64_t blocks_ = 0;
  std::vector<uint64_t> words_;
};

// ---- segments and runs ----

// An index entry: the first record of a group of records, by the hash's 32 bits below the
// partition's (all keys of a segment share the top ones, so these sort as the hashes do) and the
// low 32 bits of its offset from the segment's start; `wraps` of the segment lists the groups where
// those offsets pass a multiple of 2^32. Groups hold at most kGroupRecords records and end after
// the record that passes kGroupBytes. 8 bytes per group of 64 int64 keys: 1/8 byte per key.
struct IndexEntry {
  uint32_t hash;
  uint32_t offset;
};
constexpr size_t kGroupRecords = 64;
constexpr size_t kGroupBytes = 4096;

uint32_t index_hash(uint64_t hash) { return uint32_t(hash >> (32 - SpillingKeySet::kPartitionBits)); }

struct Segment {
  uint64_t offset = 0;
  uint64_t bytes = 0;
  uint64_t count = 0;
  std::vector<IndexEntry> index;
  std::vector<uint32_t> wraps;  // ascending group numbers
  BlockBloom filter;

  size_t memory_bytes() const {
    return index.capacity() * sizeof(IndexEntry) + wraps.capacity() * sizeof(uint32_t) + filter.bytes();
  }
  // The file offset of group g's first record.
  uint64_t group_offset(size_t g) const {
    const auto high = uint64_t(std::upper_bound(wraps.begin(), wraps.end(), uint32_t(g)) - wraps.begin());
    return offset + (high << 32) + index[g].offset;
  }
  // The bytes of group g: [its offset, the next group's offset or the segment's end).
  std::pair<uint64_t, uint64_t> group(size_t g) const {
    return {group_offset(g), g + 1 < index.size() ? group_offset(g + 1) : offset + bytes};
  }
  // The first group that may hold a record of `hash`: the one before the first that starts at or
  // above its index hash (a run of equal index hashes may begin in it).
  size_t first_group(uint64_t hash) const {
    const uint32_t h = index_hash(hash);
    size_t g = size_t(std::lower_bound(index.begin(), index.end(), h,
                                       [](const IndexEntry& e, uint32_t v) { return e.hash < v; }) -
                      index.begin());
    return g > 0 ? g - 1 : 0;
  }
};

// A run's segments are spread over several files (partition p in file p % files.size()), so that
// the tasks writing different partitions at once append to different files: appends to one file
// wait for each other on the file's lock.
struct Run {
  Run(std::vector<ScratchFile> f, uint32_t l) : files(std::move(f)), segments(SpillingKeySet::kPartitions), level(l) {}
  std::vector<ScratchFile> files;
  std::vector<Segment> segments;
  uint32_t level;  // 0 for a spill, one more than its inputs' for a merge

  // The file that holds partition p's segment.
  size_t file_index(size_t p) const { return p % files.size(); }
  const ScratchFile& file(size_t p) const { return files[file_index(p)]; }

  bool empty() const {
    return std::all_of(segments.begin(), segments.end(), [](const Segment& s) { return s.count == 0; });
  }
  size_t memory_bytes() const {
    size_t n = 0;
    for (const Segment& s : segments) n += s.memory_bytes();
    return n;
  }
};
using RunPtr = std::shared_ptr<Run>;

// Writes one segment at a fixed offset of a run's file through a buffer, building its index and
// filter on the way.
class SegmentWriter {
 public:
  SegmentWriter(const ScratchFile& file, uint64_t offset, uint64_t expected_keys) : file_(file) {
    segment_.offset = offset;
    segment_.filter.init(expected_keys);
  }
  Status add(uint64_t hash, uint64_t seq, uint8_t flags, std::string_view key) {
    const uint64_t at = segment_.bytes;
    if (in_group_ == 0 || in_group_ >= kGroupRecords || at - group_start_ >= kGroupBytes) {
      // One entry per multiple of 2^32 passed (a key of gigabytes may pass several).
      for (uint64_t w = group_start_ >> 32; w < (at >> 32); ++w) segment_.wraps.push_back(uint32_t(segment_.index.size()));
      segment_.index.push_back({index_hash(hash), uint32_t(at)});
      group_start_ = at;
      in_group_ = 0;
    }
    ++in_group_;
    const size_t n = record_size(key.size());
    if (n > capacity_ - len_) grow(n);
    put_record(buffer_.get() + len_, hash, seq, flags, key);
    len_ += n;
    segment_.bytes += n;
    segment_.filter.add(hash);
    ++segment_.count;
    if (len_ >= kFlushBytes) return flush();
    return ok_status();
  }
  Result<Segment> finish() {
    VAYL_TRY(flush());
    segment_.index.shrink_to_fit();
    segment_.wraps.shrink_to_fit();
    return std::move(segment_);
  }

 private:
  static constexpr size_t kFlushBytes = size_t(256) << 10;
  Status flush() {
    if (len_ == 0) return ok_status();
    VAYL_TRY(file_.write_at(written_at(), buffer_.get(), len_));
    flushed_ += len_;
    len_ = 0;
    return ok_status();
  }
  uint64_t written_at() const { return segment_.offset + flushed_; }
  // Room for `n` more bytes (a buffer of kFlushBytes and a record, or a longer record), keeping
  // the bytes held.
  void grow(size_t n) {
    const size_t capacity = std::max(len_ + n, kFlushBytes + 256);
    auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
    if (len_ > 0) std::memcpy(bigger.get(), buffer_.get(), len_);
    buffer_ = std::move(bigger);
    capacity_ = capacity;
  }

  const ScratchFile& file_;
  Segment segment_;
  std::unique_ptr<char[]> buffer_;
  size_t len_ = 0;
  size_t capacity_ = 0;
  uint64_t flushed_ = 0;
  uint64_t group_start_ = 0;
  size_t in_group_ = 0;
};

// Reads one segment front to back in large pieces.
class SegmentReader {
 public:
  SegmentReader(const ScratchFile& file, const Segment& segment)
      : file_(file), pos_(segment.offset), end_(segment.offset + segment.bytes) {}
  // Moves to the next record; false at the end.
  Result<bool> next() {
    at_ += taken_;
    taken_ = 0;
    while (true) {
      size_t need = 0;
      const size_t n = parse_record(buffer_.data() + at_, buffer_.size() - at_, current_, need);
      if (n != 0) {
        taken_ = n;
        return true;
      }
      if (pos_ >= end_) {
        if (at_ == buffer_.size()) return false;
        return Error::message("failed to read " + file_.path().string() + ": a key record is cut short");
      }
      buffer_.erase(0, at_);
      at_ = 0;
      const size_t kept = buffer_.size();
      const uint64_t more = std::min<uint64_t>(end_ - pos_, std::max<size_t>(kReadBytes, need));
      buffer_.resize(kept + size_t(more));
      VAYL_TRY(file_.read_at(pos_, buffer_.data() + kept, size_t(more)));
      pos_ += more;
    }
  }
  const Record& current() const { return current_; }

 private:
  static constexpr size_t kReadBytes = size_t(256) << 10;
  const ScratchFile& file_;
  uint64_t pos_;
  uint64_t end_;
  std::string buffer_;
  size_t at_ = 0;
  size_t taken_ = 0;
  Record current_;
};

// Rolled-back insertion numbers: disjoint ranges [first, second), ascending.
using DeadRanges = std::vector<std::pair<uint64_t, uint64_t>>;

bool is_dead(const DeadRanges& dead, uint64_t seq) {
  auto it = std::upper_bound(dead.begin(), dead.end(), seq,
                             [](uint64_t s, const std::pair<uint64_t, uint64_t>& r) { return s < r.first; });
  return it != dead.begin() && seq < std::prev(it)->second;
}

struct Partition {
  FlatKeyTable memory;
  uint64_t base = 0;        // insertion number of memory's entry 0
  uint64_t dead_count = 0;  // numbers below base + memory.size() that were rolled back
  // Rolled-back numbers whose keys may still be handed over or in runs.
  DeadRanges dead;
  FlatKeyTable added;  // keys outside memory with flags added after they left it: the added bits

  uint64_t next() const { return base + memory.size(); }
};

// A set of tables handed over to a writer; nothing changes them until they are dropped.
struct Frozen {
  std::vector<FlatKeyTable> tables;
  std::vector<uint64_t> base;  // insertion number of each table's entry 0
  size_t bytes = 0;
};

Status first_error(std::vector<Status>& statuses) {
  for (Status& s : statuses) {
    if (!s.ok()) return std::move(s);
  }
  return ok_status();
}

// A write or merge and its outcome, shared by the set and the task that runs it. Whoever claims
// it first runs it: the pool's task, or the set when it must wait for the outcome and no task has
// started it yet (so a wait never depends on a free worker).
struct Job {
  std::function<void(Job&)> body;  // dropped once run, with what it holds
  std::atomic<bool> claimed{false};
  std::atomic<bool> cancel{false};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // under mu
  RunPtr run;                   // the run written (a merge's holds the merged partitions)
  Status status = ok_status();  // the first failure
  std::vector<uint8_t> merged;  // a merge's: the partitions whose merged segment was written

  // Runs the job when nobody claimed it yet.
  void run_once() {
    if (claimed.exchange(true)) return;
    try {
      // Isolated: a thread waiting inside the job's parallel loops runs only the job's own
      // parts, never a long unrelated task picked up meanwhile (nor one that waits for the
      // caller who waits for this job).
      run_isolated([this] { body(*this); });
    } catch (const std::exception& e) {
      status = Error::message(std::string("key spill failed: ") + e.what());
    }
    body = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu);
      done = true;
    }
    cv.notify_all();
  }
  bool finished() {
    std::lock_guard<std::mutex> lock(mu);
    return done;
  }
  // Runs the job here when no task started it, else waits for its end.
  void wait() {
    run_once();
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [this] { return done; });
  }
};

Status cancelled() { return Error::message("key spill stopped: the set was dropped"); }

// The files of a new run: one per pool thread that may write its partitions at once, up to 8.
Result<std::vector<ScratchFile>> create_run_files(const std::filesystem::path& directory) {
  const size_t n = std::clamp<size_t>(size_t(thread_count()), 1, 8);
  std::vector<ScratchFile> files;
  files.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    VAYL_ASSIGN_OR_RETURN(ScratchFile file, ScratchFile::create(directory, "vayl-keys-"));
    files.push_back(std::move(file));
  }
  return files;
}

// Writes every partition's table as a segment of a new run of level 0.
Result<RunPtr> write_run(const Frozen& frozen, const std::filesystem::path& directory, const std::atomic<bool>& cancel) {
  VAYL_ASSIGN_OR_RETURN(std::vector<ScratchFile> files, create_run_files(directory));
  auto run = std::make_shared<Run>(std::move(files), 0);
  std::vector<std::atomic<uint64_t>> next_offset(run->files.size());
  std::vector<Status> statuses(SpillingKeySet::kPartitions);
  parallel_for(int64_t(SpillingKeySet::kPartitions), 1, [&](int64_t b, int64_t e) {
    std::vector<std::pair<uint64_t, uint32_t>> order;
    for (int64_t pi = b; pi < e; ++pi) {
      const FlatKeyTable& t = frozen.tables[size_t(pi)];
      if (t.size() == 0) continue;
      if (cancel.load(std::memory_order_relaxed)) {
        statuses[size_t(pi)] = cancelled();
        continue;
      }
      // (hash, key) order: all keys of a partition share the hash's top bits.
      t.entries_by_hash(order);
      uint64_t bytes = 0;
      for (uint32_t k = 0; k < t.size(); ++k) bytes += record_size(t.key(k).size());
      SegmentWriter writer(run->file(size_t(pi)), next_offset[run->file_index(size_t(pi))].fetch_add(bytes), t.size());
      Status status = ok_status();
      constexpr size_t kAhead = 8;  // the keys are read in hash order, from all over the table
      const uint64_t base = frozen.base[size_t(pi)];
      for (size_t i = 0; i < order.size(); ++i) {
        if (i + kAhead < order.size()) prefetch_read(t.key(order[i + kAhead].second).data());
        const auto [hash, k] = order[i];
        status = writer.add(hash, base + k, t.flags(k), t.key(k));
        if (!status.ok()) break;
      }
      if (status.ok()) {
        Result<Segment> segment = writer.finish();
        if (segment.ok()) {
          run->segments[size_t(pi)] = std::move(segment).value();
        } else {
          status = segment.take_error();
        }
      }
      statuses[size_t(pi)] = std::move(status);
    }
  });
  VAYL_TRY(first_error(statuses));  // the run and its file are dropped
  return run;
}

// Merges partition by partition the segments of `inputs` into `job.run`, dropping dead keys;
// job.merged[p] says which partitions were written, job.status holds the first failure. With
// `drop_inputs` (no lookup runs meanwhile) each partition's input segments go as soon as its
// merged segment is written, so that the filters and indexes of its keys are never held twice.
void merge_runs(const std::vector<RunPtr>& inputs, const std::vector<DeadRanges>& dead,
                const std::filesystem::path& directory, bool drop_inputs, Job& job) {
  constexpr size_t kPartitions = SpillingKeySet::kPartitions;
  job.merged.assign(kPartitions, 0);
  Result<std::vector<ScratchFile>> files = create_run_files(directory);
  if (!files.ok()) {
    job.status = files.take_error();
    return;
  }
  uint32_t level = 0;
  for (const RunPtr& r : inputs) level = std::max(level, r->level + 1);
  job.run = std::make_shared<Run>(std::move(files).value(), level);
  Run& merged = *job.run;
  // Each partition's segment goes where the sum of its input segments would end in its file:
  // dropped dead keys leave a hole, never an overlap.
  std::vector<uint64_t> offsets(kPartitions, 0);
  std::vector<uint64_t> file_end(merged.files.size(), 0);
  for (size_t p = 0; p < kPartitions; ++p) {
    uint64_t bytes = 0;
    for (const RunPtr& run : inputs) bytes += run->segments[p].bytes;
    uint64_t& end = file_end[merged.file_index(p)];
    offsets[p] = end;
    end += bytes;
  }
  std::vector<Status> statuses(kPartitions);
  parallel_for(int64_t(kPartitions), 1, [&](int64_t b, int64_t e) {
    for (int64_t pi = b; pi < e; ++pi) {
      const size_t p = size_t(pi);
      statuses[p] = [&]() -> Status {
        if (job.cancel.load(std::memory_order_relaxed)) return cancelled();
        std::vector<SegmentReader> readers;
        std::vector<uint8_t> live;
        uint64_t expected = 0;
        for (const RunPtr& run : inputs) {
          const Segment& s = run->segments[p];
          if (s.count == 0) continue;
          expected += s.count;
          readers.emplace_back(run->file(p), s);
        }
        if (readers.empty()) return ok_status();
        for (SegmentReader& r : readers) {
          VAYL_ASSIGN_OR_RETURN(bool has, r.next());
          live.push_back(has ? 1 : 0);
        }
        SegmentWriter writer(merged.file(p), offsets[p], expected);
        while (true) {
          size_t best = readers.size();
          for (size_t i = 0; i < readers.size(); ++i) {
            if (!live[i]) continue;
            const Record& c = readers[i].current();
            if (best == readers.size() ||
                record_less(c.hash, c.key, readers[best].current().hash, readers[best].current().key)) {
              best = i;
            }
          }
          if (best == readers.size()) break;
          const Record& r = readers[best].current();
          if (!is_dead(dead[p], r.seq)) VAYL_TRY(writer.add(r.hash, r.seq, r.flags, r.key));
          VAYL_ASSIGN_OR_RETURN(bool has, readers[best].next());
          live[best] = has ? 1 : 0;
        }
        VAYL_ASSIGN_OR_RETURN(merged.segments[p], writer.finish());
        job.merged[p] = 1;
        if (drop_inputs) {
          for (const RunPtr& run : inputs) run->segments[p] = Segment();
        }
        return ok_status();
      }();
    }
  });
  job.status = first_error(statuses);
}

}  // namespace

struct SpillingKeySet::Impl {
  KeySpillOptions options;
  std::vector<Partition> parts{kPartitions};
  std::vector<RunPtr> runs;
  uint64_t spills = 0;
  // The tables handed over (while their run is written, or after a failed write), and the write.
  std::shared_ptr<const Frozen> frozen;
  std::shared_ptr<Job> writing;
  // The merge under way, its inputs (still among runs, answering lookups) and the bytes of
  // filters and indexes its merged run will hold.
  std::shared_ptr<Job> merging;
  std::vector<RunPtr> merge_inputs;
  size_t merge_bytes = 0;

  ~Impl() {
    for (const auto& job : {writing, merging}) {
      if (!job) continue;
      job->cancel.store(true);
      if (job->claimed.exchange(true)) {
        // Under way: it stops at its next partition.
        std::unique_lock<std::mutex> lock(job->mu);
        job->cv.wait(lock, [&job] { return job->done; });
      } else {
        job->body = nullptr;  // never started
      }
    }
  }

  // Whether jobs run beside the caller (else start_job runs them inline).
  bool background() const { return bool(options.start_job) || thread_count() > 1; }
  // Runs the job inline, or starts it beside the caller.
  void launch(const std::shared_ptr<Job>& job) {
    if (!background()) {
      job->run_once();
    } else if (options.start_job) {
      options.start_job([job] { job->run_once(); });
    } else {
      enqueue_task([job] { job->run_once(); });
    }
  }

  size_t overhead_bytes() const {
    size_t n = merge_bytes;
    for (const auto& run : runs) n += run->memory_bytes();
    for (const Partition& p : parts) n += p.added.memory_bytes() + p.dead.capacity() * 16;
    return n;
  }
  size_t frozen_bytes() const { return frozen ? frozen->bytes : 0; }
  // The bytes the in-memory and handed-over tables may take together.
  size_t table_allowance() const {
    const size_t overhead = overhead_bytes();
    const size_t quarter = options.memory_bytes / 4;
    return overhead + quarter > options.memory_bytes ? quarter : options.memory_bytes - overhead;
  }
  size_t projected_bytes(std::span<const size_t> keys, std::span<const size_t> key_bytes) const {
    size_t n = 0;
    for (size_t p = 0; p < kPartitions; ++p) n += parts[p].memory.memory_bytes_after(keys[p], key_bytes[p]);
    return n;
  }
  bool holds_memory_keys() const {
    return std::any_of(parts.begin(), parts.end(), [](const Partition& p) { return p.memory.size() > 0; });
  }

  Status make_room(std::span<const size_t> keys, std::span<const size_t> key_bytes);
  Status publish(bool wait);
  Status start_write();
  Status publish_write();
  Status start_merge();
  Status publish_merge();
  Status lookup(size_t p, std::span<const std::string_view> keys, std::span<const uint64_t> hashes,
                std::vector<int>& flags) const;
};

// Hands the tables over and starts their write (inline: writes and publishes them).
Status SpillingKeySet::Impl::start_write() {
  if (!frozen) {
    auto f = std::make_shared<Frozen>();
    f->tables.resize(kPartitions);
    f->base.resize(kPartitions);
    for (size_t p = 0; p < kPartitions; ++p) {
      Partition& part = parts[p];
      f->base[p] = part.base;
      part.base = part.next();
      f->bytes += part.memory.memory_bytes();
      f->tables[p] = std::exchange(part.memory, FlatKeyTable());
    }
    frozen = std::move(f);
    ++spills;
  }
  auto job = std::make_shared<Job>();
  job->body = [tables = frozen, directory = options.directory](Job& j) {
    Result<RunPtr> run = write_run(*tables, directory, j.cancel);
    if (run.ok()) {
      j.run = std::move(run).value();
    } else {
      j.status = run.take_error();
    }
  };
  writing = job;
  launch(job);
  return background() ? ok_status() : publish_write();
}

// REQUIRES: the write finished.
Status SpillingKeySet::Impl::publish_write() {
  std::shared_ptr<Job> job = std::move(writing);
  writing.reset();
  if (!job->status.ok()) return std::move(job->status);  // the tables stay handed over
  runs.push_back(std::move(job->run));
  if (!background()) {
    // Inline, nothing was inserted since the hand-over: the tables come back emptied and keep
    // their storage for the keys to come, unless it alone passes the budget (a large
    // reservation).
    auto tables = std::const_pointer_cast<Frozen>(std::move(frozen));
    size_t kept = 0;
    for (FlatKeyTable& t : tables->tables) {
      t.clear();
      kept += t.memory_bytes();
    }
    if (kept <= table_allowance()) {
      for (size_t p = 0; p < kPartitions; ++p) parts[p].memory = std::move(tables->tables[p]);
    }
  }
  frozen.reset();
  return start_merge();
}

// Starts a merge of the oldest kMergeFanIn runs of the lowest level that has as many, when no
// merge is under way (inline: merges and publishes, as long as a level is full).
Status SpillingKeySet::Impl::start_merge() {
  while (!merging) {
    std::vector<RunPtr> inputs;
    for (uint32_t level = 0; inputs.empty(); ++level) {
      bool higher = false;
      for (const RunPtr& r : runs) {
        if (r->level == level && inputs.size() < kMergeFanIn) inputs.push_back(r);
        higher = higher || r->level > level;
      }
      if (inputs.size() < kMergeFanIn) inputs.clear();
      if (!higher) break;
    }
    if (inputs.empty()) return ok_status();
    std::vector<DeadRanges> dead(kPartitions);
    for (size_t p = 0; p < kPartitions; ++p) dead[p] = parts[p].dead;
    auto job = std::make_shared<Job>();
    const bool inline_merge = !background();
    job->body = [inputs, dead = std::move(dead), directory = options.directory, inline_merge](Job& j) {
      merge_runs(inputs, dead, directory, inline_merge, j);
    };
    merging = job;
    merge_inputs = std::move(inputs);
    merge_bytes = 0;
    if (!inline_merge) {
      for (const RunPtr& r : merge_inputs) merge_bytes += r->memory_bytes();
    }
    launch(job);
    if (!inline_merge) return ok_status();
    VAYL_TRY(publish_merge());
  }
  return ok_status();
}

// REQUIRES: the merge finished. A partition whose merge failed keeps its old segments (and the
// merged run is kept for those that succeeded), so every key is still in exactly one place; runs
// left without keys go, and their files with them.
Status SpillingKeySet::Impl::publish_merge() {
  std::shared_ptr<Job> job = std::move(merging);
  merging.reset();
  std::vector<RunPtr> inputs = std::move(merge_inputs);
  merge_inputs.clear();
  merge_bytes = 0;
  if (job->run) {
    for (size_t p = 0; p < kPartitions; ++p) {
      if (!job->merged[p]) continue;
      for (const RunPtr& r : inputs) r->segments[p] = Segment();
    }
    runs.push_back(std::move(job->run));
  }
  std::erase_if(runs, [](const RunPtr& run) { return run->empty(); });
  return std::move(job->status);
}

// Publishes the finished jobs (waiting for them with `wait`); the first failure.
Status SpillingKeySet::Impl::publish(bool wait) {
  Status status = ok_status();
  auto keep = [&status](Status s) {
    if (status.ok() && !s.ok()) status = std::move(s);
  };
  while (true) {
    bool any = false;
    if (writing && (wait || writing->finished())) {
      writing->wait();
      keep(publish_write());
      any = true;
    }
    if (merging && (wait || merging->finished())) {
      merging->wait();
      Status merged = publish_merge();
      // After a failed merge its inputs wait for the next spill to be tried again.
      keep(merged.ok() ? start_merge() : std::move(merged));
      any = true;
    }
    if (!any) return status;
  }
}

Status SpillingKeySet::Impl::make_room(std::span<const size_t> keys, std::span<const size_t> key_bytes) {
  VAYL_TRY(publish(false));
  while (true) {
    const size_t projected = projected_bytes(keys, key_bytes);
    const size_t allowance = table_allowance();
    if (frozen) {
      if (projected + frozen_bytes() <= allowance) return ok_status();
      // The new tables would pass the budget beside the handed-over ones: wait for their write
      // (or, after a failed one, write them again).
      if (!writing) VAYL_TRY(start_write());
      if (writing) {
        writing->wait();
        VAYL_TRY(publish_write());
      }
      continue;
    }
    const size_t trigger = background() ? allowance / 4 * 3 : allowance;
    if (projected <= trigger || !holds_memory_keys()) return ok_status();
    VAYL_TRY(start_write());
  }
}

Status SpillingKeySet::Impl::lookup(size_t p, std::span<const std::string_view> keys,
                                    std::span<const uint64_t> hashes, std::vector<int>& flags) const {
  flags.assign(keys.size(), -1);
  const Partition& part = parts[p];
  auto with_added = [&part](std::string_view key, uint8_t f) {
    if (part.added.size() > 0) {
      if (auto e = part.added.find(key)) f |= part.added.flags(*e);
    }
    return int(f);
  };
  constexpr size_t kAhead = 8;
  size_t open = keys.size();  // keys not yet found
  if (frozen && frozen->tables[p].size() > 0) {
    const FlatKeyTable& t = frozen->tables[p];
    const uint64_t base = frozen->base[p];
    for (size_t i = 0; i < std::min(kAhead, keys.size()); ++i) t.prefetch(hashes[i]);
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i + kAhead < keys.size()) t.prefetch(hashes[i + kAhead]);
      const std::optional<uint32_t> e = t.find(keys[i], hashes[i]);
      if (e && !is_dead(part.dead, base + *e)) {
        flags[i] = with_added(keys[i], t.flags(*e));
        --open;
      }
    }
  }
  if (open == 0) return ok_status();
  struct Candidate {
    uint64_t hash;
    uint32_t run;
    uint32_t key;
  };
  std::vector<Candidate> candidates;
  for (uint32_t r = 0; r < runs.size(); ++r) {
    const Segment& s = runs[r]->segments[p];
    if (s.count == 0) continue;
    for (size_t i = 0; i < std::min(kAhead, keys.size()); ++i) s.filter.prefetch(hashes[i]);
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i + kAhead < keys.size()) s.filter.prefetch(hashes[i + kAhead]);
      if (flags[i] < 0 && s.filter.may_contain(hashes[i])) candidates.push_back({hashes[i], r, uint32_t(i)});
    }
  }
  if (candidates.empty()) return ok_status();
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.run != b.run ? a.run < b.run : a.hash < b.hash;
  });
  std::string group;
  size_t loaded = SIZE_MAX;
  uint32_t loaded_run = UINT32_MAX;
  for (const Candidate& c : candidates) {
    if (flags[c.key] >= 0) continue;
    const Segment& s = runs[c.run]->segments[p];
    const std::string_view key = keys[c.key];
    size_t g = s.first_group(c.hash);
    bool done = false;
    while (!done && g < s.index.size()) {
      if (loaded != g || loaded_run != c.run) {
        const auto [from, to] = s.group(g);
        group.resize(size_t(to - from));
        VAYL_TRY(runs[c.run]->file(p).read_at(from, group.data(), group.size()));
        loaded = g;
        loaded_run = c.run;
      }
      size_t at = 0;
      while (at < group.size()) {
        Record rec;
        size_t need = 0;
        const size_t n = parse_record(group.data() + at, group.size() - at, rec, need);
        if (n == 0) {
          return Error::message("failed to read " + runs[c.run]->file(p).path().string() +
                                ": a key record is cut short");
        }
        at += n;
        if (rec.hash < c.hash) continue;
        if (rec.hash > c.hash) {
          done = true;
          break;
        }
        if (rec.key == key) {
          if (!is_dead(part.dead, rec.seq)) flags[c.key] = with_added(key, rec.flags);
          done = true;
          break;
        }
      }
      ++g;
    }
  }
  return ok_status();
}

SpillingKeySet::SpillingKeySet(KeySpillOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}
SpillingKeySet::~SpillingKeySet() = default;
SpillingKeySet::SpillingKeySet(SpillingKeySet&&) noexcept = default;
SpillingKeySet& SpillingKeySet::operator=(SpillingKeySet&&) noexcept = default;

const KeySpillOptions& SpillingKeySet::options() const { return impl_->options; }

FlatKeyTable& SpillingKeySet::memory(size_t p) { return impl_->parts[p].memory; }
const FlatKeyTable& SpillingKeySet::memory(size_t p) const { return impl_->parts[p].memory; }

bool SpillingKeySet::has_spilled(size_t p) const {
  if (impl_->frozen && impl_->frozen->tables[p].size() > 0) return true;
  return std::any_of(impl_->runs.begin(), impl_->runs.end(),
                     [p](const RunPtr& r) { return r->segments[p].count > 0; });
}

Status SpillingKeySet::find_spilled(size_t p, std::span<const std::string_view> keys,
                                    std::span<const uint64_t> hashes, std::vector<int>& flags) const {
  return impl_->lookup(p, keys, hashes, flags);
}

bool SpillingKeySet::add_spilled_flags(size_t p, std::string_view key, uint64_t hash, uint8_t bits) {
  FlatKeyTable& added = impl_->parts[p].added;
  const auto [e, inserted] = added.insert(key, hash);
  const uint8_t before = inserted ? 0 : added.flags(e);
  added.flags(e) = uint8_t(before | bits);
  return (before | bits) != before;
}

bool SpillingKeySet::fits(std::span<const size_t> keys, std::span<const size_t> key_bytes) const {
  return impl_->projected_bytes(keys, key_bytes) + impl_->frozen_bytes() <= impl_->table_allowance();
}

Status SpillingKeySet::make_room(std::span<const size_t> keys, std::span<const size_t> key_bytes) {
  return impl_->make_room(keys, key_bytes);
}

Status SpillingKeySet::settle() {
  Status status = impl_->publish(true);
  // A write that failed keeps its tables handed over; they are written again here, once.
  if (status.ok() && impl_->frozen) {
    status = impl_->start_write();
    if (status.ok()) status = impl_->publish(true);
  }
  return status;
}

Result<std::optional<uint8_t>> SpillingKeySet::find(std::string_view key) const {
  const uint64_t hash = FlatKeyTable::hash(key);
  const size_t p = partition_of(hash);
  const FlatKeyTable& t = impl_->parts[p].memory;
  if (auto e = t.find(key, hash)) return std::optional<uint8_t>(t.flags(*e));
  if (!has_spilled(p)) return std::optional<uint8_t>();
  std::vector<int> flags;
  VAYL_TRY(find_spilled(p, std::span<const std::string_view>(&key, 1), std::span<const uint64_t>(&hash, 1), flags));
  if (flags[0] < 0) return std::optional<uint8_t>();
  return std::optional<uint8_t>(uint8_t(flags[0]));
}

size_t SpillingKeySet::size() const {
  size_t n = 0;
  for (const Partition& p : impl_->parts) n += size_t(p.next() - p.dead_count);
  return n;
}

size_t SpillingKeySet::memory_bytes() const {
  size_t n = impl_->overhead_bytes() + impl_->frozen_bytes();
  for (const Partition& p : impl_->parts) n += p.memory.memory_bytes();
  return n;
}

size_t SpillingKeySet::runs() const { return impl_->runs.size(); }
size_t SpillingKeySet::run_files() const {
  size_t n = 0;
  for (const RunPtr& r : impl_->runs) n += r->files.size();
  return n;
}
uint64_t SpillingKeySet::spills() const { return impl_->spills; }
bool SpillingKeySet::busy() const { return impl_->writing || impl_->merging; }

SpillingKeySet::Mark SpillingKeySet::mark() const {
  Mark m;
  m.next.reserve(kPartitions);
  for (const Partition& p : impl_->parts) m.next.push_back(p.next());
  return m;
}

void SpillingKeySet::rollback(const Mark& mark) {
  for (size_t p = 0; p < kPartitions; ++p) {
    Partition& part = impl_->parts[p];
    const uint64_t from = mark.next[p];
    const uint64_t to = part.next();
    if (from >= to) continue;
    if (part.base <= from) {
      // Every key since the mark is still in memory.
      part.memory.truncate(size_t(from - part.base));
      continue;
    }
    // Some were handed over or spilled: their numbers die. Dead ranges that meet [from, to) join
    // it, and the numbers already dead in it are counted once.
    uint64_t first = from;
    uint64_t last = to;
    uint64_t already = 0;
    DeadRanges kept;
    for (const auto& r : part.dead) {
      if (r.second < from || r.first > to) {
        kept.push_back(r);
        continue;
      }
      if (r.second > from && r.first < to) already += std::min(r.second, to) - std::max(r.first, from);
      first = std::min(first, r.first);
      last = std::max(last, r.second);
    }
    kept.push_back({first, last});
    std::sort(kept.begin(), kept.end());
    part.dead = std::move(kept);
    part.dead_count += (to - from) - already;
    part.memory.clear();
    part.base = to;
  }
}

}  // namespace vayl
