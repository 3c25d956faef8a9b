// Run events and the process-wide observer slot.
//
// Everything a run tells while it happens travels as a RunEvent to one RunObserver. The slot is
// filled at most once per process (the first install wins) and never emptied. Without an
// installed observer, emit_log_event prints "level: message" to standard error.
//
// Threading: every function here may be called from any thread; observers must accept calls from
// any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vayl {

struct LogEvent {
  std::string run_id;
  std::string log_level;  // "warn", "error", "debug"
  std::optional<std::string> code;
  std::string message;
  std::optional<std::string> entity;
  std::optional<std::string> input;
  std::uint64_t ts_ms = 0;
};

struct RunStartedEvent {
  std::string run_id;
  std::string config;
  std::optional<std::string> report_base;
  std::uint64_t ts_ms = 0;
};

struct EntityStartedEvent {
  std::string run_id;
  std::string name;
  std::uint64_t ts_ms = 0;
};

struct FileStartedEvent {
  std::string run_id;
  std::string entity;
  std::string input;
  std::uint64_t ts_ms = 0;
};

struct FileFinishedEvent {
  std::string run_id;
  std::string entity;
  std::string input;
  std::string status;
  std::optional<std::string> skip_reason;
  std::uint64_t rows = 0, accepted = 0, rejected = 0, elapsed_ms = 0;
  std::uint64_t ts_ms = 0;
};

struct SchemaEvolutionAppliedEvent {
  std::string run_id;
  std::string entity;
  std::string mode;
  std::vector<std::string> added_columns;
  std::uint64_t ts_ms = 0;
};

struct EntityFinishedEvent {
  std::string run_id;
  std::string name;
  std::string status;
  std::uint64_t files = 0, files_skipped = 0, rows = 0, accepted = 0, rejected = 0, warnings = 0,
                errors = 0;
  std::uint64_t ts_ms = 0;
};

struct RunFinishedEvent {
  std::string run_id;
  std::string status;
  std::int32_t exit_code = 0;
  std::uint64_t files = 0, files_skipped = 0, rows = 0, accepted = 0, rejected = 0, warnings = 0,
                errors = 0;
  std::optional<std::string> summary_uri;
  std::optional<std::string> report_base;
  std::map<std::string, std::string> entity_report_uris;
  std::uint64_t ts_ms = 0;
};

// The kinds in their fixed order.
using RunEvent = std::variant<LogEvent, RunStartedEvent, EntityStartedEvent, FileStartedEvent,
                              FileFinishedEvent, SchemaEvolutionAppliedEvent, EntityFinishedEvent,
                              RunFinishedEvent>;

class RunObserver {
 public:
  virtual ~RunObserver() = default;
  virtual void on_event(RunEvent event) = 0;
};

// Fills the slot; false (and `observer` released) when it was already filled.
bool install_observer(std::shared_ptr<RunObserver> observer);
// The installed observer, or nullptr.
std::shared_ptr<RunObserver> installed_observer();

// Milliseconds since the Unix epoch; 0 before the epoch.
std::uint64_t now_ms();

// A log event to the installed observer, or "level: message\n" on standard error without one.
// Never fails.
void emit_log_event(const std::string& level, const std::string& run_id,
                    const std::optional<std::string>& entity, const std::optional<std::string>& input,
                    const std::optional<std::string>& code, const std::string& message);

}  // namespace vayl
