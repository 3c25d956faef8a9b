// One complete configuration (every root section, three entities) loads into exactly the records
// it describes, with every default filled and the templated fields rendered.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/config/model.h"
#include "engine/config/root_reader.h"

namespace vayl {
namespace {

// The build must define VAYL_FIXTURES_DIR as a string. It is wrapped in a path first because /
// cannot join two string literals.
const std::filesystem::path kFixture =
    std::filesystem::path(VAYL_FIXTURES_DIR) / "config" / "full" / "config.yaml";

// Builds the expected records by hand, without the loader. A field that is not assigned here keeps
// the default of its record type, so the test also claims that the loader leaves it at that
// default. The brace lists are positional: when fields of the same type change places in the
// model, these lists still compile but mean something else, and they have to be changed along with
// it.
RootConfig expected_root() {
  RootConfig r;
  r.version = "1";
  r.metadata = RootMetadata{"retail", "nightly ingestion", "data-platform",
                            std::vector<std::string>{"nightly", "retail"}};

  StoragesConfig storages;
  storages.default_storage = "local";
  StorageDefinition local;
  local.name = "local";
  local.type = "local";
  StorageDefinition lake;
  lake.name = "lake";
  lake.type = "s3";
  lake.bucket = "acme-raw";  // rendered from the env file
  lake.region = "eu-west-1";
  lake.prefix = "raw";
  lake.endpoint = "http://127.0.0.1:9000";
  lake.path_style_access = true;
  StorageDefinition azure;
  azure.name = "azure";
  azure.type = "adls";
  azure.account = "acct";
  azure.container = "cont";
  // Vectors compare element by element, so the definitions must stand in the order of the
  // configuration. The same holds for the catalogs, columns and entities below.
  storages.definitions = {local, lake, azure};
  r.storages = storages;

  CatalogsConfig catalogs;
  catalogs.default_catalog = "glue_main";
  CatalogDefinition glue{"glue_main", GlueCatalogSettings{"eu-west-1", "raw", true, false}, "lake",
                         std::nullopt};
  // The credential is expected as the literal text ${REST_CREDENTIAL}: loading keeps the reference
  // and does not put a value in its place. The same goes for ${UC_TOKEN} and, in the orders
  // entity, ${PII_KEY}.
  CatalogDefinition rest{"rest_main",
                         RestCatalogSettings{"http://127.0.0.1:8181", "${REST_CREDENTIAL}", "wh",
                                             std::nullopt, "catalog"},
                         std::nullopt, std::nullopt};
  CatalogDefinition unity{"uc",
                          UnityCatalogSettings{"https://uc.example.invalid", "main", "bronze",
                                               "${UC_TOKEN}", true},
                          std::nullopt, std::nullopt};
  catalogs.definitions = {glue, rest, unity};
  r.catalogs = catalogs;

  r.env = EnvConfig{"vars.yaml", {{"out_base", "/data/out"}}};
  // A domain keeps both forms: the directory as written and the rendered one. With landing as
  // /data/landing, {{landing}}/sales becomes /data/landing/sales.
  r.domains = {DomainConfig{"sales", "{{landing}}/sales", "/data/landing/sales"}};
  // The path is already rendered: out_base is /data/out, which gives /data/out/reports.
  r.report = ReportConfig{"/data/out/reports", "json", "local"};
  LineageConfig lineage;
  lineage.url = "http://127.0.0.1:5000";
  lineage.namespace_name = "retail";
  lineage.timeout_secs = 5;
  lineage.max_failures = 3;
  r.lineage = lineage;

  // orders: nearly every entity key.
  EntityConfig orders;
  orders.name = "orders";
  orders.metadata = EntityMetadata{"sales", "commerce", "sales-team", std::nullopt,
                                   std::vector<std::string>{"pii"}};
  orders.domain = "sales";
  orders.incremental_mode = IncrementalMode::File;
  orders.state = EntityStateConfig{"state/orders.json"};
  orders.source.format = "csv";
  orders.source.path = "/data/landing/sales/orders/*.csv";
  orders.source.options = default_source_options();
  orders.source.options.separator = ",";
  orders.source.options.null_values = std::vector<std::string>{"", "NA"};
  orders.source.options.recursive = true;
  orders.source.options.glob = "*.csv";
  // Names the options that the configuration sets itself, the same four that are changed from the
  // defaults above. An option missing from this list has its value from the defaults.
  orders.source.options_given = std::vector<std::string>{"separator", "null_values", "recursive", "glob"};
  orders.source.cast_mode = "coerce";
  // The mode of the sink is expected again in its accepted and rejected targets, so a change here
  // has to be made in all three places. The events entity repeats Append in the same way, while
  // customers leaves the default everywhere.
  orders.sink.write_mode = WriteMode::MergeScd2;
  orders.sink.accepted.format = "delta";
  orders.sink.accepted.path = "/data/out/orders";
  orders.sink.accepted.storage = "lake";
  orders.sink.accepted.merge = MergeConfig{std::nullopt, std::vector<std::string>{"status", "amount"},
                                           Scd2Config{"is_current", std::nullopt, std::nullopt}};
  orders.sink.accepted.delta = DeltaSinkConfig{"uc", std::nullopt, "orders"};
  orders.sink.accepted.partition_by = std::vector<std::string>{"order_date"};
  orders.sink.accepted.write_mode = WriteMode::MergeScd2;
  SinkTargetConfig rejected;
  rejected.format = "csv";
  rejected.path = "/data/out/rejected/orders";
  rejected.write_mode = WriteMode::MergeScd2;
  orders.sink.rejected = rejected;
  orders.sink.archive = ArchiveConfig{"/data/out/archive/orders", std::nullopt};
  orders.policy.severity = Severity::Reject;
  orders.schema.normalize_columns = NormalizeColumnsConfig{true, "snake_case"};
  orders.schema.mismatch = MismatchConfig{"fill_null", "ignore"};
  orders.schema.schema_evolution = SchemaEvolutionConfig{SchemaEvolutionMode::AddColumns};
  orders.schema.primary_key = std::vector<std::string>{"order_id"};
  // A list of lists, since one unique key may span several columns; here there is one key of one
  // column.
  orders.schema.unique_keys = std::vector<std::vector<std::string>>{{"order_id"}};
  // Sets only name and type; every other column field stays at its default unless it is assigned
  // afterwards, as with nullable, trim, source and width.
  auto column = [](std::string name, std::string type) {
    ColumnConfig c;
    c.name = std::move(name);
    c.type = std::move(type);
    return c;
  };
  ColumnConfig order_id = column("order_id", "int64");
  order_id.nullable = false;
  orders.schema.columns = {order_id, column("email", "string"), column("amount", "decimal(10,2)"),
                           column("order_date", "date")};
  PiiColumnConfig email;
  email.name = "email";
  email.strategy = PiiStrategy::Hash;
  email.key = "${PII_KEY}";
  orders.pii = PiiConfig{{email}};

  // customers: defaults nearly everywhere, the filesystem spelling, an Iceberg target.
  EntityConfig customers;
  customers.name = "customers";
  customers.source.format = "tsv";
  customers.source.path = "customers";
  customers.source.storage = "local";
  // The format text tsv brings its own default separator, a tab, so the plain defaults used for
  // the other two entities would not match here. No option is written in the configuration, so
  // options_given stays unset.
  customers.source.options = csv_options_for_format("tsv");
  customers.sink.accepted.format = "iceberg";
  customers.sink.accepted.path = "warehouse/customers";
  customers.sink.accepted.iceberg = IcebergSinkConfig{"rest_main", "crm", "customers", std::nullopt};
  // The transform is kept as text: bucket[16] is not split into a name and a number at this stage.
  customers.sink.accepted.partition_spec =
      std::vector<PartitionSpecField>{{"country", "identity"}, {"id", "bucket[16]"}};
  customers.policy.severity = Severity::Warn;
  ColumnConfig country = column("country", "string");
  country.trim = true;
  customers.schema.columns = {column("id", "int"), country};

  // events: object storage source, Parquet target with writer options.
  EntityConfig events;
  events.name = "events";
  events.incremental_mode = IncrementalMode::Archive;
  events.source.format = "ndjson";
  events.source.path = "events/";
  events.source.storage = "lake";
  events.source.options = default_source_options();
  events.source.options.json_mode = "lines";
  events.source.options.header_row = 0;
  events.source.options_given = std::vector<std::string>{"json_mode", "header_row"};
  events.sink.write_mode = WriteMode::Append;
  events.sink.accepted.format = "parquet";
  events.sink.accepted.path = "events";
  events.sink.accepted.options = SinkOptions{"zstd", 100000, 134217728};
  events.sink.accepted.write_mode = WriteMode::Append;
  events.policy.severity = Severity::Abort;
  ColumnConfig id = column("id", "string");
  // The column is called id in the output schema but is read from payload.id, so the two names are
  // held apart.
  id.source = "payload.id";
  id.width = 10;
  events.schema.columns = {id};

  // The order matters beyond the comparison: the lookup test below expects events at index 2.
  r.entities = {orders, customers, events};
  return r;
}

TEST(ConfigFullConfiguration, LoadsEverySectionWithDefaults) {
  // The caller passes no variables, so whatever the templates need has to come from the
  // configuration's own env section.
  auto loaded = parse_root_config(kFixture, {});
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  const RootConfig& got = *loaded;
  RootConfig want = expected_root();
  // Section by section first, so a difference points at its section.
  EXPECT_EQ(got.version, want.version);
  EXPECT_EQ(got.metadata, want.metadata);
  EXPECT_EQ(got.storages, want.storages);
  EXPECT_EQ(got.catalogs, want.catalogs);
  EXPECT_EQ(got.env, want.env);
  EXPECT_EQ(got.domains, want.domains);
  EXPECT_EQ(got.report, want.report);
  EXPECT_EQ(got.lineage, want.lineage);
  // This has to stop the test on a mismatch, because the loop indexes both lists with the same i.
  ASSERT_EQ(got.entities.size(), want.entities.size());
  for (size_t i = 0; i < want.entities.size(); ++i) {
    const EntityConfig& g = got.entities[i];
    const EntityConfig& w = want.entities[i];
    // Adds the entity's name to each failure reported in this pass of the loop; the field checks
    // alone would not tell which entity differs.
    SCOPED_TRACE(w.name);
    EXPECT_EQ(g.name, w.name);
    EXPECT_EQ(g.metadata, w.metadata);
    EXPECT_EQ(g.domain, w.domain);
    EXPECT_EQ(g.incremental_mode, w.incremental_mode);
    EXPECT_EQ(g.state, w.state);
    EXPECT_EQ(g.source.format, w.source.format);
    EXPECT_EQ(g.source.path, w.source.path);
    EXPECT_EQ(g.source.storage, w.source.storage);
    EXPECT_EQ(g.source.options, w.source.options);
    EXPECT_EQ(g.source.cast_mode, w.source.cast_mode);
    EXPECT_EQ(g.sink.write_mode, w.sink.write_mode);
    EXPECT_EQ(g.sink.accepted, w.sink.accepted);
    EXPECT_EQ(g.sink.rejected, w.sink.rejected);
    EXPECT_EQ(g.sink.archive, w.sink.archive);
    EXPECT_EQ(g.policy, w.policy);
    EXPECT_EQ(g.schema, w.schema);
    EXPECT_EQ(g.pii, w.pii);
  }
  // The checks above leave out some members, such as source.options_given, so the whole record is
  // compared as well. When only this line fails, look for a member without a check of its own.
  EXPECT_TRUE(got == want);
  // The result points into the entities of the configuration itself and is not a copy, so it is
  // valid only as long as that configuration lives.
  EXPECT_EQ(got.find_entity("events"), &got.entities[2]);
  // Names are matched with case, and a name without a match gives null.
  EXPECT_EQ(got.find_entity("Events"), nullptr);
}

TEST(ConfigFullConfiguration, TemplatesUseTheCallersVariablesUnderTheEnvSection) {
  // The env section is laid over the caller's map: out_base from env.vars wins; a caller-only
  // variable is visible to templates.
  auto loaded = parse_root_config(kFixture, {{"out_base", "/elsewhere"}, {"unused", "x"}});
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  // Had the caller's value won, the path would be /elsewhere/reports. The variable that no
  // template uses does not make the load fail.
  EXPECT_EQ(loaded->report->path, "/data/out/reports");
}

}  // namespace
}  // namespace vayl
