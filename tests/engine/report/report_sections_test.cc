/*
 * Checks how report sections are derived from a run's configuration, its resolved storage targets
 * and the result of the accepted write. Most tests change an entity configuration or a write
 * result, pass it through Built, which supplies the remaining inputs, and inspect the resulting
 * EntityReport. Metadata, unique constraints and rule violations are also tested through their own
 * functions. A recurring concern is the difference between a value that is unset and one that is
 * set but empty, because the two give different JSON.
 */
#include "engine/report/report_sections.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>
#include "engine/report/report_json.h"

namespace vayl {
namespace {

StorageTarget local_target(const std::string& path) {
  return StorageTarget{StorageTarget::Local{"local", "local://" + path, path}};
}

// Severity, write mode and input mode are not set here because Built passes them to the report
// builder separately.
EntityConfig orders_entity() {
  EntityConfig e;
  e.name = "orders";
  e.source.format = "csv";
  e.source.path = "in";
  e.sink.accepted.format = "parquet";
  e.sink.accepted.path = "out";
  return e;
}

// Holds the run and the targets between builds, so a test can change one of them and build again.
struct Built {
  LoadedRunConfig run;
  StorageTarget source = local_target("/in");
  StorageTarget accepted = local_target("/out");
  // Empty means no resolved rejected target, in which case the report shows the path as
  // configured.
  std::optional<StorageTarget> rejected;

