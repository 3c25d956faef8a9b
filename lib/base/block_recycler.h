// BlockRecycler: a bounded cache of large freed memory blocks, handed out again to the next
// request of a fitting size instead of fresh memory.
//
// Why: the pipeline allocates the same large buffers for every morsel (parsed columns, filtered
// copies, staged row groups). Large blocks come from the system as fresh pages, which the kernel
// must clear on first touch, and glibc gives them back when they are freed; a block kept here is
// already resident, so steady state touches no new pages.
//
// Blocks are 64-byte aligned and come in size classes: four per power of two from 64 KiB
// (kMinBlock) up. take(n) gives a block of n's class (or, when asked, the smallest cached one of
// up to twice that size) and its capacity; give() puts it back. A cached block's pages are
// resident whether it is used or not, so handing out a larger cached one costs no memory, where
// fresh memory for n would add to the footprint.
//
// Memory bound: at most the cap (`cap_bytes`, or the last set_cap's) stay cached. give() frees
// the least recently given blocks beyond the cap, and a block larger than the cap is freed at
// once; a request that finds no fitting block gets fresh memory and leaves the cache as it is
// (dropping cached blocks to make room for it was measured: it empties the cache between the
// stages of a morsel, whose buffers differ in size, and the next morsel then finds nothing). So
// the cache adds at most the cap to the process's footprint, and less in practice: the blocks it
// holds are those the next morsel takes again. Fresh blocks are mapped from the system (operator
// new under AddressSanitizer), and a dropped block is unmapped at once.
//
// Under AddressSanitizer a cached block is poisoned until it is handed out again, so a read or
// write through a stale pointer into it is reported.
//
// Threading: every member function may be called from any thread at once (one mutex; blocks are
// large, so calls are few). Fresh blocks are allocated outside the lock.
// Ownership: a taken block belongs to the caller until it is given back (or freed with
// BlockRecycler::free_block); REQUIRES: a block is given back with the capacity take() reported.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vayl {

class BlockRecycler {
 public:
  // Smallest block handled; smaller requests belong to the ordinary allocator. Buffers from
  // 64 KiB up come here, not from malloc: a morsel's fixed-width columns and offsets are 64-256
  // KiB, and in glibc's per-thread arenas their freed chunks stayed resident as fragments (at 8
  // threads on an 8 GiB CSV the arenas grew to ~440 MiB with ~200 MiB of it free; with them
  // here, ~200 MiB with ~60 free, and the run's peak ~100 MiB lower at the same speed).
  static constexpr size_t kMinBlock = size_t(64) << 10;
  // Bytes the process-wide recycler keeps cached at most. Measured on the CSV and NDJSON
  // benchmarks (0.5 GiB inputs, takes served up to twice the size): at one thread (16 MiB
  // morsels, ~100 MiB of blocks in use) 128 MiB takes as few page faults as 256 MiB did, and
  // the peak falls from ~330 to ~270 MiB; 64 MiB doubles the faults and costs ~10% of the time.
  // At eight threads 128 MiB faults no more than 256 MiB and the peak is ~70 MiB lower.
  static constexpr size_t kProcessCap = size_t(128) << 20;
  // More pool threads keep more morsels and row groups in flight, whose blocks cycle through the
  // cache: from five threads up the process's cap is this much per thread. At eight threads on
  // the 2 GiB CSV and Parquet benchmarks, 256 MiB took 40% fewer fresh blocks than 128 MiB (half
  // as many were dropped past the cap), for 0.4-0.5 s less system time and ~25 MiB more peak.
  static constexpr size_t kPerThreadCap = size_t(32) << 20;
  // The process's cap for a pool of `threads`: kProcessCap, or kPerThreadCap per thread if more.
  static size_t process_cap(int threads);

  struct Block {
    uint8_t* data = nullptr;
    size_t capacity = 0;
  };
  struct Stats {
    uint64_t hits = 0;          // takes served from the cache
    uint64_t misses = 0;        // takes served by fresh memory
    uint64_t dropped = 0;       // cached blocks freed (past the cap, or release_all)
    size_t cached_bytes = 0;    // bytes cached now
    size_t cached_blocks = 0;   // blocks cached now
    size_t peak_cached_bytes = 0;
  };

  explicit BlockRecycler(size_t cap_bytes);
  ~BlockRecycler();
  BlockRecycler(const BlockRecycler&) = delete;
  BlockRecycler& operator=(const BlockRecycler&) = delete;

  // The recycler of the process, capped at kProcessCap until set_cap.
  static BlockRecycler& process();

  // Caps the cached bytes at `cap_bytes` from now on; cached blocks past a lower cap are freed,
  // the least recently given first.
  void set_cap(size_t cap_bytes);

  // The capacity of n's class: the block size take(n) allocates. REQUIRES: n >= kMinBlock.
  static size_t class_capacity(size_t n);

  // A block of at least n bytes: cached when one of n's class (or, with allow_larger, the
  // smallest cached one of the classes up to twice its capacity) is there, else fresh. Its bytes
  // are unspecified. REQUIRES: n >= kMinBlock.
  // Fails like operator new when memory runs out.
  Block take(size_t n, bool allow_larger = false);
  // Returns a block for reuse (or frees it, past the cap). A null block is ignored.
  void give(Block block) noexcept;
  // Frees every cached block.
  void release_all();
  Stats stats() const;

  // The allocation and release of fresh blocks, as take() and give() use them.
  static uint8_t* allocate_block(size_t capacity);
  static void free_block(Block block);

 private:
  struct Entry {
    uint8_t* data;
    uint64_t seq;  // when it was given; lower is older
  };
  static size_t class_index(size_t n);
  static size_t index_capacity(size_t index);
  // Pops the least recently given block. REQUIRES: mu_ held, a block cached.
  Block pop_oldest();

  std::atomic<size_t> cap_;  // read by give() before it takes the lock
  mutable std::mutex mu_;
  std::vector<std::vector<Entry>> classes_;  // per class, oldest first
  uint64_t seq_ = 0;
  Stats stats_;
};

}  // namespace vayl
