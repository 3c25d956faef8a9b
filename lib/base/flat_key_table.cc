#include "lib/base/flat_key_table.h"

#include <xxhash.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace vayl {

namespace {

constexpr uint64_t kTagMask = 0xFFFFFFFF00000000ull;

// A slot holds the upper 32 bits of the key's hash (a tag checked before the entry is touched)
// and the entry number + 1; 0 is an empty slot.
constexpr uint64_t slot_of(uint64_t hash, uint32_t entry) { return (hash & kTagMask) | (uint64_t(entry) + 1); }

// A zeroed slot array, released with std::free.
uint64_t* allocate_slots(size_t capacity) {
  const size_t bytes = capacity * sizeof(uint64_t);
  void* p = nullptr;
#if !defined(_WIN32)  // the Windows C runtime has no aligned_alloc that std::free releases
  constexpr size_t kHuge = size_t(2) << 20;
  if (bytes >= kHuge) {
    p = std::aligned_alloc(kHuge, (bytes + kHuge - 1) / kHuge * kHuge);
#ifdef __linux__
    if (p != nullptr) madvise(p, bytes, MADV_HUGEPAGE);
#endif
  }
#endif
  if (p == nullptr) p = std::malloc(bytes);
  if (p == nullptr) throw std::bad_alloc();
  std::memset(p, 0, bytes);
  return static_cast<uint64_t*>(p);
}

}  // namespace

uint64_t FlatKeyTable::hash(std::string_view key) { return XXH3_64bits(key.data(), key.size()); }

void FlatKeyTable::FreeSlots::operator()(uint64_t* p) const { std::free(p); }

std::optional<uint32_t> FlatKeyTable::probe(std::string_view key, uint64_t hash, size_t& slot) const {
  const size_t mask = capacity_ - 1;
  const uint64_t tag = hash & kTagMask;
  slot = size_t(hash) & mask;
  while (true) {
    const uint64_t s = slots_[slot];
    if (s == 0) return std::nullopt;
    if ((s & kTagMask) == tag) {
      const uint32_t e = uint32_t(s & 0xFFFFFFFFull) - 1;
      if (this->key(e) == key) return e;
    }
    slot = (slot + 1) & mask;
  }
}

void FlatKeyTable::grow_to(size_t capacity) {
  slots_.reset(allocate_slots(capacity));
  capacity_ = capacity;
  const size_t mask = capacity - 1;
  // In blocks: hashes first with their slots prefetched, then the placements, so that the
  // cache misses of a block overlap.
  constexpr uint32_t kBlock = 64;
  uint64_t hashes[kBlock];
  const uint32_t n = uint32_t(flags_.size());
  for (uint32_t begin = 0; begin < n; begin += kBlock) {
    const uint32_t count = std::min(kBlock, n - begin);
    for (uint32_t k = 0; k < count; ++k) {
      hashes[k] = hash(key(begin + k));
      prefetch_read(&slots_[size_t(hashes[k]) & mask]);
    }
    for (uint32_t k = 0; k < count; ++k) {
      size_t slot = size_t(hashes[k]) & mask;
      while (slots_[slot] != 0) slot = (slot + 1) & mask;
      slots_[slot] = slot_of(hashes[k], begin + k);
    }
  }
}

namespace {

// Room for `more` elements beyond the size, growing to at least twice the capacity.
template <class V>
void reserve_geometric(V& v, size_t more) {
  const size_t needed = v.size() + more;
  if (needed > v.capacity()) v.reserve(std::max(needed, v.capacity() * 2));
}

}  // namespace

void FlatKeyTable::reserve_more(size_t n, size_t key_bytes) {
  if (key_bytes > 0) {
    reserve_geometric(bytes_, key_bytes);
    reserve_geometric(offsets_, n);
    reserve_geometric(flags_, n);
  }
  // At most 70% of the slots in use: linear probing stays short (a miss scans about three slots
  // on average, mostly within one cache line) and the array stays small enough to be cached.
  const size_t needed = (flags_.size() + n) * 10 / 7 + 1;
  if (needed <= capacity_) return;
  size_t capacity = capacity_ == 0 ? 64 : capacity_;
  while (capacity < needed) capacity *= 2;
  grow_to(capacity);
}

std::pair<uint32_t, bool> FlatKeyTable::insert(std::string_view key, uint64_t hash) {
  reserve_more(1);
  size_t slot = 0;
  if (auto found = probe(key, hash, slot)) return {*found, false};
  const uint32_t e = uint32_t(flags_.size());
  bytes_.insert(bytes_.end(), key.begin(), key.end());
  offsets_.push_back(bytes_.size());
  flags_.push_back(0);
  slots_[slot] = slot_of(hash, e);
  return {e, true};
}

void FlatKeyTable::truncate(size_t size) {
  if (size >= flags_.size()) return;
  // The slot array always equals the insertion of entries 0, 1, ... in order into empty slots
  // (growth re-places them in that order), so clearing the newest entry's slot leaves exactly
  // the array of the entries before it: no older entry's probe sequence crosses that slot.
  const size_t mask = capacity_ - 1;
  for (size_t e = flags_.size(); e-- > size;) {
    const uint64_t h = hash(key(uint32_t(e)));
    const uint64_t wanted = slot_of(h, uint32_t(e));
    size_t slot = size_t(h) & mask;
    while (slots_[slot] != wanted) slot = (slot + 1) & mask;
    slots_[slot] = 0;
  }
  bytes_.resize(offsets_[size]);
  offsets_.resize(size + 1);
  flags_.resize(size);
}

std::optional<uint32_t> FlatKeyTable::find(std::string_view key) const {
  if (capacity_ == 0) return std::nullopt;
  size_t slot = 0;
  return probe(key, hash(key), slot);
}

}  // namespace vayl
