// ProtoReader: the protobuf wire format read by hand, bounds-checked, for ORC's metadata messages.
//
// next() yields one field at a time (number, wire type, and its varint, fixed value or bytes);
// unknown fields are skipped by their wire type. Every length is checked against the bytes that
// remain; a damaged message sets an error (first kept) and ends the walk.
//
// Threading: one reader per thread; the bytes must outlive the views it returns.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace vayl::orc {

enum class WireType : uint8_t { Varint = 0, Fixed64 = 1, Bytes = 2, Fixed32 = 5 };

struct ProtoField {
  uint32_t number = 0;
  WireType type = WireType::Varint;
  uint64_t varint = 0;       // Varint, Fixed64, Fixed32
  std::string_view bytes;    // Bytes
};

class ProtoReader {
 public:
  explicit ProtoReader(std::string_view message) : p_(message.data()), end_(message.data() + message.size()) {}

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // The next field, or false at the end of the message or on damage (then !ok()).
  bool next(ProtoField& f) {
    if (p_ == end_ || !ok()) return false;
    uint64_t key = varint();
    if (!ok()) return false;
    f.number = uint32_t(key >> 3);
    uint32_t wire = uint32_t(key & 7);
    if (f.number == 0 || key >> 32 != 0) return fail("bad field key");
    switch (wire) {
      case 0:
        f.type = WireType::Varint;
        f.varint = varint();
        return ok();
      case 1:
        f.type = WireType::Fixed64;
        return fixed(8, f);
      case 5:
        f.type = WireType::Fixed32;
        return fixed(4, f);
      case 2: {
        f.type = WireType::Bytes;
        uint64_t n = varint();
        if (!ok()) return false;
        if (n > uint64_t(end_ - p_)) return fail("a length points past the end of the message");
        f.bytes = std::string_view(p_, size_t(n));
        p_ += n;
        return true;
      }
      default:
        return fail("unsupported wire type");
    }
  }

  // The unsigned varints of a packed field (or of one unpacked value, appended).
  static bool packed_varints(std::string_view bytes, std::vector<uint64_t>& out) {
    ProtoReader r(bytes);
    while (r.p_ != r.end_) {
      uint64_t v = r.varint();
      if (!r.ok()) return false;
      out.push_back(v);
    }
    return true;
  }

 private:
  bool fail(std::string_view why) {
    if (error_.empty()) error_ = std::string(why);
    p_ = end_;
    return false;
  }
  uint64_t varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ == end_) {
        fail("the message ends inside a number");
        return 0;
      }
      uint8_t b = uint8_t(*p_++);
      v |= uint64_t(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return v;
    }
    fail("a number is longer than 10 bytes");
    return 0;
  }
  bool fixed(size_t n, ProtoField& f) {
    if (size_t(end_ - p_) < n) return fail("the message ends inside a number");
    f.varint = 0;
    std::memcpy(&f.varint, p_, n);
    p_ += n;
    return true;
  }

  const char* p_;
  const char* end_;
  std::string error_;
};

}  // namespace vayl::orc
