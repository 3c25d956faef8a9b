// Shared machinery of the column chunk writers: definition levels of a column slice, a growing
// hash dictionary, and ChunkAssembler, which lays out compressed pages with their headers and
// fills in the chunk's ColumnMetaData.
//
// Threading: one assembler per chunk, used on one thread; its page scratch comes from (and goes
// back to) that thread's spare scratch, nothing else is shared.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/formats/compress/codec.h"
#include "lib/formats/parquet/writer/column_writer.h"

namespace vayl::parquet::writer_detail {

// After this many values, a chunk with more than nine in ten of them distinct is written PLAIN without
// building the rest of its dictionary.
inline constexpr size_t kDictionaryProbe = 32768;

// Per-row definition levels (1 present, 0 null) of the pieces' rows, one piece after another.
std::vector<uint8_t> definition_levels(std::span<const ColumnRows> pieces, int64_t* nulls);

// The rows of all pieces.
int64_t total_rows(std::span<const ColumnRows> pieces);

// Maps keys to dense indices in first-seen order. Key is an unsigned integer (a value's bit
// pattern) or a string_view whose bytes outlive the dictionary.
template <class Key>
class Dictionary {
 public:
  // Index of key, adding it when new.
  uint32_t index(const Key& key) {
    if (entries_.size() * 2 >= slots_.size()) grow();
    size_t mask = slots_.size() - 1;
    size_t h = hash(key) & mask;
    for (;;) {
      uint32_t s = slots_[h];
      if (s == 0) {
        entries_.push_back(key);
        slots_[h] = uint32_t(entries_.size());
        return uint32_t(entries_.size() - 1);
      }
      if (entries_[s - 1] == key) return s - 1;
      h = (h + 1) & mask;
    }
  }
  size_t size() const { return entries_.size(); }
  const std::vector<Key>& entries() const { return entries_; }
  // Room for `n` keys before the table grows (a hint for an empty dictionary; the indices are
  // the same either way).
  void reserve(size_t n) {
    if (!entries_.empty()) return;
    size_t slots = 1024;
    while (slots < 2 * n) slots *= 2;
    if (slots > slots_.size()) slots_.assign(slots, 0);
  }

 private:
  static size_t hash(const Key& key);
  void grow() {
    std::vector<uint32_t> next(slots_.empty() ? 1024 : slots_.size() * 2, 0);
    size_t mask = next.size() - 1;
    for (size_t i = 0; i < entries_.size(); ++i) {
      size_t h = hash(entries_[i]) & mask;
      while (next[h] != 0) h = (h + 1) & mask;
      next[h] = uint32_t(i + 1);
    }
    slots_ = std::move(next);
  }
  std::vector<uint32_t> slots_;
  std::vector<Key> entries_;
};

// The page and compression scratch of one ChunkAssembler, taken from a small per-thread store
// and put back when it is done, so that chunk after chunk on a thread reuses the same memory
// (pages are about data_page_size, 1 MiB by default, so a thread keeps a few MiB).
struct PageScratch {
  std::vector<uint8_t> page, packed, header;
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
                   const std::function<void(std::vector<uint8_t>&)>& append_values);
  EncodedChunk finish(int64_t num_values, Statistics stats);

 private:
  Status emit(PageType type, std::vector<uint8_t>& page, const std::function<void(PageHeader&)>& fill);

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
void append_rle_with_length(std::span<const uint8_t> values, int bit_width, std::vector<uint8_t>& out);

}  // namespace vayl::parquet::writer_detail
