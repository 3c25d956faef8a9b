// The rejected output of an input is finished and written slice by slice (kept parts, at most
// kRejectedSliceRows rows each): the file equals the one of the whole rows finished at once, at
// the default morsel size (one part of many slices) and at a few bytes per morsel (many parts).
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/io/write/output_writers.h"
#include "engine/run/run_entry.h"
#include "tests/engine/run/run_test_util.h"

namespace vayl {
namespace {

using namespace run_test;

using RejectedSlices = RunTest;

// Sets VAYL_MORSEL_BYTES for one scope (unset: the default).
class MorselBytes {
 public:
  explicit MorselBytes(const char* bytes) {
    if (bytes != nullptr) setenv("VAYL_MORSEL_BYTES", bytes, 1);
  }
  ~MorselBytes() { unsetenv("VAYL_MORSEL_BYTES"); }
};

// A time column whose cast fails in one early row only: it is text in the rejected output of the
// whole input, so every later slice shows its times in the text form too (not widened to nine
// fraction digits as a time column is), whichever slice holds the failure.
TEST_F(RejectedSlices, SlicesOfManyPartsGiveTheFileOfTheWholeRows) {
  ws.write("vayl.yaml", R"(version: "1.0"
entities:
  - name: items
    source: {format: csv, path: in, options: {separator: ","}}
    sink:
      accepted: {format: parquet, path: out}
      rejected: {format: csv, path: rejected}
    policy: {severity: reject}
    schema:
      columns:
        - {name: id, type: int64, nullable: false}
        - {name: t, type: time}
)");
  const std::string not_null = R"("[{""rule"":""not_null"",""column"":""id"",""message"":""required value missing""}]")";
  const std::string cast = R"("[{""rule"":""cast_error"",""column"":""t"",""message"":""invalid value for target type""}]")";
  const int64_t rows = 2 * kRejectedSliceRows + 10;
  std::string input = "id,t\n";
  std::string expected = "id,t,__vayl_row_index,__vayl_errors\n";
  for (int64_t i = 0; i < rows; ++i) {
    const std::string id = std::to_string(i);
    if (i == 3) {
      input += id + ",bad\n";
      expected += id + ",bad," + id + "," + cast + "\n";
    } else if (i % 2 == 0) {
      input += ",10:20:30\n";
      expected += ",10:20:30," + id + "," + not_null + "\n";
    } else {
      input += id + ",01:02:03.5\n";
    }
  }
  ws.write("in/a.csv", input);
  for (const char* bytes : {static_cast<const char*>(nullptr), "4096"}) {
    SCOPED_TRACE(bytes == nullptr ? "default morsels" : bytes);
    std::filesystem::remove_all(ws.path("out"));
    std::filesystem::remove_all(ws.path("rejected"));
    MorselBytes morsels(bytes);
    Result<RunResult> r = run();
    ASSERT_TRUE(r.ok()) << r.error().display();
    const std::string got = ws.read("rejected/part-00000.csv");
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << got.substr(0, 400);
  }
}

}  // namespace
}  // namespace vayl
