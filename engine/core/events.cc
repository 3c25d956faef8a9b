/*
 * Turns run events into JSON text and delivers them to the process's observer. event_json visits
 * the event three times, for its kind word, its fields and its timestamp, and writes them through
 * one json::Writer. Delivery rests on g_slot, which install_observer fills and installed_observer
 * reads; run_observer and emit_log_event build on that read but differ when the slot is empty.
 * emit_perf_event instead takes its observer from the caller and first consults a flag cached for
 * the process.
 */
#include "engine/core/events.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "lib/base/text.h"

namespace vayl {
namespace {

// The slot: a pointer to a holder that, once stored, is never freed nor replaced.
std::atomic<std::shared_ptr<RunObserver>*> g_slot{nullptr};

// Has one overload for each alternative of RunEvent and no generic one, so a new alternative fails
// to compile here and in Fields until it is handled. The words are literals, which keeps the
// returned views valid for the whole process.
struct KindWord {
  std::string_view operator()(const LogEvent&) const { return "log"; }
  std::string_view operator()(const RunStartedEvent&) const { return "run_started"; }
  std::string_view operator()(const EntityStartedEvent&) const { return "entity_started"; }
  std::string_view operator()(const FileStartedEvent&) const { return "file_started"; }
  std::string_view operator()(const FileFinishedEvent&) const { return "file_finished"; }
  std::string_view operator()(const SchemaEvolutionAppliedEvent&) const { return "schema_evolution_applied"; }
  std::string_view operator()(const EntityFinishedEvent&) const { return "entity_finished"; }
  std::string_view operator()(const RunFinishedEvent&) const { return "run_finished"; }
};

// Writes the kind's fields in record order, between "event" and "ts_ms".
struct Fields {
  // Being a reference, it can be written to from the const call operators. The caller must have
  // opened an object on it first.
  json::Writer& w;

  void operator()(const LogEvent& e) const {
    w.field("run_id", e.run_id)
        .field("log_level", e.log_level)
        .field_or_null("code", e.code)
        .field("message", e.message)
        .field_or_null("entity", e.entity)
        .field_or_null("input", e.input);
  }
  void operator()(const RunStartedEvent& e) const {
    w.field("run_id", e.run_id).field("config", e.config).field_or_null("report_base", e.report_base);
  }
  void operator()(const EntityStartedEvent& e) const { w.field("run_id", e.run_id).field("name", e.name); }
  void operator()(const FileStartedEvent& e) const {
    w.field("run_id", e.run_id).field("entity", e.entity).field("input", e.input);
  }
  void operator()(const FileFinishedEvent& e) const {
    w.field("run_id", e.run_id)
        .field("entity", e.entity)
        .field("input", e.input)
        .field("status", e.status)
        .field_if("skip_reason", e.skip_reason)
        .field_uint("rows", e.rows)
        .field_uint("accepted", e.accepted)
        .field_uint("rejected", e.rejected)
        .field_uint("elapsed_ms", e.elapsed_ms);
  }
  void operator()(const SchemaEvolutionAppliedEvent& e) const {
    w.field("run_id", e.run_id).field("entity", e.entity).field("mode", e.mode).key("added_columns").strings(
        e.added_columns);
  }
  void operator()(const EntityFinishedEvent& e) const {
    w.field("run_id", e.run_id).field("name", e.name).field("status", e.status);
    counts(e.files, e.files_skipped, e.rows, e.accepted, e.rejected, e.warnings, e.errors);
  }
  void operator()(const RunFinishedEvent& e) const {
    w.field("run_id", e.run_id).field("status", e.status).key("exit_code").int64(e.exit_code);
    counts(e.files, e.files_skipped, e.rows, e.accepted, e.rejected, e.warnings, e.errors);
    w.field_or_null("summary_uri", e.summary_uri).field_if("report_base", e.report_base);
    if (!e.entity_report_uris.empty()) {
      w.key("entity_report_uris").begin_object();
      for (const auto& [name, uri] : e.entity_report_uris) w.field(name, uri);
      w.end_object();
    }
  }

