// Shared machinery of the column chunk writers: definition levels of a column slice, a growing
// hash dictionary, and ChunkAssembler, which lays out compressed pages with their headers and
// fills in the chunk's ColumnMetaData.
//
// Threading: one assembler per chunk, used on one thread; its page scratch comes from (and goes
// back to) that thread's spare scratch, nothing else is shared.
#pragma once

#include <xxhash.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/base/checked.h"
#include "lib/base/hash.h"
#include "lib/base/result.h"
#include "lib/formats/compress/codec.h"
#include "lib/formats/parquet/encoding/page_bytes.h"
#include "lib/formats/parquet/writer/column_writer.h"

namespace vayl::parquet::writer_detail {

using encoding::PageBytes;

// After this many values, a chunk with more than nine in ten of them distinct is written PLAIN without
// building the rest of its dictionary.
inline constexpr size_t kDictionaryProbe = 32768;

// Per-row definition levels (1 present, 0 null) of the pieces' rows, one piece after another.
std::vector<uint8_t> definition_levels(std::span<const ColumnRows> pieces, int64_t* nulls);

// The rows of all pieces.
int64_t total_rows(std::span<const ColumnRows> pieces);

// Maps keys to dense indices in first-seen order. Key is an unsigned integer (a value's bit
// pattern) or a string_view whose bytes outlive the dictionary.
//
// Open addressing with linear probing, at most half full, from 1024 slots up (a dictionary of a few
// values stays in the nearest cache; see reserve). A slot holds its entry's index + 1 (0: empty);
// a text's slot also holds 32 bits of its hash (bits the slot position does not use), and a probe
// looks at a text's bytes only when those agree, so a collision costs no load of them. Texts keep
// their hashes, so the table grows without hashing them again.
template <class Key>
class Dictionary {
 public:
  // Index of key, adding it when new.
  uint32_t index(const Key& key) { return index_hashed(key, hash(key)); }
  // Indexes key_at(i) for i in [0, n) into out[i] in that order, calling after(i, added) after
  // each (added: the key was new), and stops when that returns false. Returns how many were
  // indexed. The hashes are taken, and their slots fetched into the cache, a few keys ahead, so
  // that the table's cache misses overlap.
  template <class KeyAt, class After>
  size_t index_all(size_t n, KeyAt&& key_at, uint32_t* out, After&& after) {
    constexpr size_t kAhead = 8;
    uint64_t ahead[kAhead];
    for (size_t j = 0; j < n && j < kAhead; ++j) {
      ahead[j] = hash(key_at(j));
      prefetch(ahead[j]);
    }
    for (size_t i = 0; i < n; ++i) {
      const uint64_t h = ahead[i % kAhead];
      if (i + kAhead < n) {
        const uint64_t next = hash(key_at(i + kAhead));
        ahead[i % kAhead] = next;
        prefetch(next);
      }
      const size_t before = entries_.size();
      out[i] = index_hashed(key_at(i), h);
      if (!after(i, entries_.size() != before)) return i + 1;
    }
    return n;
  }
  size_t size() const { return entries_.size(); }
  const std::vector<Key>& entries() const { return entries_; }
  // Room for `n` keys once the dictionary has a few thousand: a dictionary that grows that far
  // likely goes on, and the step to room for `n` saves the rehashes in between (the indices are
  // the same either way).
  void reserve(size_t n) {
    size_t slots = 1024;
    while (slots < 2 * n) slots *= 2;
    hint_slots_ = slots;
  }

 private:
  static constexpr bool kText = std::is_same_v<Key, std::string_view>;
  struct TextSlot {
    uint32_t index1 = 0;
    uint32_t tag = 0;
  };
  using Slot = std::conditional_t<kText, TextSlot, uint32_t>;
  static uint32_t index1(const Slot& s) {
    if constexpr (kText) {
      return s.index1;
    } else {
      return s;
    }
  }
  static Slot make_slot(uint32_t index1, uint64_t h) {
    if constexpr (kText) {
      return TextSlot{index1, uint32_t(h >> 32)};
    } else {
      (void)h;
      return index1;
    }
  }

