/*
 * Turns the two report records into JSON by streaming them into a json::Writer in the order of the
 * calls, so moving a call moves its key in the output. The write_report_json overloads write a
 * record into a caller's writer, while render owns a writer, picks the overload by record type and
 * turns a failed finish into a ReportError. Each section writer emits one complete value, so its
 * caller must just have written a key or be inside an open array. No step looks at the writer's
 * state; render learns of a failure only from finish.
 */
#include "engine/report/report_json.h"

#include <fmt/format.h>

namespace vayl {
namespace {

// Shared by the run-wide results, the per-entity results of the summary and the results of an
// entity report, so a key added here appears in all three places.
void write_totals(json::Writer& w, const RunTotals& t) {
  w.begin_object()
      .field_uint("files_total", t.files_total)
      .field_uint("files_skipped", t.files_skipped)
      .field_uint("rows_total", t.rows_total)
      .field_uint("accepted_total", t.accepted_total)
      .field_uint("rejected_total", t.rejected_total)
      .field_uint("warnings_total", t.warnings_total)
      .field_uint("errors_total", t.errors_total)
      .end_object();
}

// A list key left out when the list is empty.
void strings_if_any(json::Writer& w, std::string_view name, const std::vector<std::string>& items) {
  // Key and list are written under the same test, so the enclosing object never holds a key
  // without a value.
  if (!items.empty()) w.key(name).strings(items);
}

// Emits the whole run summary as one object. Sections are opened and closed by hand, so each
// begin_object needs its end_object before the next top-level key.
void write_summary(json::Writer& w, const RunSummaryReport& r) {
  w.begin_object().field("spec_version", r.spec_version);
  w.key("tool").begin_object().field("name", r.tool.name).field("version", r.tool.version).end_object();
  // The exit code is written as key plus int64, the signed form, while the duration goes through
  // the unsigned field_uint.
  w.key("run")
      .begin_object()
      .field("run_id", r.run.run_id)
      .field("started_at", r.run.started_at)
      .field("finished_at", r.run.finished_at)
      .field_uint("duration_ms", r.run.duration_ms)
      .field("status", run_status_word(r.run.status))
      .key("exit_code")
      .int64(r.run.exit_code)
      .end_object();
  // The config object stays open at the end of this chain so that metadata can follow as its last
  // key.
  w.key("config").begin_object().field("path", r.config.path).field("version", r.config.version);
  if (r.config.metadata) w.key("metadata").value(*r.config.metadata);
  w.end_object();
  w.key("report")
      .begin_object()
      .field("path", r.report.path)
      .field("report_file", r.report.report_file)
      .end_object();
  // The bare key waits for its value; write_totals must be the next thing written.
  w.key("results");
  write_totals(w, r.results);
  w.key("entities").begin_array();
  // Entities keep the order of the record, and a run without entities still gives an empty array.
  for (const SummaryEntityEntry& e : r.entities) {
    // The chain ends on the key "results", which write_totals fills; the object is still open
    // afterwards and takes report_file before it closes.
    w.begin_object().field("name", e.name).field("status", run_status_word(e.status)).key("results");
    write_totals(w, e.results);
    w.field("report_file", e.report_file).end_object();
  }
  w.end_array().end_object();
}

// The options and cast_mode keys vanish when absent, whereas read_plan and resolved_inputs are
// always there.
void write_source(json::Writer& w, const SourceSection& s) {
  w.begin_object().field("format", s.format).field("path", s.path);
  if (s.options) w.key("options").value(*s.options);
  w.field_if("cast_mode", s.cast_mode).field("read_plan", s.read_plan);
  // file_count is written from its own field, not from the length of files. The list is capped by
  // the builder's input, so 120 listed inputs give file_count 120 beside 50 entries.
  w.key("resolved_inputs")
      .begin_object()
      .field("mode", input_mode_word(s.resolved_inputs.mode))
      .field_uint("file_count", s.resolved_inputs.file_count)
      .key("files")
      .strings(s.resolved_inputs.files)
      .end_object();
  w.end_object();
}

void write_sink_target(json::Writer& w, const SinkTargetSection& t) {
  w.begin_object().field("format", t.format).field("path", t.path).end_object();
}

// A sink without a rejected target has no "rejected" key, but "archive" is always present and
// loses only its path when none is set.
void write_sink(json::Writer& w, const SinkSection& s) {
  w.begin_object().key("accepted");
  write_sink_target(w, s.accepted);
  if (s.rejected) {
    w.key("rejected");
    write_sink_target(w, *s.rejected);
  }
  w.key("archive").begin_object().field_bool("enabled", s.archive.enabled).field_if("path", s.archive.path);
  // The first end closes archive, the second the sink object.
  w.end_object().end_object();
}

// Absence takes two forms here: the or_null fields keep their key and show null, while the _if
// fields and empty lists drop the key. A write without a merge outcome or byte count therefore
// shows total_bytes_written as null but has no inserted_count at all.
void write_accepted_output(json::Writer& w, const AcceptedOutputReport& a) {
  w.begin_object()
      .field("path", a.path)
      .field("table_root_uri", a.table_root_uri)
      .field("write_mode", a.write_mode)
      .field_uint("accepted_rows", a.accepted_rows)
      .field_uint_or_null("files_written", a.files_written)
      .field_uint("parts_written", a.parts_written);
  strings_if_any(w, "part_files", a.part_files);
  // fill_catalog sets either the iceberg or the delta names, so at most one of the two groups
  // appears in an entity report built there.
  w.field_int_if("table_version", a.table_version)
      .field_int_if("snapshot_id", a.snapshot_id)
      .field_if("iceberg_catalog_name", a.iceberg_catalog_name)
      .field_if("iceberg_database", a.iceberg_database)
      .field_if("iceberg_namespace", a.iceberg_namespace)
      .field_if("iceberg_table", a.iceberg_table)
      .field_if("delta_catalog_name", a.delta_catalog_name)
      .field_if("delta_catalog_schema", a.delta_catalog_schema)
      .field_if("delta_catalog_table", a.delta_catalog_table)
      .field_uint_or_null("total_bytes_written", a.total_bytes_written)
      .field_float_or_null("avg_file_size_mb", a.avg_file_size_mb)
      .field_uint_or_null("small_files_count", a.small_files_count);
  // From here to the end of the object the values come from a merge outcome; accepted_output
  // leaves them unset when the write had none.
  strings_if_any(w, "merge_key", a.merge_key);
  w.field_uint_if("inserted_count", a.inserted_count)
      .field_uint_if("updated_count", a.updated_count)
      .field_uint_if("closed_count", a.closed_count)
      .field_uint_if("unchanged_count", a.unchanged_count)
      .field_uint_if("target_rows_before", a.target_rows_before)
      .field_uint_if("target_rows_after", a.target_rows_after)
      .field_uint_if("merge_elapsed_ms", a.merge_elapsed_ms)
      .end_object();
}

void write_schema_evolution(json::Writer& w, const SchemaEvolutionOutcome& s) {
  w.begin_object().field_bool("enabled", s.enabled).field("mode", s.mode).field_bool("applied", s.applied);
  strings_if_any(w, "added_columns", s.added_columns);
  w.field_bool("incompatible_changes_detected", s.incompatible_changes_detected).end_object();
}

// The duplicates_count key is written even at 0, but its batch and target parts only when
// non-zero. With 3 duplicates, all within the batch, the object has duplicates_count 3 and
// batch_duplicates_count 3 and no target key.
void write_unique_constraint(json::Writer& w, const UniqueConstraintReport& u) {
  w.begin_object().key("columns").strings(u.columns).field_uint("duplicates_count", u.duplicates_count);
  if (u.batch_duplicates_count != 0) w.field_uint("batch_duplicates_count", u.batch_duplicates_count);
  if (u.target_duplicates_count != 0) w.field_uint("target_duplicates_count", u.target_duplicates_count);
  w.field_uint("affected_rows_count", u.affected_rows_count)
      .field("action", u.action)
      .field("status_effect", u.status_effect);
  if (!u.samples.empty()) {
    w.key("samples").begin_array();
    for (const DuplicateSample& s : u.samples) {
      // std::map keeps the values in ascending byte order of the column names.
      w.begin_object().key("values").begin_object();
      for (const auto& [column, value] : s.values) w.field(column, value);
      // Closes the values object first, so that count lands beside "values" in the sample and not
      // among the column names.
      w.end_object().field_uint("count", s.count).end_object();
    }
    w.end_array();
  }
  w.end_object();
}

// Writes one input file as its own counts followed by the mismatch, output and validation objects.
// It is called inside the open "files" array of write_entity.
void write_file(json::Writer& w, const FileReport& f) {
  w.begin_object()
      .field("input_file", f.input_file)
      .field("status", file_status_word(f.status))
      .field_uint("row_count", f.row_count)
      .field_uint("accepted_count", f.accepted_count)
      .field_uint("rejected_count", f.rejected_count)
      .field_if("skip_reason", f.skip_reason);
  const MismatchReport& m = f.mismatch;
  w.key("mismatch")
      .begin_object()
      .field_uint("declared_columns_count", m.declared_columns_count)
      .field_uint("input_columns_count", m.input_columns_count)
      .key("missing_columns")
      .strings(m.missing_columns)
      .key("extra_columns")
      .strings(m.extra_columns)
      .field("mismatch_action", mismatch_action_word(m.mismatch_action));
  // A mismatch error is nested inside the still open mismatch object, and its key is left out when
  // there is none.
  if (m.error) {
    w.key("error").begin_object().field("rule", m.error->rule).field("message", m.error->message).end_object();
  }
  // The warning belongs to mismatch too; this end closes mismatch, not the file.
  w.field_if("warning", m.warning).end_object();
  // All four path keys are always present, with null for a path that does not exist, so readers
  // can rely on a fixed set of keys.
  w.key("output")
      .begin_object()
      .field_or_null("accepted_path", f.output.accepted_path)
      .field_or_null("rejected_path", f.output.rejected_path)
      .field_or_null("errors_path", f.output.errors_path)
      .field_or_null("archived_path", f.output.archived_path)
      .end_object();
  w.key("validation")
      .begin_object()
      .field_uint("errors", f.validation.errors)
      .field_uint("warnings", f.validation.warnings)
      .key("rules")
      .begin_array();
  for (const RuleSummary& r : f.validation.rules) {
    w.begin_object()
        .field("rule", rule_kind_word(r.rule))
        .field("severity", severity_word(r.severity))
        .field_uint("violations", r.violations)
        .key("columns")
        .begin_array();
    // rule_violation_summary gives a target_type to cast errors of declared columns only, so the
    // key is missing for the other rules.
    for (const ColumnViolation& c : r.columns) {
      w.begin_object()
          .field("column", c.column)
          .field_uint("violations", c.violations)
          .field_if("target_type", c.target_type)
          .field_if("source", c.source)
          .end_object();
    }
    w.end_array().end_object();
  }
  // Closes, in turn, the rules array, the validation object and the file object.
  w.end_array().end_object().end_object();
}

// Emits the whole entity report. The sections that have a writer of their own follow the pattern
// of a bare key and then the call that supplies its value.
void write_entity(json::Writer& w, const EntityReport& r) {
  w.begin_object().field("spec_version", r.spec_version);
  w.key("entity").begin_object().field("name", r.entity.name);
  if (r.entity.metadata) w.key("metadata").value(*r.entity.metadata);
  w.end_object();
  w.key("source");
  write_source(w, r.source);
  w.key("sink");
  write_sink(w, r.sink);
  w.key("policy").begin_object().field("severity", severity_word(r.policy.severity)).end_object();
  w.key("accepted_output");
  write_accepted_output(w, r.accepted_output);
  w.key("schema_evolution");
  write_schema_evolution(w, r.schema_evolution);
  // Without constraints the key is left out, unlike "files" below, which becomes an empty array.
  if (!r.unique_constraints.empty()) {
    w.key("unique_constraints").begin_array();
    for (const UniqueConstraintReport& u : r.unique_constraints) write_unique_constraint(w, u);
    w.end_array();
  }
  w.key("results");
  write_totals(w, r.results);
  w.key("files").begin_array();
  for (const FileReport& f : r.files) write_file(w, f);
  w.end_array().end_object();
}

// The call to write_report_json is resolved by overload for the Report type, so a new record type
// needs only a new overload to be rendered here.
template <class Report>
Result<std::string> render(const Report& report, json::Layout layout) {
  json::Writer w(layout);
  write_report_json(w, report);
  // finish consumes the writer, hence the move; w must not be used after this.
  Result<std::string> text = std::move(w).finish();
  if (!text.ok()) return ReportError::serialize(text.error().display());
  return text;
}

}  // namespace

// The constructor is private, so std::make_unique could not reach it; the new expression works
// because this is a member function.
Error ReportError::serialize(std::string writer_message) {
  return Error(std::unique_ptr<ErrorPayload>(new ReportError(std::move(writer_message))));
}

std::string ReportError::display() const { return fmt::format("report serialize error: {}", message_); }

// In a fmt format string doubled braces print as single ones, so a message x gives ReportError {
// kind: Serialize, message: "x" }.
std::string ReportError::debug() const { return fmt::format("ReportError {{ kind: Serialize, message: \"{}\" }}", message_); }

// Both overloads leave finishing the writer, and so noticing its errors, to the caller.
void write_report_json(json::Writer& w, const RunSummaryReport& report) { write_summary(w, report); }
void write_report_json(json::Writer& w, const EntityReport& report) { write_entity(w, report); }

Result<std::string> report_json_pretty(const RunSummaryReport& report) {
  return render(report, json::Layout::kPretty);
}
Result<std::string> report_json_pretty(const EntityReport& report) { return render(report, json::Layout::kPretty); }
Result<std::string> report_json_compact(const RunSummaryReport& report) {
  return render(report, json::Layout::kCompact);
}
Result<std::string> report_json_compact(const EntityReport& report) {
  return render(report, json::Layout::kCompact);
}

}  // namespace vayl
