#include "lib/base/flat_key_table.h"

#include <xxhash.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace vayl {

namespace {

// Slot arrays of up to 2^24 slots use 4-byte slots: the low bits (as many as the capacity needs)
// hold the entry number + 1 (entries stay below the capacity) and the remaining 8 or more bits a
// tag from the hash's low bits, which do not choose the home slot. Larger arrays use 8-byte slots:
// the hash's low 32 bits as the tag and a 32-bit entry number + 1.
constexpr size_t kMaxNarrowCapacity = size_t(1) << 24;

// At most 80% of the slots in use: a miss scans about a dozen 4-byte slots on average, mostly
// within one cache line, and the array stays small.
constexpr size_t kLoadNumerator = 4;
constexpr size_t kLoadDenominator = 5;

// A zeroed slot array, released with std::free.
void* allocate_slots(size_t bytes) {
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
  return p;
}

// Room for `more` elements beyond the size, growing by at least half the capacity.
template <class V>
void reserve_geometric(V& v, size_t more) {
  const size_t needed = v.size() + more;
  if (needed > v.capacity()) v.reserve(std::max(needed, v.capacity() + v.capacity() / 2 + 16));
}

}  // namespace

uint64_t FlatKeyTable::hash(std::string_view key) { return XXH3_64bits(key.data(), key.size()); }

void FlatKeyTable::FreeSlots::operator()(void* p) const { std::free(p); }

size_t FlatKeyTable::memory_bytes() const {
  return capacity_ * slot_bytes_ + bytes_.capacity() + ends_.capacity() * sizeof(uint32_t) +
         wraps_.capacity() * sizeof(uint32_t) + flags_.capacity();
}

size_t FlatKeyTable::memory_bytes_after(size_t n, size_t key_bytes) const {
  const auto grown = [](size_t capacity, size_t needed) {
    while (capacity < needed) capacity += capacity / 2 + 16;
    return capacity;
  };
  const size_t keys = flags_.size() + n;
  const size_t needed = keys * kLoadDenominator / kLoadNumerator + 1;
  size_t capacity = capacity_;
  if (needed > capacity) {
    capacity = capacity == 0 ? 64 : capacity;
    while (capacity < needed) capacity += capacity / 2;
  }
  const size_t slot_bytes = capacity <= kMaxNarrowCapacity ? 4 : 8;
  // Keys of another length than the table's (or of several lengths) turn it variable.
  const bool variable = width_ == kVariable ||
                        (n > 0 && (width_ == kUnset ? key_bytes % n != 0 : key_bytes != n * width_));
  return capacity * slot_bytes + grown(bytes_.capacity(), bytes_.size() + key_bytes) +
         (variable ? grown(ends_.capacity(), keys) * sizeof(uint32_t) : 0) + wraps_.capacity() * sizeof(uint32_t) +
         grown(flags_.capacity(), keys);
}

void FlatKeyTable::clear() {
  if (capacity_ != 0) std::memset(slots_.get(), 0, capacity_ * slot_bytes_);
  bytes_.clear();
  ends_.clear();
  wraps_.clear();
  flags_.clear();
  width_ = kUnset;
}

void FlatKeyTable::push_end(size_t end) {
  const uint32_t entry = uint32_t(ends_.size());
  while (wraps_.size() < (end >> 32)) wraps_.push_back(entry);
  ends_.push_back(uint32_t(end));
}

void FlatKeyTable::to_variable() {
  const size_t n = flags_.size();
  const size_t width = width_ == kUnset ? 0 : width_;
  width_ = kVariable;
  ends_.clear();
  wraps_.clear();
  ends_.reserve(std::max(n, flags_.capacity()));
  for (size_t e = 0; e < n; ++e) push_end((e + 1) * width);
}

template <class Slot>
Slot FlatKeyTable::tag_of(uint64_t hash) const {
  if constexpr (sizeof(Slot) == 8) {
    return Slot(hash << 32);
  } else {
    return Slot(hash) & ~Slot(entry_mask_);
  }
}

