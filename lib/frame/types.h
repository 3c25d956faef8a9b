// DataType: the logical type of a frame column.
//
// Plain value type. Datetime carries a unit and an optional time zone (empty = naive, "UTC" for
// instants); Decimal carries precision (1..38) and scale (0..precision).
#pragma once

#include <cstdint>
#include <string>

namespace vayl::frame {

enum class TypeId : uint8_t {
  Null,
  Boolean,
  Int8, Int16, Int32, Int64,
  UInt8, UInt16, UInt32, UInt64,
  Float32, Float64,
  Text,
  Binary,
  Date,      // int32 days since 1970-01-01
  Time,      // int64 nanoseconds since midnight
  Datetime,  // int64 in `unit` since 1970-01-01T00:00:00 (UTC when tz is set)
  Decimal,   // 128-bit unscaled value (lib/base/int128.h)
};

enum class TimeUnit : uint8_t { Milli, Micro, Nano };

struct DataType {
  TypeId id = TypeId::Null;
  TimeUnit unit = TimeUnit::Micro;  // Datetime only
  std::string tz;                   // Datetime only; empty = naive
  uint8_t precision = 0;            // Decimal only
  uint8_t scale = 0;                // Decimal only

  // A type of that id with default unit, zone, precision and scale.
  static DataType of(TypeId id) {
    DataType t;
    t.id = id;
    return t;
  }
  static DataType null() { return of(TypeId::Null); }
  static DataType boolean() { return of(TypeId::Boolean); }
  static DataType int8() { return of(TypeId::Int8); }
  static DataType int16() { return of(TypeId::Int16); }
  static DataType int32() { return of(TypeId::Int32); }
  static DataType int64() { return of(TypeId::Int64); }
  static DataType uint8() { return of(TypeId::UInt8); }
  static DataType uint16() { return of(TypeId::UInt16); }
  static DataType uint32() { return of(TypeId::UInt32); }
  static DataType uint64() { return of(TypeId::UInt64); }
  static DataType float32() { return of(TypeId::Float32); }
  static DataType float64() { return of(TypeId::Float64); }
  static DataType text() { return of(TypeId::Text); }
  static DataType binary() { return of(TypeId::Binary); }
  static DataType date() { return of(TypeId::Date); }
  static DataType time() { return of(TypeId::Time); }
  static DataType datetime(TimeUnit unit, std::string tz = {}) {
    DataType t = of(TypeId::Datetime);
    t.unit = unit;
    t.tz = std::move(tz);
    return t;
  }
  static DataType decimal(uint8_t precision, uint8_t scale) {
    DataType t = of(TypeId::Decimal);
    t.precision = precision;
    t.scale = scale;
    return t;
  }

  bool is_integer() const;          // Int8..UInt64
  bool is_signed_integer() const;   // Int8..Int64
  bool is_float() const;            // Float32, Float64
  bool is_numeric() const;          // integer, float or decimal
  bool is_variable_width() const;   // Text, Binary
  // Bytes per value in the value buffer; 0 for Null, Boolean (bit-packed), Text and Binary.
  int byte_width() const;
  // A stable, readable name: "int64", "text", "datetime[us, UTC]", "decimal(10, 2)".
  std::string to_string() const;

  friend bool operator==(const DataType& a, const DataType& b);
};

}  // namespace vayl::frame
