/*
 * Checks how Avro container files become frames: cell texts, typed casts, schema errors, damaged
 * input, and reading by parallel runs or by morsels. Inputs are stored fixtures or, where a chosen
 * block must be broken, bytes assembled by many_blocks. read_one passes one file and its declared
 * columns to read_avro_inputs and returns that file's ReadOutput. A test then compares cells of
 * the typed or raw frame as optional texts, or takes the FileReadError. A bad file is a value
 * inside a successful call, so is_read is the check to make before using a frame.
 */
#include "engine/io/read/avro_reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

#include "engine/io/read/source_formats.h"
#include "tests/engine/io/read/morsel_test_util.h"
#include "tests/engine/io/read/read_test_util.h"

namespace vayl {
namespace {

using testing_read::Cells;
using testing_read::cells;
using testing_read::col;
using testing_read::error_of;
using testing_read::fixture;
using testing_read::local_input;
using testing_read::TempDir;
using testing_read::typed_of;
// One constant serves two roles: a null cell inside a Cells list, and the absent name strategy in
// calls to the readers.
constexpr std::nullopt_t N = std::nullopt;

// Strict is the default cast mode, so a test that expects texts for complex values must pass
// "coerce". The files to read go to the reader as a separate argument next to this config.
SourceConfig avro_source(std::string cast_mode = "strict") {
  SourceConfig s;
  s.format = "avro";
  s.path = "in";
  s.cast_mode = std::move(cast_mode);
  return s;
}

LocalInputFile avro_fixture(const std::string& name) { return local_input(fixture("avro/" + name)); }

// The closing true asks for the raw frame as well, which some tests read beside the typed one; the
// adapter test passes false and gets none. The checks are EXPECT because gtest allows ASSERT only
// in functions that return void. A file that cannot be read still leaves out.ok() true, so the
// caller must look at is_read or error_of.
ReadOutput read_one(const LocalInputFile& input, const std::vector<ColumnConfig>& declared,
                    const SourceConfig& source = avro_source(), const std::optional<std::string>& strategy = N) {
  auto out = read_avro_inputs(source, {input}, declared, strategy, true);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().display());
  EXPECT_EQ(out->size(), 1u);
  return std::move(out->front());
}

// Each codec has its own fixture with the same rows, so one set of expectations serves all six,
// and SCOPED_TRACE names the codec that fails.
TEST(AvroReader, EveryCodecReadsTheSame600RowsInSeveralBlocks) {
  for (const char* codec : {"null", "deflate", "snappy", "zstandard", "bzip2", "xz"}) {
    SCOPED_TRACE(codec);
    // The declaration leaves out name, the second of the four schema fields. The checks below show
    // that such a field keeps its place among the columns but holds nulls.
    ReadOutput out = read_one(avro_fixture(std::string("codec_") + codec + ".avro"),
                              {col("id", "int"), col("score", "float"), col("active", "bool")});
    ASSERT_TRUE(out.is_read()) << error_of(out).message;
    const frame::Frame& typed = typed_of(out);
    // This has to be an ASSERT, because the checks below index rows up to 599 and would run past
    // the end of a shorter frame.
    ASSERT_EQ(typed.num_rows(), 600);
    EXPECT_EQ(typed.names(), (std::vector<std::string>{"id", "name", "score", "active"}));
    EXPECT_EQ(typed.find("id")->type(), frame::DataType::int64());
    Cells ids = cells(typed, "id"), scores = cells(typed, "score"), names = cells(typed, "name");
    EXPECT_EQ(ids[599], "599");
    EXPECT_EQ(scores[0], N);  // a null branch
    EXPECT_EQ(scores[1], "0.25");
    EXPECT_EQ(cells(typed, "active")[2], "true");
    // The undeclared field is not converted.
    EXPECT_EQ(names[5], N);
  }
}

// The columns are declared without a type and compared in the raw frame, so these are the texts
// that decoding itself produces.
TEST(AvroReader, ScalarAndLogicalTextsAndComplexValuesUnderCoerce) {
  const std::vector<std::string> fields = {"b",        "i",        "l",       "f",         "d",         "s",
                                           "raw",      "color",    "color2",  "fx",        "multi",     "day",
                                           "tmillis",  "tmicros",  "tsmillis", "tsmicros", "ltsmillis", "ltsmicros",
                                           "id",       "price",    "span",    "tags",      "attrs",     "inner"};
  std::vector<ColumnConfig> declared;
  for (const std::string& f : fields) declared.push_back(col(f));
  ReadOutput out = read_one(avro_fixture("types.avro"), declared, avro_source("coerce"));
  ASSERT_TRUE(out.is_read()) << error_of(out).message;
  const frame::Frame& raw = *out.as_read()->raw;
  // The list doubles as the expected column order, so it must follow the order of the fields in
  // the fixture's schema.
  EXPECT_EQ(raw.names(), fields);
  // Several values sit at limits where a wrong route to text would show. 9007199254740993 is 2^53
  // + 1, which a double cannot hold, and 0.1 in f would read 0.10000000149011612 if the float were
  // widened first. Dates and times stay counts: 3723004 in tmillis is 01:02:03.004 in
  // milliseconds, and 86399999999 in tmicros is the last microsecond of a day. Texts holding a
  // zero byte are built with an explicit length, because a plain literal would end at that byte.
  const std::vector<std::pair<std::string, Cells>> expected = {
      {"b", {"true", "false", "true"}},
      {"i", {"-5", "2147483647", "0"}},
      {"l", {"9007199254740993", N, "-1"}},
      {"f", {"0.1", "3", "-2.5"}},
      {"d", {"1000000000000000000000", "-0.5", "123456789.125"}},
      {"s", {"caf\xC3\xA9", "", "tab\there"}},
      {"raw", {"ok\xEF\xBF\xBD!", "", std::string(1, '\0')}},
      {"color", {"GREEN", "RED", "BLUE"}},
      {"color2", {"BLUE", "RED", "GREEN"}},
      {"fx", {"abc", "xyz", std::string("\0\1\2", 3)}},
      {"multi", {"42", "text", N}},
      {"day", {"19000", "0", "-25508"}},
      {"tmillis", {"3723004", "0", "43200000"}},
      {"tmicros", {"3723004005", "86399999999", "1"}},
      {"tsmillis", {"1709296215250", "0", "9223286400000"}},
      {"tsmicros", {"-1", N, "951782400000000"}},
      {"ltsmillis", {"1709296215250", "0", "951782400000"}},
      {"ltsmicros", {"1709296215250001", "-1", "951782400000000"}},
      {"id", {"0e8a9f2c-4b1d-4c3e-9f00-112233445566", "00000000-0000-0000-0000-000000000001",
              "ffffffff-ffff-ffff-ffff-ffffffffffff"}},
      {"price", {"Decimal(12.50)", "Decimal(-0.01)", "Decimal(9999999.99)"}},
      {"span", {"Duration(months: 1, days: 2, millis: 3)", "Duration(months: 0, days: 0, millis: 0)",
                "Duration(months: 4294967295, days: 0, millis: 1)"}},
      {"tags", {"Array([Int(1), Int(2)])", "Array([])", "Array([Int(-3)])"}},
      {"attrs", {"Map({\"k\": String(\"v\")})", "Map({})", "Map({\"a\": String(\"1\"), \"b\": String(\"2\")})"}},
      {"inner", {"Record([(\"x\", Int(7))])", "Record([(\"x\", Int(-1))])", "Record([(\"x\", Int(0))])"}},
  };
  // EXPECT with the column name lets one run report every column that differs.
  for (const auto& [name, want] : expected) EXPECT_EQ(cells(raw, name), want) << name;
}

// Nanosecond timestamps and big-decimal are complex kinds; a uuid on fixed is text like one on a
// string; a decimal on fixed is a decimal.
TEST(AvroReader, NanosecondTimestampsBigDecimalsAndFixedLogicalTypes) {
  std::vector<ColumnConfig> declared = {col("tsnanos"), col("ltsnanos"), col("big"), col("fid"), col("fprice")};
  // Coerce mode stores a value that has no plain text as its diagnostic text, for example
  // Decimal(-12.345), instead of failing the file.
  ReadOutput out = read_one(avro_fixture("logical.avro"), declared, avro_source("coerce"));
  ASSERT_TRUE(out.is_read()) << error_of(out).message;
  const frame::Frame& typed = typed_of(out);
  EXPECT_EQ(cells(typed, "tsnanos"), (Cells{"TimestampNanos(1709296215250000001)", "TimestampNanos(0)"}));
  EXPECT_EQ(cells(typed, "ltsnanos"), (Cells{"LocalTimestampNanos(-1)", "LocalTimestampNanos(951782400000000000)"}));
  EXPECT_EQ(cells(typed, "big"), (Cells{"BigDecimal([1, 2])", "BigDecimal([])"}));
  EXPECT_EQ(cells(typed, "fid"), (Cells{"0e8a9f2c-4b1d-4c3e-9f00-112233445566", "00000000-0000-0000-0000-000000000000"}));
  EXPECT_EQ(cells(typed, "fprice"), (Cells{"Decimal(-12.345)", "Decimal(0.001)"}));
  // Each column is declared alone and read in strict mode, so an error can only come from that
  // column. fid is left out because its uuid counts as text, not as a complex value.
  for (const char* complex : {"tsnanos", "ltsnanos", "big", "fprice"}) {
    EXPECT_EQ(error_of(read_one(avro_fixture("logical.avro"), {col(complex)})).code, "avro_cast_error") << complex;
  }
}

TEST(AvroReader, UnionsOfOneAndOfSeveralBranches) {
  ReadOutput out = read_one(avro_fixture("unions.avro"), {col("one", "int"), col("several"), col("items")},
                            avro_source("coerce"));
  ASSERT_TRUE(out.is_read()) << error_of(out).message;
  const frame::Frame& typed = typed_of(out);
  // A union with a single branch reads as its value, so the int cast applies to it directly.
  EXPECT_EQ(cells(typed, "one"), (Cells{"5", "-6", "0", "1", "2"}));
  // At the top of a field the union wrapper is removed and the cell shows the value of the branch
  // taken, so a null branch gives a null cell.
  EXPECT_EQ(cells(typed, "several"), (Cells{N, "7", "seven", "SPADES", "Record([(\"x\", Int(3))])"}));
  // Inside an array the wrapper stays and shows the zero-based branch index: Union(0, Null) is the
  // first branch and Union(1, String("a")) the second.
  EXPECT_EQ(cells(typed, "items"), (Cells{"Array([Union(1, String(\"a\")), Union(0, Null)])", "Array([])",
                                          "Array([Union(0, Null)])", "Array([Union(1, String(\"b\"))])", "Array([])"}));
  // Strict: the record branch fails the file, named by the branch's own diagnostic text.
  EXPECT_EQ(error_of(read_one(avro_fixture("unions.avro"), {col("several")})),
            (FileReadError{"avro_cast_error", "unsupported avro value: Record([(\"x\", Int(3))])"}));
}

// The stored counts use different units, and each must be scaled by its own: 19000 in day is days
// since 1970-01-01, 1709296215250 in tsmillis is milliseconds, and 1709296215250001 in ltsmicros
// is microseconds within the same second.
TEST(AvroReader, DeclaredDatesAndDatetimesTakeTheStoredValue) {
  std::vector<ColumnConfig> declared = {col("day", "date"),        col("tsmillis", "datetime"),
                                        col("tsmicros", "timestamp"), col("ltsmicros", "datetime"),
                                        col("ltsmillis", "date"),  col("tmillis", "datetime")};
  ReadOutput out = read_one(avro_fixture("types.avro"), declared);
  ASSERT_TRUE(out.is_read()) << error_of(out).message;
  const frame::Frame& typed = typed_of(out);
  // Negative counts reach back before the epoch: -25508 days is 1900-03-01.
  EXPECT_EQ(cells(typed, "day"), (Cells{"2022-01-08", "1970-01-01", "1900-03-01"}));
  // 9223286400000 ms is exactly 106751 days, the last midnight that still fits in an int64 count
  // of nanoseconds.
  EXPECT_EQ(cells(typed, "tsmillis"), (Cells{"2024-03-01 12:30:15.25", "1970-01-01 00:00:00", "2262-04-11 00:00:00"}));
  // The stored -1 microsecond is rounded down to the millisecond before it, 23:59:59.999. Rounding
  // towards zero would give 1970-01-01 00:00:00, on the wrong day.
  EXPECT_EQ(cells(typed, "tsmicros"), (Cells{"1969-12-31 23:59:59.999", N, "2000-02-29 00:00:00"}));
  EXPECT_EQ(cells(typed, "ltsmicros"), (Cells{"2024-03-01 12:30:15.25", "1969-12-31 23:59:59.999", "2000-02-29 00:00:00"}));
  // A timestamp declared as a date keeps its day and drops the time: 2024-03-01 12:30:15.25
  // becomes 2024-03-01.
  EXPECT_EQ(cells(typed, "ltsmillis"), (Cells{"2024-03-01", "1970-01-01", "2000-02-29"}));
  // A time of day is no instant: its count goes through the text cast.
  EXPECT_EQ(cells(typed, "tmillis"), (Cells{N, N, N}));
  // The raw frame keeps the stored counts.
  EXPECT_EQ(cells(*out.as_read()->raw, "day"), (Cells{"19000", "0", "-25508"}));
}

TEST(AvroReader, ComplexValuesFailTheFileUnlessCoerced) {
  // The error quotes the value of row 0, in the same diagnostic text that coerce mode would store
  // in the cell.
  ReadOutput strict = read_one(avro_fixture("types.avro"), {col("tags")});
  EXPECT_EQ(error_of(strict), (FileReadError{"avro_cast_error", "unsupported avro value: Array([Int(1), Int(2)])"}));
  // Not declared, a complex field is never decoded and never fails the file.
  ReadOutput skipped = read_one(avro_fixture("types.avro"), {col("i", "int")});
  ASSERT_TRUE(skipped.is_read());
  EXPECT_EQ(cells(typed_of(skipped), "tags"), (Cells{N, N, N}));
}

TEST(AvroReader, RootShapesAndEmptyFiles) {
  // The root here is a union, and its record variant supplies the columns. The middle row is null
  // in both a and b but is not dropped, so the third row keeps its position.
  ReadOutput unioned = read_one(avro_fixture("union_root.avro"), {col("a", "int"), col("b")});
  ASSERT_TRUE(unioned.is_read()) << error_of(unioned).message;
  EXPECT_EQ(cells(typed_of(unioned), "a"), (Cells{"1", N, "3"}));
  EXPECT_EQ(cells(typed_of(unioned), "b"), (Cells{"x", N, N}));

  // A file without rows still yields the four schema columns, so it can be told apart from a file
  // that failed.
  ReadOutput zero = read_one(avro_fixture("zero_rows.avro"), {col("id", "int")});
  ASSERT_TRUE(zero.is_read());
  EXPECT_EQ(typed_of(zero).names(), (std::vector<std::string>{"id", "name", "score", "active"}));
  EXPECT_EQ(typed_of(zero).num_rows(), 0);

  // A declared column the schema lacks is no failure here; the frame holds the schema's fields.
  ReadOutput absent = read_one(avro_fixture("union_root.avro"), {col("missing", "int")});
  ASSERT_TRUE(absent.is_read());
  EXPECT_EQ(typed_of(absent).names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cells(typed_of(absent), "a"), (Cells{N, N, N}));

  // The expected message for this file contains its full path, so it has to be built at run time.
  const std::string no_fields = fixture("avro/no_fields.avro");
  struct Case {
    std::string file;
    FileReadError read;
  };
  // The root must offer exactly one record, and that record needs at least one field. The three
  // files break this rule in turn: no record, two records, and a record without fields.
  for (const Case& c : {Case{"int_root.avro", {"avro_schema_error", "expected avro record schema at root"}},
                        Case{"two_records_root.avro",
                             {"avro_schema_error", "avro schema has multiple record variants at root"}},
                        Case{"no_fields.avro", {"avro_schema_error", "avro schema has no fields at " + no_fields}}}) {
    EXPECT_EQ(error_of(read_one(avro_fixture(c.file), {col("a")})), c.read) << c.file;
    InputColumns probed = probe_avro_columns(avro_source(), avro_fixture(c.file));
    // Probing only lists names, so a record without fields gives an empty list there, although
    // reading the same file fails. For the other two roots both calls return the same error.
    if (c.file == "no_fields.avro") {
      EXPECT_EQ(std::get<std::vector<std::string>>(probed), std::vector<std::string>{});
    } else {
      EXPECT_EQ(std::get<FileReadError>(probed), c.read);
    }
  }
}

TEST(AvroReader, NormalisedFieldNamesSelectFieldsAndRecursiveRecordsRead) {
  // With a strategy, the field "next" is declared through its normalised name only.
  ReadOutput linked = read_one(avro_fixture("linked.avro"), {col("v", "int"), col("next")}, avro_source("coerce"),
                               std::string("snake_case"));
  ASSERT_TRUE(linked.is_read()) << error_of(linked).message;
  EXPECT_EQ(cells(typed_of(linked), "v"), (Cells{"1"}));
  // Only the start of the text is compared, since the record nests further. The outer next has
  // lost its union wrapper, while the next inside the record keeps Union(1, ...).
  EXPECT_EQ(cells(typed_of(linked), "next")[0]->rfind("Record([(\"v\", Int(2)), (\"next\", Union(1, Record(", 0), 0u);
}

// Readable files stand first and last in the batch, so a failure in between must neither stop the
// read nor shift the outputs against the inputs.
TEST(AvroReader, DamagedFilesFailAloneAndOthersAreRead) {
  TempDir dir;
  std::ifstream in(fixture("avro/codec_deflate.avro"), std::ios::binary);
  std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string flipped_sync = good;
  // The file ends with the 16-byte sync marker of its last block. Changing one bit three bytes
  // from the end leaves the records intact and breaks only that marker.
  flipped_sync[flipped_sync.size() - 3] ^= 0x40;
  // The four bad inputs fail at different stages: the half file among its records, the flipped one
  // at the end of a block, the text file at the magic bytes, and the absent one on opening.
  std::vector<LocalInputFile> inputs = {
      avro_fixture("union_root.avro"),
      local_input(dir.write("truncated.avro", good.substr(0, good.size() / 2))),
      local_input(dir.write("sync.avro", flipped_sync)),
      local_input(dir.write("text.avro", "id,name\n1,a\n")),
      local_input(dir.path() / "absent.avro"),
      avro_fixture("zero_rows.avro"),
  };
  // union_root.avro has the field a and zero_rows.avro has id, so each lacks one of the declared
  // columns, which is not an error.
  auto out = read_avro_inputs(avro_source(), inputs, {col("a"), col("id")}, N, true);
  ASSERT_TRUE(out.ok()) << out.error().display();
  ASSERT_EQ(out->size(), 6u);
  EXPECT_TRUE((*out)[0].is_read());
  EXPECT_TRUE((*out)[5].is_read());
  const std::vector<std::string> starts = {
      "failed to read avro record at " + inputs[1].local_path.string() + ": ",
      "failed to read avro record at " + inputs[2].local_path.string() + ": avro block does not end with the sync marker",
      "failed to read avro header at " + inputs[3].local_path.string() + ": not an avro file: bad magic bytes",
      "failed to open avro at " + inputs[4].local_path.string() + ": ",
  };
  // starts[0] belongs to output 1, because input 0 is the first readable file.
  for (size_t i = 0; i < starts.size(); ++i) {
    FileReadError e = error_of((*out)[i + 1]);
    EXPECT_EQ(e.code, "avro_read_error") << i;
    // rfind with position 0 is a prefix test, so the reason after the last colon is left free
    // where it is not spelled out.
    EXPECT_EQ(e.message.rfind(starts[i], 0), 0u) << e.message;
    EXPECT_EQ((*out)[i + 1].input().file_name, inputs[i + 1].file_name);
  }
}

// A container of `blocks` blocks of `per_block` records {n: long, s: string, t: timestamp-millis
// or null}, n counting from 0. `damage` changes a block: "extra" adds a byte after its last
// record, "length" makes its last string run past the block, "sync" spoils its sync marker,
// "count" makes it claim 2^40 records, "count below the cap" 2^28 - 1 (fewer than a block's largest
// size in bytes, so only opening the block tells).
std::string many_blocks(int blocks, int per_block, const std::map<int, std::string>& damage = {}) {
  // Avro writes a long as a zigzag number in groups of seven bits, lowest first, with the high bit
  // set on each byte but the last. For 300 the zigzag value is 600, written as D8 04. The do loop
  // makes sure that zero still produces one byte.
  auto put_long = [](std::string& b, int64_t v) {
    uint64_t z = (uint64_t(v) << 1) ^ uint64_t(v >> 63);
    do {
      b.push_back(char((z & 0x7F) | (z > 0x7F ? 0x80 : 0)));
      z >>= 7;
    } while (z);
  };
  auto put_bytes = [&](std::string& b, std::string_view v) {
    put_long(b, int64_t(v.size()));
    b.append(v);
  };
  // The format fixes the marker at 16 bytes, and the copy after each block must equal the one in
  // the header.
  const std::string sync = "syncsyncsyncsync";
  std::string out = "Obj\x01";
  // The header metadata is an Avro map: a count of one entry, its key, its value, and below them a
  // zero count that ends the map. With no avro.codec entry the blocks are read as uncompressed.
  put_long(out, 1);
  put_bytes(out, "avro.schema");
  put_bytes(out, R"({"type": "record", "name": "R", "fields": [{"name": "n", "type": "long"},
      {"name": "s", "type": "string"},
      {"name": "t", "type": ["null", {"type": "long", "logicalType": "timestamp-millis"}]}]})");
  put_long(out, 0);
  out += sync;
  // n runs on across block boundaries, so in an undamaged file row r holds n = r, which is what
  // the order check relies on.
  int64_t n = 0;
  for (int b = 0; b < blocks; ++b) {
    auto hurt = damage.find(b);
    std::string data;
    for (int k = 0; k < per_block; ++k, ++n) {
      put_long(data, n);
      std::string s = "row " + std::to_string(n);
      // Only the last record is changed. There 1000 bytes must run past the block, since just the
      // short string and the timestamp are left; in an earlier record the length could end inside
      // later rows.
      if (hurt != damage.end() && hurt->second == "length" && k == per_block - 1) {
        put_long(data, 1000);
        data += s;
      } else {
        put_bytes(data, s);
      }
      // The union is written as a branch index followed by its value. Rows divisible by 3 take
      // branch 0, null, which has no bytes; the others take branch 1 and n * 1000 milliseconds, so
      // n = 1 is one second after the epoch.
      put_long(data, n % 3 == 0 ? 0 : 1);
      if (n % 3 != 0) put_long(data, n * 1000);
    }
    // The added byte is included in the block size written below, so the sync marker is still
    // found in its place and the leftover byte is the only damage.
    if (hurt != damage.end() && hurt->second == "extra") data.push_back('\0');
    // The count cases change only the number claimed in the block header; the records and the byte
    // size stay as they are.
    int64_t count = per_block;
    if (hurt != damage.end() && hurt->second == "count") count = int64_t(1) << 40;
    if (hurt != damage.end() && hurt->second == "count below the cap") count = (int64_t(1) << 28) - 1;
    put_long(out, count);
    put_long(out, int64_t(data.size()));
    out += data;
    // The wrong marker has the same 16 bytes of length, so the blocks after it stay aligned.
    out += hurt != damage.end() && hurt->second == "sync" ? std::string(16, 'x') : sync;
  }
  return out;
}

