// Helpers of the run tests: a workspace directory with a configuration and input files, an
// observer that records every event, and readers of what a run wrote.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine/core/events.h"
#include "engine/run/run_entry.h"
#include "lib/formats/parquet/reader.h"
#include "lib/frame/compute.h"

namespace vayl::run_test {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh directory per test, removed afterwards.
class Workspace {
 public:
  Workspace() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("vayl_run_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~Workspace() { fs::remove_all(dir_); }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  const fs::path& dir() const { return dir_; }
  fs::path path(const std::string& rel) const { return dir_ / rel; }
  void write(const std::string& rel, const std::string& text) const {
    fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string read(const std::string& rel) const { return slurp(dir_ / rel); }
  bool exists(const std::string& rel) const { return fs::exists(dir_ / rel); }
  // The names of the files directly inside `rel`, sorted.
  std::vector<std::string> files(const std::string& rel) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / rel, ec)) {
      if (e.is_regular_file()) out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string config_path() const { return (dir_ / "vayl.yaml").string(); }

 private:
  fs::path dir_;
};

// Records every event; installed once per process (the slot is set-once), cleared per test.
class RecordingObserver : public RunObserver {
 public:
  void on_event(RunEvent event) override {
    if (hook) hook(event);
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(event));
  }
  // Called with each event before it is recorded (a test's fault injection); reset by the test.
  std::function<void(const RunEvent&)> hook;
  std::vector<RunEvent> take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mu_;
  std::vector<RunEvent> events_;
};

inline RecordingObserver& recorder() {
  static std::shared_ptr<RecordingObserver> observer = [] {
    auto o = std::make_shared<RecordingObserver>();
    install_observer(o);
    return o;
  }();
  return *observer;
}

// One line per event: kind, then its identifying fields ("file_finished orders a.csv rejected 4 1 3").
inline std::string event_line(const RunEvent& event) {
  struct V {
    std::string operator()(const LogEvent& e) const {
      return "log " + e.log_level + " " + e.code.value_or("-");
    }
    std::string operator()(const RunStartedEvent&) const { return "run_started"; }
    std::string operator()(const EntityStartedEvent& e) const { return "entity_started " + e.name; }
    std::string operator()(const FileStartedEvent& e) const {
      return "file_started " + e.entity + " " + fs::path(e.input).filename().string();
    }
    std::string operator()(const FileFinishedEvent& e) const {
      return "file_finished " + e.entity + " " + fs::path(e.input).filename().string() + " " + e.status + " " +
             std::to_string(e.rows) + " " + std::to_string(e.accepted) + " " + std::to_string(e.rejected);
    }
    std::string operator()(const SchemaEvolutionAppliedEvent& e) const { return "schema_evolution " + e.entity; }
    std::string operator()(const EntityFinishedEvent& e) const {
      return "entity_finished " + e.name + " " + e.status + " files=" + std::to_string(e.files) +
             " rows=" + std::to_string(e.rows) + " accepted=" + std::to_string(e.accepted) +
             " rejected=" + std::to_string(e.rejected);
    }
    std::string operator()(const RunFinishedEvent& e) const {
      return "run_finished " + e.status + " exit=" + std::to_string(e.exit_code);
    }
  };
  return std::visit(V{}, event);
}

inline std::vector<std::string> event_lines(const std::vector<RunEvent>& events, bool with_logs = false) {
  std::vector<std::string> out;
  for (const RunEvent& e : events) {
    if (!with_logs && std::holds_alternative<LogEvent>(e)) continue;
    out.push_back(event_line(e));
  }
  return out;
}

// Every row of every part file of a directory, concatenated in file-name order, as text lines
// "a|b|c" (null as "null").
inline std::vector<std::string> parquet_rows(const fs::path& dir, std::vector<std::string>* names = nullptr) {
  std::vector<std::string> rows;
  std::vector<fs::path> parts;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".parquet") parts.push_back(e.path());
  }
  std::sort(parts.begin(), parts.end());
  for (const fs::path& p : parts) {
    auto f = parquet::read_parquet(p.string());
    EXPECT_TRUE(f.ok()) << p;
    if (!f.ok()) continue;
    if (names) *names = f->names();
    for (int64_t r = 0; r < f->num_rows(); ++r) {
      std::string line;
      for (size_t c = 0; c < f->num_columns(); ++c) {
        if (c) line += "|";
        line += frame::value_to_text(f->column(c), r).value_or("null");
      }
      rows.push_back(line);
    }
  }
  return rows;
}

// This build's registry, with accepted_sink_adapter open to a test's own answer.
class ForwardingRegistry : public FormatRegistry {
 public:
  Result<const InputAdapter*> lookup_source_format(std::string_view name) const override {
    return build_.lookup_source_format(name);
  }
  Result<const AcceptedSinkAdapter*> accepted_sink_adapter(std::string_view name) const override {
    return build_.accepted_sink_adapter(name);
  }
  Result<const RejectedSinkAdapter*> check_rejected_format(std::string_view name) const override {
    return build_.check_rejected_format(name);
  }
  StorageClientCache& storage_clients() override { return build_.storage_clients(); }

 private:
  BuildFormatRegistry build_;
};

// A test with a fresh workspace whose run() calls the run entry and keeps the run's events.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override { recorder().take(); }
  Result<RunResult> run(RunOptions options = {}) {
    Result<RunResult> r = run_config(ws.config_path(), options);
    events = recorder().take();
    return r;
  }
  Workspace ws;
  std::vector<RunEvent> events;
};

}  // namespace vayl::run_test
