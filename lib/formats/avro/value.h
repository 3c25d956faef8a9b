// AvroValue: one decoded Avro datum, and the decoding and skipping of data by a schema node.
//
// Scalars are held inline (numbers, booleans) or as views into the decoded block (bytes, strings,
// fixed), which stay valid until the reader loads its next block. Complex values hold their
// children: array items, map values (with `keys`), record fields in schema order, the one branch
// value of a union (`index` is the branch), and `index` is also an enum's symbol position.
//
// Decoding is bounded: nesting deeper than kAvroMaxValueDepth, item counts beyond what the
// remaining bytes can hold (or beyond kAvroMaxEmptyItems for items that may take no bytes), bad
// union branches and enum positions all fail the decoder with a message.
//
// Threading: values are plain data; decoding uses only its arguments.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "lib/formats/avro/encoding/binary.h"
#include "lib/formats/avro/schema.h"

namespace vayl::avro {

inline constexpr int kAvroMaxValueDepth = 64;
inline constexpr int64_t kAvroMaxEmptyItems = int64_t(1) << 20;

struct AvroValue {
  const AvroNode* node = nullptr;  // the node it was decoded by (a union's own node for unions)
  bool boolean = false;
  int64_t integer = 0;      // int, long (and their logical types), enum position, union branch
  float float32 = 0;
  double float64 = 0;
  std::string_view bytes;   // bytes, string, fixed
  std::vector<AvroValue> items;
  std::vector<std::string_view> keys;

  AvroType type() const { return node->type; }
  AvroLogical logical() const { return node->logical; }
};

// Decodes one datum of `node` into `out` (reusing its storage). On failure the decoder holds the
// reason and `out` is unspecified.
void decode_value(AvroDecoder& in, const AvroSchema& schema, int node, AvroValue& out, int depth = 0);

// Reads past one datum of `node` without building anything.
void skip_value(AvroDecoder& in, const AvroSchema& schema, int node, int depth = 0);

}  // namespace vayl::avro
