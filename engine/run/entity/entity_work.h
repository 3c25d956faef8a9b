// The working state of one entity run, owned by run_entity and lent to its stages (read stage,
// row stage, accepted buffer, final write, rejected outputs, file outcome).
//
// Everything here belongs to one entity run on the run's thread; nothing is shared with another
// thread except through the data-frame kernels the stages call. The borrowed references outlive
// the work record (they belong to the run or to run_entity's frame).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/checks/column_names.h"
#include "engine/checks/row_errors.h"
#include "engine/checks/unique.h"
#include "engine/config/loading.h"
#include "engine/config/model.h"
#include "engine/core/events.h"
#include "engine/io/read/input_adapter.h"
#include "engine/core/storage/location.h"
#include "engine/io/write/format_registry.h"
#include "engine/report/report.h"

namespace vayl {

// Milliseconds spent in each phase of one entity; measured only when phase timings are on.
struct PhaseTimings {
  uint64_t precheck = 0;
  uint64_t read_parse = 0;
  uint64_t checks_validation = 0;
  uint64_t accept_reject_split = 0;
  uint64_t write_rejected = 0;
  uint64_t archive_input = 0;
  uint64_t concat_accepted = 0;
  uint64_t write_accepted = 0;
  uint64_t write_delta = 0;
  uint64_t write_iceberg = 0;
  uint64_t write_entity_report = 0;
};

struct EntityWork {
  // Borrowed from the run.
  const LoadedRunConfig& run;
  FormatRegistry& registry;
  RunObserver& observer;
  const EntityConfig& entity;

  // Fixed before the first input.
  const InputAdapter* adapter = nullptr;
  const AcceptedSinkAdapter* accepted_adapter = nullptr;
  WriteMode mode = WriteMode::Overwrite;        // effective: append is overwrite under full refresh
  std::optional<std::string> strategy;          // column-name normalisation strategy key
  std::vector<ColumnPlan> plans;                // declared columns under their input-side names
  std::vector<ColumnPlan> expected_plans;       // the plans the mismatch decision compares
  std::optional<SourceSelectorMap> sources;     // present when a declared column has a `source`
  ColumnRenameMap output_renames;               // input-side name -> output name
  ColumnRenameMap declared_renames;             // declared name -> normalised name
  std::vector<std::string> output_order;        // output names of the accepted rows, declared order
  std::vector<std::string> required;            // input-side names under the not-null check
  std::unique_ptr<ErrorFormatter> formatter;
  std::vector<UniqueConstraint> constraints;
  const StorageTarget* source_target = nullptr;
  const StorageTarget* accepted_target = nullptr;
  const std::optional<StorageTarget>* rejected_target = nullptr;
  std::optional<StorageTarget> archive_target;
  std::optional<std::filesystem::path> temp_dir;
  bool strict_cast = true;
  bool timings = false;
  uint64_t selected = 0;                        // inputs the incremental decision selected
  std::optional<std::string> ignored_options_warning;

  // Growing results.
  std::vector<FileReport> files;
  RunTotals totals;
  PhaseTimings phases;
  bool stop = false;                // a file ended aborted
  bool any_input_read = false;      // at least one input's rows reached the checks
  bool rejected_csv_written = false;

  bool has_pii() const { return entity.pii.has_value(); }
  const std::string& name() const { return entity.name; }
};

}  // namespace vayl