// Blocks are decoded in runs on several threads: rows stay in file order, stored instants line up
// with their rows, and the first damage in file order is the file's failure.
TEST(AvroReader, ManyBlocksKeepFileOrderAndTheFirstFailureWins) {
  TempDir dir;
  // 60 blocks of 1500 rows make 90000 rows, so the last index is 89999.
  const int blocks = 60, per_block = 1500;
  ReadOutput whole = read_one(local_input(dir.write("many.avro", many_blocks(blocks, per_block))),
                              {col("n", "int"), col("s"), col("t", "datetime")});
  ASSERT_TRUE(whole.is_read()) << error_of(whole).message;
  const frame::Frame& typed = typed_of(whole);
  ASSERT_EQ(typed.num_rows(), int64_t(blocks) * per_block);
  Cells n = cells(typed, "n"), s = cells(typed, "s"), t = cells(typed, "t");
  // ASSERT stops at the first wrong row; with EXPECT a single shifted block could report
  // thousands.
  for (int64_t r = 0; r < typed.num_rows(); ++r) {
    ASSERT_EQ(n[size_t(r)], std::to_string(r)) << r;
    ASSERT_EQ(s[size_t(r)], "row " + std::to_string(r)) << r;
  }
  EXPECT_EQ(t[0], N);
  EXPECT_EQ(t[1], "1970-01-01 00:00:01");
  // 89999 is not divisible by 3, so the row has a timestamp: 89999 seconds is one day of 86400
  // plus 3599 seconds, or 00:59:59 on the second day.
  EXPECT_EQ(t[89999], "1970-01-02 00:59:59");
  EXPECT_EQ(cells(*whole.as_read()->raw, "t")[89998], "89998000");

  struct Case {
    std::map<int, std::string> damage;
    std::string reason;
  };
  // The map keys are block indexes from 0. Where two blocks are damaged, the lower index must win
  // whatever the kind: with a bad length in block 20 and a bad marker in block 57, the length is
  // reported, although a marker can be checked without decoding records.
  const std::vector<Case> cases = {
      {{{55, "extra"}}, "avro block has bytes after its last record"},
      {{{41, "length"}, {50, "extra"}}, "a length points past the end of the data"},
      {{{12, "extra"}, {13, "length"}}, "avro block has bytes after its last record"},
      {{{20, "length"}, {57, "sync"}}, "a length points past the end of the data"},
      {{{57, "sync"}}, "avro block does not end with the sync marker"},
      {{{30, "count"}}, "avro block counts more records than it can hold"},
      {{{30, "count below the cap"}}, "avro block counts more records than it can hold"},
      {{{1, "count"}, {2, "count"}}, "avro block counts more records than it can hold"},
  };
  for (const Case& c : cases) {
    auto path = dir.write("bad.avro", many_blocks(blocks, per_block, c.damage));
    FileReadError e = error_of(read_one(local_input(path), {col("n", "int"), col("s")}));
    EXPECT_EQ(e.code, "avro_read_error");
    EXPECT_EQ(e.message.rfind("failed to read avro record at " + path.string() + ": ", 0), 0u) << e.message;
    EXPECT_NE(e.message.find(c.reason), std::string::npos) << e.message;
  }
}

