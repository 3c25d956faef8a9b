/*
 * Allocates and grows aligned byte buffers, works on bitmaps, and turns appended rows into
 * finished columns. A ColumnBuilder writes into its own Buffers; finish() trims the bitmaps, and
 * detail::assemble moves the buffers behind shared pointers to const for the Column constructor.
 * That constructor fills in what the layout demands but the caller left out: a null count, a Null
 * column's bitmap, text offsets. The builder starts a bitmap only at the first null, so rows that
 * are all valid cost none.
 */
#include "lib/frame/column.h"

#include <algorithm>
#include <bit>
#include <new>

#include "lib/base/bit_count.h"
#include "lib/base/block_recycler.h"
#include "lib/frame/kernel_util.h"

namespace vayl::frame {
namespace {

constexpr size_t kAlign = 64;

// Rounds up to a multiple of 64: 1 gives 64, 64 stays 64, 65 gives 128, and 0 stays 0.
size_t round_up(size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

// Blocks of at least BlockRecycler::kMinBlock come from the process's recycler, in its size
// classes (the capacity covers the whole block); smaller ones from the allocator. A buffer's
// capacity alone says which, so the free goes back the same way.
BlockRecycler::Block alloc_bytes(size_t n) {
  n = round_up(n);
  // The rounded size is compared because a small block records it as its capacity; testing the raw
  // n could send a block just under the limit to the wrong side when freed.
  if (n >= BlockRecycler::kMinBlock) return BlockRecycler::process().take(n, true);
  return {static_cast<uint8_t*>(::operator new(n, std::align_val_t(kAlign))), n};
}
void free_bytes(uint8_t* p, size_t capacity) {
  if (p == nullptr) return;
  if (capacity >= BlockRecycler::kMinBlock) {
    BlockRecycler::process().give({p, capacity});
  } else {
    ::operator delete(p, std::align_val_t(kAlign));
  }
}

}  // namespace

// ---- Buffer ----

Buffer::Buffer(size_t size, bool zero) {
  if (size == 0) return;
  BlockRecycler::Block b = alloc_bytes(size);
  data_ = b.data;
  capacity_ = b.capacity;
  size_ = size;
  // The bytes up to the next multiple of 64: the padding after the last value reads as zero.
  if (zero) std::memset(data_, 0, round_up(size));
}

std::shared_ptr<const Buffer> Buffer::view(std::shared_ptr<const Buffer> owner, size_t offset, size_t length) {
  auto v = std::make_shared<Buffer>();
  // The bytes stay the owner's; data_ is never written through a view that is shared as const.
  v->data_ = const_cast<uint8_t*>(owner->data()) + offset;
  // With capacity equal to length a view has no spare room, so an append that adds bytes goes
  // through grow(), which copies, and never writes into the owner.
  v->size_ = length;
  v->capacity_ = length;
  v->owner_ = std::move(owner);
  return v;
}

Buffer::~Buffer() {
  if (!owner_) free_bytes(data_, capacity_);
}

Buffer::Buffer(Buffer&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_), owner_(std::move(other.owner_)) {
  // The source must forget the block, or both destructors would free it. Its owner_ is already
  // null after the move.
  other.data_ = nullptr;
  other.size_ = 0;
  other.capacity_ = 0;
}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    // The old block goes first, while owner_ still tells whether it belongs to this buffer; the
    // assignment below replaces that answer.
    if (!owner_) free_bytes(data_, capacity_);
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    owner_ = std::move(other.owner_);
    other.data_ = nullptr;
    other.size_ = 0;
    other.capacity_ = 0;
  }
  return *this;
}

void Buffer::grow(size_t n) {
  if (n <= capacity_) return;
  // Doubling keeps repeated appends cheap on average. With capacity 64, asking for 65 gives 128,
  // while asking for 300 gets 300 rounded up to at least 320.
  BlockRecycler::Block b = alloc_bytes(std::max({n, capacity_ * 2, kAlign}));
  // Only the first size_ bytes move, so anything written beyond size() is lost here. The copy must
  // come before the release below, which may free the old bytes.
  if (size_ != 0) std::memcpy(b.data, data_, size_);
  if (owner_) owner_.reset();
  else free_bytes(data_, capacity_);
  data_ = b.data;
  capacity_ = b.capacity;
}

void Buffer::reserve(size_t n) {
  if (n > capacity_) grow(n);
}

void Buffer::resize(size_t n) {
  if (n > capacity_) grow(n);
  // Fresh capacity and bytes left from a larger size can hold old data, so the added range is
  // cleared. Shrinking keeps the capacity and the bytes.
  if (n > size_) std::memset(data_ + size_, 0, n - size_);
  size_ = n;
}

