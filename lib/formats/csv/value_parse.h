// Parsing of field texts into typed column values, shared by the readers that read a text
// straight into its declared column (the CSV field sink, the JSON readers' typed columns).
//
// Each parser gives exactly the value of the non-strict cast from text (lib/frame/compute.h
// parse_*): a few plain forms that every accepted spelling agrees on (digits with an optional
// '-', a decimal point, YYYY-MM-DD) are decoded here directly because they are the bulk of real
// data; every other text goes to the frame's own parser. parse_typed_text dispatches a text to
// the parser of a declared type. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "lib/frame/column.h"
#include "lib/frame/compute.h"
#include "lib/frame/types.h"

namespace vayl::csv {

std::optional<int64_t> parse_int64_value(std::string_view text);
std::optional<uint64_t> parse_uint64_value(std::string_view text);
std::optional<double> parse_float64_value(std::string_view text);
std::optional<int32_t> parse_date_value(std::string_view text);

namespace value_parse_detail {

template <class T, class Put>
inline bool put_value(const std::optional<T>& v, Put& put) {
  if (!v) return false;
  put(*v);
  return true;
}
template <class T, class Put>
inline bool put_signed(const std::optional<int64_t>& v, Put& put) {
  if (!v || *v < int64_t(std::numeric_limits<T>::min()) || *v > int64_t(std::numeric_limits<T>::max())) return false;
  put(T(*v));
  return true;
}
template <class T, class Put>
inline bool put_unsigned(const std::optional<uint64_t>& v, Put& put) {
  if (!v || *v > uint64_t(std::numeric_limits<T>::max())) return false;
  put(T(*v));
  return true;
}

}  // namespace value_parse_detail

// The value of `text` cast to a column of `type` (whose id is Id), handed to put(value) in the
// column's storage type: bool for booleans, the integer of its width, float or double, int32
// days for dates, int64 for times (ns) and datetimes (in the type's unit), int128 for decimals.
// Returns false, without calling put, when the text does not convert (out of the type's range
// included) or the type is not one of these (text, binary, null). A reader that dispatches on
// its columns' types itself calls this form; parse_typed_text dispatches at run time.
template <frame::TypeId Id, class Put>
inline bool parse_text_as(const frame::DataType& type, std::string_view text, Put&& put) {
  using namespace value_parse_detail;
  using frame::TypeId;
  if constexpr (Id == TypeId::Int64) return put_value(parse_int64_value(text), put);
  else if constexpr (Id == TypeId::Int32) return put_signed<int32_t>(parse_int64_value(text), put);
  else if constexpr (Id == TypeId::Int16) return put_signed<int16_t>(parse_int64_value(text), put);
  else if constexpr (Id == TypeId::Int8) return put_signed<int8_t>(parse_int64_value(text), put);
  else if constexpr (Id == TypeId::UInt64) return put_value(parse_uint64_value(text), put);
  else if constexpr (Id == TypeId::UInt32) return put_unsigned<uint32_t>(parse_uint64_value(text), put);
  else if constexpr (Id == TypeId::UInt16) return put_unsigned<uint16_t>(parse_uint64_value(text), put);
  else if constexpr (Id == TypeId::UInt8) return put_unsigned<uint8_t>(parse_uint64_value(text), put);
  else if constexpr (Id == TypeId::Float64) return put_value(parse_float64_value(text), put);
  else if constexpr (Id == TypeId::Float32) return put_value(frame::parse_float32(text), put);
  else if constexpr (Id == TypeId::Date) return put_value(parse_date_value(text), put);
  else if constexpr (Id == TypeId::Time) return put_value(frame::parse_time(text), put);
  else if constexpr (Id == TypeId::Datetime) return put_value(frame::parse_datetime(text, type.unit), put);
  else if constexpr (Id == TypeId::Decimal) return put_value(frame::parse_decimal(text, type.precision, type.scale), put);
  else if constexpr (Id == TypeId::Boolean) return put_value(frame::parse_bool(text), put);
  else return false;
}

// parse_text_as for the id of `type`.
template <class Put>
inline bool parse_typed_text(const frame::DataType& type, std::string_view text, Put&& put) {
  using frame::TypeId;
  switch (type.id) {
    case TypeId::Int64: return parse_text_as<TypeId::Int64>(type, text, put);
    case TypeId::Int32: return parse_text_as<TypeId::Int32>(type, text, put);
    case TypeId::Int16: return parse_text_as<TypeId::Int16>(type, text, put);
    case TypeId::Int8: return parse_text_as<TypeId::Int8>(type, text, put);
    case TypeId::UInt64: return parse_text_as<TypeId::UInt64>(type, text, put);
    case TypeId::UInt32: return parse_text_as<TypeId::UInt32>(type, text, put);
    case TypeId::UInt16: return parse_text_as<TypeId::UInt16>(type, text, put);
    case TypeId::UInt8: return parse_text_as<TypeId::UInt8>(type, text, put);
    case TypeId::Float64: return parse_text_as<TypeId::Float64>(type, text, put);
    case TypeId::Float32: return parse_text_as<TypeId::Float32>(type, text, put);
    case TypeId::Date: return parse_text_as<TypeId::Date>(type, text, put);
    case TypeId::Time: return parse_text_as<TypeId::Time>(type, text, put);
    case TypeId::Datetime: return parse_text_as<TypeId::Datetime>(type, text, put);
    case TypeId::Decimal: return parse_text_as<TypeId::Decimal>(type, text, put);
    case TypeId::Boolean: return parse_text_as<TypeId::Boolean>(type, text, put);
    case TypeId::Text:
    case TypeId::Binary:
    case TypeId::Null: return false;
  }
  return false;
}

}  // namespace vayl::csv
