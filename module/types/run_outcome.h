// RunOutcome: what `run` returns to Python. It holds the run summary and each entity report as
// JSON text (parsed into new Python objects on every attribute read), the report base, the
// dry-run previews and the dry-run flag. Made only by `run` and `RunOutcome.from_dict`; its fields
// never change after creation, and it holds no reference to the engine.
//
// REQUIRES: the interpreter lock is held for every call.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/run/resolution.h"

namespace vayl::py {

struct RunOutcomeData {
  std::string run_id;
  std::string summary;                      // JSON text
  std::vector<std::string> entity_reports;  // JSON texts, in run order
  std::optional<std::string> report_base_path;
  std::optional<std::vector<DryRunPreview>> dry_run_previews;
  bool dry_run = false;
};

// The class (made on first use); nullptr with an exception set.
PyObject* run_outcome_type();

// A new RunOutcome object; nullptr with an exception set.
PyObject* new_run_outcome(RunOutcomeData data);

// The HTML card of an outcome (never fails on the stored data).
std::string run_outcome_html(const RunOutcomeData& data);

}  // namespace vayl::py
