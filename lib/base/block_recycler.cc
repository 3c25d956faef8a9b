#include "lib/base/block_recycler.h"

#include <algorithm>
#include <bit>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define VAYL_BLOCKS_POISONED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VAYL_BLOCKS_POISONED 1
#endif
#endif
#if defined(VAYL_BLOCKS_POISONED)
#include <sanitizer/asan_interface.h>
#elif defined(__unix__)
#include <sys/mman.h>
#define VAYL_BLOCKS_MAPPED 1
#endif

namespace vayl {
namespace {

constexpr size_t kAlign = 64;
// kMinBlock is 2^16; its class is the last of the four steps above 2^15.
constexpr int kMinExponent = 15;

void poison(const BlockRecycler::Block& b) {
#if defined(VAYL_BLOCKS_POISONED)
  ASAN_POISON_MEMORY_REGION(b.data, b.capacity);
#else
  (void)b;
#endif
}

void unpoison(const BlockRecycler::Block& b) {
#if defined(VAYL_BLOCKS_POISONED)
  ASAN_UNPOISON_MEMORY_REGION(b.data, b.capacity);
#else
  (void)b;
#endif
}

}  // namespace

// Classes: for 2^e < n <= 2^(e+1), the four steps 2^e + j * 2^(e-2), j = 1..4; index 0 is kMinBlock.
size_t BlockRecycler::class_index(size_t n) {
  const int e = int(std::bit_width(n - 1)) - 1;
  const size_t q = size_t(1) << (e - 2);
  const size_t j = (n - (size_t(1) << e) + q - 1) / q;  // 1..4
  return size_t(e - kMinExponent) * 4 + j - 4;
}

size_t BlockRecycler::index_capacity(size_t index) {
  const size_t t = index + 3;
  const int e = kMinExponent + int(t / 4);
  return (size_t(1) << e) + (t % 4 + 1) * (size_t(1) << (e - 2));
}

size_t BlockRecycler::class_capacity(size_t n) { return index_capacity(class_index(n)); }

BlockRecycler::BlockRecycler(size_t cap_bytes) : cap_(cap_bytes) {
  classes_.resize(class_index(std::max(cap_bytes, kMinBlock)) + 1);
}

BlockRecycler::~BlockRecycler() { release_all(); }

size_t BlockRecycler::process_cap(int threads) {
  return std::max(kProcessCap, size_t(std::max(threads, 1)) * kPerThreadCap);
}

void BlockRecycler::set_cap(size_t cap_bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  const size_t classes = class_index(std::max(cap_bytes, kMinBlock)) + 1;
  if (classes_.size() < classes) classes_.resize(classes);
  cap_.store(cap_bytes);
  while (stats_.cached_bytes > cap_bytes) free_block(pop_oldest());
}

BlockRecycler& BlockRecycler::process() {
  // Never destroyed: buffers may be freed by static destructors after this one would have run.
  static BlockRecycler* recycler = new BlockRecycler(kProcessCap);
  return *recycler;
}

// Blocks are mapped straight from the system where it can: glibc would map them too (they are
// above its initial mmap threshold), but a freed mapped chunk raises that threshold, after which
// like sizes land in its heaps and their freed memory stays resident there as fragments. Under
// AddressSanitizer they come from operator new, so that its allocator still tracks them.
uint8_t* BlockRecycler::allocate_block(size_t capacity) {
#if defined(VAYL_BLOCKS_MAPPED)
  void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<uint8_t*>(p);
#else
  return static_cast<uint8_t*>(::operator new(capacity, std::align_val_t(kAlign)));
#endif
}

void BlockRecycler::free_block(Block block) {
  if (block.data == nullptr) return;
  unpoison(block);
#if defined(VAYL_BLOCKS_MAPPED)
  ::munmap(block.data, block.capacity);
#else
  ::operator delete(block.data, std::align_val_t(kAlign));
#endif
}

BlockRecycler::Block BlockRecycler::pop_oldest() {
  size_t best = classes_.size();
  for (size_t i = 0; i < classes_.size(); ++i) {
    if (!classes_[i].empty() && (best == classes_.size() || classes_[i].front().seq < classes_[best].front().seq)) {
      best = i;
    }
  }
  std::vector<Entry>& list = classes_[best];
  Block b{list.front().data, index_capacity(best)};
  list.erase(list.begin());
  stats_.cached_bytes -= b.capacity;
  --stats_.cached_blocks;
  ++stats_.dropped;
  return b;
}

BlockRecycler::Block BlockRecycler::take(size_t n, bool allow_larger) {
  const size_t index = class_index(n);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Four classes up is twice the capacity.
    const size_t last = std::min(classes_.size(), index + (allow_larger ? 5 : 1));
    for (size_t i = index; i < last; ++i) {
      std::vector<Entry>& list = classes_[i];
      if (list.empty()) continue;
      Block b{list.back().data, index_capacity(i)};
      list.pop_back();
      stats_.cached_bytes -= b.capacity;
      --stats_.cached_blocks;
      ++stats_.hits;
      unpoison(b);
      return b;
    }
    ++stats_.misses;
  }
  const size_t capacity = index_capacity(index);
  return Block{allocate_block(capacity), capacity};
}

void BlockRecycler::give(Block block) noexcept {
  if (block.data == nullptr) return;
  if (block.capacity < kMinBlock || block.capacity > cap_.load() || class_capacity(block.capacity) != block.capacity) {
    free_block(block);
    return;
  }
  poison(block);
  std::lock_guard<std::mutex> lock(mu_);
  try {
    classes_[class_index(block.capacity)].push_back(Entry{block.data, seq_++});
  } catch (const std::bad_alloc&) {
    free_block(block);  // no room to note it
    return;
  }
  stats_.cached_bytes += block.capacity;
  ++stats_.cached_blocks;
  // Freed under the lock: past the cap only, so seldom, and no list is needed to carry them out.
  while (stats_.cached_bytes > cap_.load()) free_block(pop_oldest());
  stats_.peak_cached_bytes = std::max(stats_.peak_cached_bytes, stats_.cached_bytes);
}

void BlockRecycler::release_all() {
  std::vector<Block> drop;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < classes_.size(); ++i) {
      for (const Entry& e : classes_[i]) drop.push_back(Block{e.data, index_capacity(i)});
      classes_[i].clear();
    }
    stats_.dropped += drop.size();
    stats_.cached_bytes = 0;
    stats_.cached_blocks = 0;
  }
  for (const Block& b : drop) free_block(b);
}

BlockRecycler::Stats BlockRecycler::stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stats_;
}

}  // namespace vayl
