// Thrift compact protocol: a bounded reader and an appending writer.
//
// The reader walks a byte range that it does not own; every length, list size and nesting level
// is checked against the bytes that remain and against fixed limits, so hostile input gives an
// Error and never a large allocation or deep recursion. Unknown fields are skipped.
//
// Threading: plain values; one reader or writer per thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace vayl::parquet::thrift {

// Compact protocol type codes as they appear in field and list headers.
enum class CType : uint8_t {
  Stop = 0,
  True = 1,
  False = 2,
  Byte = 3,
  I16 = 4,
  I32 = 5,
  I64 = 6,
  Double = 7,
  Binary = 8,
  List = 9,
  Set = 10,
  Map = 11,
  Struct = 12,
};

struct FieldHeader {
  int16_t id = 0;
  CType type = CType::Stop;
};

struct ListHeader {
  CType elem = CType::Stop;
  uint32_t size = 0;
};

class CompactReader {
 public:
  static constexpr int kMaxDepth = 64;

  explicit CompactReader(std::span<const uint8_t> bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  size_t remaining() const { return size_t(end_ - p_); }
  // Bytes consumed so far.
  size_t position(const uint8_t* start) const { return size_t(p_ - start); }
  const uint8_t* cursor() const { return p_; }

  // Struct framing. begin_struct() checks the nesting limit; every field header read between it
  // and the Stop header belongs to the struct.
  Status begin_struct();
  void end_struct();
  // Reads the next field header; type Stop ends the struct.
  Result<FieldHeader> field();

  // Values. A boolean field carries its value in the header: pass the header's type to
  // read_bool_field. Inside lists booleans are one byte each (read_bool_elem).
  bool read_bool_field(CType t) const { return t == CType::True; }
  Result<bool> read_bool_elem();
  Result<int8_t> read_i8();
  Result<int16_t> read_i16();
  Result<int32_t> read_i32();
  Result<int64_t> read_i64();
  Result<double> read_double();
  // A length-prefixed byte string; the view points into the input.
  Result<std::string_view> read_binary();
  Result<std::string> read_string();
  Result<ListHeader> read_list();

  // Skips one value of type t (nested containers and structs included).
  Status skip(CType t);

 private:
  Result<uint64_t> varint();
  Status skip_at(CType t, int depth);

  const uint8_t* p_;
  const uint8_t* end_;
  int depth_ = 0;
  // Last field id of each open struct (field ids are delta-encoded).
  int16_t last_id_[kMaxDepth + 1] = {};
};

class CompactWriter {
 public:
  explicit CompactWriter(std::vector<uint8_t>& out) : out_(out) {}

  void begin_struct();
  void end_struct();  // writes the Stop header

  void field_bool(int16_t id, bool v);
  void field_i8(int16_t id, int8_t v);
  void field_i16(int16_t id, int16_t v);
  void field_i32(int16_t id, int32_t v);
  void field_i64(int16_t id, int64_t v);
  void field_double(int16_t id, double v);
  void field_binary(int16_t id, std::string_view v);
  // Field header of a struct value; follow with begin_struct() ... end_struct().
  void field_struct(int16_t id);
  // Field header of a list; follow with `size` elements written with the elem_* calls.
  void field_list(int16_t id, CType elem, uint32_t size);

  void elem_i32(int32_t v);
  void elem_i64(int64_t v);
  void elem_binary(std::string_view v);

 private:
  void header(int16_t id, CType t);
  void varint(uint64_t v);
  static uint64_t zigzag(int64_t v) { return (uint64_t(v) << 1) ^ uint64_t(v >> 63); }

  std::vector<uint8_t>& out_;
  std::vector<int16_t> last_id_{0};
};

}  // namespace vayl::parquet::thrift