template <class Slot>
std::optional<uint32_t> FlatKeyTable::probe(std::string_view key, uint64_t hash, size_t& slot) const {
  const Slot* slots = static_cast<const Slot*>(slots_.get());
  const Slot entry_mask = Slot(entry_mask_);
  const Slot tag = tag_of<Slot>(hash);
  slot = home(hash);
  while (true) {
    const Slot s = slots[slot];
    if (s == 0) return std::nullopt;
    if ((s & ~entry_mask) == tag) {
      const uint32_t e = uint32_t(s & entry_mask) - 1;
      if (this->key(e) == key) return e;
    }
    if (++slot == capacity_) slot = 0;
  }
}

template <class Slot>
void FlatKeyTable::place_all() {
  Slot* slots = static_cast<Slot*>(slots_.get());
  // In blocks: hashes first with their slots prefetched, then the placements, so that the
  // cache misses of a block overlap.
  constexpr uint32_t kBlock = 64;
  uint64_t hashes[kBlock];
  const uint32_t n = uint32_t(flags_.size());
  for (uint32_t begin = 0; begin < n; begin += kBlock) {
    const uint32_t count = std::min(kBlock, n - begin);
    for (uint32_t k = 0; k < count; ++k) {
      hashes[k] = hash(key(begin + k));
      prefetch_read(&slots[home(hashes[k])]);
    }
    for (uint32_t k = 0; k < count; ++k) {
      size_t slot = home(hashes[k]);
      while (slots[slot] != 0) {
        if (++slot == capacity_) slot = 0;
      }
      slots[slot] = tag_of<Slot>(hashes[k]) | Slot(begin + k + 1);
    }
  }
}

template <class Slot>
void FlatKeyTable::clear_slot_of(uint64_t hash, uint32_t entry) {
  Slot* slots = static_cast<Slot*>(slots_.get());
  const Slot wanted = tag_of<Slot>(hash) | Slot(entry + 1);
  size_t slot = home(hash);
  while (slots[slot] != wanted) {
    if (++slot == capacity_) slot = 0;
  }
  slots[slot] = 0;
}

template <class Slot>
void FlatKeyTable::collect_in_slot_order(std::vector<std::pair<uint64_t, uint32_t>>& out) const {
  const Slot* slots = static_cast<const Slot*>(slots_.get());
  const Slot entry_mask = Slot(entry_mask_);
  // Entries of the cluster at the start of the array whose home lies past their slot wrapped
  // around from the end: they come last.
  std::vector<std::pair<uint64_t, uint32_t>> wrapped;
  bool leading = true;
  for (size_t slot = 0; slot < capacity_; ++slot) {
    const Slot v = slots[slot];
    if (v == 0) {
      leading = false;
      continue;
    }
    const uint32_t e = uint32_t(v & entry_mask) - 1;
    const uint64_t h = hash(key(e));
    if (leading && home(h) > slot) {
      wrapped.emplace_back(h, e);
    } else {
      out.emplace_back(h, e);
    }
  }
  out.insert(out.end(), wrapped.begin(), wrapped.end());
}

void FlatKeyTable::entries_by_hash(std::vector<std::pair<uint64_t, uint32_t>>& out) const {
  out.clear();
  if (capacity_ == 0 || flags_.empty()) return;
  out.reserve(flags_.size());
  if (slot_bytes_ == 4) {
    collect_in_slot_order<uint32_t>(out);
  } else {
    collect_in_slot_order<uint64_t>(out);
  }
  // Home slots ascend with the rotated hash; linear probing leaves entries a few slots past their
  // home, out of order only within a cluster: an insertion sort puts them right.
  const auto less = [this](const std::pair<uint64_t, uint32_t>& a, const std::pair<uint64_t, uint32_t>& b) {
    const uint64_t ra = std::rotl(a.first, 8);
    const uint64_t rb = std::rotl(b.first, 8);
    return ra != rb ? ra < rb : key(a.second) < key(b.second);
  };
  for (size_t i = 1; i < out.size(); ++i) {
    if (!less(out[i], out[i - 1])) continue;
    const std::pair<uint64_t, uint32_t> moving = out[i];
    size_t j = i;
    do {
      out[j] = out[j - 1];
      --j;
    } while (j > 0 && less(moving, out[j - 1]));
    out[j] = moving;
  }
}

