/*
 * Decodes ORC byte, boolean and integer run-length streams one group at a time. Each decoder
 * remembers how much of the current group is left, so callers may ask for values in pieces of
 * whatever size, and a new header is read only once the previous group is used up. The byte
 * decoder and integer v1 expand groups straight into the caller's buffer, while integer v2 first
 * decodes a whole run into its own buffer and copies from there. Both integer decoders read
 * through one bounds-checked cursor. A failing call may already have consumed input and filled
 * part of the output.
 */
#include "lib/formats/orc/encoding/rle.h"
#include "lib/base/int128.h"

#include <fmt/format.h>

#include <cstring>

namespace vayl::orc {

namespace {

Error rle_error(std::string_view what) { return Error::message(fmt::format("orc run-length data {}", what)); }

// Zig-zag puts the sign in the lowest bit: 0, 1, 2, 3 become 0, -1, 1, -2.
inline int64_t unzigzag(uint64_t v) { return int64_t(v >> 1) ^ -int64_t(v & 1); }

// Widths of the 5-bit width code of RLE v2.
int decode_width(uint32_t code) {
  // Codes 0 to 23 mean 1 to 24 bits; 24 to 31 pick from the table, so 24 gives 26 bits and 31
  // gives 64. Callers mask the code to five bits, which keeps the index within the table.
  if (code <= 23) return int(code) + 1;
  static constexpr int kWide[] = {26, 28, 30, 32, 40, 48, 56, 64};
  return kWide[code - 24];
}

// Rounds a bit count up to a width that packed values can have, for example 25 to 26 and 33 to 40.
// Patch list entries are stored at this rounded width.
int closest_fixed_bits(int n) {
  if (n <= 1) return 1;
  if (n <= 24) return n;
  for (int w : {26, 28, 30, 32, 40, 48, 56, 64}) {
    if (n <= w) return w;
  }
  return 64;
}

class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> d) : d_(d) {}
  bool at_end() const { return pos_ >= d_.size(); }
  size_t remaining() const { return d_.size() - pos_; }
  Result<uint8_t> byte() {
    if (pos_ >= d_.size()) return rle_error("ends early");
    return d_[pos_++];
  }
  Result<uint64_t> varint() {
    uint64_t v = 0;
    // Seven bits per byte, lowest group first. The tenth byte is read at shift 63, so its lowest
    // bit becomes bit 63 of the result.
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= d_.size()) return rle_error("ends inside a number");
      uint8_t b = d_[pos_++];
      v |= uint64_t(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return v;
    }
    return rle_error("holds a number longer than 10 bytes");
  }
  // `bytes` bytes as a big-endian number.
  Result<uint64_t> big_endian(int bytes) {
    if (remaining() < size_t(bytes)) return rle_error("ends early");
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | d_[pos_++];
    return v;
  }
  // n values of `width` bits each, big-endian bit order, padded to a byte at the end.
  Status unpack(int width, size_t n, uint64_t* out) {
    // The whole packed block is checked up front, so the loops below need no check per byte. Three
    // 5-bit values are 15 bits and occupy 2 bytes.
    uint64_t total_bits = uint64_t(width) * n;
    if ((total_bits + 7) / 8 > remaining()) return rle_error("ends inside packed values");
    const uint8_t* p = d_.data() + pos_;
    if (width == 8) {
      for (size_t i = 0; i < n; ++i) out[i] = p[i];
    } else {
      // Bits already handed out stay above the unread ones until they are shifted off the top,
      // which is why each value is masked. With width 3 the byte 0xAC (10101100) yields 5, then 3.
      uint128 acc = 0;
      int bits = 0;
      // Shifting a 64-bit number by 64 is undefined, so the full mask is a separate case.
      const uint64_t mask = width == 64 ? ~uint64_t(0) : (uint64_t(1) << width) - 1;
      for (size_t i = 0; i < n; ++i) {
        while (bits < width) {
          acc = acc << 8 | *p++;
          bits += 8;
        }
        out[i] = uint64_t(acc >> (bits - width)) & mask;
        bits -= width;
      }
    }
    pos_ += size_t((total_bits + 7) / 8);
    return ok_status();
  }

 private:
  std::span<const uint8_t> d_;
  size_t pos_ = 0;
};

// Keeps only the state of the current group: literals are read from the stream as they are
// requested, and runs are computed from value_ and delta_.
class RleV1 final : public IntRleDecoder {
 public:
  RleV1(std::span<const uint8_t> d, bool is_signed) : in_(d), signed_(is_signed) {}
  Status next(int64_t* out, size_t n) override {
    for (size_t i = 0; i < n;) {
      if (left_ == 0) VAYL_TRY(start_group());
      size_t take = std::min(n - i, left_);
      if (literal_) {
        for (size_t k = 0; k < take; ++k) {
          VAYL_ASSIGN_OR_RETURN(uint64_t v, in_.varint());
          out[i + k] = signed_ ? unzigzag(v) : int64_t(v);
        }
      } else {
        for (size_t k = 0; k < take; ++k) {
          out[i + k] = value_;
          // value_ always holds the next value of the run, so a later call can continue it. The
          // sum is unsigned because signed overflow is undefined; here it wraps.
          value_ = int64_t(uint64_t(value_) + uint64_t(delta_));
        }
      }
      i += take;
      left_ -= take;
    }
    return ok_status();
  }

