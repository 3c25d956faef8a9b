/*
 * Decodes and encodes the hybrid run format in memory. On the read side, decode() drains the
 * current run and calls next_run() whenever none is left, so the run state held in the decoder
 * lets a later call resume mid-run. On the write side, encode_impl() splits the values into
 * repeats and literals; flush_literals() bit-packs the literals and put_varint() writes the run
 * headers that next_run() parses. Both sides must agree on low-bits-first packing and on
 * byte-rounded repeat values.
 */
#include "lib/formats/parquet/encoding/rle.h"

#include <algorithm>
#include <cstring>

#include "lib/base/int128.h"
#include "lib/formats/parquet/encoding/bit_pack.h"

namespace vayl::parquet::encoding {
namespace {
Error rle_error(const char* what) { return Error::message(std::string("parquet RLE data ") + what); }
}  // namespace

// Loads one run and moves pos_ past all its bytes at once, before any value is handed out.
Status RleDecoder::next_run() {
  uint64_t header = 0;
  int shift = 0;
  for (;;) {
    if (pos_ >= data_.size()) return rle_error("is truncated");
    uint8_t b = data_[pos_++];
    // Nine header bytes fill shifts 0 to 56; a tenth would land at shift 63 and overflow the
    // 64-bit header.
    if (shift >= 63) return rle_error("has a damaged run header");
    header |= uint64_t(b & 0x7F) << shift;
    shift += 7;
    if (!(b & 0x80)) break;
  }
  if (header & 1) {
    uint64_t groups = header >> 1;
    if (groups == 0) return rle_error("has an empty run");
    uint64_t bytes = groups * uint64_t(width_);
    // The group limit also rejects counts whose product with the width could have wrapped.
    if (groups > (uint64_t(1) << 40) || bytes > data_.size() - pos_) {
      // Writers may end the last bit-packed run early; use what is there.
      bytes = data_.size() - pos_;
      if (width_ == 0) return rle_error("has a damaged run header");
      groups = std::min<uint64_t>(groups, (bytes * 8 / uint64_t(width_)) / 8 + 1);
    }
    packed_ = true;
    bits_ = data_.data() + pos_;
    bits_size_ = size_t(bytes);
    bit_pos_ = 0;
    // Counts values whose bits are all present. With width 3, a header of 2 groups and 4 bytes
    // left, 32 / 3 gives 10 values, not 16. Width 0 stores no bits, so the header alone decides.
    left_ = width_ == 0 ? groups * 8 : std::min<uint64_t>(groups * 8, bytes * 8 / uint64_t(width_));
    pos_ += size_t(bytes);
    if (left_ == 0) return rle_error("is truncated");
  } else {
    uint64_t count = header >> 1;
    if (count == 0) return rle_error("has an empty run");
    int nbytes = (width_ + 7) / 8;
    if (size_t(nbytes) > data_.size() - pos_) return rle_error("is truncated");
    uint32_t v = 0;
    for (int i = 0; i < nbytes; ++i) v |= uint32_t(data_[pos_ + size_t(i)]) << (8 * i);
    pos_ += size_t(nbytes);
    // Shifting a 32-bit value by 32 is undefined, so width 32 skips the test; every value fits
    // there anyway.
    if (width_ < 32 && (v >> width_) != 0) return rle_error("has a run value wider than its bit width");
    packed_ = false;
    repeat_ = v;
    left_ = count;
  }
  return ok_status();
}

template <class T>
Status RleDecoder::decode(T* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    if (left_ == 0) VAYL_TRY(next_run());
    size_t take = size_t(std::min<uint64_t>(left_, n - done));
    if (packed_) {
      size_t i = 0;
      if (width_ > 0 && width_ <= 8) {
        // Whole groups of eight values that start on a byte: the group's `width_` bytes in one
        // load (the run holds them), eight shifts out of it.
        uint64_t mask = (uint64_t(1) << width_) - 1;
        // A previous call may have stopped inside a byte, and a shortened run may lack a full last
        // group; both go to the single-value loop below.
        while (take - i >= 8 && bit_pos_ % 8 == 0 && (bit_pos_ >> 3) + size_t(width_) <= bits_size_) {
          uint64_t w = 0;
          std::memcpy(&w, bits_ + (bit_pos_ >> 3), size_t(width_));
          T* o = out + done + i;
          for (int j = 0; j < 8; ++j) o[j] = T((w >> (j * width_)) & mask);
          i += 8;
          bit_pos_ += uint64_t(width_) * 8;
        }
      }
      for (; i < take; ++i, bit_pos_ += uint64_t(width_)) {
        out[done + i] = T(read_bits(bits_, bits_size_, bit_pos_, width_));
      }
    } else {
      std::fill(out + done, out + done + take, T(repeat_));
    }
    left_ -= take;
    done += take;
  }
  return ok_status();
}

