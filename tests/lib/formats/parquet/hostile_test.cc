// Damaged and hostile files: clear errors, no crash, bounded work. Runs under the sanitizers in CI.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "lib/formats/parquet/reader.h"
#include "lib/formats/parquet/thrift/compact.h"
#include "lib/formats/parquet/writer.h"
#include "lib/frame/compute.h"

namespace vayl::parquet {
namespace {

using Bytes = std::vector<uint8_t>;

// Opens the bytes as an in-memory file and decodes every column. An error from opening and an
// error from decoding both come back through the same Result, so callers tell them apart by the
// message.
Result<frame::Frame> read_bytes(Bytes bytes) {
  VAYL_ASSIGN_OR_RETURN(auto r, ParquetReader::open(memory_source(std::make_shared<Bytes>(std::move(bytes)))));
  return r->read();
}

// Opens the file without reading pages, so it shows what the footer checks alone refuse. A
// successful open gives an empty string, which makes a test that expects a message fail.
std::string open_error(Bytes bytes) {
  auto r = ParquetReader::open(memory_source(std::make_shared<Bytes>(std::move(bytes))));
  return r.ok() ? "" : r.error().display();
}

// Seven rows in groups of four, so the file has two row groups of 4 and 3 rows. The columns mix
// nulls, repeated values and an empty string. The write result is dereferenced unchecked, so the
// options passed in must be ones the writer accepts.
Bytes small_file(CompressionCodec codec, bool dictionary) {
  frame::Frame f({"n", "s", "d"},
                 {frame::make_int64_column({1, std::nullopt, 3, 3, 3, -7, 1000000}),
                  frame::make_text_column({"a", "bb", std::nullopt, "a", "ccc", "a", ""}),
                  frame::make_float64_column({0.5, 1.5, 2.5, std::nullopt, 0.5, 0.5, 9.0})});
  WriterOptions o;
  o.compression = codec;
  o.dictionary = dictionary;
  o.row_group_size = 4;
  return *write_parquet_buffer(f, o);
}

void append_magic(Bytes& b) {
  for (char ch : {'P', 'A', 'R', '1'}) b.push_back(uint8_t(ch));
}

// Copies the value in host byte order, which matches the little-endian footer length of the format
// on little-endian machines.
void append_u32(Bytes& b, uint32_t v) {
  uint8_t x[4];
  std::memcpy(x, &v, 4);
  b.insert(b.end(), x, x + 4);
}

// A copy of b with bytes replaced at pos.
Bytes poke(Bytes b, size_t pos, std::initializer_list<uint8_t> bytes) {
  // The vector was taken by value, so the caller's bytes stay as they were, and at() throws if the
  // patch would run past the end.
  for (uint8_t x : bytes) b.at(pos++) = x;
  return b;
}

// A file with the given footer bytes and nothing else.
Bytes with_footer(const Bytes& footer) {
  // The layout is magic, footer, four-byte footer length, magic. With no pages in between, the
  // footer starts at offset 4.
  Bytes b;
  append_magic(b);
  b.insert(b.end(), footer.begin(), footer.end());
  append_u32(b, uint32_t(footer.size()));
  append_magic(b);
  return b;
}

TEST(ParquetHostile, BadMagicShortFilesAndFooterLengths) {
  Bytes good = small_file(CompressionCodec::Zstd, true);
  // The undamaged file has to read first, otherwise the errors below would prove nothing about the
  // damage.
  ASSERT_TRUE(read_bytes(good).ok());
  EXPECT_EQ(open_error(Bytes(good.begin(), good.begin() + 4)), "not a parquet file: too short");
  EXPECT_EQ(open_error(poke(good, 0, {'X'})), "not a parquet file: bad magic bytes");
  // Changing the last byte turns the closing magic from PAR1 into PARE, the marker of a file with
  // an encrypted footer.
  EXPECT_EQ(open_error(poke(good, good.size() - 1, {'E'})), "encrypted parquet files are not supported");
  // The footer length sits eight bytes before the end. Read as little-endian, the new value is
  // 0xFFFFFFF0, almost 4 GiB and far more than the file holds.
  EXPECT_EQ(open_error(poke(good, good.size() - 8, {0xF0, 0xFF, 0xFF, 0xFF})),
            "parquet footer is truncated or its length is damaged");
  // Magic and length are both correct here, so the error has to come from parsing the footer
  // itself.
  Bytes garbage_footer = with_footer({0x15, 0x99, 0x99});
  EXPECT_NE(open_error(garbage_footer).find("parquet footer is damaged"), std::string::npos);
}

TEST(ParquetHostile, LyingCountsInTheFooterAreRefused) {
  // A footer whose schema list claims a billion elements in a few bytes.
  Bytes footer;
  thrift::CompactWriter w(footer);
  w.begin_struct();
  w.field_i32(1, 1);
  // Only the list header is written. No element follows and the struct is never closed, so the
  // input ends right after the claimed count.
  w.field_list(2, thrift::CType::Struct, 1000000000u);
  Bytes file = with_footer(footer);
  EXPECT_NE(open_error(file).find("truncated"), std::string::npos) << open_error(file);

  // Deeply nested unknown structs stop at the depth limit.
  Bytes deep;
  thrift::CompactWriter d(deep);
  d.begin_struct();
  for (int i = 0; i < 200; ++i) {
    d.field_struct(20);
    d.begin_struct();
  }
  // None of the 200 structs is closed either, so the depth limit has to stop the parser before it
  // reaches the end of the input and reports that instead.
  EXPECT_NE(open_error(with_footer(deep)).find("nesting too deep"), std::string::npos);

  // A schema whose child count overruns the element list.
  FileMetaData meta;
  SchemaElement root;
  root.name = "schema";
  // The root promises five children, but a single leaf follows it in the list.
  root.num_children = 5;
  SchemaElement leaf;
  leaf.name = "x";
  leaf.type = PhysicalType::Int32;
  meta.schema = {root, leaf};
  Bytes m;
  encode_file_metadata(meta, m);
  EXPECT_NE(open_error(with_footer(m)).find("child counts overrun"), std::string::npos);

  // A row group claiming more rows than the file, and a chunk pointing outside the file.
  meta.schema[0].num_children = 1;
  meta.num_rows = 10;
  RowGroup g;
  g.num_rows = 11;
  ColumnChunk c;
  c.meta_data.emplace();
  c.meta_data->type = PhysicalType::Int32;
  c.meta_data->data_page_offset = 4;
  // This size is wrong as well, but the first expected error is the one about rows: 11 in the
  // group against 10 in the file.
  c.meta_data->total_compressed_size = 1 << 30;
  c.meta_data->num_values = 10;
  g.columns = {c};
  meta.row_groups = {g};
  m.clear();
  encode_file_metadata(meta, m);
  EXPECT_EQ(open_error(with_footer(m)), "parquet row group row counts are damaged");
  // Now the row counts agree and the chunk bounds are what fails: offset 4 plus 2^30 bytes ends
  // far beyond this tiny file.
  meta.row_groups[0].num_rows = 10;
  m.clear();
  encode_file_metadata(meta, m);
  EXPECT_EQ(open_error(with_footer(m)), "parquet column chunk lies outside the file");
}

// `file` with its footer replaced by `meta`.
Bytes with_metadata(const Bytes& file, const FileMetaData& meta) {
  uint32_t footer_len;
  std::memcpy(&footer_len, file.data() + file.size() - 8, 4);
  // Cuts off the old footer and the eight bytes of length and magic after it. The opening magic
  // and the pages keep their positions, so the offsets stored in the metadata remain valid.
  Bytes out(file.begin(), file.end() - 8 - int64_t(footer_len));
  Bytes m;
  encode_file_metadata(meta, m);
  out.insert(out.end(), m.begin(), m.end());
  // The length is taken from the new encoding, since changed counts can make the footer longer or
  // shorter than the old one.
  append_u32(out, uint32_t(m.size()));
  append_magic(out);
  return out;
}

TEST(ParquetHostile, RowCountsBeyondTheChunksFailWithoutAllocatingForThem) {
  // A footer claiming 2^40 rows for chunks that hold a few: the read fails on the missing pages
  // instead of sizing columns for the claim, with one row group or several.
  for (int64_t group_rows : {int64_t(7), int64_t(4)}) {
    frame::Frame f({"n", "s", "b"}, {frame::make_int64_column({1, std::nullopt, 3, 3, 3, -7, 1000000}),
                                     frame::make_text_column({"a", "bb", std::nullopt, "a", "ccc", "a", ""}),
                                     frame::make_bool_column({true, false, true, std::nullopt, true, false, true})});
    WriterOptions o;
    o.row_group_size = group_rows;
    Bytes good = *write_parquet_buffer(f, o);
    uint32_t footer_len;
    std::memcpy(&footer_len, good.data() + good.size() - 8, 4);
    auto meta = decode_file_metadata(std::span<const uint8_t>(good.data() + good.size() - 8 - footer_len, footer_len));
    ASSERT_TRUE(meta.ok());
    const int64_t huge = int64_t(1) << 40;
    // The file total is kept equal to the sum of its groups, 2^41 for two groups. Otherwise
    // opening would refuse the footer and the read would never be tried.
    meta->num_rows = huge * int64_t(meta->row_groups.size());
    for (RowGroup& g : meta->row_groups) {
      g.num_rows = huge;
      for (ColumnChunk& c : g.columns) c.meta_data->num_values = huge;
    }
    auto reader = ParquetReader::open(memory_source(std::make_shared<Bytes>(with_metadata(good, *meta))));
    // Opening has to succeed, because the footer agrees with itself and only the pages contradict
    // it.
    ASSERT_TRUE(reader.ok()) << reader.error().display();
    // All columns are read first, then each one alone, so that a failure in one column cannot hide
    // how the others behave.
    for (const auto& columns : {std::optional<std::vector<std::string>>(),
                                std::optional<std::vector<std::string>>({"n"}), std::optional<std::vector<std::string>>({"s"}),
                                std::optional<std::vector<std::string>>({"b"})}) {
      auto back = (*reader)->read(columns);
      ASSERT_FALSE(back.ok());
      EXPECT_EQ(back.error().display(), "parquet page data ends before all values were read");
    }
  }
}

TEST(ParquetHostile, HugeDeclaredPageSizesFailWithoutAllocating) {
  // One INT32 column whose only page claims 2 GiB uncompressed and a billion values.
  Bytes file;
  append_magic(file);
  PageHeader ph;
  ph.type = PageType::DataPage;
  ph.uncompressed_page_size = INT32_MAX;
  // Matches the four body bytes appended after the header, so only the uncompressed size and the
  // value count are false.
  ph.compressed_page_size = 4;
  ph.data_page.emplace();
  ph.data_page->num_values = 1000000000;
  Bytes header;
  encode_page_header(ph, header);
  file.insert(file.end(), header.begin(), header.end());
  append_u32(file, 0);
  FileMetaData meta;
  SchemaElement root, leaf;
  root.name = "schema";
  root.num_children = 1;
  leaf.name = "x";
  leaf.type = PhysicalType::Int32;
  leaf.repetition = Repetition::Required;
  meta.schema = {root, leaf};
  meta.num_rows = 1000000000;
  RowGroup g;
  g.num_rows = meta.num_rows;
  ColumnChunk c;
  c.meta_data.emplace();
  c.meta_data->type = PhysicalType::Int32;
  c.meta_data->codec = CompressionCodec::Zstd;
  c.meta_data->data_page_offset = 4;
  // Covers the page header and its four-byte body exactly, so the chunk lies inside the file and
  // the read gets as far as the page header.
  c.meta_data->total_compressed_size = int64_t(header.size() + 4);
  c.meta_data->num_values = meta.num_rows;
  g.columns = {c};
  meta.row_groups = {g};
  Bytes m;
  encode_file_metadata(meta, m);
  file.insert(file.end(), m.begin(), m.end());
  append_u32(file, uint32_t(m.size()));
  append_magic(file);
  auto r = read_bytes(file);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "parquet page is larger than the supported size");
}

TEST(ParquetHostile, TruncatedAndBitFlippedFilesNeverCrash) {
  // A fixed seed gives the same damage on each run, so a failure can be repeated.
  std::mt19937 rng(1234);
  int flips_read = 0;
  for (auto codec : {CompressionCodec::Uncompressed, CompressionCodec::Snappy, CompressionCodec::Zstd,
                     CompressionCodec::Gzip}) {
    for (bool dictionary : {true, false}) {
      Bytes good = small_file(codec, dictionary);
      // Tries every proper prefix, starting with the empty file. Each one has lost the end of the
      // file, where the footer is looked up, so none may read.
      for (size_t n = 0; n < good.size(); ++n) {
        Bytes cut(good.begin(), good.begin() + n);
        EXPECT_FALSE(read_bytes(cut).ok()) << n;
      }
      for (int trial = 0; trial < 400; ++trial) {
        Bytes bad = good;
        int flips = 1 + int(rng() % 3);
        // One to three bits are flipped. Two flips can hit the same bit and cancel out, which is
        // harmless because the outcome of the read is not asserted.
        for (int k = 0; k < flips; ++k) bad[rng() % bad.size()] ^= uint8_t(1u << (rng() % 8));
        auto r = read_bytes(bad);
        if (r.ok()) ++flips_read;  // a flip inside a value is not detectable, and that is fine
      }
    }
  }
  // The count is informative only, and no number of readable files makes the test fail.
  SUCCEED() << flips_read << " damaged files still decoded";
}

// A file that cannot be opened gives an empty vector rather than an error, so callers check the
// size before using the bytes.
Bytes fixture(const std::string& name) {
  std::ifstream in(std::string(VAYL_FIXTURES_DIR) + "/parquet/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ParquetHostile, DamagedNestedAndV2FilesNeverCrash) {
  std::mt19937 rng(99);
  for (const char* name : {"nested_v1.parquet", "nested_v2.parquet", "plain_v2.parquet"}) {
    SCOPED_TRACE(name);
    Bytes good = fixture(name);
    ASSERT_GT(good.size(), 100u);
    auto whole = read_bytes(good);
    ASSERT_TRUE(whole.ok()) << whole.error().display();
    EXPECT_EQ(whole->num_rows(), 60);
    // Samples every seventh length, beginning with the empty file.
    for (size_t n = 0; n < good.size(); n += 7) {
      EXPECT_FALSE(read_bytes(Bytes(good.begin(), good.begin() + n)).ok()) << n;
    }
    // The results are dropped because a damaged file may still decode. The test is that 600 reads
    // per fixture finish without a crash or a sanitizer report.
    for (int trial = 0; trial < 600; ++trial) {
      Bytes bad = good;
      int flips = 1 + int(rng() % 4);
      for (int k = 0; k < flips; ++k) bad[rng() % bad.size()] ^= uint8_t(1u << (rng() % 8));
      (void)read_bytes(bad);
    }
  }
}

// Found by fuzzing: a DELTA_LENGTH_BYTE_ARRAY page whose last miniblock is cut short.
TEST(ParquetHostile, ShortFinalDeltaMiniblockIsAReadError) {
  Bytes file = fixture("delta-length-short-miniblock.parquet");
  // Pins the exact fixture, so a missing or replaced file fails here and not with a misleading
  // read error.
  ASSERT_EQ(file.size(), 4515u);
  auto r = read_bytes(file);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().display().find("parquet delta data"), std::string::npos) << r.error().display();
}

}  // namespace
}  // namespace vayl::parquet