// ---- bitmap helpers ----

namespace detail {

// Writes exactly n bits and leaves their neighbours in the first and last destination bytes as
// they were. With dst_off 3 and n 20, 5 single bits reach the byte boundary, one whole byte
// follows, and 7 single bits finish. The ranges must not overlap.
void copy_bits(uint8_t* dst, int64_t dst_off, const uint8_t* src, int64_t src_off, int64_t n) {
  const auto copy_one = [&](int64_t k) {
    if (bit_get(src, src_off + k)) bit_set(dst, dst_off + k);
    else bit_clear(dst, dst_off + k);
  };
  int64_t i = 0;
  // Single bits until the destination is byte aligned.
  for (; i < n && ((dst_off + i) & 7) != 0; ++i) copy_one(i);
  // Whole destination bytes, each assembled from at most two source bytes.
  const int64_t bytes = (n - i) >> 3;
  if (bytes > 0) {
    uint8_t* d = dst + ((dst_off + i) >> 3);
    const uint8_t* s = src + ((src_off + i) >> 3);
    const int shift = int((src_off + i) & 7);
    if (shift == 0) {
      std::memcpy(d, s, size_t(bytes));
    } else {
      // With shift 3, d[k] joins the top five bits of s[k] and the low three of s[k + 1]. That
      // next byte is within the source range, because eight bits starting at a nonzero shift end
      // in it.
      for (int64_t k = 0; k < bytes; ++k) {
        d[k] = uint8_t((s[k] >> shift) | (s[k + 1] << (8 - shift)));
      }
    }
    i += bytes << 3;
  }
  for (; i < n; ++i) copy_one(i);
}

int64_t count_set_bits(const uint8_t* bits, int64_t n) {
  int64_t count = 0;
  int64_t i = 0;
  // Loading words with memcpy means the bitmap need not be aligned. The tail is read bit by bit to
  // keep padding past n out of the count: n 130 takes two words and two single bits.
  for (; i + 64 <= n; i += 64) {
    uint64_t w;
    std::memcpy(&w, bits + (i >> 3), 8);
    count += bit_count(w);
  }
  for (; i < n; ++i) count += bit_get(bits, i);
  return count;
}

void set_bits(uint8_t* dst, int64_t off, int64_t n) {
  int64_t i = 0;
  while (i < n && ((off + i) & 7) != 0) bit_set(dst, off + i++);
  const int64_t bytes = (n - i) >> 3;
  if (bytes > 0) {
    std::memset(dst + ((off + i) >> 3), 0xff, size_t(bytes));
    i += bytes << 3;
  }
  for (; i < n; ++i) bit_set(dst, off + i);
}

Column assemble(DataType type, int64_t n, int64_t nulls, Buffer&& validity, Buffer&& values,
                Buffer* offsets) {
  std::shared_ptr<const Buffer> v;
  // Without nulls the bitmap is dropped even if one was passed, so has_validity() is false. A Null
  // column is handed its bitmap even at zero rows.
  if (nulls > 0 || type.id == TypeId::Null) v = share(std::move(validity));
  std::shared_ptr<const Buffer> o;
  if (offsets != nullptr) o = share(std::move(*offsets));
  return Column(std::move(type), n, nulls, std::move(v), share(std::move(values)), std::move(o));
}

}  // namespace detail

// ---- Column ----

Column::Column() : type_(DataType::null()) {}

Column::Column(DataType type, int64_t length, int64_t null_count,
               std::shared_ptr<const Buffer> validity, std::shared_ptr<const Buffer> values,
               std::shared_ptr<const Buffer> offsets)
    : type_(std::move(type)),
      length_(length),
      null_count_(null_count),
      validity_(std::move(validity)),
      values_(std::move(values)),
      offsets_(std::move(offsets)) {
  // A negative count asks for counting: length 10 with 7 set bits gives 3 nulls, and no bitmap
  // gives 0.
  if (null_count_ < 0) {
    null_count_ = validity_ ? length_ - detail::count_set_bits(validity_->data(), length_) : 0;
  }
  // The type overrides whatever count and buffers were passed. A bitmap that is large enough is
  // kept without a look at its bits, so the caller must have it all zero.
  if (type_.id == TypeId::Null) {
    null_count_ = length_;
    values_ = nullptr;
    offsets_ = nullptr;
    if (!validity_ || validity_->size() < detail::bitmap_bytes(length_)) {
      validity_ = std::make_shared<const Buffer>(detail::bitmap_bytes(length_), true);
    }
  }
  if (type_.is_variable_width() && !offsets_) {
    // An offsets buffer always exists for text, so text(i) never dereferences null.
    offsets_ = std::make_shared<const Buffer>(size_t(length_ + 1) * sizeof(int64_t), true);
  }
}