 private:
  Status start_group() {
    VAYL_ASSIGN_OR_RETURN(uint8_t control, in_.byte());
    // Controls 0 to 127 start a run of 3 to 130 values. Higher ones count literals downwards: 0x80
    // means 128 of them, 0xFF means 1.
    if (control < 0x80) {
      left_ = size_t(control) + 3;
      literal_ = false;
      VAYL_ASSIGN_OR_RETURN(uint8_t delta, in_.byte());
      // The step is a signed byte, so 0xFF counts down by one. It precedes the base value in the
      // stream.
      delta_ = int8_t(delta);
      VAYL_ASSIGN_OR_RETURN(uint64_t base, in_.varint());
      value_ = signed_ ? unzigzag(base) : int64_t(base);
    } else {
      left_ = 256 - size_t(control);
      literal_ = true;
    }
    return ok_status();
  }
  Cursor in_;
  bool signed_;
  size_t left_ = 0;
  bool literal_ = false;
  int64_t value_ = 0, delta_ = 0;
};

class RleV2 final : public IntRleDecoder {
 public:
  RleV2(std::span<const uint8_t> d, bool is_signed) : in_(d), signed_(is_signed) {}
  Status next(int64_t* out, size_t n) override {
    for (size_t i = 0; i < n;) {
      // Both sides are zero at the start, so the first call reads a run too. A successfully read
      // run holds at least one value, so the loop always advances.
      if (pos_ == run_.size()) VAYL_TRY(read_run());
      size_t take = std::min(n - i, run_.size() - pos_);
      std::memcpy(out + i, run_.data() + pos_, take * sizeof(int64_t));
      pos_ += take;
      i += take;
    }
    return ok_status();
  }

 private:
  int64_t sign(uint64_t v) const { return signed_ ? unzigzag(v) : int64_t(v); }

  Status read_run() {
    run_.clear();
    pos_ = 0;
    VAYL_ASSIGN_OR_RETURN(uint8_t b0, in_.byte());
    // The top two bits of the first byte select the encoding.
    switch (b0 >> 6) {
      case 0: {  // short repeat
        // Here the width is in bytes, 1 to 8, and the count is 3 to 10. Header 0x09 means a 2-byte
        // value repeated 4 times.
        int width = ((b0 >> 3) & 7) + 1;
        size_t count = size_t(b0 & 7) + 3;
        VAYL_ASSIGN_OR_RETURN(uint64_t v, in_.big_endian(width));
        run_.assign(count, sign(v));
        return ok_status();
      }
      case 1: {  // direct
        int width = decode_width((b0 >> 1) & 0x1f);
        VAYL_ASSIGN_OR_RETURN(uint8_t b1, in_.byte());
        // The length is nine bits holding the count minus one, so a run has 1 to 512 values.
        size_t len = (size_t(b0 & 1) << 8 | b1) + 1;
        packed_.resize(len);
        VAYL_TRY(in_.unpack(width, len, packed_.data()));
        run_.resize(len);
        for (size_t i = 0; i < len; ++i) run_[i] = sign(packed_[i]);
        return ok_status();
      }
      case 2: return patched_base(b0);
      default: return delta(b0);
    }
  }

  // Values are stored as narrow offsets from a base; the few that need more bits get their upper
  // bits from a patch list behind the packed values.
  Status patched_base(uint8_t b0) {
    int width = decode_width((b0 >> 1) & 0x1f);
    VAYL_ASSIGN_OR_RETURN(uint8_t b1, in_.byte());
    VAYL_ASSIGN_OR_RETURN(uint8_t b2, in_.byte());
    VAYL_ASSIGN_OR_RETURN(uint8_t b3, in_.byte());
    size_t len = (size_t(b0 & 1) << 8 | b1) + 1;
    int base_bytes = ((b2 >> 5) & 7) + 1;
    int patch_width = decode_width(b2 & 0x1f);
    int gap_width = ((b3 >> 5) & 7) + 1;
    size_t patches = b3 & 0x1f;
    // Gap and patch share one list entry, which has to fit in 64 bits.
    if (gap_width + patch_width > 64) return rle_error("has a patch wider than 64 bits");
    VAYL_ASSIGN_OR_RETURN(uint64_t raw_base, in_.big_endian(base_bytes));
    // The base is sign and magnitude, not zig-zag, whatever signed_ says: the single byte 0x85 is
    // -5.
    const uint64_t sign_bit = uint64_t(1) << (base_bytes * 8 - 1);
    int64_t base = (raw_base & sign_bit) ? -int64_t(raw_base & ~sign_bit) : int64_t(raw_base);
    packed_.resize(len);
    VAYL_TRY(in_.unpack(width, len, packed_.data()));
    std::vector<uint64_t> list(patches);
    VAYL_TRY(in_.unpack(closest_fixed_bits(gap_width + patch_width), patches, list.data()));
    const uint64_t patch_mask = patch_width == 64 ? ~uint64_t(0) : (uint64_t(1) << patch_width) - 1;
    size_t at = 0;
    for (uint64_t entry : list) {
      // The gap counts from the previous entry's position, so positions accumulate.
      at += size_t(patch_width == 64 ? 0 : entry >> patch_width);
      uint64_t patch = entry & patch_mask;
      if (patch == 0) continue;  // a gap of more than 255 elements
      if (at >= len) return rle_error("has a patch beyond its run");
      // The patch supplies the bits above the packed width: with width 4, packed 3 and patch 2
      // give 2 * 16 + 3 = 35.
      if (width < 64) packed_[at] |= patch << width;
    }
    run_.resize(len);
    for (size_t i = 0; i < len; ++i) run_[i] = int64_t(uint64_t(base) + packed_[i]);
    return ok_status();
  }