// The template body lives here, so each element type callers use needs an instantiation.
template Status RleDecoder::decode<uint8_t>(uint8_t*, size_t);
template Status RleDecoder::decode<uint16_t>(uint16_t*, size_t);
template Status RleDecoder::decode<uint32_t>(uint32_t*, size_t);

namespace {

// Low seven bits first, high bit set while more follow: 300 becomes 0xAC 0x02.
template <class Out>
void put_varint(Out& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(uint8_t(v) | 0x80);
    v >>= 7;
  }
  out.push_back(uint8_t(v));
}

template <class T, class Out>
void flush_literals(const T* v, size_t n, int width, Out& out) {
  // An empty run must not be written: next_run() rejects a zero count.
  if (n == 0) return;
  size_t groups = (n + 7) / 8;
  put_varint(out, (uint64_t(groups) << 1) | 1);
  size_t start = out.size();
  // The explicit 0 matters for PageBytes too: 3 values of width 3 fill 2 of the group's 3 bytes,
  // and the last must be zero.
  out.resize(start + groups * size_t(width), 0);
  uint8_t* p = out.data() + start;
  size_t i = 0;
  if (width <= 16) {
    // A group of eight values is `width` whole bytes: each group is packed in a 128-bit
    // accumulator and its bytes (little-endian) stored at once.
    for (; i + 8 <= n; i += 8) {
      uint128 g = 0;
      // A value of 2^width or more would spill into its neighbour's bits.
      for (int j = 0; j < 8; ++j) g |= uint128(uint32_t(v[i + size_t(j)])) << (j * width);
      uint8_t bytes[16];
      std::memcpy(bytes, &g, 16);
      std::memcpy(p, bytes, size_t(width));
      p += width;
    }
    if (i == n) return;
  }
  // LSB-first through a 64-bit accumulator: below 8 bits are pending before each value, and a
  // value has at most 32, so the accumulator never overflows.
  uint64_t acc = 0;
  int pending = 0;
  for (; i < n; ++i) {
    acc |= uint64_t(v[i]) << pending;
    pending += width;
    while (pending >= 8) {
      *p++ = uint8_t(acc);
      acc >>= 8;
      pending -= 8;
    }
  }
  if (pending > 0) *p = uint8_t(acc);
}

// Values in [lit, i) are literals not yet written; repeats shorter than 8 simply join them.
template <class T, class Out>
void encode_impl(std::span<const T> values, int width, Out& out) {
  const T* v = values.data();
  size_t n = values.size();
  size_t lit = 0, i = 0;
  int nbytes = (width + 7) / 8;
  while (i < n) {
    size_t r = 1;
    if constexpr (sizeof(T) == 1) {
      // Levels come in long runs (a page without nulls is one): eight at a time.
      uint64_t same = 0x0101010101010101ull * v[i];
      while (i + r + 8 <= n) {
        uint64_t w;
        std::memcpy(&w, v + i + r, 8);
        if (w != same) break;
        r += 8;
      }
    }
    while (i + r < n && v[i + r] == v[i]) ++r;
    if (r >= 8) {
      size_t lit_len = i - lit;
      // A literal run before a repeat must fill whole groups, since the decoder returns padding as
      // values. The gap is taken from the repeat itself: 5 literals and a repeat of 10 become 8
      // literals and a repeat of 7.
      if (lit_len % 8) {
        size_t pad = 8 - lit_len % 8;
        i += pad;
        r -= pad;
        lit_len += pad;
      }
      flush_literals(v + lit, lit_len, width, out);
      if (r > 0) {
        put_varint(out, uint64_t(r) << 1);
        uint32_t x = uint32_t(v[i]);
        for (int b = 0; b < nbytes; ++b) out.push_back(uint8_t(x >> (8 * b)));
      }
      i += r;
      lit = i;
    } else {
      i += r;
    }
  }
  // Here the count may be no multiple of 8; the reader stops at its own value count.
  flush_literals(v + lit, n - lit, width, out);
}

}  // namespace

void rle_encode(std::span<const uint32_t> values, int bit_width, std::vector<uint8_t>& out) {
  encode_impl(values, bit_width, out);
}
void rle_encode(std::span<const uint8_t> values, int bit_width, std::vector<uint8_t>& out) {
  encode_impl(values, bit_width, out);
}
void rle_encode(std::span<const uint32_t> values, int bit_width, PageBytes& out) {
  encode_impl(values, bit_width, out);
}
void rle_encode(std::span<const uint8_t> values, int bit_width, PageBytes& out) {
  encode_impl(values, bit_width, out);
}

}  // namespace vayl::parquet::encoding
