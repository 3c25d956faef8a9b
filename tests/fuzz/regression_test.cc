// Every input kept under tests/fixtures/fuzz/<target>/ (findings of the fuzz runs, each mended)
// replayed through its target: no crash, no sanitizer report, no broken promise of the target.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/fuzz/targets.h"

namespace vayl::fuzz {
namespace {

void report(const char* target, const char* what) { ADD_FAILURE() << "fuzz target " << target << ": " << what; }

TEST(FuzzRegression, KeptInputsPassTheirTargets) {
  set_failure_hook(report);
  std::filesystem::path root = std::filesystem::path(VAYL_FIXTURES_DIR) / "fuzz";
  size_t replayed = 0;
  for (const TargetInfo* t = targets_begin(); t != targets_end(); ++t) {
    std::filesystem::path dir = root / t->name;
    if (!std::filesystem::is_directory(dir)) continue;
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      SCOPED_TRACE(f.string());
      std::ifstream in(f, std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      t->run(bytes.data(), bytes.size());
      ++replayed;
    }
  }
  set_failure_hook(nullptr);
  EXPECT_GT(replayed, 0u);
}

// The targets themselves over the ordinary fixtures of their formats: the seeds of the fuzz runs
// must pass before any mutation does.
TEST(FuzzRegression, SeedFixturesPassTheirTargets) {
  set_failure_hook(report);
  struct Seed {
    const char* target;
    const char* dir;
  };
  const Seed seeds[] = {{"csv", "csv"},         {"json", "json"},   {"xml", "xml"},
                        {"xlsx", "xlsx"},       {"avro", "avro"},   {"orc", "orc"},     {"parquet", "parquet"},
                        {"fixed", "fixed"},     {"config", "config/full"}, {"config", "profile"},
                        {"config", "validate"}};
  for (const Seed& s : seeds) {
    const TargetInfo* t = find_target(s.target);
    ASSERT_NE(t, nullptr) << s.target;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(VAYL_FIXTURES_DIR) / s.dir)) {
      if (!e.is_regular_file()) continue;
      SCOPED_TRACE(e.path().string());
      std::ifstream in(e.path(), std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      t->run(bytes.data(), bytes.size());
    }
  }
  set_failure_hook(nullptr);
}

}  // namespace
}  // namespace vayl::fuzz