  uint32_t index_hashed(const Key& key, uint64_t h) {
    if (entries_.size() * 2 >= slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    size_t p = size_t(h) & mask;
    for (;;) {
      const Slot s = slots_[p];
      const uint32_t i1 = index1(s);
      if (i1 == 0) {
        entries_.push_back(key);
        if constexpr (kText) hashes_.push_back(h);
        slots_[p] = make_slot(uint32_t(entries_.size()), h);
        return uint32_t(entries_.size() - 1);
      }
      if constexpr (kText) {
        if (s.tag == uint32_t(h >> 32) && same(entries_[i1 - 1], key)) return i1 - 1;
      } else {
        if (entries_[i1 - 1] == key) return i1 - 1;
      }
      p = (p + 1) & mask;
    }
  }
  void prefetch(uint64_t h) const {
    if (!slots_.empty()) prefetch_read(slots_.data() + (size_t(h) & (slots_.size() - 1)));
  }

  static uint64_t load8(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  static uint32_t load4(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  // Texts of up to 16 bytes (codes, names, countries) hash from two overlapping words.
  static uint64_t hash(const Key& key) {
    if constexpr (kText) {
      const size_t n = key.size();
      const char* p = key.data();
      if (n >= 8 && n <= 16) return mix64(load8(p) ^ mix64(load8(p + n - 8) + n));
      if (n >= 4 && n < 8) return mix64((uint64_t(load4(p)) << 32 | load4(p + n - 4)) + n);
      if (n < 4) {
        // Bytes 0, n / 2 and n - 1 are all of a text this short, beside its length.
        const uint64_t v = n == 0 ? 0 : uint64_t(uint8_t(p[0])) | uint64_t(uint8_t(p[n / 2])) << 8 |
                                           uint64_t(uint8_t(p[n - 1])) << 16;
        return mix64(v | uint64_t(n) << 32);
      }
      return XXH3_64bits(p, n);
    } else {
      return mix64(key);
    }
  }
  static bool same(const Key& a, const Key& b) {
    if constexpr (kText) {
      const size_t n = a.size();
      if (n != b.size()) return false;
      const char *x = a.data(), *y = b.data();
      if (n >= 8 && n <= 16) return load8(x) == load8(y) && load8(x + n - 8) == load8(y + n - 8);
      if (n >= 4 && n < 8) return load4(x) == load4(y) && load4(x + n - 4) == load4(y + n - 4);
      if (n < 4) {
        for (size_t i = 0; i < n; ++i) {
          if (x[i] != y[i]) return false;
        }
        return true;
      }
      return std::memcmp(x, y, n) == 0;
    } else {
      return a == b;
    }
  }
  void grow() {
    size_t size = slots_.empty() ? 1024 : slots_.size() * 2;
    if (size >= 8192 && hint_slots_ > size) {
      size = hint_slots_;
      entries_.reserve(size / 2);
      if constexpr (kText) hashes_.reserve(size / 2);
    }
    std::vector<Slot> next(size, Slot{});
    const size_t mask = next.size() - 1;
    for (size_t i = 0; i < entries_.size(); ++i) {
      uint64_t h;
      if constexpr (kText) {
        h = hashes_[i];
      } else {
        h = hash(entries_[i]);
      }
      size_t p = size_t(h) & mask;
      while (index1(next[p]) != 0) p = (p + 1) & mask;
      next[p] = make_slot(uint32_t(i + 1), h);
    }
    slots_ = std::move(next);
  }
  std::vector<Slot> slots_;
  std::vector<Key> entries_;
  std::vector<uint64_t> hashes_;  // texts: each entry's hash
  size_t hint_slots_ = 0;
};

// The page and compression scratch of one ChunkAssembler, taken from a small per-thread store
// and put back when it is done, so that chunk after chunk on a thread reuses the same memory
// (pages are about data_page_size, 1 MiB by default, so a thread keeps a few MiB).
struct PageScratch {
  PageBytes page;
  std::vector<uint8_t> packed, header;
};

// Lays out the pages of one column chunk.
class ChunkAssembler {
 public:
  ChunkAssembler(const SchemaElement& leaf, const WriterOptions& options);
  ~ChunkAssembler();
  ChunkAssembler(const ChunkAssembler&) = delete;
  ChunkAssembler& operator=(const ChunkAssembler&) = delete;

  // A PLAIN dictionary page of `count` values.
  Status dictionary_page(std::span<const uint8_t> plain_values, int32_t count);
  // A data page v1 over `def.size()` rows; append_values appends the page's encoded values.
  Status data_page(std::span<const uint8_t> def, Encoding encoding,
                   const std::function<void(PageBytes&)>& append_values);
  EncodedChunk finish(int64_t num_values, Statistics stats);

 private:
  Status emit(PageType type, PageBytes& page, const std::function<void(PageHeader&)>& fill);

  const WriterOptions& options_;
  compress::Codec codec_;
  bool required_ = false;  // REQUIRED leaf: pages carry no definition levels
  EncodedChunk chunk_;
  std::unique_ptr<PageScratch> scratch_;
  bool has_plain_ = false, has_dict_ = false;
};

Result<compress::Codec> writer_codec(CompressionCodec codec);

// Rows per data page for values of about `bytes_per_value` bytes each.
int64_t rows_per_page(const WriterOptions& options, double bytes_per_value);

// Whether a dictionary of `dictionary_bytes` (PLAIN) with `values` indices below `entries` pays for
// itself against `plain_bytes` of PLAIN values. Under a codec the dictionary must halve the bytes:
// PLAIN values of many distinct entries still compress well, their packed indices hardly at all.
bool dictionary_pays(double dictionary_bytes, size_t entries, size_t values, double plain_bytes,
                     const WriterOptions& options);

// Bits needed for dictionary indices below n.
int index_bit_width(size_t n);

// Splits rows [0, def.size()) into pages of `rows_per_page` rows and calls
// page(page_def, first_dense, present) for each: the page's definition levels, the index of its
// first present value among all present values, and how many it holds.
Status for_each_page(const std::vector<uint8_t>& def, int64_t rows_per_page,
                     const std::function<Status(std::span<const uint8_t>, size_t, size_t)>& page);

// The RLE_DICTIONARY data pages of a chunk whose present values have dictionary indices `idx`.
Status dictionary_data_pages(ChunkAssembler& out, const std::vector<uint8_t>& def, const std::vector<uint32_t>& idx,
                             size_t dictionary_size, const WriterOptions& options);

// Appends a 4-byte little-endian length followed by the RLE hybrid encoding of `values`.
void append_rle_with_length(std::span<const uint8_t> values, int bit_width, PageBytes& out);

}  // namespace vayl::parquet::writer_detail
