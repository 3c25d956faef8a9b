#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "engine/io/read/parquet_reader.h"
#include "engine/io/read/read_output.h"
#include "lib/formats/parquet/reader.h"
#include "lib/formats/parquet/writer.h"
#include "tests/engine/io/read/morsel_test_util.h"

namespace vayl {
namespace {

using testing_read::col;
using testing_read::expect_morsels_match_whole;
using testing_read::fixture;
using testing_read::local_input;
using testing_read::TempDir;

// `rows` rows in row groups of `group_rows`: an id with nulls, a text, a float, a flag and a count
// that outgrows a byte from row 13 on.
std::filesystem::path write_groups(const TempDir& dir, const std::string& name, int rows, int64_t group_rows,
                                   parquet::CompressionCodec codec = parquet::CompressionCodec::Zstd) {
  std::vector<std::optional<int64_t>> ids;
  std::vector<std::optional<std::string>> texts;
  std::vector<std::optional<double>> amounts;
  std::vector<std::optional<std::string>> flags;
  std::vector<std::optional<int64_t>> counts;
  for (int i = 0; i < rows; ++i) {
    ids.push_back(i % 7 == 3 ? std::nullopt : std::optional<int64_t>(i));
    texts.push_back(i % 5 == 0 ? std::nullopt : std::optional<std::string>("t" + std::string(size_t(i % 9), 'x')));
    amounts.push_back(i * 0.5);
    flags.push_back(i % 3 == 0 ? "true" : i % 3 == 1 ? "0" : "maybe");
    counts.push_back(i % 4 == 1 ? std::nullopt : std::optional<int64_t>(i * 10));
  }
  frame::Frame f({"Id", "Text", "Amount", "Flag", "Count"},
                 {frame::make_int64_column(ids), frame::make_text_column(texts), frame::make_float64_column(amounts),
                  frame::make_text_column(flags), frame::make_int64_column(counts)});
  parquet::WriterOptions options;
  options.row_group_size = group_rows;
  options.compression = codec;
  auto path = dir.path() / name;
  EXPECT_TRUE(parquet::write_parquet(f, path, options).ok());
  return path;
}

const std::vector<ColumnConfig> kDeclared = {col("id", "int"), col("text"), col("flag", "boolean")};
// Every column: the count's cast to a byte fails in some row groups and not in others, the float
// is read as text.
const std::vector<ColumnConfig> kAllDeclared = {col("id", "int"),   col("text"),           col("flag", "boolean"),
                                                col("amount"), col("count", "int8")};

TEST(ParquetMorselRead, RowGroupRunsGiveTheWholeRead) {
  TempDir dir;
  struct Case {
    std::string name;
    int rows;
    int64_t group_rows;
  };
  const std::vector<Case> cases = {
      {"aligned.parquet", 64, 8}, {"unaligned.parquet", 61, 5}, {"one_group.parquet", 9, 100}, {"empty.parquet", 0, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = write_groups(dir, c.name, c.rows, c.group_rows);
    const size_t most = expect_morsels_match_whole(parquet_input_adapter(), {}, path, kDeclared,
                                                   std::string("snake_case"), true, true);
    EXPECT_EQ(most, size_t(std::max<int64_t>(1, (c.rows + c.group_rows - 1) / c.group_rows)));
    expect_morsels_match_whole(parquet_input_adapter(), {}, path, kDeclared, std::nullopt, false);
    expect_morsels_match_whole(parquet_input_adapter(), {}, path, kAllDeclared, std::string("snake_case"), true,
                               true);
  }
}

// Overwrites bytes of the column chunk of `column` in row group `group`: in its middle, or its
// first page header.
void damage_chunk(const std::filesystem::path& path, int group, int column, bool header = false) {
  auto reader = parquet::ParquetReader::open(path);
  ASSERT_TRUE(reader.ok());
  const auto& m = *(*reader)->metadata().row_groups[size_t(group)].columns[size_t(column)].meta_data;
  const int64_t start = m.dictionary_page_offset ? std::min(*m.dictionary_page_offset, m.data_page_offset)
                                                 : m.data_page_offset;
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(header ? start : start + m.total_compressed_size / 2);
  const std::string junk(size_t(std::max<int64_t>(4, m.total_compressed_size / 4)), '\xA5');
  f.write(junk.data(), std::streamsize(junk.size()));
}

// A damaged row group makes the input unreadable with the whole read's FileReadError, which names
// the first failing column in its first failing group even when another group fails earlier in
// the file; the whole read of several inputs records it and reads the others.
TEST(ParquetMorselRead, DamagedGroupsGiveTheWholeReadsError) {
  TempDir dir;
  auto later_first_column = write_groups(dir, "two_damaged.parquet", 80, 10);
  damage_chunk(later_first_column, 3, 1);  // "Text" of group 3
  damage_chunk(later_first_column, 6, 0, true);  // "Id" of group 6: reported first by the whole read
  {
    // The case is only worth its name when group 3's own error is not the whole read's.
    auto reader = parquet::ParquetReader::open(later_first_column);
    ASSERT_TRUE(reader.ok());
    auto own = (*reader)->read_row_group(3);
    auto whole = (*reader)->read();
    ASSERT_FALSE(own.ok());
    ASSERT_FALSE(whole.ok());
    EXPECT_NE(own.error().display(), whole.error().display());
  }
  auto one = write_groups(dir, "one_damaged.parquet", 80, 10);
  damage_chunk(one, 5, 3);
  auto good = write_groups(dir, "good.parquet", 30, 10);
  for (const auto& path : {later_first_column, one, std::filesystem::path(fixture("pipeline_goldens/inputs/broken_group.parquet"))}) {
    SCOPED_TRACE(path.filename().string());
    const std::vector<ColumnConfig> declared = {col("Id", "int"), col("Text"), col("Flag")};
    auto whole = parquet_input_adapter().read_inputs({}, {local_input(path), local_input(good)}, declared,
                                                     std::nullopt, true);
    ASSERT_TRUE(whole.ok()) << whole.error().display();
    ASSERT_EQ(whole->size(), 2u);
    const ReadOutput::Failed* failed = (*whole)[0].as_failed();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->error.code, kParquetReadError);
    EXPECT_EQ(failed->error.message.rfind("parquet read failed: ", 0), 0u) << failed->error.message;
    ASSERT_NE((*whole)[1].as_read(), nullptr);
    EXPECT_EQ((*whole)[1].as_read()->typed.num_rows(), 30);
    for (uint64_t bytes : {uint64_t(1), uint64_t(3000), kDefaultMorselBytes}) {
      MorselOptions options;
      options.target_bytes = bytes;
      auto got = parquet_input_adapter().read_input_morsels({}, local_input(path), declared, std::nullopt, true,
                                                            std::nullopt, options,
                                                            [&](Morsel) { return ok_status(); });
      ASSERT_TRUE(got.ok()) << bytes << ": " << got.error().display();
      ASSERT_TRUE(got->has_value()) << bytes;
      EXPECT_EQ(**got, failed->error) << bytes;
    }
  }
}

}  // namespace
}  // namespace vayl