  // Shared by entity_finished and run_finished so that their totals keep the same names and order.
  // All seven parameters have one type, so the compiler can't catch swapped arguments.
  void counts(std::uint64_t files, std::uint64_t files_skipped, std::uint64_t rows, std::uint64_t accepted,
              std::uint64_t rejected, std::uint64_t warnings, std::uint64_t errors) const {
    w.field_uint("files", files)
        .field_uint("files_skipped", files_skipped)
        .field_uint("rows", rows)
        .field_uint("accepted", accepted)
        .field_uint("rejected", rejected)
        .field_uint("warnings", warnings)
        .field_uint("errors", errors);
  }
};

// The generic lambda needs a ts_ms of the same type in each alternative, since std::visit requires
// one return type.
std::uint64_t ts_of(const RunEvent& event) {
  return std::visit([](const auto& e) { return e.ts_ms; }, event);
}

}  // namespace

std::string_view event_kind_word(const RunEvent& event) { return std::visit(KindWord{}, event); }

std::string event_json(const RunEvent& event) {
  json::Writer w(json::Layout::kCompact);
  w.begin_object().field("event", event_kind_word(event));
  std::visit(Fields{w}, event);
  w.field_uint("ts_ms", ts_of(event)).end_object();
  // The fields above always make one complete object.
  Result<std::string> text = std::move(w).finish();
  return text.ok() ? std::move(text).value() : std::string("{}");
}

bool install_observer(std::shared_ptr<RunObserver> observer) {
  // A quick exit that spares the allocation once the slot is filled. The compare-exchange below is
  // what decides between threads that both saw it empty.
  if (g_slot.load(std::memory_order_acquire) != nullptr) return false;
  auto* holder = new std::shared_ptr<RunObserver>(std::move(observer));
  std::shared_ptr<RunObserver>* expected = nullptr;
  // Succeeds for one thread only. Its release half publishes the finished holder, so a reader's
  // acquire load sees a complete shared_ptr behind the pointer.
  if (g_slot.compare_exchange_strong(expected, holder, std::memory_order_acq_rel)) return true;
  delete holder;  // another thread filled the slot first: release this observer
  return false;
}

std::shared_ptr<RunObserver> installed_observer() {
  std::shared_ptr<RunObserver>* holder = g_slot.load(std::memory_order_acquire);
  return holder != nullptr ? *holder : nullptr;
}

std::shared_ptr<RunObserver> run_observer() {
  if (std::shared_ptr<RunObserver> installed = installed_observer()) return installed;
  // Initialised once, even under concurrent first calls. A caller that needs the same observer
  // throughout has to keep the returned pointer, as an install between two calls changes the
  // result.
  static const std::shared_ptr<RunObserver> discarding = std::make_shared<DiscardingObserver>();
  return discarding;
}

std::uint64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // Guards the cast: a clock set before 1970 gives a negative count, which would wrap to a huge
  // unsigned value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void emit_log_event(const std::string& level, const std::string& run_id,
                    const std::optional<std::string>& entity, const std::optional<std::string>& input,
                    const std::optional<std::string>& code, const std::string& message) {
  // Asks for the installed observer rather than run_observer(), whose discarding fallback would
  // swallow the message.
  std::shared_ptr<RunObserver> observer = installed_observer();
  if (!observer) {
    std::string line = level + ": " + message + "\n";
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
    return;
  }
  observer->on_event(LogEvent{run_id, level, code, message, entity, input, now_ms()});
}

bool perf_timings_flag_from(const std::optional<std::string_view>& value) {
  if (!value || !utf8_valid(*value)) return false;
  // Trimming and lower-casing come before the comparison: " Off " becomes "off" and gives false,
  // whereas "no" isn't in the list and gives true.
  const std::string word = ascii_lower(trim_unicode(*value));
  return !(word.empty() || word == "0" || word == "false" || word == "off");
}

bool read_perf_timings_flag() {
  static const bool flag = [] {
    const char* raw = std::getenv("VAYL_PERF_PHASE_TIMINGS");
    return perf_timings_flag_from(raw != nullptr ? std::optional<std::string_view>(raw) : std::nullopt);
  }();
  return flag;
}

void emit_perf_event(RunObserver& observer, const std::string& run_id, const std::optional<std::string>& entity,
                     const std::string& code, json::Value payload) {
  // The caller has already built the payload by now, so the switch saves its serialisation and the
  // event, not its construction.
  if (!read_perf_timings_flag()) return;
  observer.on_event(LogEvent{run_id, "debug", code, payload.to_json(json::Layout::kCompact), entity, std::nullopt,
                             now_ms()});
}

}  // namespace vayl
