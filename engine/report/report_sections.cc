/*
 * Builds the report records out of the configuration and what the run produced.
 * build_entity_report does the bulk: it owns its inputs, reads the borrowed configuration and
 * targets, and moves lists and results into the record section by section. Its helpers
 * accepted_output and unique_constraint_report_entries take what they need by move as well, so the
 * inputs are spent afterwards. rule_violation_summary stands apart and condenses the checks of one
 * input file into a summary for each violated rule.
 */
#include "engine/report/report_sections.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#ifndef VAYL_VERSION
#error "VAYL_VERSION is set by the build"
#endif

namespace vayl {
namespace {

// Only presence counts: an optional holding an empty string is still written, as "".
void set_text(json::Value& object, const char* key, const std::optional<std::string>& value) {
  if (value) object.set(key, *value);
}

// A list that is present but empty is written as an empty array; only an absent one leaves the key
// out.
void set_list(json::Value& object, const char* key, const std::optional<std::vector<std::string>>& value) {
  if (value) object.set(key, json::Value::strings(*value));
}

bool given(const std::vector<std::string>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

struct SeverityWords {
  const char* action;
  const char* status_effect;
};

// The switch has no default, so a compiler can point out a Severity added later without words. The
// return after it covers a value outside the enumerators.
SeverityWords severity_words(Severity severity) {
  switch (severity) {
    case Severity::Warn: return {"warn", "warning"};
    case Severity::Reject: return {"reject_rows", "rows_rejected"};
    case Severity::Abort: return {"abort_run", "run_aborted"};
  }
  return {"none", "none"};
}

// Unity names go to the delta fields, Glue and Rest names to the iceberg fields, and Rest has no
// database to give. If none of the three is held, every catalog field stays unset.
void fill_catalog(AcceptedOutputReport& out, const SinkCatalogRef& catalog) {
  if (const auto* unity = std::get_if<SinkCatalogRef::Unity>(&catalog.value)) {
    out.delta_catalog_name = unity->catalog;
    out.delta_catalog_schema = unity->schema;
    out.delta_catalog_table = unity->table;
  } else if (const auto* glue = std::get_if<SinkCatalogRef::Glue>(&catalog.value)) {
    out.iceberg_catalog_name = glue->catalog_name;
    out.iceberg_database = glue->database;
    out.iceberg_namespace = glue->namespace_name;
    out.iceberg_table = glue->table;
  } else if (const auto* rest = std::get_if<SinkCatalogRef::Rest>(&catalog.value)) {
    out.iceberg_catalog_name = rest->catalog_name;
    out.iceberg_namespace = rest->namespace_name;
    out.iceberg_table = rest->table;
  }
}

// write is taken by non-const reference because its part_files and merge key are moved out. Its
// schema_evolution is left untouched, since build_entity_report takes that from the same object
// afterwards.
AcceptedOutputReport accepted_output(const StorageTarget& accepted, WriteMode write_mode, std::uint64_t accepted_rows,
                                     AcceptedWriteResult& write) {
  AcceptedOutputReport out;
  out.path = accepted.uri();
  // A sink that reports no table root gets the target's own location, so the field is filled
  // either way.
  out.table_root_uri = write.table_root_uri ? *write.table_root_uri : accepted.uri();
  out.write_mode = std::string(write_mode_word(write_mode));
  out.accepted_rows = accepted_rows;
  out.files_written = write.files_written;
  out.parts_written = write.parts_written;
  out.part_files = std::move(write.part_files);
  out.table_version = write.table_version;
  out.snapshot_id = write.snapshot_id;
  if (write.catalog) fill_catalog(out, *write.catalog);
  out.total_bytes_written = write.total_bytes_written;
  out.avg_file_size_mb = write.avg_file_size_mb;
  out.small_files_count = write.small_files_count;
  // Without a merge outcome the merge fields stay unset, and the JSON leaves their keys out.
  if (write.merge) {
    MergeOutcome& m = *write.merge;
    out.merge_key = std::move(m.merge_key);
    out.inserted_count = m.inserted_count;
    out.updated_count = m.updated_count;
    out.closed_count = m.closed_count;
    out.unchanged_count = m.unchanged_count;
    out.target_rows_before = m.target_rows_before;
    out.target_rows_after = m.target_rows_after;
    out.merge_elapsed_ms = m.merge_elapsed_ms;
  }
  return out;
}

// One rule's running counts: violations and, per column in byte order, {violations, target_type}.
struct RuleAccumulator {
  std::uint64_t violations = 0;
  std::map<std::string, std::pair<std::uint64_t, std::optional<std::string>>> columns;

  // Raises the rule's total and the column's count together, so the total always equals the sum
  // over the columns. Adding 2 and then 3 for column a gives 5 violations with a at 5.
  void add(const std::string& column, std::uint64_t count, std::optional<std::string> target_type) {
    violations += count;
    // try_emplace leaves an existing entry alone, so the target type of the first call for a
    // column is the one that stays.
    auto [it, inserted] = columns.try_emplace(column, count, std::move(target_type));
    if (!inserted) it->second.first += count;
  }
};

}  // namespace

ToolInfo build_tool_info() { return ToolInfo{"vayl", VAYL_VERSION}; }

// The section is filled by position: path, version, then metadata, which starts absent and is set
// only when the configuration has some.
ConfigSection summary_config_section(const LoadedRunConfig& run) {
  ConfigSection out{run.config_path, run.config.version, std::nullopt};
  if (run.config.metadata) out.metadata = project_metadata_json(*run.config.metadata);
  return out;
}

json::Value project_metadata_json(const RootMetadata& metadata) {
  json::Value out = json::Value::object();
  set_text(out, "project", metadata.project);
  set_text(out, "description", metadata.description);
  set_text(out, "owner", metadata.owner);
  set_list(out, "tags", metadata.tags);
  return out;
}

json::Value entity_metadata_json(const EntityMetadata& metadata) {
  json::Value out = json::Value::object();
  set_text(out, "data_product", metadata.data_product);
  set_text(out, "domain", metadata.domain);
  set_text(out, "owner", metadata.owner);
  set_text(out, "description", metadata.description);
  set_list(out, "tags", metadata.tags);
  return out;
}

// The header and recursive flags are written as they stand, so the options alone cannot tell
// whether the configuration set them; the key list decides. For the other options a listed key
// still needs a value to appear.
json::Value source_options_json(const SourceOptions& options, const std::vector<std::string>& keys) {
  json::Value out = json::Value::object();
  if (given(keys, "header")) out.set("header", options.header);
  if (given(keys, "separator")) set_text(out, "separator", options.separator);
  if (given(keys, "encoding")) set_text(out, "encoding", options.encoding);
  if (given(keys, "null_values")) set_list(out, "null_values", options.null_values);
  if (given(keys, "recursive")) out.set("recursive", options.recursive);
  if (given(keys, "glob")) set_text(out, "glob", options.glob);
  if (given(keys, "json_mode")) set_text(out, "json_mode", options.json_mode);
  if (given(keys, "row_tag")) set_text(out, "row_tag", options.row_tag);
  // The member is called namespace_name because namespace is a reserved word in C++; the JSON key
  // keeps the configuration's spelling.
  if (given(keys, "namespace")) set_text(out, "namespace", options.namespace_name);
  if (given(keys, "value_tag")) set_text(out, "value_tag", options.value_tag);
  return out;
}

// in is a by-value copy whose list fields can be moved from freely, while its references still
// point at the caller's objects and are only read.
EntityReport build_entity_report(EntityReportInputs in) {
  const EntityConfig& entity = in.entity;
  EntityReport r;
  r.spec_version = in.run.config.version;

  r.entity.name = entity.name;
  if (entity.metadata) r.entity.metadata = entity_metadata_json(*entity.metadata);

  r.source.format = entity.source.format;
  // The path comes from the resolved target and not from the text in the configuration.
  r.source.path = in.source.uri();
  // Options that were given but set none of the reported keys produce an empty object; options not
  // given at all leave the section without one.
  if (entity.source.options_given) {
    r.source.options = source_options_json(entity.source.options, *entity.source.options_given);
  }
  r.source.cast_mode = entity.source.cast_mode;
  r.source.resolved_inputs = ResolvedInputs{in.input_mode, in.listed_count, std::move(in.listed_inputs)};

  r.sink.accepted = SinkTargetSection{entity.sink.accepted.format, in.accepted.uri()};
  if (entity.sink.rejected) {
    // When the rejected target was not resolved, the path as configured stands in for its
    // location.
    r.sink.rejected = SinkTargetSection{entity.sink.rejected->format,
                                        in.rejected ? in.rejected->uri() : entity.sink.rejected->path};
  }
  if (entity.sink.archive) {
    r.sink.archive.path = entity.sink.archive->path;
    // Archiving counts as enabled only with incremental mode None or Archive. In another mode the
    // report still shows the configured path, with enabled false.
    r.sink.archive.enabled =
        entity.incremental_mode == IncrementalMode::None || entity.incremental_mode == IncrementalMode::Archive;
  }

  r.policy.severity = in.severity;
  // Moves part of in.write; the next line moves schema_evolution, a different member, so the two
  // do not disturb each other.
  r.accepted_output = accepted_output(in.accepted, in.write_mode, in.totals.accepted_total, in.write);
  r.schema_evolution = std::move(in.write.schema_evolution);
  r.unique_constraints = unique_constraint_report_entries(std::move(in.constraints), in.severity);
  r.results = in.totals;
  r.files = std::move(in.files);
  return r;
}

// Entries are taken by value so that columns and samples can be moved into the output. The
// severity words are looked up once, as one severity applies to all constraints.
std::vector<UniqueConstraintReport> unique_constraint_report_entries(std::vector<UniqueConstraintEntry> entries,
                                                                     Severity severity) {
  std::vector<UniqueConstraintReport> out;
  out.reserve(entries.size());
  const SeverityWords words = severity_words(severity);
  for (UniqueConstraintEntry& e : entries) {
    // Decided per constraint: under Reject, one with 0 duplicates reports none/none while its
    // neighbour with 2 reports reject_rows/rows_rejected.
    const bool any = e.duplicates_count != 0;
    out.push_back(UniqueConstraintReport{std::move(e.columns), e.duplicates_count, e.batch_duplicates_count,
                                         e.target_duplicates_count, e.affected_rows_count,
                                         any ? words.action : "none", any ? words.status_effect : "none",
                                         std::move(e.samples)});
  }
  return out;
}

// Adds two inputs into the same accumulators: flag counts per column and single row errors.
// Because they are summed, a violation must arrive through one of them only, or it counts twice.
std::vector<RuleSummary> rule_violation_summary(const ColumnCounts& flag_counts, const RowErrorMap& row_errors,
                                                const std::vector<ColumnPlan>& declared, Severity severity,
                                                const std::optional<SourceSelectorMap>& sources) {
  // Slots are 0 not_null, 1 cast_error, 2 unique and 3 everything else. The index is cast back to
  // RuleKind below, so reordering that enum means reordering these uses.
  RuleAccumulator acc[4];  // RuleKind order
  // The views borrow from declared, which outlives the map. If a name is declared twice, the first
  // type is kept.
  std::map<std::string_view, std::string_view> declared_types;
  for (const ColumnPlan& c : declared) declared_types.try_emplace(c.name, c.type);
  auto target_type = [&](const std::string& column) -> std::optional<std::string> {
    auto it = declared_types.find(column);
    if (it == declared_types.end()) return std::nullopt;
    return std::string(it->second);
  };

  for (const auto& [name, count] : flag_counts) {
    // The shorter of the two prefixes, _e_nn_, has six characters, so a name of five or fewer
    // cannot carry either.
    if (count == 0 || name.size() <= 5) continue;
    std::string_view n = name;
    // substr stops at the end of a short name, so the comparison simply fails. A name _e_nn_id
    // with count 3 adds 3 to not_null under column id; names with neither prefix are ignored.
    if (n.substr(0, kNotNullPrefix.size()) == kNotNullPrefix) {
      acc[0].add(std::string(n.substr(kNotNullPrefix.size())), count, std::nullopt);
    } else if (n.substr(0, kCastErrorPrefix.size()) == kCastErrorPrefix) {
      std::string column(n.substr(kCastErrorPrefix.size()));
      std::optional<std::string> type = target_type(column);
      acc[1].add(column, count, std::move(type));
    }
  }
  // Each row error weighs 1, and the row number plays no part in the summary.
  for (const auto& [row, errors] : row_errors) {
    (void)row;
    for (const RuleError& e : errors) {
      if (e.rule == "not_null") {
        acc[0].add(e.column, 1, std::nullopt);
      } else if (e.rule == "cast_error") {
        acc[1].add(e.column, 1, target_type(e.column));
      } else if (e.rule == "unique") {
        acc[2].add(e.column, 1, std::nullopt);
      } else {
        acc[3].add(e.column, 1, std::nullopt);
      }
    }
  }

  std::vector<RuleSummary> out;
  for (int k = 0; k < 4; ++k) {
    // Rules without violations are left out, so a file with none yields an empty vector.
    if (acc[k].violations == 0) continue;
    RuleSummary s{RuleKind(k), severity, acc[k].violations, {}};
    // The entry is not const, so its target type can be moved out; the map key is const and is
    // copied.
    for (auto& [column, entry] : acc[k].columns) {
      std::optional<std::string> source;
      // A column keeps no source when there is no source map or the map does not list it.
      if (sources) {
        auto it = sources->find(column);
        if (it != sources->end()) source = it->second;
      }
      s.columns.push_back(ColumnViolation{column, entry.first, std::move(entry.second), std::move(source)});
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace vayl
