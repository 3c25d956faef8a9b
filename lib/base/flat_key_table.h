// FlatKeyTable: an open-addressing set of byte-string keys, each with one byte of flags the
// caller owns. Built for many millions of short keys probed in random order, in little memory:
// linear probing over one slot array, each slot holding a tag of the key's hash and the entry
// number, so a probe touches the entry's bytes only on a tag match; the keys themselves lie end to
// end in one byte buffer. Keys are compared byte for byte: distinct keys never share an entry.
// Entries are numbered in insertion order; only the newest can be removed (truncate), which undoes
// their insertions.
//
// Memory per key: its bytes, one flag byte, and a slot of 4 bytes (8 once the array passes 2^24
// slots) at a load of 53-80% (the slot array grows by half). While every key has one length (the
// fixed-width parts of integers, dates, booleans) an entry's bytes are found from its number
// alone; keys of mixed lengths add a 32-bit end offset each. An int64 key (9 encoded bytes) costs
// about 18 bytes, a 12-character text key about 25.
//
// Large slot arrays are aligned to 2 MiB and, on Linux, asked for huge pages: the probes are
// random, and with 4 KiB pages nearly every one would also miss the TLB.
//
// Threading: one thread at a time; const operations may run concurrently with each other.
// Holds fewer than 2^32 keys.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/checked.h"
#include "lib/base/int128.h"

namespace vayl {

class FlatKeyTable {
 public:
  FlatKeyTable() = default;
  FlatKeyTable(const FlatKeyTable&) = delete;
  FlatKeyTable& operator=(const FlatKeyTable&) = delete;
  FlatKeyTable(FlatKeyTable&&) noexcept = default;
  FlatKeyTable& operator=(FlatKeyTable&&) noexcept = default;

  // The hash every operation expects (XXH3, 64 bits).
  static uint64_t hash(std::string_view key);

  // The entry of `key` (inserting it with flags 0 when new) and whether it was inserted.
  // REQUIRES: hash == FlatKeyTable::hash(key).
  std::pair<uint32_t, bool> insert(std::string_view key, uint64_t hash);
  std::pair<uint32_t, bool> insert(std::string_view key) { return insert(key, hash(key)); }
  std::optional<uint32_t> find(std::string_view key, uint64_t hash) const;
  std::optional<uint32_t> find(std::string_view key) const { return find(key, hash(key)); }

  // Removes the entries numbered `size` and above, newest first, leaving the table as it was
  // when it held `size` entries (the slot array keeps its capacity). No effect when size >= size().
  void truncate(size_t size);
  // Removes every entry, keeping the storage for the keys to come.
  void clear();

  // Makes room for `n` more keys without growing (so that prefetched slots stay valid), and,
  // when `key_bytes` is given, for that many more bytes of keys. Storage grows at least
  // geometrically, so repeated calls cost amortised linear time.
  void reserve_more(size_t n, size_t key_bytes = 0);
  // Starts loading the slot where a key of this hash is looked for.
  void prefetch(uint64_t hash) const {
    if (capacity_ != 0) {
      prefetch_read(static_cast<const char*>(slots_.get()) + home(hash) * slot_bytes_);
    }
  }

  // REQUIRES: entry < size().
  uint8_t& flags(uint32_t entry) { return flags_[entry]; }
  uint8_t flags(uint32_t entry) const { return flags_[entry]; }
  std::string_view key(uint32_t entry) const {
    if (width_ != kVariable) return {bytes_.data() + size_t(entry) * width_, width_};
    const size_t begin = entry == 0 ? 0 : end_of(entry - 1);
    return {bytes_.data() + begin, end_of(entry) - begin};
  }
  size_t size() const { return flags_.size(); }
  // Every entry with its hash, in ascending order of (hash rotated left by 8 bits, key bytes):
  // the order of the keys' home slots, in which the slot array already holds them but for short
  // runs, so this takes about linear time. For keys that share the hash's top 8 bits (one
  // partition of several tables) that is ascending (hash, key) order.
  void entries_by_hash(std::vector<std::pair<uint64_t, uint32_t>>& out) const;

  // The bytes the table has allocated: slot array, key bytes, end offsets and flags.
  size_t memory_bytes() const;
  // About what memory_bytes() would be once `n` more keys of `key_bytes` bytes in all were
  // inserted (each storage grown as insert grows it).
  size_t memory_bytes_after(size_t n, size_t key_bytes) const;

 private:
  // width_ while no key was inserted, and once keys of different lengths were.
  static constexpr size_t kUnset = std::numeric_limits<size_t>::max() - 1;
  static constexpr size_t kVariable = std::numeric_limits<size_t>::max();

  // The end of an entry's bytes in variable-length mode: the low 32 bits are kept per entry, the
  // high part is how many of the entries listed in wraps_ are at or below it.
  size_t end_of(uint32_t entry) const {
    const size_t high = size_t(std::upper_bound(wraps_.begin(), wraps_.end(), entry) - wraps_.begin());
    return high << 32 | ends_[entry];
  }
  void push_end(size_t end);
  void to_variable();

  // The slot where the search for a key of this hash starts: hash bits 55 down, scaled to the
  // capacity (the top 8 bits are left to callers that spread keys over several tables by them).
  size_t home(uint64_t hash) const { return size_t((uint128(hash << 8) * capacity_) >> 64); }
  template <class Slot>
  Slot tag_of(uint64_t hash) const;
  template <class Slot>
  std::optional<uint32_t> probe(std::string_view key, uint64_t hash, size_t& slot) const;
  template <class Slot>
  void place_all();
  template <class Slot>
  void collect_in_slot_order(std::vector<std::pair<uint64_t, uint32_t>>& out) const;
  template <class Slot>
  void clear_slot_of(uint64_t hash, uint32_t entry);
  void grow_to(size_t capacity);

  std::vector<char> bytes_;
  size_t width_ = kUnset;       // the length of every key, or kUnset, or kVariable
  std::vector<uint32_t> ends_;  // kVariable only: the low 32 bits of each entry's end in bytes_
  std::vector<uint32_t> wraps_;  // kVariable only: the entries whose end passes another 2^32 bytes
  std::vector<uint8_t> flags_;
  struct FreeSlots {
    void operator()(void* p) const;
  };
  // Slots of slot_bytes_ (4 or 8) bytes: hash tag | entry + 1, with the entry in the low bits
  // (entry_mask_); 0 = empty.
  std::unique_ptr<void, FreeSlots> slots_;
  size_t capacity_ = 0;
  size_t slot_bytes_ = 4;
  uint64_t entry_mask_ = 0;
};

}  // namespace vayl