// Morsels of consecutive blocks give the whole read: rows, stored instants, raw texts, and the
// first damage in file order whichever morsel holds it; and the fixtures' schemas and codecs.
TEST(AvroReader, MorselsOfBlocksGiveTheWholeRead) {
  TempDir dir;
  const std::vector<ColumnConfig> declared = {col("n", "int"), col("s"), col("t", "datetime")};
  // The indexes must stay below the 12 blocks written here, or the damage would never be applied.
  // The empty map is the undamaged file.
  const std::vector<std::map<int, std::string>> damages = {
      {}, {{9, "extra"}}, {{3, "length"}, {8, "extra"}}, {{10, "sync"}}, {{6, "count"}}, {{0, "count below the cap"}}};
  for (size_t i = 0; i < damages.size(); ++i) {
    SCOPED_TRACE(i);
    auto path = dir.write("m" + std::to_string(i) + ".avro", many_blocks(12, 7, damages[i]));
    const size_t most = testing_read::expect_morsels_match_whole(avro_input_adapter(), avro_source(), path, declared);
    if (damages[i].empty()) {
      // Twelve blocks give at most twelve morsels, so the finest split has to put each block in a
      // morsel of its own. Damaged files are checked only for agreement with the whole read.
      EXPECT_EQ(most, 12u);
    }
  }
  // The last names are roots that cannot be read as rows, so there the two ways of reading have to
  // agree on the failure.
  for (std::string name : {"codec_deflate.avro", "codec_snappy.avro", "types.avro", "logical.avro", "unions.avro",
                           "union_root.avro", "zero_rows.avro", "no_fields.avro", "int_root.avro",
                           "two_records_root.avro"}) {
    SCOPED_TRACE(name);
    // One declaration is used for all the fixtures, so it often does not fit: in types.avro id is
    // a uuid declared as int, and d is a double declared as date. Both reads must treat such cells
    // alike.
    testing_read::expect_morsels_match_whole(avro_input_adapter(), avro_source("coerce"), fixture("avro/" + name),
                                             {col("id", "int"), col("name"), col("ts", "datetime"), col("d", "date")});
  }
}

