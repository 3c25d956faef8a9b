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

SourceConfig csv_source(std::string format = "csv") {
  SourceConfig s;
  s.format = format;
  s.options = csv_options_for_format(format);
  return s;
}

// Rows whose quoted fields hold separators, doubled quotes and line ends of every kind, so that
// many guessed boundaries fall inside quotes.
std::string quoted_rows(int n, const std::string& eol) {
  std::string out = "id;note;amount" + eol;
  for (int i = 0; i < n; ++i) {
    out += std::to_string(i) + ";";
    switch (i % 4) {
      case 0: out += "\"line one" + eol + "line \"\"two\"\";x" + eol + "\""; break;
      case 1: out += "plain " + std::to_string(i * 7); break;
      case 2: out += "\"\n\n;;\r\n\""; break;
      case 3: out += ""; break;
    }
    out += ";" + (i % 5 == 0 ? std::string("n/a") : std::to_string(i) + ".5") + eol;
  }
  return out;
}

const std::vector<ColumnConfig> kDeclared = {col("id", "int"), col("note"), col("amount", "float")};

TEST(CsvMorselRead, MorselsOfEverySizeGiveTheWholeRead) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string bytes;
    bool crosses = true;  // small morsels split the input
  };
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir.write(c.name, c.bytes);
    const size_t most = expect_morsels_match_whole(csv_input_adapter(), csv_source(), path, kDeclared);
    if (c.crosses) {
      EXPECT_GT(most, 1u);
    }
  }
}

TEST(CsvMorselRead, TsvStrategyAndTypedOnlyReads) {
  TempDir dir;
  auto tsv = dir.write("in.tsv", "ID\tNote\n1\t\"a\tb\nc\"\n2\tplain\n3\t\n");
  expect_morsels_match_whole(tsv_input_adapter(), csv_source("tsv"), tsv, {col("id", "int"), col("note")},
                             std::string("lower"));
  auto csv = dir.write("typed.csv", quoted_rows(25, "\r\n"));
  expect_morsels_match_whole(csv_input_adapter(), csv_source(), csv, kDeclared, std::nullopt, false);
  SourceConfig noheader = csv_source();
  noheader.options.header = false;
  expect_morsels_match_whole(csv_input_adapter(), noheader, csv, kDeclared);
}

TEST(CsvMorselRead, TheMalformedRowIsReportedAfterTheGoodMorselsBeforeIt) {
  TempDir dir;
  auto path = dir.write("late.csv", quoted_rows(30, "\n") + "99;\"never closed\n");
  MorselOptions options;
  options.target_bytes = 64;
  std::vector<uint64_t> firsts;
  auto result = csv_input_adapter().read_input_morsels(csv_source(), local_input(path), kDeclared, std::nullopt, true,
                                                       std::nullopt, options, [&](Morsel m) {
                                                         firsts.push_back(m.first_row);
                                                         return ok_status();
                                                       });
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
    options.target_bytes = 4;
    auto whole = csv_input_adapter().read_inputs(csv_source(), {local_input(path)}, {col("a")}, std::string("lower"),
                                                 true);
    auto got = csv_input_adapter().read_input_morsels(csv_source(), local_input(path), {col("a")},
                                                      std::string("lower"), true, std::nullopt, options,
                                                      [](Morsel) { return ok_status(); });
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
  auto bad_type = csv_input_adapter().read_input_morsels(csv_source(), local_input(good), {col("a", "colour")},
                                                         std::nullopt, true, std::nullopt, MorselOptions{},
                                                         [](Morsel) { return ok_status(); });
  ASSERT_FALSE(bad_type.ok());
  EXPECT_EQ(bad_type.error().display(), "unsupported column type: colour");
}

}  // namespace
}  // namespace vayl
