/*
 * Writes frames to Parquet, reads them back and compares the result cell by cell. Most tests build
 * their data with a seeded generator, write it to a memory buffer, open a reader on that buffer
 * and compare through one shared helper. Partial reads are compared with a slice or projection of
 * the source frame, so the frame is the reference for row ranges and column order. Further tests
 * cover errors from damaged chunks, the choice of dictionary encoding, special floats and the
 * repair of invalid text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>

#include "lib/formats/parquet/reader.h"
#include "lib/formats/parquet/writer.h"
#include "lib/frame/compute.h"

namespace vayl::parquet {
namespace {

using frame::Column;
using frame::ColumnBuilder;
using frame::DataType;
using frame::Frame;
using frame::TimeUnit;

// A frame with one column of every writable type; every third row null, plus edge values.
Frame all_types_frame(int64_t rows, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<DataType> types = {
      DataType::boolean(), DataType::int8(),    DataType::int16(),   DataType::int32(),
      DataType::int64(),   DataType::uint8(),   DataType::uint16(),  DataType::uint32(),
      DataType::uint64(),  DataType::float32(), DataType::float64(), DataType::text(),
      DataType::binary(),  DataType::date(),    DataType::time(),    DataType::datetime(TimeUnit::Milli),
      DataType::datetime(TimeUnit::Micro, "UTC"), DataType::datetime(TimeUnit::Nano),
      DataType::decimal(9, 2), DataType::decimal(18, 4), DataType::decimal(38, 10), DataType::null()};
  std::vector<std::string> names;
  std::vector<Column> cols;
  for (size_t c = 0; c < types.size(); ++c) {
    ColumnBuilder b(types[c], rows);
    for (int64_t i = 0; i < rows; ++i) {
      // Drawn before the null test, so each cell uses up one random number whether or not it ends
      // up null.
      uint64_t r = rng();
      // Adding the column index staggers the nulls: row 0 is null in columns 0, 3 and 6, row 1 in
      // columns 2, 5 and 8. The Null type can hold nothing else.
      if (types[c].id == frame::TypeId::Null || (i + int64_t(c)) % 3 == 0) {
        b.append_null();
        continue;
      }
      // Few distinct values in even columns (dictionary), many in odd ones (plain).
      if (c % 2 == 0) r %= 7;
      switch (types[c].id) {
        case frame::TypeId::Boolean: b.append_bool(r & 1); break;
        case frame::TypeId::Int8: b.append_value<int8_t>(int8_t(r)); break;
        case frame::TypeId::Int16: b.append_value<int16_t>(int16_t(r)); break;
        case frame::TypeId::Int32: b.append_value<int32_t>(int32_t(r)); break;
        case frame::TypeId::Int64: b.append_value<int64_t>(int64_t(r)); break;
        case frame::TypeId::UInt8: b.append_value<uint8_t>(uint8_t(r)); break;
        case frame::TypeId::UInt16: b.append_value<uint16_t>(uint16_t(r)); break;
        case frame::TypeId::UInt32: b.append_value<uint32_t>(uint32_t(r)); break;
        case frame::TypeId::UInt64: b.append_value<uint64_t>(r); break;
        // Values below 100000 divided by 8 are exact in a float, so no rounding enters the
        // comparison.
        case frame::TypeId::Float32: b.append_value<float>(float(int64_t(r % 100000)) / 8.0f); break;
        case frame::TypeId::Float64: b.append_value<double>(double(int64_t(r)) / 3.0); break;
        // The text contains a two-byte character but is valid UTF-8. Invalid text would be
        // repaired on reading and no longer equal the source.
        case frame::TypeId::Text: b.append_text("t\xc3\xa9xt-" + std::to_string(r % 1000)); break;
        // The explicit length keeps the leading zero byte. The 0xff after it is not valid UTF-8
        // and has to come back unchanged, because binary values are not text.
        case frame::TypeId::Binary: b.append_text(std::string("\0\xff", 2) + std::to_string(r)); break;
        case frame::TypeId::Date: b.append_value<int32_t>(int32_t(r % 100000) - 50000); break;
        case frame::TypeId::Time: b.append_value<int64_t>(int64_t(r % 86400000000000ull)); break;
        // The shift keeps the value below 2^56, so the cast cannot turn negative, and the
        // subtraction then spreads values to both sides of zero. In an even column r is below 7,
        // so the shift gives 0 and all its values are -2^54.
        case frame::TypeId::Datetime: b.append_value<int64_t>(int64_t(r >> 8) - (int64_t(1) << 54)); break;
        case frame::TypeId::Decimal: {
          // The remainder has at most nine digits, which fits the smallest precision used, 9.
          frame::int128 v = frame::int128(int64_t(r)) % 1000000000;
          // Wide decimals are scaled by 10^21, which gives up to 30 digits: too many for 64 bits
          // but within 38. The product is formed from left to right starting with the 128-bit v,
          // since 10^18 times 1000 alone would overflow a 64-bit integer.
          if (types[c].precision > 18) v = v * 1000000000000000000LL * 1000 + 7;
          // Gives even columns negative values too, where r is only 0 to 6: r = 3 becomes -3 at
          // precision 9.
          if (r & 1) v = -v;
          b.append_value<frame::int128>(v);
          break;
        }
        default: b.append_null();
      }
    }
    // The index keeps names unique and lets tests pick a column by its position in the type list.
    names.push_back("c" + std::to_string(c) + "_" + types[c].to_string());
    cols.push_back(b.finish());
  }
  return Frame(names, cols);
}

void expect_frames_equal(const Frame& a, const Frame& b) {
  // Names and row counts are asserted before the loops, so both frames can be indexed with the
  // same column and row. A failed assertion leaves only this helper, and the calling test goes on.
  ASSERT_EQ(a.names(), b.names());
  ASSERT_EQ(a.num_rows(), b.num_rows());
  for (size_t c = 0; c < a.num_columns(); ++c) {
    EXPECT_EQ(a.column(c).type(), b.column(c).type()) << a.name(c);
    for (int64_t i = 0; i < a.num_rows(); ++i) {
      ASSERT_TRUE(frame::values_equal(a.column(c), i, b.column(c), i))
          << a.name(c) << " row " << i << ": " << frame::value_to_text(a.column(c), i).value_or("null") << " vs "
          << frame::value_to_text(b.column(c), i).value_or("null");
    }
  }
}

TEST(ParquetRoundTrip, EveryTypeEveryCodecSeveralRowGroups) {
  Frame f = all_types_frame(5000, 1);
  for (auto codec : {CompressionCodec::Uncompressed, CompressionCodec::Snappy, CompressionCodec::Gzip,
                     CompressionCodec::Zstd, CompressionCodec::Brotli, CompressionCodec::Lz4Raw}) {
    SCOPED_TRACE(int(codec));
    WriterOptions o;
    o.compression = codec;
    // Groups starting inside a bitmap byte are read per group and joined; groups starting on one
    // are decoded straight into the joined column (Snappy and Brotli here).
    o.row_group_size = codec == CompressionCodec::Snappy || codec == CompressionCodec::Brotli ? 1256 : 1500;
    o.data_page_size = 2000;  // several pages per chunk
    auto bytes = write_parquet_buffer(f, o);
    ASSERT_TRUE(bytes.ok()) << bytes.error().display();
    auto reader = ParquetReader::open(memory_source(std::make_shared<std::vector<uint8_t>>(std::move(*bytes))));
    ASSERT_TRUE(reader.ok()) << reader.error().display();
    // Both sizes give four groups of the 5000 rows. Groups of 1256 start at multiples of 8, while
    // groups of 1500 start at rows such as 1500, which is 4 past a multiple of 8.
    EXPECT_EQ((*reader)->num_row_groups(), 4);
    auto back = (*reader)->read();
    ASSERT_TRUE(back.ok()) << back.error().display();
    expect_frames_equal(f, *back);
  }
}

// The columns `names` of f (all of them when absent).
Frame columns_of(const Frame& f, const std::optional<std::vector<std::string>>& names) {
  if (!names) return f;
  std::vector<Column> cols;
  // Each name has to exist in the frame, as the lookup result is dereferenced unchecked. The
  // columns come out in the order asked for, not in frame order.
  for (const auto& n : *names) cols.push_back(*f.find(n));
  return Frame(*names, cols);
}

std::unique_ptr<ParquetReader> open_buffer(std::vector<uint8_t> bytes) {
  auto reader = ParquetReader::open(memory_source(std::make_shared<std::vector<uint8_t>>(std::move(bytes))));
  // A fatal assertion cannot be used in a function that returns a value, so the failure is
  // recorded here and null is returned. Callers assert on the pointer before using it.
  EXPECT_TRUE(reader.ok()) << reader.error().display();
  return reader.ok() ? std::move(reader).value() : nullptr;
}

TEST(ParquetRoundTrip, RunsOfRowGroupsReadAsTheirRowsOfTheWholeFile) {
  // A run of groups is decoded chunk after chunk into one column per field, or (a few fields, so
  // that every worker has a task) in several runs joined after. Groups of 499 rows start inside
  // validity bytes, groups of 500 on them; ten groups give runs of one to several groups.
  Frame f = all_types_frame(5000, 5);
  // Covers all columns and selections of one, two and three. The last selection names column 6
  // after 12 and 17, so the result must follow the request and not the file.
  const std::vector<std::optional<std::vector<std::string>>> projections = {
      std::nullopt, std::vector<std::string>{f.name(11)}, std::vector<std::string>{f.name(4)},
      std::vector<std::string>{f.name(0), f.name(19)}, std::vector<std::string>{f.name(12), f.name(17), f.name(6)}};
  for (int64_t group_rows : {499, 500}) {
    WriterOptions o;
    o.row_group_size = group_rows;
    o.data_page_size = 1000;
    auto bytes = write_parquet_buffer(f, o);
    ASSERT_TRUE(bytes.ok()) << bytes.error().display();
    auto reader = open_buffer(std::move(*bytes));
    ASSERT_TRUE(reader);
    const int ng = reader->num_row_groups();
    // Rounds up: 499 rows per group give 11 groups, the last with 10 rows, and 500 give exactly
    // 10.
    ASSERT_EQ(ng, int((5000 + group_rows - 1) / group_rows));
    // Ranges exclude their end, so {3, 3} is an empty run, which must succeed with the right
    // columns and no rows.
    for (auto [first, last] : {std::pair{0, ng}, {1, 8}, {2, 3}, {ng - 1, ng}, {0, 1}, {3, 3}}) {
      for (const auto& projection : projections) {
        SCOPED_TRACE(testing::Message() << group_rows << " rows per group, groups " << first << ".." << last << ", "
                                        << (projection ? projection->size() : 0) << " columns");
        auto back = reader->read_row_groups(first, last, projection);
        ASSERT_TRUE(back.ok()) << back.error().display();
        const int64_t from = int64_t(first) * group_rows;
        // The minimum trims a run that includes a short last group: 11 groups of 499 would reach
        // row 5489, but the frame ends at 5000.
        const int64_t rows = std::min<int64_t>(5000, int64_t(last) * group_rows) - from;
        expect_frames_equal(columns_of(frame::slice(f, from, rows), projection), *back);
      }
    }
  }
}

TEST(ParquetRoundTrip, ADamagedChunkLateInARunGivesTheErrorOfTheGroupByGroupRead) {
  Frame f = all_types_frame(4000, 6);
  WriterOptions o;
  o.row_group_size = 1000;
  o.compression = CompressionCodec::Zstd;
  auto bytes = write_parquet_buffer(f, o);
  ASSERT_TRUE(bytes.ok()) << bytes.error().display();
  // The page header of each damaged column's chunk in group 2 becomes an invalid field header.
  for (int column : {11, 4, 0}) {
    SCOPED_TRACE(f.name(size_t(column)));
    std::vector<uint8_t> bad = *bytes;
    {
      // An undamaged copy is opened just to look up where the data page starts, and the byte at
      // that offset is then overwritten in the bad copy.
      auto good = open_buffer(*bytes);
      ASSERT_TRUE(good);
      bad[size_t(good->metadata().row_groups[2].columns[size_t(column)].meta_data->data_page_offset)] = 0xFF;
    }
    auto reader = open_buffer(std::move(bad));
    ASSERT_TRUE(reader);
    // Reads the damaged column among all others, alone, and behind an intact one.
    for (const auto& projection : {std::optional<std::vector<std::string>>(),
                                   std::optional<std::vector<std::string>>({f.name(size_t(column))}),
                                   std::optional<std::vector<std::string>>({f.name(7), f.name(size_t(column))})}) {
      // The error found when scanning from group 0 is the reference for all the runs below.
      Status whole = reader->first_read_error(0, projection);
      ASSERT_FALSE(whole.ok());
      // Every one of these runs includes group 2, so where a run starts or ends must not change
      // the reported error.
      for (auto [first, last] : {std::pair{0, 4}, {1, 3}, {2, 3}, {2, 4}}) {
        auto run = reader->read_row_groups(first, last, projection);
        ASSERT_FALSE(run.ok()) << first << ".." << last;
        EXPECT_EQ(run.error().display(), whole.error().display()) << first << ".." << last;
      }
      // Groups 0 and 1 hold rows 0 to 1999 and come before the damage, so they still have to read
      // correctly.
      auto before = reader->read_row_groups(0, 2, projection);
      ASSERT_TRUE(before.ok()) << before.error().display();
      expect_frames_equal(columns_of(frame::slice(f, 0, 2000), projection), *before);
    }
  }
}

TEST(ParquetRoundTrip, RowRangeWritesOnlyThoseRowsInRowGroupsFromItsStart) {
  // An odd start and group size put every group boundary inside a validity byte of the frame.
  Frame f = all_types_frame(5000, 4);
  std::string path = ::testing::TempDir() + "/parquet_row_range.parquet";
  WriterOptions o;
  o.row_group_size = 999;
  // Besides a range in the middle and the whole frame, this takes the last row alone and an empty
  // range starting at the end, which is valid and writes no row group.
  for (auto [first, rows] : {std::pair<int64_t, int64_t>{1701, 2500}, {0, 5000}, {4999, 1}, {5000, 0}}) {
    SCOPED_TRACE(first);
    ASSERT_TRUE(write_parquet_rows(f, first, rows, path, o).ok());
    auto reader = ParquetReader::open(path);
    ASSERT_TRUE(reader.ok()) << reader.error().display();
    // Adding 998 before dividing rounds up: 2500 rows give 3 groups, 5000 give 6 and 0 give none.
    EXPECT_EQ((*reader)->num_row_groups(), (rows + 998) / 999);
    auto back = (*reader)->read();
    ASSERT_TRUE(back.ok()) << back.error().display();
    expect_frames_equal(frame::slice(f, first, rows), *back);
  }
  // Rows 4000 to 5000 would need 5001 rows in the frame, one more than it has.
  auto outside = write_parquet_rows(f, 4000, 1001, path, o);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().display(), "parquet writer row range lies outside the frame");
  std::filesystem::remove(path);
}

TEST(ParquetRoundTrip, DictionaryOffAndProjection) {
  Frame f = all_types_frame(300, 2);
  WriterOptions o;
  o.dictionary = false;
  auto bytes = write_parquet_buffer(f, o);
  ASSERT_TRUE(bytes.ok());
  auto reader = ParquetReader::open(memory_source(std::make_shared<std::vector<uint8_t>>(std::move(*bytes))));
  ASSERT_TRUE(reader.ok());
  auto all = (*reader)->read();
  ASSERT_TRUE(all.ok()) << all.error().display();
  expect_frames_equal(f, *all);
  // The request reverses the file order, and the names check below requires the columns back in
  // the requested order.
  std::vector<std::string> pick = {f.name(11), f.name(3)};
  auto part = (*reader)->read(pick);
  ASSERT_TRUE(part.ok()) << part.error().display();
  EXPECT_EQ(part->names(), pick);
  auto missing = (*reader)->read(std::vector<std::string>{"nope"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "parquet file has no column nope");
}

TEST(ParquetRoundTrip, DictionaryOnlyWhereItPaysUnderTheCodec) {
  // 1000 doubles: 600 distinct ones (dictionary 4800 bytes + 10-bit indices 1250 against 8000
  // PLAIN) and 5 distinct ones. Under a codec a dictionary must halve the PLAIN bytes.
  std::vector<std::optional<double>> many, few;
  for (int i = 0; i < 1000; ++i) {
    many.push_back(double(i % 600) / 4);
    few.push_back(double(i % 5));
  }
  Frame f({"many", "few"}, {frame::make_float64_column(many), frame::make_float64_column(few)});
  // The dictionary form of the first column takes 4800 + 1250 = 6050 bytes. That beats 8000
  // without a codec but is above the 4000 allowed with one. The second needs 40 bytes of values
  // and 375 of 3-bit indices, so it gets a dictionary both times.
  for (auto [codec, many_dict] : {std::pair{CompressionCodec::Zstd, false}, {CompressionCodec::Uncompressed, true}}) {
    WriterOptions o;
    o.compression = codec;
    auto bytes = write_parquet_buffer(f, o);
    ASSERT_TRUE(bytes.ok());
    auto reader = ParquetReader::open(memory_source(std::make_shared<std::vector<uint8_t>>(std::move(*bytes))));
    ASSERT_TRUE(reader.ok());
    // Reads the choice from the encodings listed in the metadata of the first row group, since the
    // decoded values are the same either way.
    auto dictionary = [&](int c) {
      const auto& enc = (*reader)->metadata().row_groups[0].columns[size_t(c)].meta_data->encodings;
      return std::find(enc.begin(), enc.end(), Encoding::RleDictionary) != enc.end();
    };
    EXPECT_EQ(dictionary(0), many_dict) << int(codec);
    EXPECT_TRUE(dictionary(1)) << int(codec);
    auto back = (*reader)->read();
    ASSERT_TRUE(back.ok());
    expect_frames_equal(f, *back);
  }
}

TEST(ParquetRoundTrip, ZeroRowsGiveSchemaOnlyFile) {
  // The columns have their types but no values, so names and types can only come back from the
  // schema in the footer.
  Frame f = all_types_frame(0, 3);
  auto bytes = write_parquet_buffer(f);
  ASSERT_TRUE(bytes.ok());
  auto reader = ParquetReader::open(memory_source(std::make_shared<std::vector<uint8_t>>(std::move(*bytes))));
  ASSERT_TRUE(reader.ok()) << reader.error().display();
  EXPECT_EQ((*reader)->num_row_groups(), 0);
  EXPECT_EQ((*reader)->column_names(), f.names());
  auto back = (*reader)->read();
  ASSERT_TRUE(back.ok());
  expect_frames_equal(f, *back);
}

TEST(ParquetRoundTrip, FloatSpecialsAndAllNullAndNoNullColumns) {
  // The frame is not compared as a whole, because the invalid text in row 4 comes back changed.
  Frame f({"f", "n", "s"},
          {frame::make_float64_column({0.0, -0.0, NAN, INFINITY, -INFINITY, 1e308, std::nullopt}),
           frame::make_int64_column({std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                     std::nullopt, std::nullopt}),
           frame::make_text_column({"", "a", "", "b", "\xff", "", "z"})});
  auto bytes = write_parquet_buffer(f);
  ASSERT_TRUE(bytes.ok());
  auto reader = ParquetReader::open(memory_source(std::make_shared<std::vector<uint8_t>>(std::move(*bytes))));
  ASSERT_TRUE(reader.ok());
  auto back = (*reader)->read();
  ASSERT_TRUE(back.ok()) << back.error().display();
  const Column& fl = back->column(0);
  // Negative zero compares equal to zero, so only the sign bit shows that it was kept. NaN equals
  // nothing, itself included, and needs its own test too.
  EXPECT_TRUE(std::signbit(fl.value<double>(1)));
  EXPECT_TRUE(std::isnan(fl.value<double>(2)));
  EXPECT_EQ(back->column(1).null_count(), 7);
  // Invalid UTF-8 in text is repaired on reading.
  EXPECT_EQ(back->column(2).text(4), "\xef\xbf\xbd");
}

TEST(ParquetRoundTrip, TextValuesSplittingACharacterAreRepairedOneByOne) {
  // "\xc3" then "\xa9": each invalid alone although the bytes side by side are valid UTF-8.
  Frame f({"s"}, {frame::make_text_column({"\xc3", "\xa9", "ok"})});
  WriterOptions o;
  o.dictionary = false;
  auto bytes = write_parquet_buffer(f, o);
  ASSERT_TRUE(bytes.ok());
  auto reader = ParquetReader::open(memory_source(std::make_shared<std::vector<uint8_t>>(std::move(*bytes))));
  ASSERT_TRUE(reader.ok());
  auto back = (*reader)->read();
  ASSERT_TRUE(back.ok());
  // Each broken value becomes the three-byte replacement character. A check over the joined bytes
  // of the column would accept the first two values as one valid character, so every value has to
  // be checked alone.
  EXPECT_EQ(back->column(0).text(0), "\xef\xbf\xbd");
  EXPECT_EQ(back->column(0).text(1), "\xef\xbf\xbd");
  // The two values before it grew from one byte to three, and this one still has to come back
  // intact.
  EXPECT_EQ(back->column(0).text(2), "ok");
}

}  // namespace
}  // namespace vayl::parquet