TEST(AvroReader, AdapterSlotsAndLookup) {
  const InputAdapter& adapter = avro_input_adapter();
  EXPECT_EQ(adapter.format_name(), "avro");
  auto looked_up = lookup_source_format("avro");
  ASSERT_TRUE(looked_up.ok());
  // Comparing addresses shows that the lookup returns this very adapter and not an equal one.
  EXPECT_EQ(*looked_up, &adapter);
  EXPECT_EQ(*adapter.default_suffixes(), (std::vector<std::string>{".avro"}));
  InputColumns probed = adapter.read_input_columns(avro_source(), avro_fixture("codec_snappy.avro"), {});
  EXPECT_EQ(std::get<std::vector<std::string>>(probed), (std::vector<std::string>{"id", "name", "score", "active"}));
  // The column names passed last do not replace the schema: a is still found although the list
  // holds only "ignored". The false before them means that no raw frame is kept.
  auto out = adapter.read_inputs_with_columns(avro_source(), {avro_fixture("union_root.avro")}, {col("a")}, N, false,
                                              std::vector<std::string>{"ignored"});
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE((*out)[0].as_read()->raw.has_value());
  EXPECT_EQ(cells((*out)[0].as_read()->typed, "a"), (Cells{"1", N, "3"}));
}

}  // namespace
}  // namespace vayl
