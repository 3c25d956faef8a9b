// FlatKeyTable: an open-addressing set of byte-string keys, each with one byte of flags the
// caller owns. Built for many millions of short keys probed in random order: linear probing over
// one slot array, each slot holding a 32-bit tag of the key's hash and the entry number, so a
// probe touches the entry's bytes only on a tag match; the keys themselves lie end to end in one
// byte buffer. Entries are numbered in insertion order; only the newest can be removed (truncate),
// which undoes their insertions.
//
// Large slot arrays are aligned to 2 MiB and, on Linux, asked for huge pages: the probes are
// random, and with 4 KiB pages nearly every one would also miss the TLB.
//
// Threading: one thread at a time; const operations may run concurrently with each other.
// Holds fewer than 2^32 keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/checked.h"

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
  std::optional<uint32_t> find(std::string_view key) const;

  // Removes the entries numbered `size` and above, newest first, leaving the table as it was
  // when it held `size` entries (the slot array keeps its capacity). No effect when size >= size().
  void truncate(size_t size);

  // Makes room for `n` more keys without growing (so that prefetched slots stay valid), and,
  // when `key_bytes` is given, for that many more bytes of keys. Storage grows at least
  // geometrically, so repeated calls cost amortised linear time.
  void reserve_more(size_t n, size_t key_bytes = 0);
  // Starts loading the slot where a key of this hash is looked for.
  void prefetch(uint64_t hash) const {
    if (capacity_ != 0) prefetch_read(&slots_[size_t(hash) & (capacity_ - 1)]);
  }

  // REQUIRES: entry < size().
  uint8_t& flags(uint32_t entry) { return flags_[entry]; }
  uint8_t flags(uint32_t entry) const { return flags_[entry]; }
  std::string_view key(uint32_t entry) const {
    return {bytes_.data() + offsets_[entry], size_t(offsets_[entry + 1] - offsets_[entry])};
  }
  size_t size() const { return flags_.size(); }

 private:
  std::optional<uint32_t> probe(std::string_view key, uint64_t hash, size_t& slot) const;
  void grow_to(size_t capacity);

  std::vector<char> bytes_;
  std::vector<uint64_t> offsets_{0};
  std::vector<uint8_t> flags_;
  struct FreeSlots {
    void operator()(uint64_t* p) const;
  };
  std::unique_ptr<uint64_t[], FreeSlots> slots_;  // hash tag | entry + 1; 0 = empty
  size_t capacity_ = 0;                           // a power of two, or 0
};

}  // namespace vayl