void FlatKeyTable::grow_to(size_t capacity) {
  // The old array is not read (the keys are placed again from their bytes): released first, so
  // that both arrays are never held at once.
  slots_.reset();
  capacity_ = 0;
  const bool narrow = capacity <= kMaxNarrowCapacity;
  slot_bytes_ = narrow ? 4 : 8;
  entry_mask_ = narrow ? (uint64_t(1) << std::bit_width(uint64_t(capacity - 1))) - 1 : 0xFFFFFFFFull;
  slots_.reset(allocate_slots(capacity * slot_bytes_));
  capacity_ = capacity;
  if (narrow) {
    place_all<uint32_t>();
  } else {
    place_all<uint64_t>();
  }
}

void FlatKeyTable::reserve_more(size_t n, size_t key_bytes) {
  if (key_bytes > 0) {
    reserve_geometric(bytes_, key_bytes);
    if (width_ == kVariable) reserve_geometric(ends_, n);
    reserve_geometric(flags_, n);
  }
  const size_t needed = (flags_.size() + n) * kLoadDenominator / kLoadNumerator + 1;
  if (needed <= capacity_) return;
  size_t capacity = capacity_ == 0 ? 64 : capacity_;
  while (capacity < needed) capacity += capacity / 2;
  grow_to(capacity);
}

std::pair<uint32_t, bool> FlatKeyTable::insert(std::string_view key, uint64_t hash) {
  reserve_more(1);
  size_t slot = 0;
  const bool narrow = slot_bytes_ == 4;
  if (auto found = narrow ? probe<uint32_t>(key, hash, slot) : probe<uint64_t>(key, hash, slot)) {
    return {*found, false};
  }
  const uint32_t e = uint32_t(flags_.size());
  if (width_ == kUnset) width_ = key.size();
  if (width_ != kVariable && key.size() != width_) to_variable();
  // Grown by half at a time (not doubled as push_back would): less unused room per table.
  reserve_geometric(bytes_, key.size());
  bytes_.insert(bytes_.end(), key.begin(), key.end());
  if (width_ == kVariable) {
    reserve_geometric(ends_, 1);
    push_end(bytes_.size());
  }
  reserve_geometric(flags_, 1);
  flags_.push_back(0);
  if (narrow) {
    static_cast<uint32_t*>(slots_.get())[slot] = tag_of<uint32_t>(hash) | (e + 1);
  } else {
    static_cast<uint64_t*>(slots_.get())[slot] = tag_of<uint64_t>(hash) | (uint64_t(e) + 1);
  }
  return {e, true};
}

void FlatKeyTable::truncate(size_t size) {
  if (size >= flags_.size()) return;
  // The slot array always equals the insertion of entries 0, 1, ... in order into empty slots
  // (growth re-places them in that order), so clearing the newest entry's slot leaves exactly
  // the array of the entries before it: no older entry's probe sequence crosses that slot.
  for (size_t e = flags_.size(); e-- > size;) {
    const uint64_t h = hash(key(uint32_t(e)));
    if (slot_bytes_ == 4) {
      clear_slot_of<uint32_t>(h, uint32_t(e));
    } else {
      clear_slot_of<uint64_t>(h, uint32_t(e));
    }
  }
  if (width_ == kVariable) {
    bytes_.resize(size == 0 ? 0 : end_of(uint32_t(size - 1)));
    ends_.resize(size);
    while (!wraps_.empty() && wraps_.back() >= size) wraps_.pop_back();
  } else {
    bytes_.resize(size * width_);
  }
  flags_.resize(size);
}

std::optional<uint32_t> FlatKeyTable::find(std::string_view key, uint64_t hash) const {
  if (capacity_ == 0) return std::nullopt;
  size_t slot = 0;
  return slot_bytes_ == 4 ? probe<uint32_t>(key, hash, slot) : probe<uint64_t>(key, hash, slot);
}

}  // namespace vayl
