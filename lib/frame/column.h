// Column: one immutable, typed array in Arrow's memory layout, and the builders that make them.
//
// Layout:
//   - validity: a bitmap, bit i (LSB first within each byte) set when row i is valid; absent
//     (has_validity() false) when the column has no nulls.
//   - fixed-width types: one value buffer of length() * byte_width() bytes. Boolean values are a
//     bitmap like validity. Null columns have no value buffer and an all-zero validity bitmap (so
//     is_valid() is false on every row). A null slot's value bytes are zero.
//   - Text and Binary: int64 offsets (length() + 1 entries, offsets[0] == 0) and one data buffer;
//     value i is data[offsets[i], offsets[i+1]). Text holds UTF-8 (readers validate or repair it;
//     the column does not re-check).
//
// Buffers are shared between copies (copying a Column is cheap and never copies data); a Column
// is never mutated after it is built, so any number of threads may read one at once.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/int128.h"
#include "lib/frame/types.h"

namespace vayl::frame {

// Decimal storage: the unscaled value.
using int128 = vayl::int128;

// A heap byte buffer, 64-byte aligned, never shrinks. Owned through shared_ptr by columns.
// Blocks of 64 KiB and more come from the process's BlockRecycler (lib/base/block_recycler.h)
// and go back to it when the buffer dies, so a later buffer of a like size reuses resident pages;
// capacity() is then the whole block. Bytes past size() are unspecified (those up to the next
// multiple of 64 are zero after Buffer(size, true)).
// A view (Buffer::view) is a range of another buffer's bytes instead: no copy, no alignment
// beyond the byte, and it keeps the buffer it shows alive; growing a view copies it first.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(size_t size, bool zero = true);
  // `length` bytes of `owner` from byte `offset`, shared, not copied.
  // REQUIRES: owner is not null and offset + length <= owner->size().
  static std::shared_ptr<const Buffer> view(std::shared_ptr<const Buffer> owner, size_t offset, size_t length);
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  // Grows capacity to at least n bytes, keeping contents (amortised doubling).
  void reserve(size_t n);
  // Sets size to n, growing as needed; new bytes are zeroed.
  void resize(size_t n);
  // Sets size to n, growing as needed; new bytes keep what they hold (unspecified unless the
  // caller wrote them past size() within capacity()).
  void resize_uninitialized(size_t n) {
    if (n > capacity_) grow(n);
    size_ = n;
  }
  void append(const void* bytes, size_t n) {
    if (size_ + n > capacity_) grow(size_ + n);
    if (n != 0) std::memcpy(data_ + size_, bytes, n);
    size_ += n;
  }

 private:
  void grow(size_t n);
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  std::shared_ptr<const Buffer> owner_;  // set for a view, whose data_ is owner_'s
};

inline bool bit_get(const uint8_t* bits, int64_t i) { return (bits[i >> 3] >> (i & 7)) & 1; }
inline void bit_set(uint8_t* bits, int64_t i) { bits[i >> 3] |= uint8_t(1u << (i & 7)); }
inline void bit_clear(uint8_t* bits, int64_t i) { bits[i >> 3] &= uint8_t(~(1u << (i & 7))); }

class Column {
 public:
  // An empty column of type Null.
  Column();
  // Assembles a column from buffers. REQUIRES: buffers sized for `length` and `type` as the layout
  // above says; null_count equals the number of clear validity bits (0 when validity is null), or
  // is kUnknownNullCount to have it counted from the bitmap here.
  static constexpr int64_t kUnknownNullCount = -1;
  Column(DataType type, int64_t length, int64_t null_count, std::shared_ptr<const Buffer> validity,
         std::shared_ptr<const Buffer> values, std::shared_ptr<const Buffer> offsets = nullptr);

  // A column of `length` nulls of `type`.
  static Column nulls(DataType type, int64_t length);

  const DataType& type() const { return type_; }
  int64_t length() const { return length_; }
  int64_t null_count() const { return null_count_; }
  bool has_validity() const { return validity_ != nullptr; }
  bool is_valid(int64_t i) const { return !validity_ || bit_get(validity_->data(), i); }
  bool is_null(int64_t i) const { return !is_valid(i); }

