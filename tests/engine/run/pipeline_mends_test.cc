// Behaviours where the pipeline departs from a literal reading of its rules, each shown by a run
// that the literal reading gets wrong.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "engine/core/core_error.h"
#include "engine/config/loading.h"
#include "engine/run/run_entry.h"
#include "engine/run/run_loop.h"
#include "lib/formats/parquet/reader.h"
#include "tests/engine/run/run_test_util.h"

namespace vayl {
namespace {

using namespace run_test;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using RunMends = RunTest;

// One csv entity over in/items with the given severity, sink options and extra entity text.
std::string items_config(const std::string& severity, const std::string& sink_extra = "",
                         const std::string& entity_extra = "", const std::string& columns_extra = "") {
  return "version: \"1.0\"\nentities:\n  - name: items\n"
         "    source: {format: csv, path: in/items, options: {separator: \",\"}}\n"
         "    sink:\n      accepted: {format: parquet, path: out/items" + sink_extra + "}\n"
         "      rejected: {format: csv, path: rejected/items}\n"
         "    policy: {severity: " + severity + "}\n"
         "    schema:\n      columns:\n"
         "        - {name: id, type: int64, nullable: false}\n"
         "        - {name: note, type: string}\n"
         "        - {name: qty, type: int64}\n" + columns_extra + entity_extra;
}

TEST_F(RunMends, OverwriteKeepsThePreviousOutputAfterAnAbort) {
  ws.write("vayl.yaml", items_config("abort"));
  ws.write("in/items/a.csv", "id,note,qty\n1,x,2\n");
  ASSERT_TRUE(run().ok());
  ASSERT_THAT(parquet_rows(ws.path("out/items")), ElementsAre("1|x|2"));
  ws.write("in/items/a.csv", "id,note,qty\n1,x,oops\n");
  Result<RunResult> r = run();
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->summary.run.exit_code, 2);
  EXPECT_THAT(parquet_rows(ws.path("out/items")), ElementsAre("1|x|2"));
}

TEST_F(RunMends, OverwriteKeepsThePreviousOutputWhenNoInputCouldBeRead) {
  // Fixed-width inputs: the column probe passes, the full read finds a short line.
  std::string config = R"(version: "1.0"
entities:
  - name: cities
    source: {format: fixed, path: in/cities}
    sink:
      accepted: {format: parquet, path: out/cities}
    policy: {severity: warn}
    schema:
      columns:
        - {name: code, type: string, width: 4}
        - {name: city, type: string, width: 6}
)";
  ws.write("vayl.yaml", config);
  ws.write("in/cities/a.txt", "A001Zurich\n");
  ASSERT_TRUE(run().ok());
  ASSERT_THAT(parquet_rows(ws.path("out/cities")), ElementsAre("A001|Zurich"));
  ws.write("in/cities/a.txt", "A001Zurich\nB2\n");
  Result<RunResult> r = run();
  ASSERT_TRUE(r.ok()) << r.error().display();
  // The unreadable input is answered with its own file_finished.
  EXPECT_THAT(event_lines(events, true),
              ElementsAre("run_started", "entity_started cities", "file_started cities a.txt",
                          "log error fixed_width_line_length", "file_finished cities a.txt rejected 0 0 0",
                          "entity_finished cities rejected files=1 rows=0 accepted=0 rejected=0",
                          "run_finished rejected exit=0"));
  ASSERT_EQ(r->entity_reports.size(), 1u);
  EXPECT_EQ(r->entity_reports[0].files[0].status, FileStatus::Rejected);
  EXPECT_THAT(parquet_rows(ws.path("out/cities")), ElementsAre("A001|Zurich"));
}

TEST_F(RunMends, AnEmptyOverwriteHasTheOutputColumnsWithTheirMasking) {
  std::string pii = "    pii:\n      columns:\n        - {name: note, strategy: hash}\n"
                    "        - {name: secret, strategy: drop}\n";
  ws.write("vayl.yaml", items_config("reject", "", pii, "        - {name: secret, type: string}\n"));
  ws.write("in/items/a.csv", "id,note,qty,secret\n,x,2,s\n");
  Result<RunResult> r = run();
  ASSERT_TRUE(r.ok()) << r.error().display();
  std::vector<std::string> parts = ws.files("out/items");
  ASSERT_THAT(parts, ElementsAre("part-00000.parquet"));
  auto f = parquet::read_parquet(ws.path("out/items/part-00000.parquet").string());
  ASSERT_TRUE(f.ok()) << f.error().display();
  EXPECT_EQ(f->num_rows(), 0);
  EXPECT_THAT(f->names(), ElementsAre("id", "note", "qty"));
  EXPECT_EQ(f->column(0).type(), frame::DataType::int64());
  EXPECT_EQ(f->column(1).type(), frame::DataType::text());
}

