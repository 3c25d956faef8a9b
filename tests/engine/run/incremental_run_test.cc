// Incremental mode file through whole runs: ingested files skipped by the next run, a changed
// file reported and skipped, a file claimed by another run skipped, a full refresh taking every
// file again; the state file beside the inputs is never read as an input.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "engine/state/state_file.h"
#include "tests/engine/run/run_test_util.h"

namespace vayl {
namespace {

using namespace run_test;
using ::testing::ElementsAre;

using IncrementalRun = RunTest;

constexpr const char* kConfig = R"(version: "1.0"
entities:
  - name: items
    incremental_mode: file
    source: {format: csv, path: in/items, options: {separator: ","}}
    sink:
      write_mode: append
      accepted: {format: parquet, path: out/items}
    policy: {severity: warn}
    schema:
      columns:
        - {name: id, type: int64, nullable: false}
)";

// "name status [skip reason]" per file report, in report order.
std::vector<std::string> file_lines(const RunResult& r) {
  std::vector<std::string> out;
  for (const FileReport& f : r.entity_reports.at(0).files) {
    out.push_back(fs::path(f.input_file).filename().string() + " " +
                  std::string(file_status_word(f.status)) +
                  (f.skip_reason ? " " + *f.skip_reason : std::string()));
  }
  return out;
}

EntityState state_of(const Workspace& ws) {
  return parse_entity_state(ws.read("in/items/.vayl/state/items/state.json")).value();
}

TEST_F(IncrementalRun, LaterRunsSkipIngestedChangedAndClaimedFiles) {
  ws.write("vayl.yaml", kConfig);
  ws.write("in/items/a.csv", "id\n1\n");
  ws.write("in/items/b.csv", "id\n2\n");
  Result<RunResult> first = run();
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(first->summary.results.accepted_total, 2u);
  EntityState recorded = state_of(ws);
  ASSERT_EQ(recorded.files.size(), 2u);
  EXPECT_TRUE(recorded.claims.empty());

  // Nothing new: both skipped, nothing written, the state file not taken for an input.
  Result<RunResult> second = run();
  ASSERT_TRUE(second.ok()) << second.error().display();
  EXPECT_THAT(file_lines(*second),
              ElementsAre("a.csv skipped already_ingested", "b.csv skipped already_ingested"));
  EXPECT_EQ(second->summary.results.accepted_total, 0u);

  // a changes size, c is new, d is claimed by a live run elsewhere.
  ws.write("in/items/a.csv", "id\n1\n11\n");
  ws.write("in/items/c.csv", "id\n3\n");
  ws.write("in/items/d.csv", "id\n4\n");
  std::string a_uri = recorded.files.begin()->first;
  std::string d_uri = a_uri.substr(0, a_uri.size() - 5) + "d.csv";
  recorded.claims[d_uri] = EntityFileClaim{"elsewhere", "2024-01-01T00:00:00Z", "2999-01-01T00:00:00Z",
                                           std::nullopt, std::nullopt};
  ws.write("in/items/.vayl/state/items/state.json", serialize_entity_state(recorded).value());

  Result<RunResult> third = run();
  ASSERT_TRUE(third.ok()) << third.error().display();
  EXPECT_THAT(file_lines(*third),
              ElementsAre("a.csv skipped already_ingested_changed", "b.csv skipped already_ingested",
                          "d.csv skipped active_claim", "c.csv success"));
  EXPECT_EQ(third->summary.results.accepted_total, 1u);
  const std::vector<FileReport>& files = third->entity_reports.at(0).files;
  auto changed = std::find_if(files.begin(), files.end(), [](const FileReport& f) {
    return f.skip_reason == std::optional<std::string>("already_ingested_changed");
  });
  ASSERT_NE(changed, files.end());
  ASSERT_TRUE(changed->mismatch.warning.has_value());
  EXPECT_NE(changed->mismatch.warning->find("skipping previously ingested file with changed metadata"),
            std::string::npos);
  EXPECT_EQ(changed->validation.warnings, 1u);
  int changed_events = 0, claimed_events = 0;
  for (const RunEvent& e : events) {
    if (const auto* log = std::get_if<LogEvent>(&e)) {
      changed_events += log->code == std::optional<std::string>("incremental_file_changed");
      claimed_events += log->code == std::optional<std::string>("incremental_file_claimed");
    }
  }
  EXPECT_EQ(changed_events, 1);
  EXPECT_EQ(claimed_events, 1);
  EntityState after = state_of(ws);
  EXPECT_EQ(after.files.size(), 3u);
  EXPECT_EQ(after.claims.size(), 1u);  // the other run's claim stays
  EXPECT_EQ(after.claims.begin()->second.run_id, "elsewhere");

  // A full refresh takes every file again, the claimed one included, and records only them.
  RunOptions full;
  full.full_refresh = true;
  Result<RunResult> refreshed = run(full);
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().display();
  EXPECT_EQ(refreshed->summary.results.accepted_total, 5u);
  EntityState last = state_of(ws);
  EXPECT_EQ(last.files.size(), 4u);
  EXPECT_TRUE(last.claims.empty());
}

}  // namespace
}  // namespace vayl