  // Raw buffers (nullptr when absent).
  const uint8_t* validity_bits() const { return validity_ ? validity_->data() : nullptr; }
  const uint8_t* value_bytes() const { return values_ ? values_->data() : nullptr; }
  const int64_t* offsets() const {
    return offsets_ ? reinterpret_cast<const int64_t*>(offsets_->data()) : nullptr;
  }
  const std::shared_ptr<const Buffer>& validity_buffer() const { return validity_; }
  const std::shared_ptr<const Buffer>& values_buffer() const { return values_; }
  const std::shared_ptr<const Buffer>& offsets_buffer() const { return offsets_; }

  // Typed view of a fixed-width value buffer. REQUIRES: sizeof(T) == type().byte_width().
  template <class T>
  const T* values() const {
    return reinterpret_cast<const T*>(values_->data());
  }
  template <class T>
  T value(int64_t i) const {
    T v;
    std::memcpy(&v, values_->data() + i * sizeof(T), sizeof(T));
    return v;
  }
  // REQUIRES: type is Boolean.
  bool boolean(int64_t i) const { return bit_get(values_->data(), i); }
  // REQUIRES: type is Text or Binary. The view lives as long as any copy of the column.
  std::string_view text(int64_t i) const {
    const int64_t* o = offsets();
    return {reinterpret_cast<const char*>(values_ ? values_->data() : nullptr) + o[i], size_t(o[i + 1] - o[i])};
  }

  // Bytes held by the buffers (shared buffers counted in full).
  int64_t estimated_size() const;

 private:
  DataType type_;
  int64_t length_ = 0;
  int64_t null_count_ = 0;
  std::shared_ptr<const Buffer> validity_;
  std::shared_ptr<const Buffer> values_;
  std::shared_ptr<const Buffer> offsets_;
};

// Builds a column row by row. Not thread-safe; build separate columns on separate threads.
// REQUIRES: the append_* calls match the builder's type (append_value<T> with T of the type's
// byte width; append_text for Text/Binary; append_bool for Boolean). finish() may be called once;
// the builder is empty afterwards.
class ColumnBuilder {
 public:
  explicit ColumnBuilder(DataType type, int64_t expected_rows = 0);
  ColumnBuilder(const ColumnBuilder&) = delete;
  ColumnBuilder& operator=(const ColumnBuilder&) = delete;
  ColumnBuilder(ColumnBuilder&&) noexcept = default;
  ColumnBuilder& operator=(ColumnBuilder&&) noexcept = default;

  const DataType& type() const { return type_; }
  int64_t length() const { return length_; }
  // Bytes of value data appended so far (text bytes for Text/Binary).
  size_t data_bytes() const { return values_.size(); }

  void append_null();
  void append_nulls(int64_t n);
  template <class T>
  void append_value(T v) {
    values_.append(&v, sizeof(T));
    mark_valid();
  }
  void append_bool(bool v);
  void append_text(std::string_view v);
  // Reserve room for `bytes` more bytes of text data (Text/Binary).
  void reserve_data(size_t bytes);
  // Reserve room for `rows` rows in all (offsets or fixed-width values; text data apart).
  void reserve_rows(int64_t rows);
  // Appends row i of `src`, which must have this builder's type.
  void append_from(const Column& src, int64_t i);

  Column finish();

 private:
  void mark_valid() {
    if (any_null_) {
      grow_validity(length_ + 1);
      bit_set(validity_.data(), length_);
    }
    ++length_;
  }
  void grow_validity(int64_t rows);
  DataType type_;
  int64_t length_ = 0;
  int64_t null_count_ = 0;
  Buffer validity_;  // grown lazily on the first null
  bool any_null_ = false;
  Buffer values_;
  Buffer offsets_;
};

// Convenience constructors, mainly for tests and small inputs. nullopt entries are nulls.
Column make_text_column(const std::vector<std::optional<std::string>>& values);
Column make_bool_column(const std::vector<std::optional<bool>>& values);
Column make_int64_column(const std::vector<std::optional<int64_t>>& values);
Column make_float64_column(const std::vector<std::optional<double>>& values);

}  // namespace vayl::frame
