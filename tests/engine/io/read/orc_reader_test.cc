/*
 * Runs the ORC reader over fixture files and compares what comes back with literal cell texts.
 * Both entry routes are covered: the free functions that probe columns and read inputs, and the
 * adapter that the format lookup returns. The good-file tests go through read_one and compare
 * frames as cell texts; the failure tests call the reader directly, because there the per-file
 * error is the result. Whole-file and morsel reads of one damaged file must end in an equal error.
 */
#include "engine/io/read/orc_reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "engine/io/read/morsel_read.h"
#include "engine/io/read/source_formats.h"
#include "tests/engine/io/read/read_test_util.h"

namespace vayl {
namespace {

using testing_read::Cells;
using testing_read::cells;
using testing_read::col;
using testing_read::fixture;
using testing_read::local_input;
using testing_read::TempDir;
// Stands for a null cell in the expectations and for an omitted optional argument (strategy,
// column names) in the calls.
constexpr std::nullopt_t N = std::nullopt;

SourceConfig orc_source() {
  SourceConfig s;
  s.format = "orc";
  s.path = "in";
  return s;
}

LocalInputFile orc_fixture(const std::string& name) { return local_input(fixture("orc/" + name)); }

// Reads one input that must be readable, since the result is unwrapped as a successful read. Raw
// texts are requested, which is why callers can dereference `raw`.
ReadOutput::Read read_one(const LocalInputFile& input, const std::vector<ColumnConfig>& declared,
                          const std::optional<std::string>& strategy = N) {
  auto out = read_orc_inputs(orc_source(), {input}, declared, strategy, true);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().display());
  return std::move(*out->front().as_read());
}

TEST(OrcReader, EveryCodecGivesTheSameTypedAndRawFrames) {
  // Written by chdb: 300 rows of every type it writes, with nulls and nested columns.
  std::vector<ColumnConfig> declared = {col("id", "int"),   col("i8", "int8"),  col("f64", "float"),
                                        col("s"),           col("d", "date"),   col("ts", "datetime"),
                                        col("dec", "float"), col("arr"),        col("m"),
                                        col("t")};
  // The uncompressed file is the baseline: the literals below pin its values, and the loop at the
  // end then needs only to compare the other codecs with it.
  ReadOutput::Read first = read_one(orc_fixture("codec_none.orc"), declared);
  EXPECT_EQ(first.typed.names(), (std::vector<std::string>{"id", "i8", "f64", "s", "d", "ts", "dec", "arr", "m", "t"}));
  EXPECT_EQ(first.typed.num_rows(), 300);
  EXPECT_EQ(first.typed.find("ts")->type(), frame::DataType::datetime(frame::TimeUnit::Milli));
  Cells ids = cells(first.typed, "id");
  EXPECT_EQ(ids[299], "299");
  EXPECT_EQ(cells(first.typed, "i8")[1], "-99");
  EXPECT_EQ(cells(first.typed, "f64")[0], N);
  EXPECT_EQ(cells(first.typed, "f64")[3], "1.0");
  EXPECT_EQ(cells(first.typed, "s")[0], N);
  // The escapes are the two UTF-8 bytes of an accented e, so a text cell has to arrive byte for
  // byte.
  EXPECT_EQ(cells(first.typed, "s")[11], "name 11 caf\xC3\xA9");
  // Seven days before 1970-01-01, so a date stored as a day count is negative here.
  EXPECT_EQ(cells(first.typed, "d")[0], "1969-12-25");
  EXPECT_EQ(cells(first.typed, "ts")[0], N);
  EXPECT_EQ(cells(first.typed, "ts")[1], "2014-08-04 12:53:20.123");
  EXPECT_EQ(cells(first.typed, "dec")[1], "-98.75");
  // The raw text keeps both decimals of the decimal value, though the typed column is declared
  // float.
  EXPECT_EQ(cells(*first.raw, "dec")[0], "-100.00");
  // An empty list is the text "[]", distinct from a null cell.
  EXPECT_EQ(cells(first.typed, "arr")[0], "[]");
  EXPECT_EQ(cells(first.typed, "arr")[3], "[0, 1, 2]");
  // A null inside a nested value is written as null within the text; the cell itself is not null.
  EXPECT_EQ(cells(first.typed, "m")[1], "{\"k1\": 1, \"z\": null}");
  EXPECT_EQ(cells(first.typed, "t")[6], "{\"n\": 6, \"label\": null}");
  for (const char* codec : {"zlib", "snappy", "lz4", "zstd"}) {
    ReadOutput::Read other = read_one(orc_fixture(std::string("codec_") + codec + ".orc"), declared);
    for (const std::string& name : first.typed.names()) {
      EXPECT_EQ(cells(other.typed, name), cells(first.typed, name)) << codec << " " << name;
      EXPECT_EQ(cells(*other.raw, name), cells(*first.raw, name)) << codec << " " << name;
    }
  }
}

TEST(OrcReader, ProjectionUndeclaredColumnsAndEmptyFiles) {
  // Declared id and color only: both frames hold just those.
  ReadOutput::Read projected = read_one(orc_fixture("dictionary.orc"), {col("id", "int"), col("color")});
  // The file's third column, "small", is in neither frame.
  EXPECT_EQ(projected.typed.names(), (std::vector<std::string>{"id", "color"}));
  EXPECT_EQ(projected.raw->names(), (std::vector<std::string>{"id", "color"}));
  EXPECT_EQ(cells(projected.typed, "color")[3], N);
  EXPECT_EQ(cells(projected.typed, "color")[5], "green");
  // Nothing declared: every column, undeclared ones as text.
  ReadOutput::Read all = read_one(orc_fixture("dictionary.orc"), {col("other")});
  // "other" names no column of this file, so the projection selects nothing and falls back to all
  // three columns. Without its int declaration, id comes back as text.
  EXPECT_EQ(all.typed.names(), (std::vector<std::string>{"id", "color", "small"}));
  EXPECT_EQ(all.typed.find("id")->type(), frame::DataType::text());
  // No rows: the (projected) columns and no rows.
  ReadOutput::Read empty = read_one(orc_fixture("zero_rows.orc"), {col("s"), col("d", "date")});
  EXPECT_EQ(empty.typed.names(), (std::vector<std::string>{"s", "d"}));
  EXPECT_EQ(empty.typed.num_rows(), 0);
  EXPECT_EQ(empty.typed.find("d")->type(), frame::DataType::date());
}

TEST(OrcReader, UnreadableFilesAndMessages) {
  TempDir dir;
  const std::string parquet = fixture("parquet/nested_v1.parquet");
  std::ifstream in(parquet, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Parquet bytes under an .orc name: the file opens, but its schema cannot be read. The absent
  // file below fails one step earlier, hence the different message.
  auto fake = dir.write("fake.orc", bytes);
  InputColumns probed = read_orc_columns(orc_source(), local_input(fake), {});
  ASSERT_TRUE(std::holds_alternative<FileReadError>(probed));
  EXPECT_EQ(std::get<FileReadError>(probed).code, "orc_read_error");
  // rfind(prefix, 0) == 0 means "starts with", leaving the reason after the prefix open.
  EXPECT_EQ(std::get<FileReadError>(probed).message.rfind("failed to read orc schema at " + fake.string() + ": ", 0), 0u);
  auto absent = read_orc_columns(orc_source(), local_input(dir.path() / "absent.orc"), {});
  EXPECT_EQ(std::get<FileReadError>(absent).message.rfind("failed to open orc at ", 0), 0u);
  // A bad file is recorded as unreadable with the probe's message; the other inputs are read.
  auto out = read_orc_inputs(orc_source(), {orc_fixture("dictionary.orc"), local_input(fake)}, {col("id")}, N, true);
  // One unreadable file does not fail the call; results keep input order, so the bad file is entry
  // 1.
  ASSERT_TRUE(out.ok()) << out.error().display();
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].as_read()->typed.num_rows(), 1000);
  ASSERT_NE((*out)[1].as_failed(), nullptr);
  EXPECT_EQ((*out)[1].as_failed()->error, std::get<FileReadError>(probed));
  // A stripe damaged past the footer: "orc read failed", the same from the whole read and the
  // stripe morsels, at any morsel size.
  std::ifstream good_in(fixture("orc/codec_zstd.orc"), std::ios::binary);
  std::string good((std::istreambuf_iterator<char>(good_in)), std::istreambuf_iterator<char>());
  // Overwrites the second quarter, e.g. bytes 1000 to 1999 of 4000. ORC keeps its footer at the
  // end of the file, so the schema still reads and the failure comes from the stripe data.
  for (size_t i = good.size() / 4; i < good.size() / 2; ++i) good[i] = char(0xFF);
  const LocalInputFile damaged_input = local_input(dir.write("damaged.orc", good));
  auto damaged = read_orc_inputs(orc_source(), {damaged_input, orc_fixture("binary.orc")}, {}, N, true);
  ASSERT_TRUE(damaged.ok()) << damaged.error().display();
  ASSERT_EQ(damaged->size(), 2u);
  const ReadOutput::Failed* failed = (*damaged)[0].as_failed();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error.code, "orc_read_error");
  EXPECT_EQ(failed->error.message.rfind("orc read failed: ", 0), 0u) << failed->error.message;
  EXPECT_EQ((*damaged)[1].as_read()->typed.num_rows(), 10);
  // The smallest target and the default one, so the error must not depend on how stripes are
  // grouped.
  for (uint64_t bytes : {uint64_t(1), kDefaultMorselBytes}) {
    MorselOptions options;
    options.target_bytes = bytes;
    // The callback accepts every morsel, so an error can only come from reading.
    auto got = orc_input_adapter().read_input_morsels(orc_source(), damaged_input, {}, N, true, N, options,
                                                      [](Morsel) { return ok_status(); });
    ASSERT_TRUE(got.ok()) << got.error().display();
    // Two layers: the outer result says the call worked, the optional inside carries the file's
    // error.
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, failed->error);
  }
}

