// The json and ndjson fixtures of one order list read to the same frames; every damaged variant of
// them (each truncation, byte flips) ends as that file's read failure or a read, never as an error
// of the call or a crash.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "engine/io/read/fixed_width_reader.h"
#include "engine/io/read/json_reader.h"
#include "tests/engine/io/read/read_test_util.h"

namespace vayl {
namespace {

using testing_read::Cells;
using testing_read::cells;
using testing_read::col;
using testing_read::fixture;
using testing_read::local_input;
using testing_read::TempDir;

// Binary mode keeps the bytes exactly as stored, so cuts and flips fall on the file's real
// offsets. A file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mode must be coerce because the lines column selects a whole nested array; under strict such
// a cell ends the file as json_selector_non_scalar.
SourceConfig source_for(const char* mode) {
  SourceConfig s;
  s.format = "json";
  s.options.json_mode = mode;
  s.cast_mode = "coerce";
  return s;
}

const std::vector<ColumnConfig>& order_columns() {
  static const std::vector<ColumnConfig> columns = {
      col("order_id", "int"),  col("customer.name", "string", "customer.name"),
      col("total", "float"),   col("paid", "bool"),
      col("placed", "datetime"), col("lines[1].sku", "string", "lines[1].sku"),
      col("lines"),            col("note")};
  return columns;
}

TEST(JsonFixture, ArrayAndNdjsonGiveTheSameFrames) {
  std::vector<frame::Frame> typed;
  for (const auto& [file, mode] : {std::pair{"json/orders.json", "array"}, std::pair{"json/orders.ndjson", "ndjson"}}) {
    auto out = read_json_inputs(source_for(mode), {local_input(fixture(file))}, order_columns(), std::nullopt, true);
    ASSERT_TRUE(out.ok()) << out.error().display();
    const ReadOutput::Read* read = out->front().as_read();
    ASSERT_NE(read, nullptr) << out->front().as_failed()->error;
    const frame::Frame& t = read->typed;
    EXPECT_EQ(cells(t, "order_id"), (Cells{"1001", "1002", "1003"})) << mode;
    EXPECT_EQ(cells(t, "customer.name"),
              (Cells{"Zo\xC3\xAB Brandt", "Ole \"Big\" Hansen", "\xE6\x9D\x8E\xE9\x9B\xB7"}));
    EXPECT_EQ(cells(t, "total"), (Cells{"125.5", "80.0", "-0.25"}));
    // The raw frame keeps the text of the value, so the integer 80 stays "80" here while the float
    // column above shows it as "80.0". In the same way the paid value yes survives in raw and is
    // null in typed.
    EXPECT_EQ(cells(*read->raw, "total"), (Cells{"125.5", "80", "-0.25"}));
    EXPECT_EQ(cells(t, "paid"), (Cells{"true", "false", std::nullopt}));
    EXPECT_EQ(cells(*read->raw, "paid"), (Cells{"true", "false", "yes"}));
    EXPECT_EQ(cells(t, "placed"), (Cells{"2024-05-01 08:30:00", "2024-05-02 09:00:00", std::nullopt}));
    // The index counts from 0, so this is the second line of an order. The first order has two
    // lines, the second none and the third one, hence a single value and two nulls.
    EXPECT_EQ(cells(t, "lines[1].sku"), (Cells{"B-7", std::nullopt, std::nullopt}));
    EXPECT_EQ(cells(t, "lines"), (Cells{R"([{"qty":2,"sku":"A-1"},{"qty":1,"sku":"B-7"}])", "[]",
                                        R"([{"qty":10,"sku":"C-3"}])"}));
    EXPECT_EQ(cells(t, "note"), (Cells{std::nullopt, "leave at door", std::nullopt}));
    typed.push_back(t);
  }
  ASSERT_EQ(typed.size(), 2u);
  // Beyond the cell texts checked above, the columns themselves must be equal. Both reads declare
  // the same columns in the same order, so one index serves both frames.
  for (size_t i = 0; i < typed[0].num_columns(); ++i) {
    EXPECT_TRUE(frame::columns_equal(typed[0].column(i), typed[1].column(i))) << typed[0].name(i);
  }
}

// Prefixes of the file (every third length) and a set of random byte changes, read together in
// one call.
std::vector<LocalInputFile> damaged_variants(const TempDir& dir, const std::string& bytes, const std::string& ext) {
  std::vector<LocalInputFile> inputs;
  // Length 0 gives an empty file, and the full length is never written: 10 bytes give cuts of 0,
  // 3, 6 and 9.
  for (size_t n = 0; n < bytes.size(); n += 3) {
    inputs.push_back(local_input(dir.write("cut" + std::to_string(n) + ext, bytes.substr(0, n))));
  }
  // The fixed seed repeats the same damage on each run, so a failing variant can be found again by
  // its file name.
  std::mt19937 rng(17);
  for (int v = 0; v < 120; ++v) {
    std::string changed = bytes;
    for (int k = 0; k < 3; ++k) {
      // The position is taken modulo the size, so the bytes must not be empty. Two changes may hit
      // one position or write the value already there, so a variant can still be a valid file.
      changed[rng() % changed.size()] = static_cast<char>(rng() % 256);
    }
    inputs.push_back(local_input(dir.write("flip" + std::to_string(v) + ext, changed)));
  }
  return inputs;
}

TEST(JsonFixture, DamagedVariantsAreReadFailuresOfTheirFile) {
  TempDir dir;
  for (const auto& [file, mode] : {std::pair{"json/orders.json", "array"}, std::pair{"json/orders.ndjson", "ndjson"}}) {
    std::string bytes = slurp(fixture(file));
    auto inputs = damaged_variants(dir, bytes, ".json");
    auto out = read_json_inputs(source_for(mode), inputs, order_columns(), std::nullopt, true);
    ASSERT_TRUE(out.ok()) << out.error().display();
    ASSERT_EQ(out->size(), inputs.size());
    size_t failed = 0;
    for (size_t i = 0; i < out->size(); ++i) {
      const ReadOutput& o = (*out)[i];
      // Outputs stand in the order of the inputs, with a failed file keeping its place.
      EXPECT_EQ(o.input().uri, inputs[i].uri);
      if (const auto* f = o.as_failed()) {
        ++failed;
        EXPECT_TRUE(f->error.code == "json_parse_error" || f->error.code == "json_selector_non_scalar") << f->error;
      } else {
        EXPECT_EQ(o.as_read()->raw->num_rows(), o.as_read()->typed.num_rows());
      }
      // The probe may succeed where the read failed, for instance on ndjson damaged after its
      // first object; when it does fail, only the parse error code is accepted.
      auto probe = read_json_columns(source_for(mode), inputs[i]);
      if (auto* e = std::get_if<FileReadError>(&probe)) {
        EXPECT_EQ(e->code, "json_parse_error");
      }
    }
    // There are about size / 3 cuts, so the bound asks for more failures than half of them: 600
    // bytes give 200 cuts and need over 100 failures, flips included. Without it the loop would
    // also pass if no damage were noticed.
    EXPECT_GT(failed, bytes.size() / 6) << mode;
  }
}

TEST(FixedWidthFixture, DamagedVariantsAreReadFailuresOfTheirFile) {
  TempDir dir;
  std::string bytes = slurp(fixture("fixed/cities.fw"));
  auto inputs = damaged_variants(dir, bytes, ".fw");
  std::vector<ColumnConfig> declared = {col("code"), col("city"), col("amount", "float")};
  // The widths add up to 22 for a line, so a cut inside a line leaves it short.
  declared[0].width = 4;
  declared[1].width = 10;
  declared[2].width = 8;
  SourceConfig source;
  source.format = "fixed";
  auto out = read_fixed_width_inputs(source, inputs, declared, std::nullopt, true);
  ASSERT_TRUE(out.ok()) << out.error().display();
  ASSERT_EQ(out->size(), inputs.size());
  size_t read = 0;
  for (const ReadOutput& o : *out) {
    if (const auto* f = o.as_failed()) {
      EXPECT_TRUE(f->error.code == "fixed_width_line_length" || f->error.code == "fixed_width_read_error") << f->error;
    } else {
      ++read;
    }
  }
  // The empty prefix and the cuts at line ends read; most others fail.
  EXPECT_GE(read, 3u);
}

}  // namespace
}  // namespace vayl