  // The write result and constraints are taken by value and moved on, so callers can reuse their
  // own copies for the next build. The accepted total of 9 is what later appears as accepted_rows.
  EntityReport build(const EntityConfig& entity, AcceptedWriteResult write = {},
                     std::vector<UniqueConstraintEntry> constraints = {}, Severity severity = Severity::Warn) {
    run.config.version = "1.0";
    RunTotals totals;
    totals.accepted_total = 9;
    return build_entity_report(EntityReportInputs{run, entity, source, accepted, rejected, {"/in/a.csv"}, 1,
                                                  InputMode::File, {}, totals, std::move(write),
                                                  std::move(constraints), severity, WriteMode::Append});
  }
};

TEST(ReportSections, ToolInfoCarriesTheBuildVersion) {
  ToolInfo tool = build_tool_info();
  EXPECT_EQ(tool.name, "vayl");
  // The value depends on the build, so the test requires only that it is not empty.
  EXPECT_FALSE(tool.version.empty());
}

TEST(ReportSections, MetadataObjectsHoldOnlyWhatIsSetInByteOrder) {
  RootMetadata root;
  root.project = "p";
  root.owner = "o";
  // Project is assigned first yet owner comes out first, so the order is by key and not by
  // assignment.
  EXPECT_EQ(project_metadata_json(root).to_json(), R"({"owner":"o","project":"p"})");
  EXPECT_EQ(project_metadata_json(RootMetadata{}).to_json(), "{}");

  Built b;
  EntityConfig e = orders_entity();
  std::string json = *report_json_compact(b.build(e));
  EXPECT_NE(json.find(R"("entity":{"name":"orders"})"), std::string::npos);
  // Metadata that is present but empty gives "metadata":{}, whereas the unset optional above
  // leaves the key out.
  e.metadata = EntityMetadata{};
  json = *report_json_compact(b.build(e));
  EXPECT_NE(json.find(R"("entity":{"name":"orders","metadata":{}})"), std::string::npos);
  e.metadata->tags = std::vector<std::string>{"x"};
  e.metadata->data_product = "d";
  EXPECT_EQ(entity_metadata_json(*e.metadata).to_json(), R"({"data_product":"d","tags":["x"]})");
}

// The options a configuration sets, and only those, as read from YAML.
TEST(ReportSections, SourceOptionsListOnlyTheKeysTheFileSet) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("vayl-sections-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The argument is pasted in at the level of the source's own keys, so it must be indented by six
  // spaces. An empty result stands for a source without options, and a failed load is recorded as
  // a test failure so that the two cannot be confused.
  auto options_of = [&](const std::string& yaml) -> std::optional<std::string> {
    fs::path p = dir / "config.yaml";
    // The stream is a temporary, so the file is closed before it is read. Every call overwrites
    // the same file.
    std::ofstream(p) << "version: \"1.0\"\nentities:\n  - name: orders\n    source:\n      format: csv\n"
                        "      path: in\n"
                     << yaml
                     << "    sink:\n      accepted:\n        format: parquet\n        path: out\n"
                        "    policy:\n      severity: warn\n"
                        "    schema:\n      columns:\n        - name: id\n          type: string\n";
    Result<RootConfig> config = read_root_config(p);
    EXPECT_TRUE(config.ok()) << (config.ok() ? "" : config.error().display());
    if (!config.ok()) return std::nullopt;
    Built b;
    EntityReport r = b.build(config->entities.at(0));
    if (!r.source.options) return std::nullopt;
    return r.source.options->to_json();
  };
  // A header of false is listed because it was set, even though it is a false value. The sheet key
  // loads without an error but is not among the keys listed.
  EXPECT_EQ(options_of("      options:\n        separator: \",\"\n        header: false\n        sheet: s1\n"),
            R"({"header":false,"separator":","})");
  // An empty options block is kept as an empty object, while leaving the block out gives no
  // options at all.
  EXPECT_EQ(options_of("      options: {}\n"), "{}");
  EXPECT_EQ(options_of(""), std::nullopt);
  EXPECT_EQ(options_of("      options:\n        null_values: [\"NA\"]\n        recursive: true\n"
                       "        namespace: urn:x\n"),
            R"({"namespace":"urn:x","null_values":["NA"],"recursive":true})");
  fs::remove_all(dir);
}

TEST(ReportSections, SinkSectionsAndAcceptedOutput) {
  Built b;
  EntityConfig e = orders_entity();
  // Archiving is reported as enabled by the incremental mode, not by the presence of an archive
  // section: File gives false here although a path is configured, and Archive gives true below.
  e.incremental_mode = IncrementalMode::File;
  e.sink.archive = ArchiveConfig{"arch", std::nullopt};
  e.sink.rejected = SinkTargetConfig{};
  e.sink.rejected->format = "csv";
  e.sink.rejected->path = "rejected/{{x}}";
  AcceptedWriteResult w;
  w.files_written = 1;
  w.parts_written = 1;
  w.part_files = {"part-00000.parquet"};
  w.schema_evolution.mode = "strict";
  EntityReport r = b.build(e, w);
  EXPECT_EQ(r.sink.archive, (ArchiveSection{false, "arch"}));
  EXPECT_EQ(r.sink.rejected, (SinkTargetSection{"csv", "rejected/{{x}}"}));  // not resolved
  EXPECT_EQ(r.accepted_output.table_root_uri, r.accepted_output.path);      // no table root reported
  EXPECT_EQ(r.accepted_output.write_mode, "append");
  EXPECT_EQ(r.accepted_output.accepted_rows, 9u);
  EXPECT_EQ(r.source.resolved_inputs, (ResolvedInputs{InputMode::File, 1, {"/in/a.csv"}}));
  EXPECT_EQ(r.schema_evolution.mode, "strict");
  EXPECT_TRUE(r.unique_constraints.empty());

  e.incremental_mode = IncrementalMode::Archive;
  b.rejected = local_target("/rej");
  r = b.build(e);
  EXPECT_TRUE(r.sink.archive.enabled);
  EXPECT_EQ(r.sink.rejected->path, "local:///rej");
}

TEST(ReportSections, CatalogAndMergeKeysFromTheWriteResult) {
  Built b;
  EntityConfig e = orders_entity();
  AcceptedWriteResult w;
  w.table_root_uri = "s3://bucket/table";
  w.catalog = SinkCatalogRef{SinkCatalogRef::Glue{"glue", "db", "ns", "t"}};
  // The numbers all differ, so two swapped fields would be noticed: inserted must arrive as 1 and
  // elapsed as 5. The two unset counts must stay unset instead of turning into 0.
  w.merge = MergeOutcome{{"id"}, 1, 2, std::nullopt, std::nullopt, 3, 4, 5};
  AcceptedOutputReport a = b.build(e, w).accepted_output;
  EXPECT_EQ(a.table_root_uri, "s3://bucket/table");
  EXPECT_EQ(a.iceberg_catalog_name, "glue");
  EXPECT_EQ(a.iceberg_database, "db");
  EXPECT_EQ(a.iceberg_namespace, "ns");
  EXPECT_EQ(a.iceberg_table, "t");
  EXPECT_FALSE(a.delta_catalog_name.has_value());
  EXPECT_EQ(a.merge_key, std::vector<std::string>{"id"});
  EXPECT_EQ(a.inserted_count, 1u);
  EXPECT_FALSE(a.closed_count.has_value());
  EXPECT_EQ(a.merge_elapsed_ms, 5u);

  // Clears the merge outcome and table root as well, so the checks below show that no merge keys
  // appear without a merge.
  w = {};
  w.catalog = SinkCatalogRef{SinkCatalogRef::Rest{"rest", "ns", "t"}};
  a = b.build(e, w).accepted_output;
  EXPECT_EQ(a.iceberg_catalog_name, "rest");
  EXPECT_FALSE(a.iceberg_database.has_value());
  EXPECT_FALSE(a.inserted_count.has_value());
  EXPECT_TRUE(a.merge_key.empty());
  // A Unity catalog fills the delta_ fields, while Glue and Rest fill the iceberg_ ones; the other
  // family stays unset.
  w.catalog = SinkCatalogRef{SinkCatalogRef::Unity{"main", "s", "t"}};
  a = b.build(e, w).accepted_output;
  EXPECT_EQ(a.delta_catalog_schema, "s");
  EXPECT_FALSE(a.iceberg_catalog_name.has_value());
}

TEST(ReportSections, UniqueConstraintWordsBySeverity) {
  // The words follow the severity as long as there are duplicates. The last case shows that a
  // count of zero gives "none" even for Abort.
  const struct {
    Severity severity;
    uint64_t duplicates;
    const char* action;
    const char* effect;
  } cases[] = {
      {Severity::Warn, 1, "warn", "warning"},
      {Severity::Reject, 1, "reject_rows", "rows_rejected"},
      {Severity::Abort, 1, "abort_run", "run_aborted"},
      {Severity::Abort, 0, "none", "none"},
  };
  for (const auto& c : cases) {
    // The same number goes into the batch count and the other counts that vary, and the sample is
    // passed through even when that number is 0.
    UniqueConstraintEntry entry{{"id"}, {DuplicateSample{{{"id", "1"}}, 1}}, c.duplicates, c.duplicates, 0, c.duplicates};
    std::vector<UniqueConstraintReport> out = unique_constraint_report_entries({entry}, c.severity);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].action, c.action);
    EXPECT_EQ(out[0].status_effect, c.effect);
    EXPECT_EQ(out[0].samples, entry.samples);
    EXPECT_EQ(out[0].batch_duplicates_count, c.duplicates);
  }
}

