/*
 * Turns the present values of a column chunk into compressed Parquet pages with headers, gathered
 * in one byte buffer beside the chunk's metadata. Validity bits first become one level byte per
 * row, and for_each_page cuts these into pages while keeping the matching position among the
 * present values. A ChunkAssembler takes an optional dictionary page first, then data pages, then
 * finish, which hands the chunk out. Every page goes through emit, which alone appends to the
 * chunk's bytes and adds to its size totals. Page scratch is borrowed from a per-thread store and
 * returned on destruction.
 */
#include "lib/formats/parquet/writer/chunk_encoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "lib/base/bit_count.h"
#include "lib/formats/parquet/encoding/bit_pack.h"
#include "lib/formats/parquet/encoding/rle.h"

namespace vayl::parquet::writer_detail {

namespace {

// The eight bytes (0 or 1, lowest bit first) of each validity byte value.
constexpr std::array<std::array<uint8_t, 8>, 256> kBitBytes = [] {
  std::array<std::array<uint8_t, 8>, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    for (unsigned i = 0; i < 8; ++i) t[b][i] = uint8_t((b >> i) & 1u);
  }
  return t;
}();

// Writes bit (offset + i) of `bits` as out[i] (0 or 1) for i in [0, rows); returns the set bits.
// Whole bytes go eight rows at a time.
int64_t unpack_validity(const uint8_t* bits, int64_t offset, int64_t rows, uint8_t* out) {
  int64_t set = 0;
  int64_t i = 0;
  // Single rows until the bit position reaches a byte boundary. With offset 5 and 20 rows, bits 5
  // to 7 go here, two whole bytes cover the next 16 rows, and the last loop takes the one row
  // left.
  for (; i < rows && ((offset + i) & 7) != 0; ++i) {
    out[i] = uint8_t(frame::bit_get(bits, offset + i));
    set += out[i];
  }
  const uint8_t* byte = bits + ((offset + i) >> 3);
  for (; i + 8 <= rows; i += 8, ++byte) {
    std::memcpy(out + i, kBitBytes[*byte].data(), 8);
    set += bit_count(*byte);
  }
  for (; i < rows; ++i) {
    out[i] = uint8_t(frame::bit_get(bits, offset + i));
    set += out[i];
  }
  return set;
}

}  // namespace

int64_t total_rows(std::span<const ColumnRows> pieces) {
  int64_t n = 0;
  for (const ColumnRows& p : pieces) n += p.rows;
  return n;
}

std::vector<uint8_t> definition_levels(std::span<const ColumnRows> pieces, int64_t* nulls) {
  // Levels start as all present, so a piece without validity needs no work; only null-typed pieces
  // and those with validity bits are written over.
  std::vector<uint8_t> def(size_t(total_rows(pieces)), 1);
  int64_t n = 0;
  size_t at = 0;
  for (const ColumnRows& p : pieces) {
    const frame::Column& column = *p.column;
    uint8_t* out = def.data() + at;
    if (column.type().id == frame::TypeId::Null) {
      std::fill(out, out + p.rows, 0);
      n += p.rows;
    } else if (column.has_validity()) {
      n += p.rows - unpack_validity(column.validity_bits(), p.offset, p.rows, out);
    }
    at += size_t(p.rows);
  }
  *nulls = n;
  return def;
}

Result<compress::Codec> writer_codec(CompressionCodec codec) {
  switch (codec) {
    case CompressionCodec::Uncompressed: return compress::Codec::None;
    case CompressionCodec::Snappy: return compress::Codec::Snappy;
    case CompressionCodec::Gzip: return compress::Codec::Gzip;
    case CompressionCodec::Zstd: return compress::Codec::Zstd;
    case CompressionCodec::Brotli: return compress::Codec::Brotli;
    case CompressionCodec::Lz4Raw: return compress::Codec::Lz4Raw;
    default: break;
  }
  return Error::message("unsupported parquet write codec " + std::to_string(int(codec)));
}

int64_t rows_per_page(const WriterOptions& options, double bytes_per_value) {
  // The floor of an eighth of a byte keeps the division defined for zero-width dictionary indices.
  // At a page size of 1 MiB, 100-byte values give 10485 rows, while zero-width ones reach the
  // upper clamp of 1048576.
  double n = double(options.data_page_size) / std::max(bytes_per_value, 0.125);
  return std::clamp<int64_t>(int64_t(n), 1024, int64_t(1) << 20);
}

bool dictionary_pays(double dictionary_bytes, size_t entries, size_t values, double plain_bytes,
                     const WriterOptions& options) {
  // Dictionary page plus bit-packed indices, leaving out run lengths and page headers. With 1000
  // entries taking 14000 bytes and 100000 values, the indices need 10 bits each, so the cost is
  // 14000 + 125000 = 139000 bytes.
  double cost = dictionary_bytes + double(values) * index_bit_width(entries) / 8.0;
  double factor = options.compression == CompressionCodec::Uncompressed ? 1.0 : 0.5;
  return cost < plain_bytes * factor;
}

