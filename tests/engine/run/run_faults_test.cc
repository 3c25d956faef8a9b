// Faults injected into a running pipeline: what stays on disk and what the run says.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <csignal>
#include <sys/resource.h>

#include "engine/run/run_entry.h"
#include "lib/formats/parquet/reader.h"
#include "tests/engine/run/run_test_util.h"

namespace vayl {
namespace {

using namespace run_test;
using ::testing::Contains;
using ::testing::HasSubstr;

// Lowers the file-size limit of the process while it lives, so that writes beyond it fail (EFBIG).
class FileSizeLimit {
 public:
  FileSizeLimit() {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_handler_);
  }
  void lower_to(rlim_t bytes) {
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }

 private:
  rlimit saved_{};
  void (*previous_handler_)(int) = SIG_DFL;
};

// With the default morsels and with morsels of a few KiB (many parsed and checked at once, their
// accepted rows staged beside the checks of the next), the failure part-way is the same.
class RunFaultsInMorsels : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (GetParam() != nullptr) setenv("VAYL_MORSEL_BYTES", GetParam(), 1);
  }
  void TearDown() override { unsetenv("VAYL_MORSEL_BYTES"); }
};

INSTANTIATE_TEST_SUITE_P(MorselSizes, RunFaultsInMorsels, ::testing::Values(nullptr, "2048"));

// An append of CSV inputs into Parquet parts of about 40 KB, with `more_sinks` (lines of the sink
// section) and `severity`.
std::string faults_config(const std::string& more_sinks, const std::string& severity, bool required_id) {
  return R"(version: "1.0"
report: {path: reports}
entities:
  - name: items
    source: {format: csv, path: in/items, options: {separator: ","}}
    sink:
      write_mode: append
      accepted: {format: parquet, path: out/items, options: {max_size_per_file: 40000, compression: uncompressed}}
)" + more_sinks + "    policy: {severity: " + severity + "}\n" + R"(    schema:
      columns:
        - {name: id, type: int64)" + (required_id ? ", nullable: false" : "") + R"(}
        - {name: note, type: string}
)";
}

// An input larger than one part: it is cut into several parts.
std::string several_parts_of_rows() {
  std::string rows = "id,note\n";
  for (int i = 0; i < 5000; ++i) rows += std::to_string(i) + ",a note long enough to fill parts " + std::to_string(i * 7919) + "\n";
  return rows;
}

// Runs the workspace's configuration (run id "fault"); once a.csv is reported, files may not grow
// beyond 16 KiB. Gives the run's result and its events.
std::pair<Result<RunResult>, std::vector<RunEvent>> run_capped_after_first_input(const Workspace& ws) {
  recorder().take();
  FileSizeLimit limit;
  recorder().hook = [&limit](const RunEvent& e) {
    if (const auto* f = std::get_if<FileFinishedEvent>(&e)) {
      if (f->input.find("a.csv") != std::string::npos) limit.lower_to(16384);
    }
  };
  RunOptions options;
  options.run_id = "fault";
  Result<RunResult> r = run_config(ws.config_path(), options);
  recorder().hook = nullptr;
  return {std::move(r), recorder().take()};
}

TEST_P(RunFaultsInMorsels, AFailedPartWriteInAnAppendRunLeavesTheTargetAsItWas) {
  Workspace ws;
  ws.write("vayl.yaml", faults_config("", "warn", false));
  // Each input is flushed on arrival and cut into several parts.
  ws.write("in/items/a.csv", several_parts_of_rows());
  ws.write("in/items/b.csv", several_parts_of_rows());
  // Once the first input is written, the next part fails midway.
  auto [r, events] = run_capped_after_first_input(ws);

  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().display(), HasSubstr("parquet write failed"));
  EXPECT_THAT(event_lines(events), Contains("entity_finished items failed files=0 rows=0 accepted=0 rejected=0"));
  // The failed entity's staged write is aborted: nothing of the run under the target (not even
  // the first input's parts), no partial file, no staging directory beside it.
  EXPECT_FALSE(ws.exists("out/items"));
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(ws.path("out"), ec)) {
    EXPECT_EQ(e.path().filename().string().find(".vayl-"), std::string::npos) << e.path();
  }
  EXPECT_FALSE(ws.exists("reports/run_fault/run.summary.json"));
}

// A failed part write of an input's last accepted rows (staged while its rejected rows are
// written) ends the entity after the input's rejected outputs and before its report: the
// rejected row is there, the input has no file_finished, the target nothing of the run.
TEST_P(RunFaultsInMorsels, AFailedWriteOfAnInputsLastRowsComesAfterItsRejectedOutputs) {
  Workspace ws;
  ws.write("vayl.yaml", faults_config("      rejected: {format: csv, path: rejected/items}\n", "reject", true));
  ws.write("in/items/a.csv", several_parts_of_rows());
  ws.write("in/items/b.csv", several_parts_of_rows() + "bad,the last row fails its cast\n");
  // b.csv's rows fail to be written, its one rejected row (a small file) does not.
  auto [r, events] = run_capped_after_first_input(ws);

  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().display(), HasSubstr("parquet write failed"));
  const std::vector<std::string> lines = event_lines(events);
  EXPECT_THAT(lines, Contains("file_finished items a.csv success 5000 5000 0"));
  for (const std::string& line : lines) EXPECT_EQ(line.find("file_finished items b.csv"), std::string::npos) << line;
  const std::vector<std::string> rejected = ws.files("rejected/items");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_THAT(ws.read("rejected/items/" + rejected[0]), HasSubstr("the last row fails its cast"));
  EXPECT_FALSE(ws.exists("out/items"));
}

}  // namespace
}  // namespace vayl
