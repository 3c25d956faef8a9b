/*
 * Checks that reading a CSV or TSV file in morsels gives the same result as reading it whole, for
 * good and for damaged input. The first three tests write bytes to a temporary file and leave the
 * comparison of both reads to expect_morsels_match_whole. The last two call read_input_morsels
 * themselves, because they look at the delivered morsels or at the exact error. That call can fail
 * as a whole, or succeed and carry a FileReadError for the file.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/io/read/csv_reader.h"
#include "engine/io/read/source_formats.h"
#include "tests/engine/io/read/morsel_test_util.h"

namespace vayl {
namespace {

using testing_read::col;
using testing_read::expect_morsels_match_whole;
using testing_read::local_input;
using testing_read::TempDir;

// The options follow from the format name: the csv inputs here rely on ';' as the separator, the
// tsv input on the tab.
SourceConfig csv_source(std::string format = "csv") {
  SourceConfig s;
  s.format = format;
  s.options = csv_options_for_format(format);
  return s;
}

// Rows whose quoted fields hold separators, doubled quotes and line ends of every kind, so that
// many guessed boundaries fall inside quotes.
std::string quoted_rows(int n, const std::string& eol) {
  // With "\n" this header is 15 bytes long, which is why the cases below use substr(15) to append
  // rows without a second header.
  std::string out = "id;note;amount" + eol;
  for (int i = 0; i < n; ++i) {
    out += std::to_string(i) + ";";
    // Four shapes of note alternate. Shape 0 spans three lines and holds doubled quotes and a
    // separator, shape 1 is unquoted, shape 2 mixes "\n" and "\r\n" whatever eol is, and shape 3
    // is empty. A read that starts inside shape 0 or 2 meets line ends that do not end a row.
    switch (i % 4) {
      case 0: out += "\"line one" + eol + "line \"\"two\"\";x" + eol + "\""; break;
      case 1: out += "plain " + std::to_string(i * 7); break;
      case 2: out += "\"\n\n;;\r\n\""; break;
      case 3: out += ""; break;
    }
    // Every fifth amount is "n/a", which is no number, so the float column has cells without a
    // value in many morsels.
    out += ";" + (i % 5 == 0 ? std::string("n/a") : std::to_string(i) + ".5") + eol;
  }
  return out;
}

// Files with a fourth column, more, test a column that this list leaves out.
const std::vector<ColumnConfig> kDeclared = {col("id", "int"), col("note"), col("amount", "float")};

TEST(CsvMorselRead, MorselsOfEverySizeGiveTheWholeRead) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string bytes;
    bool crosses = true;  // small morsels split the input
  };
  // Beyond plain files, the cases cover a missing final line end, blank lines, a byte order mark,
  // short rows, failed casts and files without data rows. Damage is placed early in some files and
  // late in others, so different morsels meet it.
  const std::vector<Case> cases = {
      {"lf.csv", quoted_rows(40, "\n")},
      {"crlf.csv", quoted_rows(40, "\r\n")},
      {"no_final_eol.csv", "id;note;amount\n1;a;2\n3;\"b\nc\";4"},
      {"blank_lines.csv", "id;note;amount\n\n1;a;2\n\n\n3;b;4\n\n"},
      {"bom.csv", "\xEF\xBB\xBFid;note;amount\n1;a;2\n2;b;3\n"},
      {"ragged.csv", "id;note;amount\n1\n2;x\n3;y;4\n"},
      {"bad_casts.csv", "id;note;amount\nx;a;1e3\n2;b;-\n;c;\n"},
      {"extra_column.csv", "id;note;amount;more\n1;a;2;m\n2;b;3;n\n"},
      {"header_only.csv", "id;note;amount\n", false},
      {"header_no_eol.csv", "id;note;amount", false},
      {"empty.csv", "", false},
      // Damaged rows late in the file: the same FileReadError as the whole read, whichever morsel.
      {"late_unterminated.csv", quoted_rows(30, "\n") + "99;\"never closed\n1;2;3\n", false},
      {"late_too_wide.csv", quoted_rows(30, "\n") + "99;a;1;extra\n", false},
      {"late_bad_utf8.csv", quoted_rows(30, "\n") + "99;\xFF;1\n" + quoted_rows(3, "\n").substr(15), false},
      {"early_bad_row_then_good.csv", "id;note;amount\n1;\xC3;2\n" + quoted_rows(20, "\n").substr(15), false},
      // Invalid UTF-8 in a typed column and in a column no declaration keeps: unreadable as well.
      {"bad_utf8_typed.csv", quoted_rows(10, "\n") + "9\xFF;a;1\n", false},
      {"bad_utf8_quoted_typed.csv", quoted_rows(10, "\n") + "9;a;\"1\xC3\"\n", false},
      {"bad_utf8_extra.csv", "id;note;amount;more\n1;a;2;m\n2;b;3;\xFF\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir.write(c.name, c.bytes);
    const size_t most =
        expect_morsels_match_whole(csv_input_adapter(), csv_source(), path, kDeclared, std::nullopt, true, true);
    // Without this check a file that was never split would pass without testing a boundary. The
    // flag is off for files with no data rows and for damaged ones, where only agreement is
    // required.
    if (c.crosses) {
      EXPECT_GT(most, 1u);
    }
  }
}

// The failed casts the morsel read flags while parsing typed are exactly the cells the whole read's
// cast of its text frame (build_typed_frame) leaves null: every declared type, each column given
// the same tricky cells, under several null markers and both encodings.
TEST(CsvMorselRead, FailedCastFlagsAreTheCastsOfTheWholeRead) {
  const std::vector<std::pair<std::string, std::string>> types = {
      {"i64", "int"},      {"i32", "int32"},   {"i16", "int16"},     {"i8", "int8"},      {"u64", "uint64"},
      {"u32", "uint32"},   {"u16", "uint16"},  {"u8", "uint8"},      {"b", "bool"},       {"f64", "float"},
      {"f32", "float32"},  {"d", "date"},      {"t", "time"},        {"ts", "datetime"},  {"s", "string"},
  };
  // Many numbers come in pairs around a type's limit: 127 fits int8 and 128 does not, and
  // 18446744073709551616 is one more than uint64 can hold. 3.4028236e38 is finite as a double but
  // too large for a float. The last literal but one is split in two because the hex escape would
  // otherwise take in the digit 1.
  const std::vector<std::string> tricky = {
      "", " ", "  ", " 1", "1 ", "+1", "-0", "0", "1", "-1", "\"5\"", "\"\"", "\" \"", "\"a;b\"", "\"x\"\"y\"",
      "NULL", "null", "n/a", "NA", "1e3", "1E3", "1.", ".5", "1.5", "-1.5e-3", "0x10", "1_000", "1,5", "nan", "NaN",
      "inf", "-inf", "Infinity", "1e400", "-1e400", "1e-400", "3.4028236e38", "127", "128", "-128", "-129", "255",
      "256", "32767", "32768", "65535", "65536", "2147483647", "2147483648", "4294967295", "4294967296",
      "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
      "18446744073709551615", "18446744073709551616", "000000000000000000000001", "true", "TRUE", "True", "false",
      "FALSE", "yes", "no", "t", "f", "2024-02-29", "2023-02-29", "2024-02-30", "2024-13-01", "2024-00-10",
      "2024-1-5", "20240105", "0000-01-01", "9999-12-31", "12:30", "12:30:45", "12:30:45.123456789", "24:00:00",
      "23:59:60", "2024-01-01T10:00:00", "2024-01-01 10:00:00", "2024-01-01T10:00:00Z", "2024-01-01T10:00:00+02:00",
      "2024-01-01T25:00:00", "2024-01-01x", "caf\xC3\xA9", "\xD9\xA1", "\xEF\xBC\x91", "\xFF" "1", "1\xC3",
  };
  std::string header;
  std::vector<ColumnConfig> declared;
  for (const auto& [name, type] : types) {
    header += name + ";";
    declared.push_back(col(name, type));
  }
  header += "undeclared\n";
  TempDir dir;
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> null_values;
    std::string encoding;
  };
  // The markers change the role of the same cells: the empty text is a null marker only in the
  // first case, a single space only in the second, and the third has no markers.
  const std::vector<Case> cases = {
      {"default_nulls.csv", std::vector<std::string>{""}, "lossy_utf8"},
      {"marker_nulls.csv", std::vector<std::string>{"NULL", "n/a", " "}, "lossy_utf8"},
      {"no_nulls.csv", std::nullopt, "lossy_utf8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = header;
    for (const std::string& cell : tricky) {
      // A row repeats one text in all 15 typed columns and in the undeclared one, so the row of a
      // mismatch gives the text and the column gives the type.
      for (size_t i = 0; i < types.size(); ++i) bytes += cell + ";";
      bytes += cell + "\n";
    }
    auto path = dir.write(c.name, bytes);
    SourceConfig src = csv_source();
    src.options.null_values = c.null_values;
    src.options.encoding = c.encoding;
    expect_morsels_match_whole(csv_input_adapter(), src, path, declared, std::nullopt, true, true);
    // Under the strict encoding the invalid texts make the input unreadable, whichever column.
    auto valid = dir.write("strict_" + c.name, bytes.substr(0, bytes.find("\xFF" "1")));
    // Each row begins with its own cell, so the cut above falls at the start of a row and the
    // shorter file ends with a complete one. It is valid UTF-8 only as long as the two broken
    // texts stay last in tricky.
    src.options.encoding = "utf8";
    expect_morsels_match_whole(csv_input_adapter(), src, valid, declared, std::nullopt, true, true);
    expect_morsels_match_whole(csv_input_adapter(), src, path, declared, std::nullopt, true, true);
  }
}

TEST(CsvMorselRead, TsvStrategyAndTypedOnlyReads) {
  TempDir dir;
  // ID and Note match the declared id and note only through the lower strategy. The first note
  // holds a tab and a line end inside its quotes.
  auto tsv = dir.write("in.tsv", "ID\tNote\n1\t\"a\tb\nc\"\n2\tplain\n3\t\n");
  expect_morsels_match_whole(tsv_input_adapter(), csv_source("tsv"), tsv, {col("id", "int"), col("note")},
                             std::string("lower"), true, true);
  auto csv = dir.write("typed.csv", quoted_rows(25, "\r\n"));
  // The false asks for the typed frame alone, without the raw texts.
  expect_morsels_match_whole(csv_input_adapter(), csv_source(), csv, kDeclared, std::nullopt, false);
  SourceConfig noheader = csv_source();
  // Without a header the line id;note;amount is read as a data row.
  noheader.options.header = false;
  expect_morsels_match_whole(csv_input_adapter(), noheader, csv, kDeclared, std::nullopt, true, true);
}

TEST(CsvMorselRead, TheMalformedRowIsReportedAfterTheGoodMorselsBeforeIt) {
  TempDir dir;
  auto path = dir.write("late.csv", quoted_rows(30, "\n") + "99;\"never closed\n");
  MorselOptions options;
  // 64 bytes is far less than the file, so several morsels are complete before the bad row is
  // reached.
  options.target_bytes = 64;
  std::vector<uint64_t> firsts;
  auto result = csv_input_adapter().read_input_morsels(csv_source(), local_input(path), kDeclared, std::nullopt, true,
                                                       std::nullopt, options, [&](Morsel m) {
                                                         firsts.push_back(m.first_row);
                                                         return ok_status();
                                                       });
  // The call itself succeeds; the malformed row is reported as the value inside the result.
  ASSERT_TRUE(result.ok()) << result.error().display();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, (FileReadError{"csv_read_error", "csv read failed: " + path.string() +
                                                           ": unterminated quoted field at line 69"}));
  EXPECT_GT(firsts.size(), 3u);  // the good morsels before it were delivered (the caller drops them)
}

TEST(CsvMorselRead, NamesThatCannotBeNormalisedAreLeftToTheWholeRead) {
  TempDir dir;
  // "A" and "a" collide under the lower strategy: the whole read's error, or the damaged body's
  // FileReadError when there is one.
  auto clash = dir.write("clash.csv", "A;a\n1;2\n3;4\n");
  auto clash_damaged = dir.write("clash_damaged.csv", "A;a\n1;2\n3;\"4\n");
  for (const auto& path : {clash, clash_damaged}) {
    SCOPED_TRACE(path.filename().string());
    MorselOptions options;
    // A data row such as "1;2\n" is 4 bytes, so the target is no larger than one row.
    options.target_bytes = 4;
    auto whole = csv_input_adapter().read_inputs(csv_source(), {local_input(path)}, {col("a")}, std::string("lower"),
                                                 true);
    auto got = csv_input_adapter().read_input_morsels(csv_source(), local_input(path), {col("a")},
                                                      std::string("lower"), true, std::nullopt, options,
                                                      [](Morsel) { return ok_status(); });
    // Both kinds of failure are allowed here, but the two reads must agree on the kind before
    // their texts are compared.
    ASSERT_EQ(got.ok(), whole.ok());
    if (!got.ok()) {
      EXPECT_EQ(got.error().display(), whole.error().display());
    } else {
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ(**got, whole->front().as_failed()->error);
    }
  }
  // A bad type word ends the call, as in the whole read.
  auto good = dir.write("good.csv", "a\n1\n");
  // The file itself is readable, so the unknown type word has to surface as an error of the call
  // and not as a FileReadError.
  auto bad_type = csv_input_adapter().read_input_morsels(csv_source(), local_input(good), {col("a", "colour")},
                                                         std::nullopt, true, std::nullopt, MorselOptions{},
                                                         [](Morsel) { return ok_status(); });
  ASSERT_FALSE(bad_type.ok());
  EXPECT_EQ(bad_type.error().display(), "unsupported column type: colour");
}

}  // namespace
}  // namespace vayl