// Zero or one entry needs no bits, and the test also keeps n - 1 from wrapping at n = 0.
int index_bit_width(size_t n) { return n <= 1 ? 0 : encoding::bit_width_of(uint64_t(n - 1)); }

void append_rle_with_length(std::span<const uint8_t> values, int bit_width, PageBytes& out) {
  // The length is known only after encoding, so four bytes are held open and filled in afterwards.
  // Their place is kept as an offset because growing the buffer may move it.
  size_t at = out.size();
  out.resize(at + 4);
  encoding::rle_encode(values, bit_width, out);
  uint32_t len = uint32_t(out.size() - at - 4);
  std::memcpy(out.data() + at, &len, 4);
}

Status for_each_page(const std::vector<uint8_t>& def, int64_t rows_per_page,
                     const std::function<Status(std::span<const uint8_t>, size_t, size_t)>& page) {
  int64_t rows = int64_t(def.size());
  size_t k = 0;
  for (int64_t a = 0; a < rows; a += rows_per_page) {
    int64_t b = std::min(rows, a + rows_per_page);
    std::span<const uint8_t> page_def(def.data() + a, size_t(b - a));
    size_t present = 0;
    // Levels are 0 or 1, so their sum is the count of present values. Levels 1 0 1 1 1 in pages of
    // two rows give (first, present) of (0, 1), (1, 2) and (3, 1).
    for (uint8_t d : page_def) present += d;
    VAYL_TRY(page(page_def, k, present));
    k += present;
  }
  return ok_status();
}

Status dictionary_data_pages(ChunkAssembler& out, const std::vector<uint8_t>& def, const std::vector<uint32_t>& idx,
                             size_t dictionary_size, const WriterOptions& options) {
  int width = index_bit_width(dictionary_size);
  return for_each_page(def, rows_per_page(options, width / 8.0), [&](auto page_def, size_t k, size_t present) {
    return out.data_page(page_def, Encoding::RleDictionary, [&](PageBytes& buf) {
      // The page's values open with the index bit width in one byte, which a reader needs before
      // it can decode the runs. The indices are per present value, not per row, hence the slice at
      // k.
      buf.push_back(uint8_t(width));
      encoding::rle_encode(std::span<const uint32_t>(idx.data() + k, present), width, buf);
    });
  });
}

namespace {

// Spare page scratch of this thread. A thread keeps two (an encode may nest in another's wait on
// the pool), each at most kKeptScratchBytes, so a thread holds a few MiB at the default page size.
constexpr size_t kKeptScratch = 2;
constexpr size_t kKeptScratchBytes = size_t(8) << 20;
thread_local std::vector<std::unique_ptr<PageScratch>> spare_scratch;

std::unique_ptr<PageScratch> take_scratch() {
  if (spare_scratch.empty()) return std::make_unique<PageScratch>();
  std::unique_ptr<PageScratch> s = std::move(spare_scratch.back());
  spare_scratch.pop_back();
  return s;
}

void keep_scratch(std::unique_ptr<PageScratch> s) {
  // Scratch that is not kept is freed on return. The limit counts capacity rather than size, so
  // one unusually large page does not pin its memory to the thread.
  if (!s || spare_scratch.size() >= kKeptScratch ||
      s->page.capacity() + s->packed.capacity() + s->header.capacity() > kKeptScratchBytes) {
    return;
  }
  s->page.clear();
  s->packed.clear();
  s->header.clear();
  spare_scratch.push_back(std::move(s));
}

}  // namespace

ChunkAssembler::~ChunkAssembler() { keep_scratch(std::move(scratch_)); }

ChunkAssembler::ChunkAssembler(const SchemaElement& leaf, const WriterOptions& options)
    : options_(options),
      codec_(compress::Codec::None),
      required_(leaf.repetition == Repetition::Required),
      scratch_(take_scratch()) {
  // The leaf must have its physical type set, since it is dereferenced unchecked.
  chunk_.meta.type = *leaf.type;
  chunk_.meta.path_in_schema = {leaf.name};
  chunk_.meta.codec = options.compression;
  chunk_.meta.data_page_offset = 0;
  codec_ = writer_codec(options.compression).ok() ? *writer_codec(options.compression) : compress::Codec::None;
}

