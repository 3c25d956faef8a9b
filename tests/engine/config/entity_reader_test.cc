// Entity reader: entity keys, metadata, state, incremental mode, source and its options.
#include "engine/config/entity_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/engine/config/config_test_util.h"

namespace vayl {
namespace {

using testing_config::doc;
using testing_config::message_of;
using testing_config::value_of;

// A minimal entity in flow style; `extra` is spliced into the entity mapping.
std::string entity_yaml(const std::string& extra,
                        const std::string& source = "{format: csv, path: in}") {
  // The comma goes in only with a non-empty `extra`, so entity_yaml("domain: 5") ends in "schema:
  // {columns: []}, domain: 5}" and entity_yaml("") stays a well-formed mapping.
  return "{name: orders, source: " + source +
         ", sink: {accepted: {format: parquet, path: out}}, policy: {severity: reject}, "
         "schema: {columns: []}" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

// Invalid YAML is reported by doc() itself, which then hands an empty node to the reader, so look
// for the parse failure first when a case gives an unexpected message.
Result<EntityConfig> entity(const std::string& yaml) { return parse_entity_config(doc(yaml)); }
Result<SourceConfig> source(const std::string& yaml) {
  // The snippet becomes the value of a one-key document, so ~ reaches the reader as a null value
  // and not as a missing key.
  return parse_source_config(value_of("source: " + yaml + "\n", "source"));
}

TEST(ConfigEntityReader, MinimalEntityDefaults) {
  auto e = entity(entity_yaml(""));
  ASSERT_TRUE(e.ok()) << e.error().display();
  EXPECT_EQ(e->name, "orders");
  EXPECT_FALSE(e->metadata || e->domain || e->state || e->pii || e->source.storage);
  EXPECT_EQ(e->incremental_mode, IncrementalMode::None);
  EXPECT_EQ(e->source.options, csv_options_for_format("csv"));
  // The comparison above would follow a changed default in csv_options_for_format, so the literal
  // values are pinned here as well.
  EXPECT_EQ(e->source.options.separator, ";");
  EXPECT_EQ(e->source.options.encoding, "UTF8");
  EXPECT_EQ(e->source.options.null_values, std::vector<std::string>{""});
  EXPECT_EQ(e->source.options.header_row, 1u);
  EXPECT_TRUE(e->source.options.header);
  EXPECT_FALSE(e->source.options.recursive);
  EXPECT_EQ(e->source.cast_mode, "strict");
  EXPECT_EQ(e->sink.write_mode, WriteMode::Overwrite);
  EXPECT_FALSE(e->sink.rejected || e->sink.archive);
  EXPECT_EQ(e->policy.severity, Severity::Reject);
  EXPECT_TRUE(e->schema.columns.empty());
}

TEST(ConfigEntityReader, Refusals) {
  // The rows own their text as std::string: entity_yaml returns a temporary, and a const char* as
  // in ReaderCase would outlive it.
  struct Case {
    std::string yaml;
    std::string message;
  };
  // The first rows add one section at a time, and the message moves on from source to sink, policy
  // and schema, which pins the order of the checks. With {format: csv} as source and 1 as sink,
  // the missing path is reported before the sink's wrong type. A null is refused where a mapping
  // is expected, while an empty mapping passes that check, so pii: {} gets as far as its missing
  // columns.
  const Case cases[] = {
      {"[a]", "expected map at entity"},
      {"orders", "expected map at entity"},
      {"{source: {format: csv, path: in}}", "missing required field entity.name"},
      {"{name: 3, source: x}", "expected string at entity.name"},
      // Keys first: an unknown key wins over a missing source.
      {"{name: a, colour: red}", "unknown field entity.colour"},
      {"{name: a}", "missing required field entity.source"},
      {"{name: a, source: {format: csv, path: in}}", "missing required field entity.sink"},
      {"{name: a, source: {format: csv}, sink: 1}", "missing required field source.path"},
      {"{name: a, source: {format: csv, path: in}, sink: {}}", "missing required field sink.accepted"},
      {"{name: a, source: {format: csv, path: in}, sink: {accepted: {format: p, path: o}}}",
       "missing required field entity.policy"},
      {"{name: a, source: {format: csv, path: in}, sink: {accepted: {format: p, path: o}}, "
       "policy: {severity: warn}}",
       "missing required field entity.schema"},
      {entity_yaml("metadata: ~"), "expected map at entity.metadata"},
      {entity_yaml("metadata: {tags: x}"), "expected array at entity.metadata.tags"},
      {entity_yaml("metadata: {owner: 1}"), "expected string at entity.metadata.owner"},
      {entity_yaml("metadata: {team: data, owner: me}"), ""},  // no key table
      {entity_yaml("domain: 5"), "expected string at entity.domain"},
      {entity_yaml("incremental_mode: 2"), "expected string at entity.incremental_mode"},
      {entity_yaml("incremental_mode: daily"),
       "unsupported value at entity.incremental_mode: daily (allowed: none, archive, file, row)"},
      {entity_yaml("incremental_mode: ''"),
       "unsupported value at entity.incremental_mode:  (allowed: none, archive, file, row)"},
      {entity_yaml("incremental_mode: ' File '"), ""},
      {entity_yaml("state: ~"), "expected map at entity.state"},
      {entity_yaml("state: {file: x}"), "unknown field entity.state.file"},
      {entity_yaml("state: {path: 7}"), "expected string at entity.state.path"},
      {entity_yaml("pii: ~"), "expected map at pii"},
      {entity_yaml("pii: {}"), "missing required field pii.columns"},
  };
  for (const Case& c : cases) {
    // message_of gives "" for a success, so rows that must be accepted go through the same
    // comparison.
    EXPECT_EQ(message_of(entity(c.yaml)), c.message) << c.yaml;
  }
}

TEST(ConfigEntityReader, FieldsAndModes) {
  // The quotes keep the blanks around FILE in the YAML value; the reader drops them and ignores
  // case, so '  FILE ' selects File.
  auto e = entity(entity_yaml(
      "metadata: {data_product: sales, domain: finance, owner: me, description: d, tags: [a, b]}, "
      "domain: retail, incremental_mode: '  FILE ', state: {}"));
  ASSERT_TRUE(e.ok()) << e.error().display();
  EXPECT_EQ(e->metadata->data_product, "sales");
  EXPECT_EQ(e->metadata->domain, "finance");
  EXPECT_EQ(e->domain, "retail");  // separate from metadata.domain
  // The extra parentheses are needed because the preprocessor would split the macro argument at
  // the comma inside the braces.
  EXPECT_EQ(e->metadata->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(e->incremental_mode, IncrementalMode::File);
  // An empty state mapping is still a state: the record exists and only its path is absent. The
  // ASSERT must come before the access through e->state below.
  ASSERT_TRUE(e->state.has_value());
  EXPECT_FALSE(e->state->path.has_value());

  struct Mode {
    const char* word;
    IncrementalMode mode;
  };
  // The word ~ is a YAML null and counts as if the key were not given, which leaves None, whereas
  // the empty text '' is refused in the table above.
  for (Mode m : {Mode{"none", IncrementalMode::None}, Mode{"ARCHIVE", IncrementalMode::Archive},
                 Mode{"row", IncrementalMode::Row}, Mode{"~", IncrementalMode::None}}) {
    // The word goes in without quotes, or ~ would be read as text.
    auto r = entity(entity_yaml(std::string("incremental_mode: ") + m.word));
    ASSERT_TRUE(r.ok()) << m.word;
    EXPECT_EQ(r->incremental_mode, m.mode) << m.word;
  }
  // An empty name is a name.
  EXPECT_EQ(entity("{name: '', source: {format: csv, path: in}, sink: {accepted: {format: p, path: "
                   "o}}, policy: {severity: warn}, schema: {columns: []}}")
                ->name,
            "");
}

TEST(ConfigSourceReader, Refusals) {
  // Unquoted yes is not taken as a boolean. Array errors carry a zero-based index: in ['', NA, 0]
  // the number is element 2, and the empty text before it passes. Setting both storage and
  // filesystem is refused even when they name the same storage.
  const testing_config::ReaderCase cases[] = {
      {"~", "expected map at source"},
      {"{path: in}", "missing required field source.format"},
      {"{}", "missing required field source.format"},
      {"{format: csv}", "missing required field source.path"},
      {"{format: csv, path: in, glob: '*.csv'}", "unknown field source.glob"},
      // options are read before path.
      {"{format: csv, options: {header: yes}}", "expected boolean at source.options.header"},
      {"{format: csv, path: in, options: ~}", "expected map at source.options"},
      {"{format: csv, path: in, options: {sep: ','}}", "unknown field source.options.sep"},
      {"{format: csv, path: in, options: {header_row: -1}}",
       "expected positive integer at source.options.header_row"},
      {"{format: csv, path: in, options: {data_row: '2'}}", "expected integer at source.options.data_row"},
      {"{format: csv, path: in, options: {null_values: NA}}", "expected array at source.options.null_values"},
      {"{format: csv, path: in, options: {null_values: ['', NA, 0]}}",
       "expected string at source.options.null_values[2]"},
      {"{format: csv, path: in, options: {glob: 1}}", "expected string at source.options.glob"},
      {"{format: csv, path: in, options: {recursive: 1}}", "expected boolean at source.options.recursive"},
      {"{format: csv, path: in, storage: lake, filesystem: lake}",
       "source.storage and source.filesystem are mutually exclusive"},
      {"{format: csv, path: in, cast_mode: 1}", "expected string at source.cast_mode"},
      {"{format: 1, path: in}", "expected string at source.format"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of(source(c.yaml)), c.message) << c.yaml;
  }
}

TEST(ConfigSourceReader, OptionsAndDefaults) {
  // The format text picks the separator exactly: tsv gets a tab, TSV does not.
  EXPECT_EQ(source("{format: tsv, path: in}")->options.separator, "\t");
  EXPECT_EQ(source("{format: TSV, path: in}")->options.separator, ";");
  // The trailing blank makes this a different format text; nothing is trimmed here, unlike
  // incremental_mode.
  EXPECT_EQ(csv_options_for_format("tsv ").separator, ";");

  auto partial = source("{format: csv, path: in, options: {separator: '|', header: ~, header_row: 0}}");
  ASSERT_TRUE(partial.ok());
  // Starting from the defaults and changing two fields shows that options not named keep theirs,
  // and that a null header counts as not given.
  SourceOptions expected = default_source_options();
  expected.separator = "|";
  // Zero is kept as a value of its own and does not fall back to the default.
  expected.header_row = 0;
  EXPECT_EQ(partial->options, expected);

  // The format is xml, yet separator, sheet and json_mode are accepted too, so the reader does not
  // match options to the format.
  auto all = source(R"({format: xml, path: in, filesystem: lake, cast_mode: Coerce, options: {
      header: false, separator: ',', encoding: latin1, null_values: [], recursive: true,
      glob: '**/*.xml', json_mode: lines, sheet: S1, header_row: 3, data_row: 5, row_tag: item,
      namespace: 'urn:x', value_tag: v}})");
  ASSERT_TRUE(all.ok()) << all.error().display();
  // Given as filesystem, stored as storage: both spellings fill one field.
  EXPECT_EQ(all->storage, "lake");
  // Unlike incremental_mode, the cast mode is kept as written, capital included.
  EXPECT_EQ(all->cast_mode, "Coerce");
  const SourceOptions& o = all->options;
  EXPECT_FALSE(o.header);
  EXPECT_EQ(o.separator, ",");
  EXPECT_EQ(o.encoding, "latin1");
  EXPECT_EQ(o.null_values, std::vector<std::string>{});  // no null markers at all
  EXPECT_TRUE(o.recursive);
  EXPECT_EQ(o.glob, "**/*.xml");
  EXPECT_EQ(o.json_mode, "lines");
  EXPECT_EQ(o.sheet, "S1");
  EXPECT_EQ(o.header_row, 3u);
  EXPECT_EQ(o.data_row, 5u);
  EXPECT_EQ(o.row_tag, "item");
  EXPECT_EQ(o.namespace_name, "urn:x");
  EXPECT_EQ(o.value_tag, "v");

  // A null null_values keeps the default list of one empty text.
  EXPECT_EQ(source("{format: csv, path: in, options: {null_values: ~}}")->options.null_values,
            std::vector<std::string>{""});
  // Two nulls count as not given, so the rule that the keys exclude each other does not apply.
  EXPECT_EQ(source("{format: csv, path: in, storage: ~, filesystem: ~}")->storage, std::nullopt);
}

}  // namespace
}  // namespace vayl