TEST_F(RunMends, InputsAreConcatenatedByColumnNameInDeclaredOrder) {
  // b.csv has another column order and lacks the nullable note; c.csv has the declared order.
  for (const char* sink_extra : {"", ", options: {max_size_per_file: 1}"}) {
    ws.write("vayl.yaml", items_config("warn", sink_extra));
    ws.write("in/items/a.csv", "id,note,qty\n1,x,2\n");
    ws.write("in/items/b.csv", "qty,id\n5,3\n");
    ws.write("in/items/c.csv", "note,qty,id\ny,7,4\n");
    Result<RunResult> r = run();
    ASSERT_TRUE(r.ok()) << r.error().display();
    std::vector<std::string> rows;
    for (const std::string& part : ws.files("out/items")) {
      auto f = parquet::read_parquet(ws.path("out/items/" + part).string());
      ASSERT_TRUE(f.ok());
      EXPECT_THAT(f->names(), ElementsAre("id", "note", "qty")) << sink_extra;
    }
    EXPECT_THAT(parquet_rows(ws.path("out/items")).size(), 3u);
  }
  EXPECT_EQ(ws.files("out/items").size(), 3u);  // one part per input under the 1-byte threshold
}

// A registry that serves this build's tables but refuses the accepted format "parquet", as a build
// without that sink would.
class NoParquetRegistry final : public ForwardingRegistry {
 public:
  Result<const AcceptedSinkAdapter*> accepted_sink_adapter(std::string_view name) const override {
    if (name == "parquet") return core_config("unsupported accepted sink format: parquet");
    return ForwardingRegistry::accepted_sink_adapter(name);
  }
};

TEST_F(RunMends, AnUnsupportedAcceptedFormatFailsBeforeInputsAreTouched) {
  // An extra column the schema rejects: the read stage would copy and archive the input.
  ws.write("vayl.yaml", items_config("reject", "", "      mismatch: {extra_columns: reject_file}\n"));
  ws.write("in/items/a.csv", "id,note,qty,more\n1,x,2,m\n");
  NoParquetRegistry registry;
  Result<RunResult> r = run_with_registry(ws.config_path(), local_config_base(ws.config_path()), {}, registry);
  events = recorder().take();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "unsupported accepted sink format: parquet");
  EXPECT_FALSE(ws.exists("rejected/items"));
  EXPECT_TRUE(ws.exists("in/items/a.csv"));
  EXPECT_THAT(event_lines(events), Contains("entity_finished items failed files=0 rows=0 accepted=0 rejected=0"));
  for (const std::string& line : event_lines(events)) EXPECT_THAT(line, ::testing::Not(HasSubstr("file_started")));
}

// Validation refuses these configurations; the pipeline keeps the rule on its own, so the run goes
// through the run loop directly.
TEST_F(RunMends, WholeInputsOfPiiEntitiesNeverReachTheRejectedSink) {
  std::string pii = "    pii:\n      columns:\n        - {name: note, strategy: redact}\n";
  // A schema mismatch that rejects the file (severity reject), and rows that abort it (abort).
  struct Case {
    std::string severity, schema_extra, input;
  } cases[] = {
      {"reject", "      mismatch: {extra_columns: reject_file}\n", "id,note,qty,more\n1,secret,2,m\n"},
      {"abort", "", "id,note,qty\n1,secret,oops\n"},
  };
  for (const Case& c : cases) {
    ws.write("vayl.yaml", items_config(c.severity, "", c.schema_extra + pii));
    ws.write("in/items/a.csv", c.input);
    std::filesystem::remove_all(ws.path("rejected"));
    Result<LoadedRunConfig> loaded =
        load_root_config(ws.config_path(), local_config_base(ws.config_path()), RunOptions{}, VariableMap{});
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    BuildFormatRegistry registry;
    Result<RunResult> r = run_entities(std::move(loaded).value(), RunOptions{}, registry);
    events = recorder().take();
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_THAT(event_lines(events, true), Contains("log warn pii_file_error_drop")) << c.severity;
    for (const std::string& name : ws.files("rejected/items")) EXPECT_NE(name, "a.csv") << c.severity;
    ASSERT_EQ(r->entity_reports.size(), 1u);
    EXPECT_FALSE(r->entity_reports[0].files[0].output.rejected_path.has_value()) << c.severity;
  }
  // Under abort the errors file still tells why.
  EXPECT_THAT(ws.files("rejected/items"), ElementsAre("a_reject_errors.json"));
}

// Incremental mode file: a rejected file is committed as ingested (the next run skips it), an
// aborted one has its claim released (the next run reads it again). Comparing file-status numbers
// instead of run-status ranks would commit the aborted file (its number, 2, is below 3).
TEST_F(RunMends, ClaimsAreCommittedOrReleasedByRunStatusRank) {
  for (const char* severity : {"reject", "abort"}) {
    std::filesystem::remove_all(ws.path("in"));
    std::filesystem::remove_all(ws.path(".vayl"));
    ws.write("vayl.yaml", items_config(severity, "", "    incremental_mode: file\n"));
    ws.write("in/items/a.csv", "id,note,qty\n1,x,oops\n");
    Result<RunResult> first = run();
    ASSERT_TRUE(first.ok()) << first.error().display();
    Result<RunResult> second = run();
    ASSERT_TRUE(second.ok()) << second.error().display();
    ASSERT_EQ(second->entity_reports.size(), 1u);
    const FileReport& f = second->entity_reports[0].files.at(0);
    if (std::string(severity) == "reject") {
      EXPECT_EQ(f.status, FileStatus::Skipped);
      EXPECT_EQ(f.skip_reason, std::optional<std::string>("already_ingested"));
    } else {
      EXPECT_EQ(f.status, FileStatus::Aborted);
      EXPECT_EQ(f.row_count, 1u);
    }
  }
}

}  // namespace
}  // namespace vayl
