// Column readers of one stripe, by type family. Internal to lib/formats/orc.
//
// A column is read for `count` slots: its own PRESENT stream (when it has one) says which slots
// hold a value, and only those have values in its data streams. Children of nested columns are
// read for the values their parent holds (the non-null structs, the sum of list and map lengths,
// the union rows of each tag). Scalars come out as frame columns of their own type; nested columns
// as one text column in the JSON-like form of README.md.
//
// Every count is checked against the bytes of the stream that must hold it before anything is
// allocated, so a stripe that lies about its rows fails instead of exhausting memory.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/base/result.h"
#include "lib/formats/orc/proto/metadata.h"
#include "lib/formats/orc/stream.h"
#include "lib/frame/column.h"

namespace vayl::orc {

// The most values one byte of a stream can produce (runs of 130 bytes of 8 booleans in two bytes,
// and more for zero-width deltas), used to refuse counts no stream can hold.
inline constexpr int64_t kMaxValuesPerByte = 1024;

struct Present {
  std::vector<uint8_t> bits;  // one 0/1 per slot; empty when every slot holds a value
  int64_t non_null = 0;
  bool at(int64_t i) const { return bits.empty() || bits[size_t(i)] != 0; }
};

struct StripeContext {
  StripeStreams& streams;
  const std::vector<OrcType>& types;
};

// The frame type of a column: the scalar's own type, text for nested columns.
Result<frame::DataType> orc_frame_type(const OrcType& type);

// Fails unless `count` values can come from `bytes` bytes.
Status check_count(int64_t count, size_t bytes, uint32_t column);

Result<Present> read_present(StripeContext& ctx, uint32_t column, int64_t count);

// Assembles a fixed-width column from the dense values of its present slots.
template <class T>
frame::Column scatter(const frame::DataType& type, const std::vector<T>& dense, const Present& present, int64_t count);

// Scalar families.
Result<frame::Column> read_primitive(StripeContext& ctx, uint32_t column, int64_t count, const Present& present);
Result<frame::Column> read_string(StripeContext& ctx, uint32_t column, int64_t count, const Present& present);
Result<frame::Column> read_decimal(StripeContext& ctx, uint32_t column, int64_t count, const Present& present);
Result<frame::Column> read_timestamp(StripeContext& ctx, uint32_t column, int64_t count, const Present& present);
// Nested columns as text.
Result<frame::Column> read_nested(StripeContext& ctx, uint32_t column, int64_t count);

// Any column: its PRESENT stream and its family's reader.
Result<frame::Column> read_column(StripeContext& ctx, uint32_t column, int64_t count);

// ---- template definition ----

template <class T>
frame::Column scatter(const frame::DataType& type, const std::vector<T>& dense, const Present& present, int64_t count) {
  auto values = std::make_shared<frame::Buffer>(size_t(count) * sizeof(T));
  T* out = reinterpret_cast<T*>(values->data());
  if (present.bits.empty()) {
    if (count) std::memcpy(out, dense.data(), size_t(count) * sizeof(T));
    return frame::Column(type, count, 0, nullptr, std::move(values));
  }
  auto validity = std::make_shared<frame::Buffer>(size_t((count + 7) / 8));
  size_t k = 0;
  for (int64_t i = 0; i < count; ++i) {
    if (present.bits[size_t(i)]) {
      out[i] = dense[k++];
      frame::bit_set(validity->data(), i);
    }
  }
  return frame::Column(type, count, count - present.non_null, std::move(validity), std::move(values));
}

}  // namespace vayl::orc