  Status delta(uint8_t b0) {
    uint32_t code = (b0 >> 1) & 0x1f;
    // Code 0 means a fixed step with no packed deltas, whereas in the other encodings it means one
    // bit.
    int width = code == 0 ? 0 : decode_width(code);
    VAYL_ASSIGN_OR_RETURN(uint8_t b1, in_.byte());
    size_t len = (size_t(b0 & 1) << 8 | b1) + 1;
    VAYL_ASSIGN_OR_RETURN(uint64_t raw_base, in_.varint());
    VAYL_ASSIGN_OR_RETURN(uint64_t raw_delta, in_.varint());
    int64_t value = sign(raw_base);
    // The step is zig-zag even in unsigned streams, since those can descend as well.
    int64_t delta_base = unzigzag(raw_delta);
    run_.resize(len);
    run_[0] = value;
    // Needed before run_[1] is written and before len - 2 is computed, which would wrap.
    if (len == 1) return ok_status();
    value = int64_t(uint64_t(value) + uint64_t(delta_base));
    run_[1] = value;
    if (width == 0) {
      for (size_t i = 2; i < len; ++i) {
        value = int64_t(uint64_t(value) + uint64_t(delta_base));
        run_[i] = value;
      }
      return ok_status();
    }
    packed_.resize(len - 2);
    VAYL_TRY(in_.unpack(width, len - 2, packed_.data()));
    for (size_t i = 2; i < len; ++i) {
      uint64_t d = packed_[i - 2];
      // Packed deltas are magnitudes that take their direction from the first step. Base 10, step
      // -2 and deltas 3, 1 give 10, 8, 5, 4.
      value = int64_t(delta_base < 0 ? uint64_t(value) - d : uint64_t(value) + d);
      run_[i] = value;
    }
    return ok_status();
  }

  Cursor in_;
  bool signed_;
  std::vector<int64_t> run_;
  std::vector<uint64_t> packed_;
  size_t pos_ = 0;
};

}  // namespace

Status ByteRleDecoder::next(uint8_t* out, size_t n) {
  for (size_t i = 0; i < n;) {
    if (run_left_ == 0) {
      if (pos_ >= data_.size()) return rle_error("ends early");
      uint8_t control = data_[pos_++];
      if (control < 0x80) {
        run_left_ = size_t(control) + 3;
        literal_ = false;
        if (pos_ >= data_.size()) return rle_error("ends early");
        value_ = data_[pos_++];
      } else {
        run_left_ = 256 - size_t(control);
        literal_ = true;
      }
    }
    size_t take = std::min(n - i, run_left_);
    if (literal_) {
      // Only the bytes taken now are checked, so literals ahead of a cut are still delivered to
      // smaller requests.
      if (data_.size() - pos_ < take) return rle_error("ends inside literal bytes");
      std::memcpy(out + i, data_.data() + pos_, take);
      pos_ += take;
    } else {
      std::memset(out + i, value_, take);
    }
    i += take;
    run_left_ -= take;
  }
  return ok_status();
}

Status BoolRleDecoder::next(uint8_t* out, size_t n) {
  size_t i = 0;
  while (i < n) {
    if (bits_left_ == 0) {
      // Bits left over from this byte serve the next call; no padding is skipped between calls.
      VAYL_TRY(bytes_.next(&current_, 1));
      bits_left_ = 8;
    }
    out[i++] = (current_ >> --bits_left_) & 1;
  }
  return ok_status();
}

std::unique_ptr<IntRleDecoder> make_int_rle_decoder(std::span<const uint8_t> data, bool is_signed, bool v2) {
  if (v2) return std::make_unique<RleV2>(data, is_signed);
  return std::make_unique<RleV1>(data, is_signed);
}

}  // namespace vayl::orc
