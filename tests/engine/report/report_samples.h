// Sample reports that exercise every left-out and null rule of the report JSON, for the golden
// files in tests/fixtures/report.
#pragma once

#include "engine/report/report.h"

namespace vayl::testing {

// An entity report with every optional section present where it can be, a skipped file and a
// processed file with a rejected mismatch, rule summaries and no outputs.
inline EntityReport full_entity_report() {
  EntityReport r;
  r.spec_version = "1.0";
  json::Value metadata = json::Value::object();
  // The tags are not in alphabetical order, so a serializer that sorted array items would change
  // the golden text.
  metadata.set("owner", "sales").set("data_product", "orders").set("tags", json::Value::strings({"b", "a"}));
  r.entity = EntitySection{"orders", metadata};
  json::Value options = json::Value::object();
  options.set("separator", ",").set("header", false);
  r.source = SourceSection{"csv", "/data/in", options, "strict", "raw_and_typed",
                           ResolvedInputs{InputMode::Directory, 2, {"/data/in/a.csv", "/data/in/b.csv"}}};
  r.sink.accepted = SinkTargetSection{"parquet", "/data/out"};
  r.sink.rejected = SinkTargetSection{"csv", "rejected/"};
  r.sink.archive = ArchiveSection{false, "archive"};
  r.policy.severity = Severity::Reject;
  AcceptedOutputReport& a = r.accepted_output;
  a.path = "/data/out";
  a.table_root_uri = "/data/out";
  a.write_mode = "overwrite";
  a.accepted_rows = 3;
  a.files_written = std::nullopt;  // null
  a.parts_written = 1;
  a.part_files = {"part-00000.parquet"};
  // 2097152 bytes are 2 * 1048576, which over the single part file gives the average of 2.0 below.
  a.total_bytes_written = 2097152;
  a.avg_file_size_mb = 2.0;
  a.small_files_count = std::nullopt;  // null
  r.schema_evolution = SchemaEvolutionOutcome{false, "strict", false, {}, false};
  UniqueConstraintReport u;
  u.columns = {"id"};
  u.duplicates_count = 2;
  // The target duplicate count is not set, so its key must be missing from the JSON, while this
  // one is written.
  u.batch_duplicates_count = 2;
  u.affected_rows_count = 2;
  u.action = "reject_rows";
  u.status_effect = "rows_rejected";
  // The sample's columns are listed as region, then id, so reordering them by name would show in
  // the output.
  u.samples = {DuplicateSample{{{"region", "eu"}, {"id", "7"}}, 2}};
  r.unique_constraints = {u};
  // Agrees with the two files added below: 2 files, 1 skipped, 5 rows, 3 accepted and 2 rejected.
  // Change these together with the file entries.
  r.results = RunTotals{2, 1, 5, 3, 2, 1, 2};

  FileReport skipped;
  skipped.input_file = "/data/in/a.csv";
  skipped.status = FileStatus::Skipped;
  skipped.skip_reason = "already_ingested";
  // The skipped file has to stay first, since the JSON test looks the files up by position.
  r.files.push_back(skipped);

  FileReport f;
  // Quotes and a tab need escaping in JSON, and the last two escapes are the UTF-8 bytes of one
  // accented letter. The slash after them also ends the hex escape, which would otherwise take in
  // any hex digits that followed.
  f.input_file = "/data/in/b.csv \"quoted\"\t\xc3\xa9/x";
  f.status = FileStatus::Rejected;
  f.row_count = 5;
  f.accepted_count = 3;
  f.rejected_count = 2;
  f.mismatch = MismatchReport{3, 4, {"amount"}, {"extra"}, MismatchAction::RejectedFile,
                              MismatchError{"schema_mismatch", "missing columns: amount"}, "extra columns ignored"};
  // The accepted and archived paths stay unset, and the JSON test expects them as null rather than
  // left out.
  f.output.rejected_path = "rejected/part-00000.csv";
  f.validation.errors = 2;
  f.validation.warnings = 1;
  // The first rule's 2 violations are the sum of its two columns. One column carries a target type
  // and a source name, the other neither, so both forms are serialized.
  f.validation.rules = {
      RuleSummary{RuleKind::CastError, Severity::Reject, 2,
                  {ColumnViolation{"amount", 1, "decimal(10,2)", "Amount"}, ColumnViolation{"qty", 1, std::nullopt, std::nullopt}}},
      RuleSummary{RuleKind::Unique, Severity::Reject, 1, {ColumnViolation{"[id]", 1, std::nullopt, std::nullopt}}},
  };
  r.files.push_back(f);
  return r;
}

// An entity report with nothing optional: no metadata, options, rejected sink, archive, unique
// constraints or files.
inline EntityReport bare_entity_report() {
  EntityReport r;
  r.spec_version = "1.0";
  r.entity.name = "bare";
  r.source = SourceSection{"parquet", "/in", std::nullopt, std::nullopt, "raw_and_typed",
                           ResolvedInputs{InputMode::File, 0, {}}};
  r.sink.accepted = SinkTargetSection{"delta", "s3://b/t"};
  r.policy.severity = Severity::Warn;
  // Fills the table version, Delta catalog and merge fields that the full sample leaves unset, so
  // the two samples together cover both forms of these keys.
  AcceptedOutputReport& a = r.accepted_output;
  a.path = "s3://b/t";
  a.table_root_uri = "s3://b/t";
  a.write_mode = "merge_scd2";
  a.files_written = 4;
  a.parts_written = 1;
  a.table_version = 7;
  a.delta_catalog_name = "main";
  a.delta_catalog_schema = "sales";
  a.delta_catalog_table = "orders";
  a.total_bytes_written = 100;
  // Like 2.0 in the full sample, 0.25 is exact in binary, so its printed form does not depend on
  // rounding.
  a.avg_file_size_mb = 0.25;
  a.small_files_count = 4;
  a.merge_key = {"id"};
  a.inserted_count = 1;
  a.updated_count = 2;
  a.closed_count = 2;
  a.unchanged_count = 0;
  // The row counts fit a merge that keeps history: 10 rows, plus 1 inserted, plus 2 new versions
  // of updated rows, make 13. The 2 closed rows remain in the table.
  a.target_rows_before = 10;
  a.target_rows_after = 13;
  a.merge_elapsed_ms = 55;
  r.schema_evolution = SchemaEvolutionOutcome{true, "add_columns", true, {"c1", "c2"}, false};
  return r;
}

// With entities, the summary has metadata, a report location, totals and one entry. Without them,
// the totals keep their defaults, the metadata is unset and the report section reads "disabled".
inline RunSummaryReport sample_summary(bool with_entities) {
  RunSummaryReport s;
  s.spec_version = "1.0";
  s.tool = ToolInfo{"vayl", "0.1.0"};
  // The duration of 500 matches the half second between the two timestamps, in milliseconds.
  s.run = RunInfo{"r1", "2024-05-01T10:00:00Z", "2024-05-01T10:00:00.5Z", 500, RunStatus::Rejected, 0};
  json::Value metadata = json::Value::object();
  metadata.set("project", "p").set("owner", "o");
  s.config = ConfigSection{"conf/config.yaml", "1.0", with_entities ? std::optional<json::Value>(metadata) : std::nullopt};
  if (with_entities) {
    s.report = ReportSection{"reports", "reports/run_r1/run.summary.json"};
    s.results = RunTotals{2, 1, 5, 3, 2, 1, 2};
    // Copies the totals set on the line before, so that order matters. With a single entity, its
    // totals equal those of the run.
    s.entities = {SummaryEntityEntry{"orders", RunStatus::Rejected, s.results, "reports/run_r1/orders/run.json"}};
  } else {
    s.report = ReportSection{"disabled", "disabled"};
    // Replaces the Rejected status set above, as no entity was there to be rejected.
    s.run.status = RunStatus::Success;
  }
  return s;
}

}  // namespace vayl::testing
