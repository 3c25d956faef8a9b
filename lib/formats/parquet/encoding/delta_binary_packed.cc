#include "lib/formats/parquet/encoding/delta_binary_packed.h"

#include "lib/formats/parquet/encoding/bit_pack.h"

namespace vayl::parquet::encoding {
namespace {
Error dbp_error(const char* what) { return Error::message(std::string("parquet delta data ") + what); }
}  // namespace

Result<uint64_t> DeltaBinaryPackedDecoder::varint() {
  uint64_t v = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    if (pos_ >= data_.size()) return dbp_error("is truncated");
    uint8_t b = data_[pos_++];
    v |= uint64_t(b & 0x7F) << shift;
    if (!(b & 0x80)) return v;
  }
  return dbp_error("has a damaged varint");
}

Status DeltaBinaryPackedDecoder::init() {
  VAYL_ASSIGN_OR_RETURN(block_size_, varint());
  VAYL_ASSIGN_OR_RETURN(miniblocks_, varint());
  VAYL_ASSIGN_OR_RETURN(total_, varint());
  VAYL_ASSIGN_OR_RETURN(uint64_t z, varint());
  last_ = int64_t(z >> 1) ^ -int64_t(z & 1);
  if (block_size_ == 0 || block_size_ % 128 != 0 || block_size_ > (1u << 20) || miniblocks_ == 0 ||
      block_size_ % miniblocks_ != 0 || (block_size_ / miniblocks_) % 32 != 0) {
    return dbp_error("has an invalid block layout");
  }
  per_mini_ = block_size_ / miniblocks_;
  widths_.resize(size_t(miniblocks_));
  return ok_status();
}

Status DeltaBinaryPackedDecoder::next_block() {
  VAYL_ASSIGN_OR_RETURN(uint64_t z, varint());
  min_delta_ = int64_t(z >> 1) ^ -int64_t(z & 1);
  if (miniblocks_ > data_.size() - pos_) return dbp_error("is truncated");
  for (uint64_t i = 0; i < miniblocks_; ++i) {
    widths_[size_t(i)] = data_[pos_++];
    if (widths_[size_t(i)] > 64) return dbp_error("has a miniblock wider than 64 bits");
  }
  mini_index_ = 0;
  in_mini_ = 0;
  mini_start_ = pos_;
  in_block_ = true;
  return ok_status();
}

template <class T>
Status DeltaBinaryPackedDecoder::decode(T* out, size_t n) {
  if (n > total_ - emitted_) return dbp_error("holds fewer values than expected");
  size_t done = 0;
  if (n > 0 && first_pending_) {
    out[done++] = T(last_);
    first_pending_ = false;
    ++emitted_;
  }
  while (done < n) {
    if (!in_block_ || mini_index_ == miniblocks_) VAYL_TRY(next_block());
    if (in_mini_ == per_mini_) {
      ++mini_index_;
      in_mini_ = 0;
      mini_start_ = pos_;
      continue;
    }
    int w = widths_[size_t(mini_index_)];
    if (in_mini_ == 0) {
      // Claim the whole miniblock's bytes now, so truncation shows before any value is used.
      uint64_t bytes = per_mini_ * uint64_t(w) / 8;
      if (bytes > data_.size() - pos_) {
        // The final miniblock may be cut short; accept it only when the values needed fit.
        uint64_t need = std::min<uint64_t>(per_mini_, n - done) * uint64_t(w);
        if ((need + 7) / 8 > data_.size() - pos_) return dbp_error("is truncated");
        bytes = data_.size() - pos_;
      }
      mini_start_ = pos_;
      pos_ += size_t(bytes);
    }
    size_t take = size_t(std::min<uint64_t>(per_mini_ - in_mini_, n - done));
    const uint8_t* base = data_.data() + mini_start_;
    size_t avail = pos_ - mini_start_;
    // A miniblock cut short at the end of the data was admitted for the values one call needed;
    // a later call (or end_offset) may ask for more of it, so every call checks its own bits.
    if ((in_mini_ + take) * uint64_t(w) > uint64_t(avail) * 8) return dbp_error("is truncated");
    uint64_t acc = uint64_t(last_);
    for (size_t i = 0; i < take; ++i) {
      uint64_t d = read_bits(base, avail, (in_mini_ + i) * uint64_t(w), w);
      acc += uint64_t(min_delta_) + d;
      out[done + i] = T(int64_t(acc));
    }
    last_ = int64_t(acc);
    in_mini_ += take;
    done += take;
    emitted_ += take;
  }
  return ok_status();
}

Result<size_t> DeltaBinaryPackedDecoder::end_offset() {
  // Values not yet read still occupy their miniblocks; skip them to find the end.
  if (emitted_ < total_) {
    std::vector<int64_t> rest(size_t(std::min<uint64_t>(total_ - emitted_, 1u << 16)));
    while (emitted_ < total_) {
      size_t n = size_t(std::min<uint64_t>(rest.size(), total_ - emitted_));
      VAYL_TRY(decode(rest.data(), n));
    }
  }
  return pos_;
}

template Status DeltaBinaryPackedDecoder::decode<int32_t>(int32_t*, size_t);
template Status DeltaBinaryPackedDecoder::decode<int64_t>(int64_t*, size_t);

}  // namespace vayl::parquet::encoding
