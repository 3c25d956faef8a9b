// Runs one configuration through the run entry and prints the outcome as one JSON line:
// {"status": ..., "exit_code": N, "accepted": N, "rejected": N}, or the error on standard error
// with exit code 3. Log events (phase timings included, with VAYL_PERF_PHASE_TIMINGS=1) go to
// standard error as "level: message".
//   pipeline_tool <config.yaml> [run-id]
#include <cstdio>
#include <memory>
#include <string>

#include "engine/core/events.h"
#include "engine/report/report.h"
#include "engine/run/run_entry.h"

namespace {

class LogPrinter final : public vayl::RunObserver {
 public:
  void on_event(vayl::RunEvent event) override {
    if (const auto* log = std::get_if<vayl::LogEvent>(&event)) {
      std::fprintf(stderr, "%s: %s\n", log->log_level.c_str(), log->message.c_str());
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  vayl::install_observer(std::make_shared<LogPrinter>());
  if (argc < 2) {
    std::fprintf(stderr, "usage: pipeline_tool <config.yaml> [run-id]\n");
    return 2;
  }
  vayl::RunOptions options;
  if (argc > 2) options.run_id = argv[2];
  vayl::Result<vayl::RunResult> r = vayl::run_config(argv[1], options);
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().display().c_str());
    return 3;
  }
  const auto& s = r->summary;
  std::printf("{\"status\":\"%s\",\"exit_code\":%d,\"accepted\":%llu,\"rejected\":%llu}\n",
              std::string(vayl::run_status_word(s.run.status)).c_str(), s.run.exit_code,
              static_cast<unsigned long long>(s.results.accepted_total),
              static_cast<unsigned long long>(s.results.rejected_total));
  return 0;
}
