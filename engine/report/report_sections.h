// Builders of the report records (report.h) from the loaded configuration and the results of a
// run: the tool record and config section of the run summary, the JSON objects made from
// configuration metadata and source options, the whole EntityReport of an entity, the report
// entries of unique constraints and the rule summaries of one input file.
//
// Threading: pure functions; none fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/checks/column_names.h"
#include "engine/checks/row_checks.h"
#include "engine/checks/unique.h"
#include "engine/config/loading.h"
#include "engine/config/model.h"
#include "engine/core/storage/location.h"
#include "engine/io/write/accepted_write.h"
#include "engine/report/report.h"
#include "lib/formats/json/writer.h"

namespace vayl {

// name "vayl", version: the program's version, fixed when it was built.
ToolInfo build_tool_info();

// path: the normalised configuration path; version; metadata when the configuration has one.
ConfigSection summary_config_section(const LoadedRunConfig& run);

// Objects of the keys that are set, each under its configuration key; texts as strings, flags as
// booleans, lists as arrays of strings; keys in ascending byte order. Nothing set gives {}.
json::Value project_metadata_json(const RootMetadata& metadata);  // project, description, owner, tags
json::Value entity_metadata_json(const EntityMetadata& metadata);  // data_product, domain, owner, description, tags
// header, separator, encoding, null_values, recursive, glob, json_mode, row_tag, namespace,
// value_tag: those of `given` (the keys the configuration set), with their values from
// `options`. Other options (sheet, header_row, data_row) never appear.
json::Value source_options_json(const SourceOptions& options, const std::vector<std::string>& given);

// What the entity pipeline hands build_entity_report at the end of an entity. The references are
// borrowed for the call; the value fields are moved into the report.
struct EntityReportInputs {
  const LoadedRunConfig& run;
  const EntityConfig& entity;
  const StorageTarget& source;
  const StorageTarget& accepted;
  const std::optional<StorageTarget>& rejected;  // absent when not resolved
  std::vector<std::string> listed_inputs;        // the first 50 listed input locations
  std::uint64_t listed_count = 0;                // how many input resolution listed
  InputMode input_mode = InputMode::Directory;
  std::vector<FileReport> files;
  RunTotals totals;
  AcceptedWriteResult write;  // the entity's combined accepted write result
  std::vector<UniqueConstraintEntry> constraints;
  Severity severity = Severity::Warn;
  WriteMode write_mode = WriteMode::Overwrite;  // the effective write mode
};

// The entity's report, section by section from the inputs. Consumes the value fields of `in`.
EntityReport build_entity_report(EntityReportInputs in);

// One report entry per constraint entry, in order: counts copied; action and status_effect "none"
// without duplicates, else by severity ("warn"/"warning", "reject_rows"/"rows_rejected",
// "abort_run"/"run_aborted"); samples copied.
std::vector<UniqueConstraintReport> unique_constraint_report_entries(std::vector<UniqueConstraintEntry> entries,
                                                                     Severity severity);

// The rule summaries of one file, from the error-column counts of the row checks ("_e_nn_{column}"
// and "_e_cast_{column}" names) and the row errors (the unique check's and any other rule, which
// counts as schema_error), in rule order with columns in ascending byte order. Declared columns
// give the target_type of cast_error columns; `sources` gives each column's source.
std::vector<RuleSummary> rule_violation_summary(const ColumnCounts& flag_counts, const RowErrorMap& row_errors,
                                                const std::vector<ColumnPlan>& declared, Severity severity,
                                                const std::optional<SourceSelectorMap>& sources);

}  // namespace vayl