TEST(OrcReader, AdapterSlotsAndLookup) {
  const InputAdapter& adapter = orc_input_adapter();
  EXPECT_EQ(adapter.format_name(), "orc");
  auto looked_up = lookup_source_format("orc");
  ASSERT_TRUE(looked_up.ok());
  // Compares addresses: the lookup must return this very adapter object, not an equal one.
  EXPECT_EQ(*looked_up, &adapter);
  EXPECT_EQ(*adapter.default_suffixes(), (std::vector<std::string>{".orc"}));
  InputColumns names = adapter.read_input_columns(orc_source(), orc_fixture("binary.orc"), {});
  // "raw" is a column of the fixture here, unrelated to the raw frame.
  EXPECT_EQ(std::get<std::vector<std::string>>(names), (std::vector<std::string>{"id", "raw"}));
  // The passed name matches no column, yet all 10 rows are read: the ORC read does not rely on
  // probed names. With keep_raw false, the raw frame is absent rather than empty.
  auto out = adapter.read_inputs_with_columns(orc_source(), {orc_fixture("binary.orc")}, {col("id", "int")}, N,
                                              false, std::vector<std::string>{"ignored"});
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE((*out)[0].as_read()->raw.has_value());
  EXPECT_EQ((*out)[0].as_read()->typed.num_rows(), 10);
}

}  // namespace
}  // namespace vayl
