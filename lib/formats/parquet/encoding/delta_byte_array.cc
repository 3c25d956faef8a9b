/*
 * Turns delta-packed length lists into byte strings, handed one at a time to a callback. Both
 * decoders read all n lengths first, and the end offset from decode_lengths locates the next
 * section: the value bytes, or a second length list and then the suffix bytes. An error midway
 * leaves earlier values already emitted.
 */
#include "lib/formats/parquet/encoding/delta_byte_array.h"

#include <string>
#include <vector>

#include "lib/formats/parquet/encoding/delta_binary_packed.h"

namespace vayl::parquet::encoding {
namespace {

Error dba_error(const char* what) { return Error::message(std::string("parquet delta byte-array data ") + what); }

// Decodes n delta-packed lengths from the start of data; *end receives where they stop.
Status decode_lengths(std::span<const uint8_t> data, size_t n, std::vector<int64_t>& out, size_t* end) {
  DeltaBinaryPackedDecoder dec(data);
  VAYL_TRY(dec.init());
  if (dec.total() < n) return dba_error("holds fewer values than expected");
  // Each length takes at least a bit in the data; refuse counts the data cannot hold.
  if (dec.total() > data.size() * 64 + 1) return dba_error("announces more values than it holds");
  out.resize(n);
  VAYL_TRY(dec.decode(out.data(), n));
  // Surplus lengths beyond n are skipped here too, so *end lies past the whole length block.
  VAYL_ASSIGN_OR_RETURN(*end, dec.end_offset());
  return ok_status();
}

}  // namespace

Status decode_delta_length_byte_array(std::span<const uint8_t> data, size_t n, const EmitBytes& emit) {
  std::vector<int64_t> lengths;
  size_t pos = 0;
  VAYL_TRY(decode_lengths(data, n, lengths, &pos));
  for (size_t i = 0; i < n; ++i) {
    int64_t len = lengths[i];
    // pos never exceeds data.size(), so the subtraction cannot wrap, whereas pos + len could
    // overflow.
    if (len < 0 || uint64_t(len) > data.size() - pos) return dba_error("is truncated");
    emit(data.data() + pos, size_t(len));
    pos += size_t(len);
  }
  return ok_status();
}

Status decode_delta_byte_array(std::span<const uint8_t> data, size_t n, const EmitBytes& emit) {
  std::vector<int64_t> prefixes;
  size_t pos = 0;
  VAYL_TRY(decode_lengths(data, n, prefixes, &pos));
  std::vector<int64_t> suffixes;
  size_t spos = 0;
  auto rest = data.subspan(pos);
  VAYL_TRY(decode_lengths(rest, n, suffixes, &spos));
  std::string last, cur;
  for (size_t i = 0; i < n; ++i) {
    int64_t p = prefixes[i], s = suffixes[i];
    // last starts empty, so the first value must have prefix 0.
    if (p < 0 || size_t(p) > last.size()) return dba_error("has a prefix longer than the previous value");
    if (s < 0 || uint64_t(s) > rest.size() - spos) return dba_error("is truncated");
    // With last "hello", p = 3 and suffix "p", cur becomes "help".
    cur.assign(last, 0, size_t(p));
    cur.append(reinterpret_cast<const char*>(rest.data() + spos), size_t(s));
    spos += size_t(s);
    emit(reinterpret_cast<const uint8_t*>(cur.data()), cur.size());
    // Swapping keeps both buffers' capacity; the next assign overwrites the stale cur.
    std::swap(last, cur);
  }
  return ok_status();
}

}  // namespace vayl::parquet::encoding
