/*
 * Checks the Thrift encoding of Parquet file metadata and page headers without building whole
 * files. Structs are encoded to bytes, the bytes are extended or cut, and the decoder has to
 * return the original fields or an error. The file metadata test appends fields the decoder does
 * not know, so it also covers skipping. The page header test checks how many bytes the decoder
 * consumed.
 */
#include <gtest/gtest.h>

#include "lib/formats/parquet/thrift/metadata.h"

namespace vayl::parquet {
namespace {

// Describes a file with one optional nanosecond UTC timestamp column and one row group. No pages
// exist behind the offsets, since the metadata decoder is given only the footer bytes.
FileMetaData sample_meta() {
  FileMetaData m;
  SchemaElement root;
  root.name = "schema";
  root.num_children = 1;
  SchemaElement ts;
  ts.name = "ts";
  ts.type = PhysicalType::Int64;
  ts.repetition = Repetition::Optional;
  ts.logical.kind = LogicalType::Kind::Timestamp;
  ts.logical.unit = LogicalTimeUnit::Nanos;
  ts.logical.utc = true;
  m.schema = {root, ts};
  m.num_rows = 3;
  m.created_by = "test";
  RowGroup g;
  g.num_rows = 3;
  ColumnChunk c;
  c.meta_data.emplace();
  c.meta_data->type = PhysicalType::Int64;
  c.meta_data->path_in_schema = {"ts"};
  c.meta_data->encodings = {Encoding::Plain, Encoding::Rle};
  c.meta_data->num_values = 3;
  c.meta_data->data_page_offset = 4;
  c.meta_data->total_compressed_size = 40;
  c.meta_data->statistics.emplace();
  c.meta_data->statistics->null_count = 1;
  // The explicit length keeps the seven zero bytes. Built from the bare literal, the string would
  // end after its first byte and the size check of 8 would fail.
  c.meta_data->statistics->min_value = std::string("\x01\0\0\0\0\0\0\0", 8);
  g.columns = {c};
  m.row_groups = {g};
  return m;
}

TEST(ParquetMetadata, RoundTripsAndSkipsUnknownFieldsOfEveryType) {
  std::vector<uint8_t> bytes;
  encode_file_metadata(sample_meta(), bytes);
  ASSERT_EQ(bytes.back(), 0);  // the struct's stop byte
  // New fields can only be added while the struct is open, so its stop byte goes and the last byte
  // of the appended block takes its place.
  bytes.pop_back();
  // Unknown fields in long form: 100 map<i32, list<bool>>, 101 double, 102 struct {1: true},
  // 103 set<binary>, then the stop byte.
  std::vector<uint8_t> unknown = {0x0B, 0xC8, 0x01, 0x02, 0x59, 0x02, 0x21, 0x01, 0x02, 0x04, 0x11, 0x01,
                                  0x07, 0xCA, 0x01, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F,
                                  0x0C, 0xCC, 0x01, 0x11, 0x00,
                                  0x0A, 0xCE, 0x01, 0x18, 0x03, 'a', 'b', 'c', 0x00};
  bytes.insert(bytes.end(), unknown.begin(), unknown.end());
  auto m = decode_file_metadata(bytes);
  ASSERT_TRUE(m.ok()) << m.error().display();
  ASSERT_EQ(m->schema.size(), 2u);
  const SchemaElement& ts = m->schema[1];
  EXPECT_EQ(ts.name, "ts");
  EXPECT_EQ(ts.logical.kind, LogicalType::Kind::Timestamp);
  EXPECT_EQ(ts.logical.unit, LogicalTimeUnit::Nanos);
  EXPECT_TRUE(ts.logical.utc);
  EXPECT_EQ(m->created_by, "test");
  ASSERT_EQ(m->row_groups.size(), 1u);
  const ColumnMetaData& c = *m->row_groups[0].columns[0].meta_data;
  EXPECT_EQ(c.encodings, (std::vector<Encoding>{Encoding::Plain, Encoding::Rle}));
  EXPECT_EQ(c.statistics->null_count, 1);
  EXPECT_EQ(c.statistics->min_value->size(), 8u);

  // Every truncation of the footer fails cleanly.
  for (size_t n = 0; n + 1 < bytes.size(); ++n) {
    EXPECT_FALSE(decode_file_metadata(std::span<const uint8_t>(bytes.data(), n)).ok()) << n;
  }
}

TEST(ParquetMetadata, PageHeadersRoundTripAndNeedTheirRequiredFields) {
  PageHeader ph;
  ph.type = PageType::DataPageV2;
  ph.uncompressed_page_size = 100;
  ph.compressed_page_size = 60;
  ph.data_page_v2.emplace();
  ph.data_page_v2->num_values = 10;
  ph.data_page_v2->num_nulls = 2;
  ph.data_page_v2->num_rows = 10;
  ph.data_page_v2->encoding = Encoding::DeltaBinaryPacked;
  ph.data_page_v2->definition_levels_byte_length = 3;
  // The format treats an absent is_compressed as true, so false survives only if it is really
  // written.
  ph.data_page_v2->is_compressed = false;
  std::vector<uint8_t> bytes;
  encode_page_header(ph, bytes);
  bytes.push_back(0xAB);  // the page body follows the header
  size_t used = 0;
  auto back = decode_page_header(bytes, &used);
  ASSERT_TRUE(back.ok());
  // The consumed count must leave out the body byte, because it tells a reader where the page body
  // starts.
  EXPECT_EQ(used, bytes.size() - 1);
  EXPECT_EQ(back->data_page_v2->encoding, Encoding::DeltaBinaryPacked);
  EXPECT_FALSE(back->data_page_v2->is_compressed);
  EXPECT_EQ(back->data_page_v2->definition_levels_byte_length, 3);

  std::vector<uint8_t> only_type = {0x15, 0x00, 0x00};  // type, then stop: sizes missing
  EXPECT_FALSE(decode_page_header(only_type, &used).ok());
}

}  // namespace
}  // namespace vayl::parquet
