/*
 * Exercises the report writers end to end: where a report lands, what its bytes are and what is
 * left behind when a write succeeds, is refused or fails. The fixture gives each of its tests a
 * scratch directory plus the client cache and resolver that the writers take as arguments. Local
 * targets are checked by reading the file back and comparing it with report_json_pretty, and S3
 * targets go through a directory-backed store placed in the client cache. Failures are produced by
 * swapping single steps of ReportFileSteps, so the rest of the write sequence runs for real.
 */
#include "engine/report/report_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "engine/core/core_error.h"
#include "lib/base/file.h"
#include "engine/report/report_json.h"
#include "tests/engine/io/storage/dir_object_store.h"
#include "tests/engine/report/report_samples.h"

namespace vayl {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string rather than an error, so a missing report
// shows up as a content mismatch.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ReportFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep apart tests that run in parallel processes on one
    // machine.
    dir_ = fs::temp_directory_path() /
           ("vayl-report-files-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a killed run with the same process id may have left, since several tests count
    // directory entries.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The base goes into both the URI and the path unchanged, so a test can pass "." and ".."
  // segments or an empty base.
  StorageTarget local(const std::string& base) const {
    return StorageTarget{StorageTarget::Local{"local", "local://" + base, base}};
  }

  fs::path dir_;
  StorageClientCache clients_;
  StorageResolver storages_;
};

TEST_F(ReportFiles, RelativePaths) {
  EXPECT_EQ(entity_report_path("r1", "orders"), "run_r1/orders/run.json");
  EXPECT_EQ(summary_report_path("r1"), "run_r1/run.summary.json");
}

TEST_F(ReportFiles, LocalWriteIsNormalisedAndReplaces) {
  // The base a/./b/../reports must become a/reports. Directory b is not created here, so the
  // segments have to be folded as text before the file system sees them.
  const std::string base = (dir_ / "a" / "." / "b" / ".." / "reports").string();
  RunSummaryReport summary = testing::sample_summary(true);
  Result<std::string> where = write_summary_report(local(base), "r1", summary, clients_, storages_);
  ASSERT_TRUE(where.ok()) << where.error().display();
  const fs::path expected = dir_ / "a" / "reports" / "run_r1" / "run.summary.json";
  EXPECT_EQ(*where, expected.string());
  EXPECT_EQ(read_all(expected), *report_json_pretty(summary));

  EntityConfig entity;
  entity.name = "orders";
  EntityReport report = testing::bare_entity_report();
  where = write_entity_report(local(base), "r1", entity, report, clients_, storages_);
  ASSERT_TRUE(where.ok());
  EXPECT_EQ(*where, (dir_ / "a" / "reports" / "run_r1" / "orders" / "run.json").string());

  // The same run written again replaces the file; nothing else is left in its directory.
  summary.run.run_id = "changed";
  // The location comes from the "r1" argument, not from the run_id inside the report, so the
  // changed id alters the content and not the path.
  ASSERT_TRUE(write_summary_report(local(base), "r1", summary, clients_, storages_).ok());
  EXPECT_EQ(read_all(expected), *report_json_pretty(summary));
  size_t entries = 0;
  // A bool adds 0 or 1, so subdirectories such as orders are not counted while a leftover
  // temporary file would raise the count to 2.
  for (const auto& e : fs::directory_iterator(expected.parent_path())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1u);
}

TEST_F(ReportFiles, EmptyBaseWritesRelativeToTheWorkingDirectory) {
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  Result<std::string> where =
      write_summary_report(local(""), "r1", testing::sample_summary(false), clients_, storages_);
  // The working directory belongs to the whole process. It is restored before the assertions
  // because a failing ASSERT returns at once and would leave later tests inside a directory that
  // TearDown removes.
  fs::current_path(cwd);
  ASSERT_TRUE(where.ok());
  EXPECT_EQ(*where, "run_r1/run.summary.json");
  EXPECT_TRUE(fs::exists(dir_ / "run_r1" / "run.summary.json"));
}

// A path that would leave the report base is refused and nothing is written anywhere.
TEST_F(ReportFiles, PathLeavingTheBaseIsRefused) {
  // The test does not create this directory, so finding it absent after the refusals shows that
  // not even the base was made.
  const fs::path base = dir_ / "reports";
  // ASSERT macros return from the lambda alone, so a failure in the first refusal still lets the
  // second one run.
  auto expect_refused = [](Result<std::string> where) {
    ASSERT_FALSE(where.ok());
    const CoreError* core = core_error_of(where.error());
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(core->kind(), CoreErrorKind::Config);
    EXPECT_EQ(core->message().find("report path "), 0u) << core->message();
    EXPECT_NE(core->message().find(" leaves the report base"), std::string::npos);
  };
  // run_x/../../../escaped normalises to ../../escaped.
  expect_refused(write_summary_report(local(base.string()), "x/../../../escaped", testing::sample_summary(false),
                                      clients_, storages_));
  EntityConfig entity;
  // Here run_r1/../../escaped/run.json folds to ../escaped/run.json, one level above the base.
  entity.name = "../../escaped";
  expect_refused(write_entity_report(local(base.string()), "r1", entity, testing::bare_entity_report(), clients_,
                                     storages_));
  // The first report would have landed beside the scratch directory, the second directly inside
  // it, hence the two different places checked.
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "escaped"));
  EXPECT_FALSE(fs::exists(dir_ / "escaped"));
  EXPECT_FALSE(fs::exists(base));
  // A name that only looks like ".." stays inside: "run_.." is a plain directory name.
  EXPECT_TRUE(write_summary_report(local(base.string()), "../x", testing::sample_summary(false), clients_, storages_)
                  .ok());
  EXPECT_TRUE(fs::exists(base / "run_.." / "x" / "run.summary.json"));
}

