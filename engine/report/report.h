// The report records of a run: one RunSummaryReport per run and one EntityReport per entity that
// ran, each holding one FileReport per input file, with every record nested in them and the words
// of their enumerations. report_json.h turns them into their one JSON form; report_sections.h
// builds them from the configuration and the results; report_files.h writes them.
//
// The records are plain values, built once and then only read. Optional fields follow the JSON
// rules of their key: a field documented "left out" is omitted from the JSON when absent (or, for a
// list, empty), a field documented "null" is written as null when absent.
//
// Records that lower layers fill live there and are used here unchanged: MismatchAction and
// MismatchError (engine/checks/mismatch.h), DuplicateSample (engine/checks/unique.h),
// SchemaEvolutionOutcome (engine/io/write/accepted_write.h), Severity (engine/config/model.h).
//
// Threading: plain data; the word functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/checks/mismatch.h"
#include "engine/checks/unique.h"
#include "engine/config/model.h"
#include "engine/io/write/accepted_write.h"
#include "lib/formats/json/writer.h"

namespace vayl {

// The numbers are ranks: a higher number is a worse status.
enum class RunStatus { Success = 0, SuccessWithWarnings = 1, Rejected = 2, Aborted = 3, Failed = 4 };
enum class FileStatus { Success = 0, Rejected = 1, Aborted = 2, Failed = 3, Skipped = 4 };
enum class RuleKind { NotNull = 0, CastError = 1, Unique = 2, SchemaError = 3 };
// How input resolution took the source path: one existing local file, or anything else.
enum class InputMode { Directory = 0, File = 1 };

// "success", "success_with_warnings", "rejected", "aborted", "failed".
std::string_view run_status_word(RunStatus status);
// "success", "rejected", "aborted", "failed", "skipped".
std::string_view file_status_word(FileStatus status);
// "not_null", "cast_error", "unique", "schema_error".
std::string_view rule_kind_word(RuleKind kind);
// "directory", "file".
std::string_view input_mode_word(InputMode mode);

// The "results" object of both reports; all counts always written.
struct RunTotals {
  std::uint64_t files_total = 0;    // file reports counted
  std::uint64_t files_skipped = 0;  // files skipped by the incremental selection
  std::uint64_t rows_total = 0;
  std::uint64_t accepted_total = 0;
  std::uint64_t rejected_total = 0;
  std::uint64_t warnings_total = 0;
  std::uint64_t errors_total = 0;
  // Field-by-field sum.
  RunTotals& operator+=(const RunTotals& other);
  bool operator==(const RunTotals&) const = default;
};

// ---- run summary ----

struct ToolInfo {
  std::string name;     // "vayl"
  std::string version;  // fixed when the program is built
  bool operator==(const ToolInfo&) const = default;
};

struct RunInfo {
  std::string run_id;
  std::string started_at;   // RFC 3339 UTC, when the configuration was loaded
  std::string finished_at;  // RFC 3339 UTC, when the summary was built
  std::uint64_t duration_ms = 0;
  RunStatus status = RunStatus::Success;
  std::int32_t exit_code = 0;
  bool operator==(const RunInfo&) const = default;
};

struct ConfigSection {
  std::string path;
  std::string version;
  std::optional<json::Value> metadata;  // left out when the configuration has no root metadata
  bool operator==(const ConfigSection&) const = default;
};

struct ReportSection {
  std::string path;         // the report base, or "disabled"
  std::string report_file;  // the summary's location, "disabled", or "disabled (dry-run)"
  bool operator==(const ReportSection&) const = default;
};

struct SummaryEntityEntry {
  std::string name;
  RunStatus status = RunStatus::Success;
  RunTotals results;
  std::string report_file;  // the entity report's location, or "disabled"
  bool operator==(const SummaryEntityEntry&) const = default;
};

struct RunSummaryReport {
  std::string spec_version;  // the configuration's version, unchanged
  ToolInfo tool;
  RunInfo run;
  ConfigSection config;
  ReportSection report;
  RunTotals results;
  std::vector<SummaryEntityEntry> entities;  // run order; may be empty
  bool operator==(const RunSummaryReport&) const = default;
};

// ---- entity report ----

struct EntitySection {
  std::string name;
  std::optional<json::Value> metadata;  // left out without an entity metadata section
  bool operator==(const EntitySection&) const = default;
};

struct ResolvedInputs {
  InputMode mode = InputMode::Directory;
  std::uint64_t file_count = 0;    // input locations listed
  std::vector<std::string> files;  // the first 50 of them, in listing order
  bool operator==(const ResolvedInputs&) const = default;
};

struct SourceSection {
  std::string format;
  std::string path;
  std::optional<json::Value> options;    // left out when the source has no options
  std::optional<std::string> cast_mode;  // left out when not set
  std::string read_plan = "raw_and_typed";
  ResolvedInputs resolved_inputs;
  bool operator==(const SourceSection&) const = default;
};

struct SinkTargetSection {
  std::string format;
  std::string path;
  bool operator==(const SinkTargetSection&) const = default;
};

struct ArchiveSection {
  bool enabled = false;
  std::optional<std::string> path;  // left out when no archive is configured
  bool operator==(const ArchiveSection&) const = default;
};

struct SinkSection {
  SinkTargetSection accepted;
  std::optional<SinkTargetSection> rejected;  // left out without sink.rejected
  ArchiveSection archive;
  bool operator==(const SinkSection&) const = default;
};

struct PolicySection {
  Severity severity = Severity::Warn;
  bool operator==(const PolicySection&) const = default;
};

// What the accepted writes produced (27 keys). Fields marked null are written as null when
// absent; the other optional fields and the empty lists are left out.
struct AcceptedOutputReport {
  std::string path;
  std::string table_root_uri;
  std::string write_mode;  // "overwrite", "append", "merge_scd1", "merge_scd2"
  std::uint64_t accepted_rows = 0;
  std::optional<std::uint64_t> files_written;  // null when unknown
  std::uint64_t parts_written = 0;
  std::vector<std::string> part_files;  // at most 50
  std::optional<std::int64_t> table_version;
  std::optional<std::int64_t> snapshot_id;
  std::optional<std::string> iceberg_catalog_name;
  std::optional<std::string> iceberg_database;
  std::optional<std::string> iceberg_namespace;
  std::optional<std::string> iceberg_table;
  std::optional<std::string> delta_catalog_name;
  std::optional<std::string> delta_catalog_schema;
  std::optional<std::string> delta_catalog_table;
  std::optional<std::uint64_t> total_bytes_written;  // null when unknown
  std::optional<double> avg_file_size_mb;            // null when unknown
  std::optional<std::uint64_t> small_files_count;    // null when unknown
  std::vector<std::string> merge_key;
  std::optional<std::uint64_t> inserted_count;
  std::optional<std::uint64_t> updated_count;
  std::optional<std::uint64_t> closed_count;
  std::optional<std::uint64_t> unchanged_count;
  std::optional<std::uint64_t> target_rows_before;
  std::optional<std::uint64_t> target_rows_after;
  std::optional<std::uint64_t> merge_elapsed_ms;
  bool operator==(const AcceptedOutputReport&) const = default;
};

struct UniqueConstraintReport {
  std::vector<std::string> columns;
  std::uint64_t duplicates_count = 0;
  std::uint64_t batch_duplicates_count = 0;   // left out when 0
  std::uint64_t target_duplicates_count = 0;  // left out when 0
  std::uint64_t affected_rows_count = 0;
  std::string action;         // "warn", "reject_rows", "abort_run" or "none"
  std::string status_effect;  // "warning", "rows_rejected", "run_aborted" or "none"
  std::vector<DuplicateSample> samples;  // left out when empty
  bool operator==(const UniqueConstraintReport&) const = default;
};

// The schema-mismatch section of a file report.
struct MismatchReport {
  std::uint64_t declared_columns_count = 0;
  std::uint64_t input_columns_count = 0;
  std::vector<std::string> missing_columns;  // always written
  std::vector<std::string> extra_columns;    // always written
  MismatchAction mismatch_action = MismatchAction::None;
  std::optional<MismatchError> error;  // left out when absent
  std::optional<std::string> warning;  // left out when absent
  bool operator==(const MismatchReport&) const = default;
};

// The report section of a mismatch decision.
MismatchReport mismatch_report_of(const MismatchOutcome& outcome);

// The outputs written for one file; each written, null when not written.
struct OutputPaths {
  std::optional<std::string> accepted_path;
  std::optional<std::string> rejected_path;
  std::optional<std::string> errors_path;
  std::optional<std::string> archived_path;
  bool operator==(const OutputPaths&) const = default;
};

struct ColumnViolation {
  std::string column;
  std::uint64_t violations = 0;
  std::optional<std::string> target_type;  // left out when absent
  std::optional<std::string> source;       // left out when absent
  bool operator==(const ColumnViolation&) const = default;
};

struct RuleSummary {
  RuleKind rule = RuleKind::NotNull;
  Severity severity = Severity::Warn;
  std::uint64_t violations = 0;
  std::vector<ColumnViolation> columns;  // ascending byte order of the column name
  bool operator==(const RuleSummary&) const = default;
};

struct ValidationReport {
  std::uint64_t errors = 0;
  std::uint64_t warnings = 0;
  std::vector<RuleSummary> rules;  // always written
  bool operator==(const ValidationReport&) const = default;
};

struct FileReport {
  std::string input_file;
  FileStatus status = FileStatus::Success;
  std::uint64_t row_count = 0;
  std::uint64_t accepted_count = 0;
  std::uint64_t rejected_count = 0;
  std::optional<std::string> skip_reason;  // left out when absent
  MismatchReport mismatch;
  OutputPaths output;
  ValidationReport validation;
  bool operator==(const FileReport&) const = default;
};

struct EntityReport {
  std::string spec_version;
  EntitySection entity;
  SourceSection source;
  SinkSection sink;
  PolicySection policy;
  AcceptedOutputReport accepted_output;
  SchemaEvolutionOutcome schema_evolution;
  std::vector<UniqueConstraintReport> unique_constraints;  // left out when empty
  RunTotals results;
  std::vector<FileReport> files;  // the order the entity pipeline added them
  bool operator==(const EntityReport&) const = default;
};

}  // namespace vayl