// Violations come from two inputs, counts per flag column and errors per row. They are merged by
// rule and then by column, and the expected rule order is not the order in which the errors
// appear.
TEST(ReportSections, RuleViolationSummary) {
  std::vector<ColumnPlan> declared(3);
  declared[0].name = "amount";
  declared[0].type = "decimal(10,2)";
  declared[1].name = "id";
  declared[1].type = "int64";
  declared[2].name = "email";
  declared[2].type = "text";
  SourceSelectorMap sources{{"amount", "Amount"}};

  // Nothing counted: no rules.
  EXPECT_TRUE(rule_violation_summary({{"_e_nn_id", 0}}, {}, declared, Severity::Warn, sources).empty());

  // The prefixes "_e_nn_" and "_e_cast_" choose the rule, and the remainder is the column name,
  // which may be empty. "_e_x" and "other_column" match neither, and their counts of 5 and 3 must
  // not show up in any rule.
  ColumnCounts flags = {{"_e_nn_email", 2}, {"_e_cast_amount", 1}, {"_e_cast_", 1}, {"_e_x", 5},
                        {"other_column", 3}, {"_e_cast_ghost", 1}};
  RowErrorMap rows;
  // Row 4 is filled before row 1 and begins with a unique error, yet not_null must still come
  // first in the result.
  rows[4] = {RuleError{"unique", "[id]", "duplicate key"}, RuleError{"schema_error", "x", "m"}};
  rows[1] = {RuleError{"cast_error", "amount", "bad"}, RuleError{"not_null", "email", "missing"},
             RuleError{"mystery", "y", "m"}};
  std::vector<RuleSummary> out = rule_violation_summary(flags, rows, declared, Severity::Reject, sources);
  ASSERT_EQ(out.size(), 4u);

  EXPECT_EQ(out[0].rule, RuleKind::NotNull);
  // Two from the flag column and one from row 1.
  EXPECT_EQ(out[0].violations, 3u);
  // A declared not_null column still has no target type; flag and row error counts add up.
  EXPECT_EQ(out[0].columns, (std::vector<ColumnViolation>{{"email", 3, std::nullopt, std::nullopt}}));

  EXPECT_EQ(out[1].rule, RuleKind::CastError);
  EXPECT_EQ(out[1].severity, Severity::Reject);
  // Amount has 1 from its flag and 1 from row 1, and the empty name and ghost add 1 each, which
  // makes 4. Ghost is not declared, so it has no target type.
  EXPECT_EQ(out[1].violations, 4u);
  EXPECT_EQ(out[1].columns, (std::vector<ColumnViolation>{{"", 1, std::nullopt, std::nullopt},
                                                          {"amount", 2, "decimal(10,2)", "Amount"},
                                                          {"ghost", 1, std::nullopt, std::nullopt}}));

  EXPECT_EQ(out[2].rule, RuleKind::Unique);
  EXPECT_EQ(out[2].columns, (std::vector<ColumnViolation>{{"[id]", 1, std::nullopt, std::nullopt}}));
  // "schema_error" and any unknown rule text count as schema_error.
  EXPECT_EQ(out[3].rule, RuleKind::SchemaError);
  // One for x from row 4 and one for y from row 1, whose rule text "mystery" is unknown.
  EXPECT_EQ(out[3].violations, 2u);
  EXPECT_EQ(out[3].columns.size(), 2u);

  // Without declared columns no cast error gets a target type; without a map no source.
  out = rule_violation_summary({{"_e_cast_amount", 1}}, {}, {}, Severity::Warn, std::nullopt);
  EXPECT_EQ(out.at(0).columns, (std::vector<ColumnViolation>{{"amount", 1, std::nullopt, std::nullopt}}));
}

}  // namespace
}  // namespace vayl
