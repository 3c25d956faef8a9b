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

TEST_P(RunFaultsInMorsels, AFailedPartWriteInAnAppendRunLeavesTheTargetAsItWas) {
  recorder().take();
  Workspace ws;
  ws.write("vayl.yaml", R"(version: "1.0"
report: {path: reports}
entities:
  - name: items
    source: {format: csv, path: in/items, options: {separator: ","}}
    sink:
      write_mode: append
      accepted: {format: parquet, path: out/items, options: {max_size_per_file: 40000, compression: uncompressed}}
    policy: {severity: warn}
    schema:
      columns:
        - {name: id, type: int64}
        - {name: note, type: string}
)");
  // Each input is larger than one part: it is flushed on arrival and cut into several parts.
  std::string rows = "id,note\n";
  for (int i = 0; i < 5000; ++i) rows += std::to_string(i) + ",a note long enough to fill parts " + std::to_string(i * 7919) + "\n";
  ws.write("in/items/a.csv", rows);
  ws.write("in/items/b.csv", rows);

  // Once the first input is written, files may not grow beyond 16 KiB: the next part fails midway.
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
  std::vector<RunEvent> events = recorder().take();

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

}  // namespace
}  // namespace vayl