Status ChunkAssembler::emit(PageType type, PageBytes& page, const std::function<void(PageHeader&)>& fill) {
  constexpr size_t kMaxPage = size_t(INT32_MAX);
  // Page sizes are stored as signed 32-bit numbers in the header, so a larger page is refused
  // before the cast below.
  if (page.size() > kMaxPage) return Error::message("parquet page is too large to write");
  PageHeader ph;
  ph.type = type;
  ph.uncompressed_page_size = int32_t(page.size());
  fill(ph);
  std::vector<uint8_t>& header = scratch_->header;
  frame::Buffer& bytes = chunk_.bytes;
  const size_t at = bytes.size();
  // data_page sets these flags only after emit succeeds, so the first data page finds both unset
  // and records its own start. A dictionary page before it is excluded by type.
  if (type != PageType::DictionaryPage && !has_plain_ && !chunk_.has_dictionary) {
    chunk_.meta.data_page_offset = int64_t(at);
  }
  const size_t bound = compress::compress_bound(codec_, page.size());
  size_t body = 0;
  // A zero bound sends a codec to the streamed branch, except for no codec at all, where the bound
  // may be zero just because the page is empty.
  if (bound > 0 || codec_ == compress::Codec::None) {
    // The body is compressed in place after its header, whose length depends on the body's:
    // the room left is that of a header for a body of the bound's length, and the body moves only
    // when its real header is shorter (small pages; a 1 MiB page's length varint is as long).
    ph.compressed_page_size = int32_t(std::min(bound, kMaxPage));
    header.clear();
    encode_page_header(ph, header);
    const size_t room = header.size();
    bytes.resize_uninitialized(at + room + bound);
    Result<size_t> n = compress::compress_into(codec_, page, bytes.data() + at + room, bound, options_.compression_level);
    if (n.ok() && *n > kMaxPage) n = Error::message("parquet page is too large to write");
    if (!n.ok()) {
      // Drops the reserved room, so a failed page leaves the chunk's bytes as they were.
      bytes.resize_uninitialized(at);
      return n.take_error();
    }
    body = *n;
    ph.compressed_page_size = int32_t(body);
    header.clear();
    encode_page_header(ph, header);
    // As a varint, a bound of 120 takes two bytes and a body of 50 takes one, so the body then
    // moves down by one. The ranges overlap, which calls for memmove.
    if (header.size() != room) std::memmove(bytes.data() + at + header.size(), bytes.data() + at + room, body);
    std::memcpy(bytes.data() + at, header.data(), header.size());
    bytes.resize_uninitialized(at + header.size() + body);
  } else {
    // A streamed codec: compressed to the scratch, then placed after its header.
    std::vector<uint8_t>& packed = scratch_->packed;
    packed.clear();
    VAYL_TRY(compress::compress(codec_, page, packed, options_.compression_level));
    if (packed.size() > kMaxPage) return Error::message("parquet page is too large to write");
    body = packed.size();
    ph.compressed_page_size = int32_t(body);
    header.clear();
    encode_page_header(ph, header);
    bytes.append(header.data(), header.size());
    bytes.append(packed.data(), packed.size());
  }
  // Both totals include the final header, so they differ only by what compression saved on the
  // bodies.
  chunk_.meta.total_uncompressed_size += int64_t(header.size() + page.size());
  chunk_.meta.total_compressed_size += int64_t(header.size() + body);
  return ok_status();
}

Status ChunkAssembler::dictionary_page(std::span<const uint8_t> plain_values, int32_t count) {
  PageBytes& page = scratch_->page;
  page.assign(plain_values.begin(), plain_values.end());
  VAYL_TRY(emit(PageType::DictionaryPage, page, [&](PageHeader& ph) {
    ph.dictionary_page.emplace();
    ph.dictionary_page->num_values = count;
    ph.dictionary_page->encoding = Encoding::Plain;
  }));
  // Offsets count from the start of this chunk's bytes, so the fixed zero holds only if the
  // dictionary page is written before any data page.
  chunk_.meta.dictionary_page_offset = 0;
  has_dict_ = true;
  return ok_status();
}

Status ChunkAssembler::data_page(std::span<const uint8_t> def, Encoding encoding,
                                 const std::function<void(PageBytes&)>& append_values) {
  PageBytes& page = scratch_->page;
  page.clear();
  // Levels come before the values in the page body, one bit wide since a row is either present or
  // null.
  if (!required_) append_rle_with_length(def, 1, page);
  append_values(page);
  VAYL_TRY(emit(PageType::DataPage, page, [&](PageHeader& ph) {
    ph.data_page.emplace();
    // Counts rows, nulls included, not just the values appended.
    ph.data_page->num_values = int32_t(def.size());
    ph.data_page->encoding = encoding;
    ph.data_page->definition_level_encoding = Encoding::Rle;
    ph.data_page->repetition_level_encoding = Encoding::Rle;
  }));
  if (encoding == Encoding::Plain) has_plain_ = true;
  if (encoding == Encoding::RleDictionary) chunk_.has_dictionary = true;
  return ok_status();
}

EncodedChunk ChunkAssembler::finish(int64_t num_values, Statistics stats) {
  chunk_.meta.num_values = num_values;
  chunk_.meta.statistics = std::move(stats);
  std::vector<Encoding>& enc = chunk_.meta.encodings;
  if (has_dict_) enc.push_back(Encoding::Plain);  // the dictionary page
  if (chunk_.has_dictionary) enc.push_back(Encoding::RleDictionary);
  // Plain is listed once even when both the dictionary page and some data pages use it. A
  // dictionary chunk gives Plain, RleDictionary, Rle; a plain one gives Plain, Rle.
  if (has_plain_ && !has_dict_) enc.push_back(Encoding::Plain);
  enc.push_back(Encoding::Rle);
  // Until here the flag meant that a dictionary-encoded data page was written; the caller gets
  // whether a dictionary page exists. The chunk is then moved out, so finish must be the last call
  // and made once.
  chunk_.has_dictionary = has_dict_;
  return std::move(chunk_);
}

}  // namespace vayl::parquet::writer_detail