Column Column::nulls(DataType type, int64_t length) {
  if (length < 0) length = 0;
  auto validity = std::make_shared<const Buffer>(detail::bitmap_bytes(length), true);
  std::shared_ptr<const Buffer> values;
  std::shared_ptr<const Buffer> offsets;
  switch (type.id) {
    case TypeId::Null: break;
    case TypeId::Boolean:
      values = std::make_shared<const Buffer>(detail::bitmap_bytes(length), true);
      break;
    case TypeId::Text:
    case TypeId::Binary:
      values = std::make_shared<const Buffer>();
      offsets = std::make_shared<const Buffer>(size_t(length + 1) * sizeof(int64_t), true);
      break;
    default:
      values = std::make_shared<const Buffer>(size_t(length) * size_t(type.byte_width()), true);
      break;
  }
  // Zero rows means zero nulls, and a column without nulls carries no bitmap. The check reads
  // type.id, so it must precede the move of type below.
  if (length == 0 && type.id != TypeId::Null) validity = nullptr;
  return Column(std::move(type), length, length, std::move(validity), std::move(values),
                std::move(offsets));
}

int64_t Column::estimated_size() const {
  int64_t n = 0;
  if (validity_) n += int64_t(validity_->size());
  if (values_) n += int64_t(values_->size());
  if (offsets_) n += int64_t(offsets_->size());
  return n;
}

// ---- ColumnBuilder ----

ColumnBuilder::ColumnBuilder(DataType type, int64_t expected_rows) : type_(std::move(type)) {
  if (expected_rows < 0) expected_rows = 0;
  if (type_.is_variable_width()) {
    offsets_.reserve(size_t(expected_rows + 1) * sizeof(int64_t));
    int64_t zero = 0;
    offsets_.append(&zero, sizeof zero);
  } else if (type_.id == TypeId::Boolean) {
    values_.reserve(detail::bitmap_bytes(expected_rows));
  } else if (type_.byte_width() > 0) {
    values_.reserve(size_t(expected_rows) * size_t(type_.byte_width()));
  }
}

// Doubles the size so that row-by-row growth stays cheap. The bitmap may therefore run past the
// last row until finish() trims it.
void ColumnBuilder::grow_validity(int64_t rows) {
  const size_t need = detail::bitmap_bytes(rows);
  if (validity_.size() < need) validity_.resize(std::max(need, validity_.size() * 2));
}

void ColumnBuilder::append_null() {
  // Rows before the first null have no bits yet, so they are marked valid now. After 5 values,
  // bits 0 to 4 are set and bit 5 is cleared.
  if (!any_null_) {
    any_null_ = true;
    grow_validity(length_ + 1);
    detail::set_bits(validity_.data(), 0, length_);
  } else {
    grow_validity(length_ + 1);
  }
  bit_clear(validity_.data(), length_);
  switch (type_.id) {
    case TypeId::Null: break;
    case TypeId::Boolean: {
      const size_t need = detail::bitmap_bytes(length_ + 1);
      if (values_.size() < need) values_.resize(need);
      bit_clear(values_.data(), length_);
      break;
    }
    case TypeId::Text:
    case TypeId::Binary: {
      // Repeating the current end gives the null row a length of zero and keeps one end offset per
      // row.
      int64_t end = int64_t(values_.size());
      offsets_.append(&end, sizeof end);
      break;
    }
    default:
      // resize() zeroes the new slot; the null still takes up its full width, so later rows stay
      // at row times width.
      values_.resize(values_.size() + size_t(type_.byte_width()));
      break;
  }
  ++length_;
  ++null_count_;
}

void ColumnBuilder::append_nulls(int64_t n) {
  if (n <= 0) return;
  if (!any_null_) {
    any_null_ = true;
    grow_validity(length_ + n);
    detail::set_bits(validity_.data(), 0, length_);
  } else {
    grow_validity(length_ + n);
  }
  for (int64_t i = length_; i < length_ + n; ++i) bit_clear(validity_.data(), i);
  switch (type_.id) {
    case TypeId::Null: break;
    case TypeId::Boolean: {
      const size_t need = detail::bitmap_bytes(length_ + n);
      if (values_.size() < need) values_.resize(need);
      for (int64_t i = length_; i < length_ + n; ++i) bit_clear(values_.data(), i);
      break;
    }
    case TypeId::Text:
    case TypeId::Binary: {
      const int64_t end = int64_t(values_.size());
      for (int64_t i = 0; i < n; ++i) offsets_.append(&end, sizeof end);
      break;
    }
    default:
      values_.resize(values_.size() + size_t(n) * size_t(type_.byte_width()));
      break;
  }
  length_ += n;
  null_count_ += n;
}

