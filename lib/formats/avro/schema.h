// AvroSchema: the parsed form of an Avro schema (its JSON text), as a table of nodes.
//
// Named types (records, enums, fixed) get their full names from their own namespace or the
// enclosing one and may be referred to by full name, or by short name within a namespace; a
// reference to a name defined further out is resolved at once, so recursive records become
// cycles in the node table (decoders bound their depth). Logical types that do not fit their
// underlying type (a date on a string, a decimal without precision) are ignored, as the Avro
// format requires: the node then reads as its underlying type.
//
// Parsing refuses what no writer produces: unknown type names, duplicate names, unions nested
// directly in unions or holding two branches of one unnamed type, records without a fields list,
// fixed without a size, and nesting deeper than kAvroMaxSchemaDepth.
//
// Threading: an AvroSchema is immutable once parsed; share it freely.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace vayl::avro {

inline constexpr int kAvroMaxSchemaDepth = 64;

enum class AvroType : uint8_t { Null, Boolean, Int, Long, Float, Double, Bytes, String, Record, Enum, Array, Map, Union, Fixed };

enum class AvroLogical : uint8_t {
  None,
  Decimal,       // bytes or fixed, with precision and scale
  BigDecimal,    // bytes
  Uuid,          // string, or fixed of 16
  Date,          // int: days since 1970-01-01
  TimeMillis,    // int
  TimeMicros,    // long
  TimestampMillis, TimestampMicros, TimestampNanos,                  // long, UTC instants
  LocalTimestampMillis, LocalTimestampMicros, LocalTimestampNanos,   // long, wall-clock times
  Duration,      // fixed of 12
};

struct AvroField {
  std::string name;
  int node = -1;
};

struct AvroNode {
  AvroType type = AvroType::Null;
  AvroLogical logical = AvroLogical::None;
  std::string name;                   // full name of a record, enum or fixed
  std::vector<AvroField> fields;      // Record
  std::vector<std::string> symbols;   // Enum
  int items = -1;                     // Array items, Map values
  std::vector<int> branches;          // Union
  int64_t size = 0;                   // Fixed
  int precision = 0, scale = 0;       // Decimal
};

class AvroSchema {
 public:
  // Parses the schema's JSON text.
  static Result<AvroSchema> parse(std::string_view json);

  const AvroNode& root() const { return nodes_[size_t(root_)]; }
  int root_index() const { return root_; }
  // REQUIRES: 0 <= index < the node count (every index a node holds is valid).
  const AvroNode& node(int index) const { return nodes_[size_t(index)]; }
  size_t node_count() const { return nodes_.size(); }
  // Whether a value of the node can take zero bytes (null, empty records, fixed of size 0, ...).
  bool may_be_empty(int index) const { return may_be_empty_[size_t(index)] != 0; }

 private:
  friend class SchemaParser;
  std::vector<AvroNode> nodes_;
  std::vector<uint8_t> may_be_empty_;
  int root_ = -1;
};

// The readable name of a type ("record", "long", ...).
std::string_view avro_type_name(AvroType type);

}  // namespace vayl::avro