// A write that fails half way (a full disk while writing, or the rename) leaves the previous report
// whole; the temporary file stays beside it.
TEST_F(ReportFiles, FailedWriteKeepsThePreviousReport) {
  const fs::path target = dir_ / "run_r1" / "run.summary.json";
  ASSERT_TRUE(write_report_file(target, "previous").ok());

  // Starts from the default steps and replaces one, so the temporary file's name and the order of
  // steps stay those of a normal write.
  ReportFileSteps disk_full = default_report_file_steps();
  disk_full.write_synced = [](const fs::path& temporary, std::string_view bytes) -> Status {
    // Leaves a real partial file: 19 of the 39 bytes. The stream is a temporary, so it is flushed
    // and closed before the error is returned.
    std::ofstream(temporary, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    return Error::io(ENOSPC);
  };
  ReportFileSteps rename_fails = default_report_file_steps();
  // EXDEV is what rename gives across file systems. By then the temporary file is complete, but
  // the target has not been touched.
  rename_fails.rename = [](const fs::path&, const fs::path&) -> Status { return Error::io(EXDEV); };

  for (const auto* steps : {&disk_full, &rename_fails}) {
    Status s = write_report_file(target, "the new report, longer than the old one", *steps);
    ASSERT_FALSE(s.ok());
    ASSERT_TRUE(s.error().is_io());
    EXPECT_EQ(read_all(target), "previous");
  }
  size_t temporaries = 0;
  for (const auto& e : fs::directory_iterator(target.parent_path())) {
    const std::string name = e.path().filename().string();
    if (name.rfind("run.summary.json.tmp-" + std::to_string(::getpid()) + "-", 0) == 0) ++temporaries;
  }
  // One file per failed attempt, so the two attempts must have used different names although they
  // share the target and process id; the successful first write left none.
  EXPECT_EQ(temporaries, 2u);
}

TEST_F(ReportFiles, ObjectStoreUploadsAndLeavesNoLocalCopy) {
  auto store = std::make_unique<testing::DirObjectStore>(dir_ / "store", testing::DirObjectStore::Kind::S3, "bucket");
  // Kept because the cache takes ownership on the next line; the pointer is used later to read the
  // upload count.
  const testing::DirObjectStore* raw = store.get();
  clients_.insert("lake", std::move(store));
  StorageTarget target{StorageTarget::S3{"lake", "s3://bucket/reports", "bucket", "reports"}};

  // A temporary directory of the test's own, so that other processes' report directories in the
  // shared one are not counted.
  struct PrivateTmp {
    std::optional<std::string> previous;
    explicit PrivateTmp(const fs::path& dir) {
      // Copied into a string because setenv may invalidate the pointer from getenv. An empty
      // optional records that the variable was unset, so the destructor unsets it again.
      if (const char* t = std::getenv("TMPDIR")) previous = t;
      // Must exist before use, as temp_directory_path reports an error when TMPDIR does not name a
      // directory.
      fs::create_directories(dir);
      ::setenv("TMPDIR", dir.c_str(), 1);
    }
    ~PrivateTmp() { previous ? ::setenv("TMPDIR", previous->c_str(), 1) : ::unsetenv("TMPDIR"); }
  } private_tmp(dir_ / "tmp");
  auto report_dirs = [] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
      // Counts names starting with "vayl-report-" but leaves out "vayl-report-files-", the prefix
      // of this fixture's own directories.
      n += e.path().filename().string().rfind("vayl-report-", 0) == 0 &&
           e.path().filename().string().rfind("vayl-report-files-", 0) != 0;
    }
    return n;
  };
  const size_t before = report_dirs();
  RunSummaryReport summary = testing::sample_summary(true);
  Result<std::string> where = write_summary_report(target, "r1", summary, clients_, storages_);
  ASSERT_TRUE(where.ok()) << where.error().display();
  EXPECT_EQ(*where, "s3://bucket/reports/run_r1/run.summary.json");
  EXPECT_EQ(raw->uploads, 1);
  EXPECT_EQ(read_all(dir_ / "store" / "bucket" / "reports" / "run_r1" / "run.summary.json"),
            *report_json_pretty(summary));
  EXPECT_EQ(report_dirs(), before);

  // An unknown storage fails the lookup, and still leaves no local copy.
  StorageTarget unknown{StorageTarget::S3{"nowhere", "s3://bucket/reports", "bucket", "reports"}};
  EXPECT_FALSE(write_summary_report(unknown, "r1", summary, clients_, storages_).ok());
  EXPECT_EQ(report_dirs(), before);
}

TEST(ReportStatus, WorstFileStatus) {
  using F = FileStatus;
  // Severity rises from Success through Rejected and Aborted to Failed. Skipped counts as success,
  // an empty list is Success, and the last case shows that the worst status wins from the first
  // position too.
  const std::pair<std::vector<F>, RunStatus> cases[] = {
      {{}, RunStatus::Success},
      {{F::Skipped, F::Success}, RunStatus::Success},
      {{F::Skipped, F::Rejected}, RunStatus::Rejected},
      {{F::Rejected, F::Aborted}, RunStatus::Aborted},
      {{F::Aborted, F::Failed}, RunStatus::Failed},
      {{F::Failed, F::Success}, RunStatus::Failed},
  };
  for (const auto& [statuses, want] : cases) EXPECT_EQ(worst_file_status(statuses), want);
}

}  // namespace
}  // namespace vayl