void ColumnBuilder::append_bool(bool v) {
  const size_t need = detail::bitmap_bytes(length_ + 1);
  if (values_.size() < need) values_.resize(std::max(need, values_.size() * 2));
  if (v) bit_set(values_.data(), length_);
  else bit_clear(values_.data(), length_);
  mark_valid();
}

void ColumnBuilder::append_text(std::string_view v) {
  // Bytes go in first, so the new size is the row's end: "ab" then "cde" leaves offsets 0, 2, 5.
  values_.append(v.data(), v.size());
  int64_t end = int64_t(values_.size());
  offsets_.append(&end, sizeof end);
  mark_valid();
}

void ColumnBuilder::reserve_data(size_t bytes) { values_.reserve(values_.size() + bytes); }

void ColumnBuilder::reserve_rows(int64_t rows) {
  if (rows <= length_) return;
  if (type_.is_variable_width()) {
    offsets_.reserve(size_t(rows + 1) * sizeof(int64_t));
  } else if (type_.id == TypeId::Boolean) {
    values_.reserve(detail::bitmap_bytes(rows));
  } else if (type_.byte_width() > 0) {
    values_.reserve(size_t(rows) * size_t(type_.byte_width()));
  }
}

void ColumnBuilder::append_from(const Column& src, int64_t i) {
  // Nulls are handled before the value is read, so the new row gets zeroed or empty content
  // whatever the source slot holds.
  if (src.is_null(i)) {
    append_null();
    return;
  }
  switch (type_.id) {
    case TypeId::Null: append_null(); return;
    case TypeId::Boolean: append_bool(src.boolean(i)); return;
    case TypeId::Text:
    case TypeId::Binary: append_text(src.text(i)); return;
    default: {
      const size_t w = size_t(type_.byte_width());
      values_.append(src.value_bytes() + size_t(i) * w, w);
      mark_valid();
      return;
    }
  }
}

Column ColumnBuilder::finish() {
  const int64_t n = length_;
  const int64_t nulls = type_.id == TypeId::Null ? n : null_count_;
  if (nulls > 0) validity_.resize(detail::bitmap_bytes(n));
  if (type_.id == TypeId::Boolean) values_.resize(detail::bitmap_bytes(n));
  Column out;
  if (type_.is_variable_width()) {
    out = detail::assemble(type_, n, nulls, std::move(validity_), std::move(values_), &offsets_);
  } else if (type_.id == TypeId::Null) {
    out = Column(type_, n, n, nullptr, nullptr);
  } else {
    out = detail::assemble(type_, n, nulls, std::move(validity_), std::move(values_));
  }
  // Leave the builder empty and reusable.
  validity_ = Buffer();
  values_ = Buffer();
  offsets_ = Buffer();
  length_ = 0;
  null_count_ = 0;
  any_null_ = false;
  // Without this leading zero, the first end offset appended next would land in slot 0 and be
  // taken for a start.
  if (type_.is_variable_width()) {
    int64_t zero = 0;
    offsets_.append(&zero, sizeof zero);
  }
  return out;
}

// ---- convenience constructors ----

namespace {
// The test on v asks whether a value is present, so an optional<bool> holding false is appended as
// false and not as null.
template <class T, class Append>
Column build_column(DataType type, const std::vector<std::optional<T>>& values, Append append) {
  ColumnBuilder b(std::move(type), int64_t(values.size()));
  for (const auto& v : values) {
    if (v) append(b, *v);
    else b.append_null();
  }
  return b.finish();
}
}  // namespace

Column make_text_column(const std::vector<std::optional<std::string>>& values) {
  return build_column(DataType::text(), values, [](ColumnBuilder& b, const std::string& v) { b.append_text(v); });
}

Column make_bool_column(const std::vector<std::optional<bool>>& values) {
  return build_column(DataType::boolean(), values, [](ColumnBuilder& b, bool v) { b.append_bool(v); });
}

Column make_int64_column(const std::vector<std::optional<int64_t>>& values) {
  return build_column(DataType::int64(), values, [](ColumnBuilder& b, int64_t v) { b.append_value(v); });
}

Column make_float64_column(const std::vector<std::optional<double>>& values) {
  return build_column(DataType::float64(), values, [](ColumnBuilder& b, double v) { b.append_value(v); });
}

}  // namespace vayl::frame
