// Run events and the process-wide observer slot.
//
// Everything a run tells while it happens travels as a RunEvent to one RunObserver. The slot is
// filled at most once per process (the first install wins) and never emptied. Without an
// installed observer, emit_log_event prints "level: message" to standard error, and a run uses the
// discarding observer (run_observer), so its progress and perf events go nowhere.
//
// Perf events (phase timings) are sent only when VAYL_PERF_PHASE_TIMINGS is on; when it is off
// their payloads are dropped before they are turned into text.
//
// event_json gives the compact JSON of an event: "event" first (the kind's word), the kind's
// fields in record order, "ts_ms" last; an absent optional text is null, except skip_reason of
// file_finished and report_base of run_finished, which are left out, and entity_report_uris of
// run_finished, left out when empty.
//
// Threading: every function here may be called from any thread; observers must accept calls from
// any thread. The filled slot is read without locking.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/formats/json/writer.h"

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

// "log", "run_started", "entity_started", "file_started", "file_finished",
// "schema_evolution_applied", "entity_finished", "run_finished".
std::string_view event_kind_word(const RunEvent& event);

// The compact JSON text of one event (rules above).
std::string event_json(const RunEvent& event);

// An event receiver. on_event takes ownership of the event, runs to completion before the sender
// continues and never reports a failure back. Implementations must accept calls from any thread.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  virtual void on_event(RunEvent event) = 0;
};

// The built-in observer that drops every event.
class DiscardingObserver final : public RunObserver {
 public:
  void on_event(RunEvent) override {}
};

// Fills the slot; false (and `observer` released) when it was already filled.
// REQUIRES: observer != nullptr.
bool install_observer(std::shared_ptr<RunObserver> observer);
// The installed observer, or nullptr.
std::shared_ptr<RunObserver> installed_observer();
// The observer a run uses throughout: the installed one, else a shared discarding observer.
std::shared_ptr<RunObserver> run_observer();

// Milliseconds since the Unix epoch; 0 before the epoch.
std::uint64_t now_ms();

// A log event to the installed observer, or "level: message\n" on standard error without one.
// Never fails.
void emit_log_event(const std::string& level, const std::string& run_id,
                    const std::optional<std::string>& entity, const std::optional<std::string>& input,
                    const std::optional<std::string>& code, const std::string& message);

// The phase-timing switch: read from VAYL_PERF_PHASE_TIMINGS on the first call of the process,
// then fixed. Off when unset, not valid UTF-8, or (trimmed, ASCII lower-cased) "", "0", "false" or
// "off"; on for anything else.
bool read_perf_timings_flag();
// The rule above for one value of the variable (nullopt: unset).
bool perf_timings_flag_from(const std::optional<std::string_view>& value);

// With the switch on: a "debug" log event with `code`, the payload's compact JSON (object keys in
// ascending byte order) as its message, `entity` and no input, to `observer`. With the switch off
// the payload is dropped untouched.
void emit_perf_event(RunObserver& observer, const std::string& run_id, const std::optional<std::string>& entity,
                     const std::string& code, json::Value payload);

}  // namespace vayl
