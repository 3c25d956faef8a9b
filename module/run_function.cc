// run: the caller's arguments to RunOptions, the engine run without the interpreter lock, and the
// RunResult wrapped into a RunOutcome.
#include <fmt/format.h>

#include <array>
#include <filesystem>

#include "engine/report/report_json.h"
#include "engine/run/run_entry.h"
#include "module/args.h"
#include "module/errors.h"
#include "module/functions.h"
#include "module/pyref.h"
#include "module/types/run_outcome.h"

namespace vayl::py {
namespace {

// The outcome's fields; the result is consumed.
std::variant<RunOutcomeData, ErrorValue> run_outcome_from_result(RunResult result) {
  RunOutcomeData d;
  auto failed = [](const Error& e) {
    return ErrorValue{ExcKind::Base, fmt::format("failed to serialize run outcome: {}", e.display())};
  };
  Result<std::string> summary = report_json_compact(result.summary);
  if (!summary.ok()) return failed(summary.error());
  d.summary = std::move(summary).value();
  d.entity_reports.reserve(result.entity_reports.size());
  for (const EntityReport& report : result.entity_reports) {
    Result<std::string> text = report_json_compact(report);
    if (!text.ok()) return failed(text.error());
    d.entity_reports.push_back(std::move(text).value());
  }
  d.dry_run_previews = std::move(result.dry_run_previews);
  d.run_id = std::move(result.run_id);
  d.report_base_path = std::move(result.report_base);
  d.dry_run = d.dry_run_previews.has_value();
  return d;
}

// Ctrl-C during a run. The run goes on without the interpreter lock, so Python's own SIGINT
// handler only marks the signal; between files the engine asks this check, which takes the lock,
// runs the pending signal handlers and keeps the exception one of them raised (KeyboardInterrupt
// by default) for the caller once the run has stopped.
class SignalCheck {
 public:
  SignalCheck() = default;
  SignalCheck(const SignalCheck&) = delete;
  SignalCheck& operator=(const SignalCheck&) = delete;
  ~SignalCheck() {
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(trace_);
  }

  // Called on the run's thread without the lock.
  bool stop_requested() {
    if (raised_) return true;
    PyGILState_STATE state = PyGILState_Ensure();
    if (PyErr_CheckSignals() != 0) {
      PyErr_Fetch(&type_, &value_, &trace_);
      raised_ = true;
    }
    PyGILState_Release(state);
    return raised_;
  }

  // With the lock held: sets the kept exception as the current one; false when there is none.
  bool restore() {
    if (!raised_) return false;
    PyErr_Restore(type_, value_, trace_);
    type_ = value_ = trace_ = nullptr;
    return true;
  }

 private:
  bool raised_ = false;
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* trace_ = nullptr;
};

}  // namespace

PyObject* fn_run(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr Param params[] = {
      {"config_path", true},   {"entities", false},     {"dry_run", false},
      {"run_id", false},       {"full_refresh", false}, {"profile_vars", false},
      {"profile_path", false}};
  std::array<PyObject*, 7> a{};
  if (!bind_args("run()", params, args, kwargs, a)) return nullptr;
  std::string config_path;
  std::optional<std::vector<std::string>> entities;
  RunOptions options;
  std::optional<VariableMap> profile_vars;
  std::optional<std::string> profile_path;
  if (!convert_param("config_path", a[0], config_path, to_text) ||
      !convert_param("entities", a[1], entities, to_text_list) ||
      !convert_param("dry_run", a[2], options.dry_run, to_flag) ||
      !convert_param("run_id", a[3], options.run_id, to_optional_text) ||
      !convert_param("full_refresh", a[4], options.full_refresh, to_flag) ||
      !convert_param("profile_vars", a[5], profile_vars, to_text_map) ||
      !convert_param("profile_path", a[6], profile_path, to_optional_text)) {
    return nullptr;
  }
  auto selection = build_run_profile(profile_path, profile_vars);
  if (auto* err = std::get_if<ErrorValue>(&selection)) return raise(*err);
  options.profile = std::move(std::get<RunProfile>(selection));
  if (entities) options.entities = std::move(*entities);

  // The whole run happens without the interpreter lock; events reach Python through the
  // observer bridge, which takes the lock for each event. An interrupt stops the run at the next
  // file and raises its exception here, in place of the outcome.
  SignalCheck signals;
  Result<RunResult> result = without_gil([&] {
    return without_exceptions(
        [&] { return run_config(config_path, options, [&signals] { return signals.stop_requested(); }); });
  });
  if (signals.restore()) return nullptr;
  if (!result.ok()) return raise(raise_for_error(result.take_error()));
  auto outcome = run_outcome_from_result(std::move(result).value());
  if (auto* err = std::get_if<ErrorValue>(&outcome)) return raise(*err);
  return new_run_outcome(std::move(std::get<RunOutcomeData>(outcome)));
}

}  // namespace vayl::py
