/*
 * Exercises configuration validation by starting from one configuration that passes, changing a
 * small part of it, and comparing the outcome with an exact message or a pass. Small builders
 * assemble that baseline, and tables of cases feed it through a shared runner that validates a
 * fresh copy per case. Warnings travel a separate path: validation emits them as run events, which
 * a process-wide observer stores until a test drains them. That store is shared by the tests, so
 * one that counts warnings has to start with it drained and the observer installed. The later
 * tests also call smaller helpers directly: mask token counts, the XML selector parser, the
 * rejected format lookup and the check of requested entity names.
 */
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "engine/checks/pii.h"
#include "engine/core/core_error.h"
#include "engine/validate/validate_entity.h"
#include "engine/validate/validate_root.h"
#include "engine/io/read/xml_selector.h"
#include "engine/io/write/rejected_format.h"
#include "engine/core/events.h"
#include "engine/config/requested_entities.h"

namespace vayl {
namespace {

// Collects the log events of validation (the observer slot is filled once per process).
class Capture final : public RunObserver {
 public:
  // Keeps the log alternative of the event and drops the other kinds, so a count taken later is a
  // count of log messages alone. The event is copied into the list under the lock.
  void on_event(RunEvent event) override {
    std::lock_guard<std::mutex> lock(mu);
    if (auto* log = std::get_if<LogEvent>(&event)) logs.push_back(*log);
  }
  // Hands over what has been collected and leaves the list empty in one locked step, so an event
  // arriving at the same time lands either in this result or in the next one, not in both.
  std::vector<LogEvent> take() {
    std::lock_guard<std::mutex> lock(mu);
    return std::exchange(logs, {});
  }
  // Guards logs; both methods hold it for their whole body.
  std::mutex mu;
  std::vector<LogEvent> logs;
};

// The first call creates the observer and installs it; later calls return the same object. Events
// emitted before that first call are not collected, so a test that reads warnings must reach this
// function before it validates. The static pointer keeps the observer alive for the rest of the
// process.
Capture& capture() {
  static std::shared_ptr<Capture> c = [] {
    auto p = std::make_shared<Capture>();
    install_observer(p);
    return p;
  }();
  return *c;
}

// Sets name and type only. Source, width, nullable and unique keep their defaults, and cases that
// need them assign them afterwards.
ColumnConfig col(std::string name, std::string type) {
  ColumnConfig c;
  c.name = std::move(name);
  c.type = std::move(type);
  return c;
}

// The baseline entity, which passes validation as it stands. Many cases lean on its details: the
// name appears in the expected messages, csv input has no extra options to fill in, and the
// parquet sink is what makes merge, duckdb, iceberg and delta cases switch format first. The
// column order matters too, since messages quote indexes: 0 is id, 1 is email, 2 is amount.
EntityConfig entity(std::string name = "orders") {
  EntityConfig e;
  e.name = std::move(name);
  e.source.format = "csv";
  e.source.path = "in/*.csv";
  e.sink.accepted.format = "parquet";
  e.sink.accepted.path = "out";
  e.schema.columns = {col("id", "int64"), col("email", "string"), col("amount", "number")};
  return e;
}

// No storages or catalogs are set here, so a case that names a storage without adding a block gets
// the message variant ending in "(no storages block)".
RootConfig root() {
  RootConfig r;
  r.version = "0.1";
  // Engaged so that cases can write through r.report-> without creating the report first.
  r.report = ReportConfig{};
  r.entities = {entity()};
  return r;
}

// Fills in the fields that the given type requires, so the definition passes unless a case removes
// one. Types with no branch here, such as local or the deliberately unknown ftp, get a name and a
// type and nothing else.
StorageDefinition storage(std::string name, std::string type) {
  StorageDefinition d;
  d.name = std::move(name);
  d.type = std::move(type);
  if (d.type == "s3" || d.type == "gcs") d.bucket = "b";
  if (d.type == "s3") d.region = "eu-west-1";
  if (d.type == "adls") {
    d.account = "acct";
    d.container = "c";
  }
  return d;
}

// The default is set even when the string is empty, so a case for an absent default has to reset
// default_storage after the call.
StoragesConfig storages(std::vector<StorageDefinition> defs, std::string default_name) {
  StoragesConfig s;
  s.definitions = std::move(defs);
  s.default_storage = std::move(default_name);
  return s;
}

// The settings alternative passed in decides the catalog type, for example GlueCatalogSettings for
// glue. Without a warehouse argument the catalog has no warehouse storage at all, which differs
// from naming an unknown one.
CatalogDefinition catalog(std::string name, CatalogSettings settings,
                          std::optional<std::string> warehouse = std::nullopt) {
  CatalogDefinition c;
  c.name = std::move(name);
  c.settings = std::move(settings);
  c.warehouse_storage = std::move(warehouse);
  return c;
}

// One row of a table: a label printed on failure, an edit applied to a fresh baseline, and the
// full text expected from the error. The comparison is for equality, so a change in wording, index
// or echoed value fails the row.
struct Case {
  const char* what;
  std::function<void(RootConfig&)> change;
  std::string error;  // empty: passes
};

// Builds a new configuration for each row, so edits do not leak from one row into the next. An
// unexpected pass ends this function at the ASSERT, because there is no error to inspect, and the
// remaining rows are skipped; the calling test still continues after the call. A wrong message is
// only recorded and the loop goes on.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    RootConfig r = root();
    c.change(r);
    Status st = validate_root_config(r);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.what << ": " << (st.ok() ? "" : st.error().display());
    } else {
      ASSERT_FALSE(st.ok()) << c.what;
      EXPECT_EQ(st.error().display(), c.error) << c.what;
      // The text alone would not show the category, so the error is also required to be a
      // configuration error.
      EXPECT_TRUE(is_core_error(st.error(), CoreErrorKind::Config)) << c.what;
    }
  }
  // Discards the warnings that passing rows may have produced, so that they do not count in a
  // later check. It also makes sure the observer exists, which lets a test read warnings straight
  // after its table even when it runs alone.
  capture().take();
}

// Needs at least one entity. The reference points into the vector, so a case that appends entities
// should fetch it again afterwards.
EntityConfig& first(RootConfig& r) { return r.entities[0]; }

// Covers the rules that belong to the configuration as a whole, plus the order in which they win
// when one configuration breaks two of them.
TEST(ConfigValidateRoot, VersionEntitiesStoragesCatalogsReportLineage) {
  const std::string invalid = "is invalid; expected numeric major.minor format like \"0.1\"";
  // The version rows show that the parts are compared as numbers while the message echoes the
  // original text: "00.00" is well formed, counts as 0.0, falls below 0.1 and is quoted back as
  // "00.00". A plus sign before either part is accepted, so "+0.+1" equals 0.1.
  std::vector<Case> cases = {
      {"0.1", [](RootConfig&) {}, ""},
      {"+0.+1", [](RootConfig& r) { r.version = "+0.+1"; }, ""},
      {"1.0", [](RootConfig& r) { r.version = "1.0"; }, ""},
      {"0.0", [](RootConfig& r) { r.version = "0.0"; },
       "root.version=0.0 is unsupported (minimum supported version: 0.1)"},
      {"00.00", [](RootConfig& r) { r.version = "00.00"; },
       "root.version=00.00 is unsupported (minimum supported version: 0.1)"},
  };
  // Malformed versions: too few or too many parts, an empty part, surrounding spaces, a prefix, a
  // minus sign, and a plus with no digits after it. 18446744073709551616 is 2^64, one more than an
  // unsigned 64-bit part can hold.
  for (const char* bad : {"1", "0.1.2", ".1", "1.", " 0.1", "0.1 ", "v0.1", "-0.1", "18446744073709551616.0",
                          "+.1", "0.+"}) {
    // The lambda copies the pointer, not a reference to the loop variable, and the pointer refers
    // to a string literal, so it stays valid when the case runs after the loop has ended.
    cases.push_back({bad, [bad](RootConfig& r) { r.version = bad; },
                     std::string("root.version=") + bad + " " + invalid});
  }
  // The counterpart of the overflow row above: 2^64 - 1 is the largest value that still parses.
  cases.push_back({"max u64 passes", [](RootConfig& r) { r.version = "18446744073709551615.0"; }, ""});
  cases.push_back({"no entities", [](RootConfig& r) { r.entities.clear(); },
                   "entities list is empty (at least one entity is required)"});
  cases.push_back({"empty definitions", [](RootConfig& r) { r.storages = storages({}, "x"); },
                   "storages.definitions must not be empty"});
  // The second definition breaks two rules, a repeated name and an unknown type. The expected text
  // is about the type, so that check has to come before the duplicate check.
  cases.push_back({"type error before duplicate",
                   [](RootConfig& r) { r.storages = storages({storage("a", "local"), storage("a", "ftp")}, "a"); },
                   "storages.definitions name=a type=ftp is unsupported (allowed: local, s3, adls, gcs)"});
  cases.push_back({"duplicate", [](RootConfig& r) { r.storages = storages({storage("a", "local"), storage("a", "s3")}, "a"); },
                   "storages.definitions name=a is duplicated"});
  cases.push_back({"s3 missing both reports bucket",
                   [](RootConfig& r) {
                     // Both required fields are removed and only bucket is reported, which pins
                     // bucket as the first one checked and shows that validation stops at the
                     // first error.
                     StorageDefinition d = storage("lake", "s3");
                     d.bucket.reset();
                     d.region.reset();
                     r.storages = storages({d}, "lake");
                   },
                   "storages.definitions name=lake requires bucket for type s3"});
  cases.push_back({"adls container",
                   [](RootConfig& r) {
                     // The account is still present, so container is the first requirement that
                     // fails.
                     StorageDefinition d = storage("az", "adls");
                     d.container.reset();
                     r.storages = storages({d}, "az");
                   },
                   "storages.definitions name=az requires container for type adls"});
  cases.push_back({"blank bucket counts as present",
                   [](RootConfig& r) {
                     // A bucket of one space is accepted: presence is tested here, not content.
                     // This differs from lineage.url or a table name, where blank text is refused.
                     StorageDefinition d = storage("g", "gcs");
                     d.bucket = " ";
                     r.storages = storages({d, storage("local", "local")}, "local");
                   },
                   ""});
  cases.push_back({"missing default",
                   [](RootConfig& r) {
                     // The empty default passed here is cleared by the next line, so the row tests
                     // an absent default and not an empty one.
                     r.storages = storages({storage("local", "local")}, "");
                     r.storages->default_storage.reset();
                   },
                   "storages.default is required when storages is set"});
  cases.push_back({"default unknown", [](RootConfig& r) { r.storages = storages({storage("local", "local")}, "x"); },
                   "storages.default=x does not match any definition"});
  cases.push_back({"glue on gcs warehouse",
                   [](RootConfig& r) {
                     // The storage g exists, so the reference resolves and the row reaches the
                     // rule on its type: glue accepts an s3 warehouse and refuses gcs.
                     r.storages = storages({storage("local", "local"), storage("g", "gcs")}, "local");
                     r.catalogs = CatalogsConfig{std::nullopt, {catalog("glue", GlueCatalogSettings{}, "g")}};
                   },
                   "catalogs.definitions name=glue warehouse_storage must reference s3 storage for glue catalog (got gcs)"});
  cases.push_back({"rest on gcs passes, unity not examined",
                   [](RootConfig& r) {
                     // Two facts in one row: rest accepts a gcs warehouse, and the warehouse of a
                     // unity catalog is not looked up, since "nowhere" matches no definition and
                     // the configuration still passes.
                     r.storages = storages({storage("local", "local"), storage("g", "gcs")}, "local");
                     r.catalogs = CatalogsConfig{std::nullopt,
                                                 {catalog("rest", RestCatalogSettings{}, "g"),
                                                  catalog("uc", UnityCatalogSettings{}, "nowhere")}};
                   },
                   ""});
  cases.push_back({"rest on local warehouse",
                   [](RootConfig& r) {
                     // There is no storages block, yet the name "local" resolves to a storage of
                     // type local. The failure is therefore about the type; compare the next row,
                     // where "lake" is reported as unknown.
                     r.catalogs = CatalogsConfig{std::nullopt, {catalog("rest", RestCatalogSettings{}, "local")}};
                   },
                   "catalogs.definitions name=rest warehouse_storage must reference s3 or gcs storage for rest catalog (got local)"});
  cases.push_back({"warehouse unknown without storages block",
                   [](RootConfig& r) {
                     r.catalogs = CatalogsConfig{std::nullopt, {catalog("glue", GlueCatalogSettings{}, "lake")}};
                   },
                   "catalogs.definitions name=glue warehouse_storage references unknown storage lake"});
  cases.push_back({"catalog duplicate",
                   [](RootConfig& r) {
                     // The first element of CatalogsConfig is the default catalog, left out here,
                     // and the second is the list of definitions.
                     r.catalogs = CatalogsConfig{std::nullopt, {catalog("c", UnityCatalogSettings{}), catalog("c", UnityCatalogSettings{})}};
                   },
                   "catalogs.definitions name=c is duplicated"});
  cases.push_back({"catalog default unknown",
                   [](RootConfig& r) { r.catalogs = CatalogsConfig{"x", {catalog("c", UnityCatalogSettings{})}}; },
                   "catalogs.default=x does not match any definition"});
  cases.push_back({"catalogs empty", [](RootConfig& r) { r.catalogs = CatalogsConfig{}; },
                   "catalogs.definitions must not be empty"});
  cases.push_back({"report on s3 default with s3 path",
                   [](RootConfig& r) {
                     // The report names no storage of its own, so it follows the default one. With
                     // an s3 default an s3 path is accepted; the next row uses the same path
                     // without that default and is refused.
                     r.storages = storages({storage("lake", "s3")}, "lake");
                     r.report->path = "s3://b/reports";
                   },
                   ""});
  cases.push_back({"report s3 path on local", [](RootConfig& r) { r.report->path = "s3://b/reports"; },
                   "report.path must be a local path (got s3://b/reports)"});
  cases.push_back({"report storage without block", [](RootConfig& r) { r.report->storage = "lake"; },
                   "report.storage references unknown storage lake (no storages block)"});
  cases.push_back({"report storage unknown",
                   [](RootConfig& r) {
                     // With a storages block present the message loses its "(no storages block)"
                     // ending, the only difference from the row before.
                     r.storages = storages({storage("local", "local")}, "local");
                     r.report->storage = "lake";
                   },
                   "report.storage references unknown storage lake"});
  // The url consists of a space and a tab, so text made only of whitespace is treated as empty.
  // The two elements between url and namespace are left at their defaults.
  cases.push_back({"lineage blank url", [](RootConfig& r) { r.lineage = LineageConfig{" \t", {}, {}, "ns"}; },
                   "lineage.url must not be empty"});
  cases.push_back({"lineage blank namespace", [](RootConfig& r) { r.lineage = LineageConfig{"http://x", {}, {}, " "}; },
                   "lineage.namespace must not be empty"});
  cases.push_back({"lineage zero failures",
                   [](RootConfig& r) {
                     // Url and namespace are valid so that the failure count is what the row
                     // tests; 1 is the smallest value allowed.
                     r.lineage = LineageConfig{"http://x", {}, {}, "ns"};
                     r.lineage->max_failures = 0;
                   },
                   "lineage.max_failures must be at least 1"});
  cases.push_back({"entity error before duplicate name",
                   [](RootConfig& r) {
                     // The second entity repeats the name and also has a bad format. The format
                     // error is expected, so the rules of an entity run before its name is
                     // compared with earlier ones. It also shows that format names are
                     // case-sensitive, as "CSV" is refused while "csv" passes.
                     r.entities.push_back(entity());
                     r.entities[1].source.format = "CSV";
                   },
                   "entity.name=orders source.format=CSV is unsupported"});
  cases.push_back({"duplicate entity", [](RootConfig& r) { r.entities.push_back(entity()); },
                   "entity.name=orders is duplicated in config"});
  run_cases(cases);
}

// Covers the source, state, archive and sink rules of a single entity. Where a row needs to reach
// a later rule, it first satisfies the earlier ones.
TEST(ConfigValidateEntity, RulesInOrder) {
  std::vector<Case> cases = {
      {"cast mode", [](RootConfig& r) { first(r).source.cast_mode = "lenient"; },
       "entity.name=orders source.cast_mode=lenient is unsupported (allowed: strict, coerce)"},
      {"source storage without block", [](RootConfig& r) { first(r).source.storage = "lake"; },
       "entity.name=orders source.storage references unknown storage lake (no storages block)"},
      {"source storage unknown",
       [](RootConfig& r) {
         // A storages block exists here but has no "lake", which gives the shorter message; the
         // previous row has no block at all.
         r.storages = storages({storage("local", "local")}, "local");
         first(r).source.storage = "lake";
       },
       "entity.name=orders source.storage references unknown storage lake"},
      {"xml without row tag",
       [](RootConfig& r) {
         first(r).source.format = "xml";
       },
       "entity.name=orders source.options.row_tag is required for xml input"},
      {"xml blank namespace",
       [](RootConfig& r) {
         first(r).source.format = "xml";
         // The row tag is filled in because its absence is reported on its own, as the previous
         // row shows. The namespace is optional, but once given it must not be blank.
         first(r).source.options.row_tag = "row";
         first(r).source.options.namespace_name = "  ";
       },
       "entity.name=orders source.options.namespace must not be empty"},
      {"json mode capitals",
       [](RootConfig& r) {
         first(r).source.format = "json";
         // The mode is compared exactly, so the upper-case spelling of an allowed value is
         // refused.
         first(r).source.options.json_mode = "NDJSON";
       },
       "entity.name=orders source.options.json_mode=NDJSON is unsupported (allowed: array, ndjson)"},
      {"xlsx header 0",
       [](RootConfig& r) {
         first(r).source.format = "xlsx";
         // Both rows are 0, so the data row also fails to lie after the header. The header error
         // is expected, which fixes the order of the two checks.
         first(r).source.options.header_row = 0;
         first(r).source.options.data_row = 0;
       },
       "entity.name=orders source.options.header_row must be greater than 0"},
      {"xlsx data row not after header",
       [](RootConfig& r) {
         first(r).source.format = "xlsx";
         // Equal rows are the boundary: with a header in row 3 the first data row that could pass
         // is 4.
         first(r).source.options.header_row = 3;
         first(r).source.options.data_row = 3;
       },
       "entity.name=orders source.options.data_row must be greater than source.options.header_row"},
      {"blank state path", [](RootConfig& r) { first(r).state = EntityStateConfig{" "}; },
       "entity.name=orders entity.state.path must not be empty"},
      {"state without path", [](RootConfig& r) { first(r).state = EntityStateConfig{}; }, ""},
      {"archive mode without archive", [](RootConfig& r) { first(r).incremental_mode = IncrementalMode::Archive; },
       "entity.name=orders incremental_mode=archive requires sink.archive"},
      {"archive with file mode",
       [](RootConfig& r) {
         // An archive sink is refused when the mode is explicitly file. With no mode set, the same
         // sink passes with a deprecation warning, which a later test checks.
         first(r).incremental_mode = IncrementalMode::File;
         first(r).sink.archive = ArchiveConfig{};
       },
       "entity.name=orders sink.archive conflicts with incremental_mode=file; use incremental_mode=archive or remove sink.archive"},
      {"accepted format", [](RootConfig& r) { first(r).sink.accepted.format = "csv"; },
       "entity.name=orders sink.accepted.format=csv is unsupported"},
      {"compression lz4 on parquet",
       [](RootConfig& r) { first(r).sink.accepted.options = SinkOptions{"lz4", {}, {}}; },
       "entity.name=orders sink.accepted.options.compression=lz4 is unsupported (allowed: snappy, gzip, zstd, uncompressed)"},
      {"compression lz4 on delta not examined",
       [](RootConfig& r) {
         // Neither the codec nor the row group size of 0 would pass on parquet, as the rows around
         // this one show. Both are accepted here because these options are not examined for delta.
         first(r).sink.accepted.format = "delta";
         first(r).sink.accepted.options = SinkOptions{"lz4", 0, {}};
       },
       ""},
      {"row group 0", [](RootConfig& r) { first(r).sink.accepted.options = SinkOptions{{}, 0, {}}; },
       "entity.name=orders sink.accepted.options.row_group_size must be greater than 0"},
      {"reject without rejected sink", [](RootConfig& r) { first(r).policy.severity = Severity::Reject; },
       "entity.name=orders sink.rejected is required when policy.severity=reject"},
      {"rejected tsv",
       [](RootConfig& r) {
         // The rejected sink is created before its format is set, since it is absent from the
         // baseline. Its formats are a separate set from those of the accepted sink.
         first(r).sink.rejected = SinkTargetConfig{};
         first(r).sink.rejected->format = "tsv";
       },
       "entity.name=orders sink.rejected.format=tsv is unsupported"},
      {"accepted storage unknown", [](RootConfig& r) { first(r).sink.accepted.storage = "x"; },
       "entity.name=orders sink.accepted.storage references unknown storage x (no storages block)"},
      {"rejected storage unknown",
       [](RootConfig& r) {
         first(r).sink.rejected = SinkTargetConfig{};
         // A supported format is needed so that the unknown storage is what gets reported.
         first(r).sink.rejected->format = "csv";
         first(r).sink.rejected->storage = "x";
       },
       "entity.name=orders sink.rejected.storage references unknown storage x (no storages block)"},
      {"archive storage other than source",
       [](RootConfig& r) {
         // Both storages have type local, so this shows that names are compared, not types. The
         // source names no storage and therefore counts as using the default, local, which the
         // archive's "other" does not match.
         r.storages = storages({storage("local", "local"), storage("other", "local")}, "local");
         first(r).incremental_mode = IncrementalMode::Archive;
         first(r).sink.archive = ArchiveConfig{"arch", "other"};
       },
       "entity.name=orders sink.archive.storage must match source.storage (local)"},
      {"archive storage omitted", [](RootConfig& r) {
         first(r).incremental_mode = IncrementalMode::Archive;
         // An empty archive block is enough for archive mode: neither its path nor its storage has
         // to be given, and an omitted storage does not conflict with the source.
         first(r).sink.archive = ArchiveConfig{};
       }, ""},
  };
  run_cases(cases);
}

// Checks the content of a warning, which the case tables cannot do because they look only at the
// returned status.
TEST(ConfigValidateEntity, WarningsAndRuntimeHelpers) {
  // Installs the observer if no test has done so yet and drops leftovers from earlier tests;
  // without it the count of exactly one below would depend on what ran before.
  capture().take();
  RootConfig r = root();
  // An archive sink with no incremental mode is still accepted, but as an older spelling of
  // archive mode, and that is reported as a warning.
  first(r).sink.archive = ArchiveConfig{};
  ASSERT_TRUE(validate_root_config(r).ok());
  std::vector<LogEvent> logs = capture().take();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].log_level, "warn");
  EXPECT_EQ(logs[0].run_id, "validate");
  EXPECT_EQ(logs[0].entity, std::optional<std::string>("orders"));
  EXPECT_EQ(logs[0].code, std::optional<std::string>("incremental_archive_legacy"));
  EXPECT_EQ(logs[0].message,
            "entity.name=orders sink.archive without incremental_mode is deprecated; treating it as "
            "incremental_mode=archive for backward compatibility");

  // Parquet is a valid format for accepted rows but not for rejected ones, so this lookup has to
  // return an error for it while csv succeeds. Called directly, the message carries no entity
  // prefix.
  auto bad = lookup_rejected_format("parquet");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "unsupported rejected sink format: parquet");
  EXPECT_TRUE(lookup_rejected_format("csv").ok());
}

// Covers what the accepted sink permits for its format: the format-specific blocks, catalogs,
// partitioning, and the merge settings.
TEST(ConfigValidateSink, TargetsPartitioningAndMerges) {
  // These small edits are combined by the rows below. Lambdas that use them capture by value,
  // because the copies are stored in the case table and run later from run_cases.
  auto delta = [](RootConfig& r) { first(r).sink.accepted.format = "delta"; };
  auto with_pk = [](RootConfig& r) { first(r).schema.primary_key = std::vector<std::string>{"id"}; };
  // Meets the requirements for merge_scd1 in one step: a format that supports merging and a
  // primary key. Leaving out either one produces its own error, as separate rows show.
  auto merge1 = [=](RootConfig& r) {
    delta(r);
    with_pk(r);
    first(r).sink.write_mode = WriteMode::MergeScd1;
  };
  // Also creates an empty merge block, so that rows can write through merge-> to set scd2.
  auto merge2 = [=](RootConfig& r) {
    delta(r);
    with_pk(r);
    first(r).sink.write_mode = WriteMode::MergeScd2;
    first(r).sink.accepted.merge = MergeConfig{};
  };
  // Without a connection the target is a database file; a connection string starting with md:
  // makes it a MotherDuck target.
  auto duck = [](RootConfig& r, std::optional<std::string> connection) {
    first(r).sink.accepted.format = "duckdb";
    first(r).sink.accepted.duckdb = DuckdbSinkConfig{"t", {}, connection, {}};
  };
  // Defines the s3 storage but keeps local as the default, so an entity has to name "lake" to be
  // affected by it.
  auto lake = [](RootConfig& r) { r.storages = storages({storage("local", "local"), storage("lake", "s3")}, "local"); };
  std::vector<Case> cases = {
      {"duckdb without block", [](RootConfig& r) { first(r).sink.accepted.format = "duckdb"; },
       "entity.name=orders sink.accepted.format=duckdb requires a sink.accepted.duckdb block"},
      {"duckdb blank table",
       [=](RootConfig& r) {
         // The helper supplies a valid table name, which is then replaced by blanks. The block
         // must exist before it can be written through.
         duck(r, std::nullopt);
         first(r).sink.accepted.duckdb->table = "  ";
       },
       "entity.name=orders sink.accepted.duckdb.table must not be empty"},
      {"duckdb file on s3",
       [=](RootConfig& r) {
         lake(r);
         duck(r, std::nullopt);
         // The same block without this line would write to the default local storage. Naming the
         // s3 storage is what triggers the refusal, because a database file needs a local disk.
         first(r).sink.accepted.storage = "lake";
       },
       "entity.name=orders sink.accepted.format=duckdb cannot write a database file to s3 object storage; DuckDB only "
       "supports read-write on local files. Use a MotherDuck target (sink.accepted.duckdb.connection: md:<database>) "
       "for remote writes"},
      {"motherduck passes", [=](RootConfig& r) { duck(r, "  md:db"); }, ""},
      {"motherduck with explicit storage",
       [=](RootConfig& r) {
         duck(r, "md:db");
         // Even a local storage is refused next to a MotherDuck connection. The rule is that the
         // field stays unset, whatever it refers to. The row just above passes with leading spaces
         // in the connection, so the prefix is matched after trimming.
         first(r).sink.accepted.storage = "local";
       },
       "entity.name=orders sink.accepted.storage must be unset for a MotherDuck DuckDB target (duckdb.connection=\"md:db\")"},
      {"duckdb bad connection", [=](RootConfig& r) { duck(r, "ab"); },
       "entity.name=orders sink.accepted.duckdb.connection=\"ab\" is unsupported; only MotherDuck connection strings "
       "(md:<database>) are accepted for remote DuckDB writes"},
      {"iceberg block on parquet", [](RootConfig& r) { first(r).sink.accepted.iceberg = IcebergSinkConfig{}; },
       "entity.name=orders sink.accepted.iceberg is only supported for sink.accepted.format=iceberg"},
      {"iceberg without catalog",
       [](RootConfig& r) {
         first(r).sink.accepted.format = "iceberg";
         // An empty block asks for the default catalog, and there is none, so the message offers
         // both ways to supply one.
         first(r).sink.accepted.iceberg = IcebergSinkConfig{};
       },
       "entity.name=orders sink.accepted.iceberg.catalog is required (or set catalogs.default)"},
      {"iceberg glue on adls",
       [](RootConfig& r) {
         // The accepted sink names no storage and the iceberg block names no catalog, so both come
         // from defaults: az, of type adls, and glue. That combination is refused because only s3
         // and gcs are allowed there.
         r.storages = storages({storage("local", "local"), storage("az", "adls")}, "az");
         r.catalogs = CatalogsConfig{"glue", {catalog("glue", GlueCatalogSettings{})}};
         first(r).sink.accepted.format = "iceberg";
         first(r).sink.accepted.iceberg = IcebergSinkConfig{};
       },
       "entity.name=orders sink.accepted.iceberg.catalog requires sink.accepted storage type s3 or gcs (got adls)"},
      {"iceberg rest with warehouse passes on local",
       [](RootConfig& r) {
         // The sink itself resolves to local storage, which would not satisfy the s3 or gcs rule.
         // The row passes because the rest catalog has its own warehouse on s3.
         r.storages = storages({storage("local", "local"), storage("lake", "s3")}, "local");
         r.catalogs = CatalogsConfig{"rest", {catalog("rest", RestCatalogSettings{}, "lake")}};
         first(r).sink.accepted.format = "iceberg";
         first(r).sink.accepted.iceberg = IcebergSinkConfig{};
       },
       ""},
      {"iceberg on unity",
       [](RootConfig& r) {
         r.catalogs = CatalogsConfig{std::nullopt, {catalog("uc", UnityCatalogSettings{})}};
         first(r).sink.accepted.format = "iceberg";
         // No default catalog is configured, so the block has to name uc itself for the lookup to
         // reach the check on the catalog type.
         first(r).sink.accepted.iceberg = IcebergSinkConfig{"uc", {}, {}, {}};
       },
       "entity.name=orders sink.accepted.iceberg.catalog=uc has type=unity: unity catalogs only support Delta Lake, not Iceberg"},
      {"delta on rest",
       [=](RootConfig& r) {
         delta(r);
         r.catalogs = CatalogsConfig{"rest", {catalog("rest", RestCatalogSettings{})}};
         // An empty delta block picks up the default catalog, here a rest one. Unity is the only
         // type accepted for delta, the reverse of the iceberg rule in the previous row.
         first(r).sink.accepted.delta = DeltaSinkConfig{};
       },
       "entity.name=orders sink.accepted.delta.catalog=rest has type=rest: only unity catalogs support Delta Lake registration"},
      {"delta unity on local",
       [=](RootConfig& r) {
         delta(r);
         // The catalog type is right this time, so the check moves on to the storage. With no
         // storages block the sink resolves to local, which is not cloud storage.
         r.catalogs = CatalogsConfig{"uc", {catalog("uc", UnityCatalogSettings{})}};
         first(r).sink.accepted.delta = DeltaSinkConfig{};
       },
       "entity.name=orders sink.accepted.delta.catalog=uc requires cloud storage (s3, gcs, or adls), got local"},
      {"delta unknown catalog",
       [=](RootConfig& r) {
         delta(r);
         first(r).sink.accepted.delta = DeltaSinkConfig{"nope", {}, {}};
       },
       "entity.name=orders sink.accepted.delta.catalog references unknown catalog nope"},
      {"both partitionings",
       [](RootConfig& r) {
         // The format is still parquet, which supports neither setting. The expected text is about
         // having both, so exclusivity is checked before the format.
         first(r).sink.accepted.partition_by = std::vector<std::string>{"id"};
         first(r).sink.accepted.partition_spec = std::vector<PartitionSpecField>{{"id", "day"}};
       },
       "entity.name=orders sink.accepted.partition_by and sink.accepted.partition_spec are mutually exclusive"},
      {"partition_by on iceberg",
       [](RootConfig& r) {
         first(r).sink.accepted.format = "iceberg";
         first(r).sink.accepted.partition_by = std::vector<std::string>{"id"};
       },
       "entity.name=orders sink.accepted.partition_by is only supported for sink.accepted.format=delta"},
      {"partition_by duplicate after trim",
       [=](RootConfig& r) {
         delta(r);
         // Names are trimmed before they are compared, so "id" and " id " are the same column and
         // the message shows the trimmed form.
         first(r).sink.accepted.partition_by = std::vector<std::string>{"id", " id "};
       },
       "entity.name=orders sink.accepted.partition_by has duplicate column id"},
      {"partition_by unknown",
       [=](RootConfig& r) {
         delta(r);
         first(r).sink.accepted.partition_by = std::vector<std::string>{"nope"};
       },
       "entity.name=orders sink.accepted.partition_by[0]=nope references unknown schema column"},
      {"partition_spec on delta",
       [=](RootConfig& r) {
         delta(r);
         first(r).sink.accepted.partition_spec = std::vector<PartitionSpecField>{{"id", "day"}};
       },
       "entity.name=orders sink.accepted.partition_spec is only supported for sink.accepted.format=iceberg"},
      {"partition_spec duplicate (a, Day) (a, day)",
       [](RootConfig& r) {
         first(r).sink.accepted.format = "iceberg";
         // Transforms are compared without regard to case, so both entries reduce to (id, day).
         first(r).sink.accepted.partition_spec = std::vector<PartitionSpecField>{{"id", "Day"}, {"id", "day"}};
       },
       "entity.name=orders sink.accepted.partition_spec has duplicate entry (id, day)"},
      {"partition_spec two transforms pass",
       [](RootConfig& r) {
         first(r).sink.accepted.format = "iceberg";
         // The duplicate key is the pair of column and transform. Using id twice is fine because
         // (id, day) and (id, month) differ.
         first(r).sink.accepted.partition_spec = std::vector<PartitionSpecField>{{"id", "day"}, {"id", "month"}};
       },
       ""},
      {"partition_spec bad transform",
       [](RootConfig& r) {
         first(r).sink.accepted.format = "iceberg";
         // The message echoes "Week" as written, while the check itself ignores case, as the
         // duplicate row above shows with "Day".
         first(r).sink.accepted.partition_spec = std::vector<PartitionSpecField>{{"id", "Week"}};
       },
       "entity.name=orders sink.accepted.partition_spec[0].transform=Week is unsupported (allowed: identity, year, month, day, hour)"},
      {"merge_scd1 on parquet before keys", [](RootConfig& r) { first(r).sink.write_mode = WriteMode::MergeScd1; },
       "entity.name=orders sink.write_mode=merge_scd1 is not supported by sink.accepted.format=parquet"},
      {"merge without pk",
       [=](RootConfig& r) {
         delta(r);
         first(r).sink.write_mode = WriteMode::MergeScd1;
       },
       "entity.name=orders sink.write_mode=merge_scd1 requires schema.primary_key"},
      {"merge block with append on delta",
       [=](RootConfig& r) {
         delta(r);
         // Delta can merge, so the write mode is what makes the block invalid. The next row leaves
         // the format at parquet and gets the message about the format instead.
         first(r).sink.write_mode = WriteMode::Append;
         first(r).sink.accepted.merge = MergeConfig{};
       },
       "entity.name=orders sink.accepted.merge is only supported with sink.write_mode=merge_scd1 or merge_scd2"},
      {"merge block on parquet",
       [](RootConfig& r) { first(r).sink.accepted.merge = MergeConfig{}; },
       "entity.name=orders sink.accepted.merge is only supported when sink.accepted.format supports merge (e.g. delta)"},
      {"ignore pk column",
       [=](RootConfig& r) {
         merge1(r);
         // " id" is trimmed to id, which is the primary key. The reported index is 1 because
         // amount at index 0 is acceptable.
         first(r).sink.accepted.merge = MergeConfig{std::vector<std::string>{"amount", " id"}, {}, {}};
       },
       "entity.name=orders sink.accepted.merge.ignore_columns[1]=id cannot reference schema.primary_key column"},
      {"compare duplicate",
       [=](RootConfig& r) {
         merge1(r);
         // The second list is compare_columns, while the first, ignore_columns, is left unset.
         // "amount " with its trailing space equals amount after trimming.
         first(r).sink.accepted.merge = MergeConfig{{}, std::vector<std::string>{"amount", "amount "}, {}};
       },
       "entity.name=orders sink.accepted.merge.compare_columns has duplicate column amount"},
      {"scd2 with merge_scd1",
       [=](RootConfig& r) {
         merge1(r);
         // The key and format are valid for a merge, so the only thing wrong is an scd2 block
         // under merge_scd1.
         first(r).sink.accepted.merge = MergeConfig{{}, {}, Scd2Config{}};
       },
       "entity.name=orders sink.accepted.merge.scd2 is only supported with sink.write_mode=merge_scd2"},
      {"scd2 defaults pass", [=](RootConfig& r) {
         merge2(r);
         // An empty scd2 block passes because its column names have defaults that do not clash
         // with id, email or amount.
         first(r).sink.accepted.merge->scd2 = Scd2Config{};
       }, ""},
      {"scd2 collides with a declared column named by its source",
       [=](RootConfig& r) {
         merge2(r);
         ColumnConfig c = col("__vayl_is_current", "bool");
         // The column reads from "flag" but its declared name is __vayl_is_current, which is also
         // the default flag column of an empty scd2 block. The clash is expected, so giving a
         // column a different source does not exempt its name.
         c.source = "flag";
         first(r).schema.columns.push_back(c);
         first(r).sink.accepted.merge->scd2 = Scd2Config{};
       },
       "entity.name=orders sink.accepted.merge.scd2.current_flag_column=__vayl_is_current collides with schema column name"},
      {"scd2 names collide under normalisation",
       [=](RootConfig& r) {
         merge2(r);
         first(r).schema.columns.push_back(col("ValidFrom", "date"));
         // Normalisation is switched on without a strategy. ValidFrom then becomes valid_from and
         // clashes with the scd2 name, although the two spellings differ in the configuration.
         first(r).schema.normalize_columns = NormalizeColumnsConfig{true, {}};
         first(r).sink.accepted.merge->scd2 = Scd2Config{{}, std::string("valid_from"), {}};
       },
       "entity.name=orders sink.accepted.merge.scd2.valid_from_column=valid_from collides with schema column name"},
      {"scd2 names not unique",
       [=](RootConfig& r) {
         merge2(r);
         // Neither name matches a schema column, so the row reaches the check that the scd2 names
         // differ among themselves.
         first(r).sink.accepted.merge->scd2 = Scd2Config{{}, std::string("dt"), std::string("dt")};
       },
       "entity.name=orders sink.accepted.merge.scd2 column names must be unique"},
  };
  run_cases(cases);
}

// Covers the schema section: column counts, widths, type spellings, selectors, keys and evolution.
// It ends with warnings and direct calls that the table cannot express.
TEST(ConfigValidateSchema, ColumnsKeysEvolution) {
  auto json = [](RootConfig& r) { first(r).source.format = "json"; };
  std::vector<Case> cases = {
      {"json 1025 columns",
       [=](RootConfig& r) {
         json(r);
         // 1025 is one over the limit of 1024. The columns are identical copies, which does not
         // matter here because the error expected is the one about the count.
         first(r).schema.columns.assign(1025, col("c", "string"));
       },
       "entity.name=orders schema.columns has 1025 entries which exceeds the JSON selector limit of 1024"},
      {"csv 5000 columns pass",
       [](RootConfig& r) {
         first(r).schema.columns.clear();
         // Well above 1024, to show that the limit belongs to json input. Names are made distinct,
         // from c0 to c4999.
         for (int i = 0; i < 5000; ++i) first(r).schema.columns.push_back(col("c" + std::to_string(i), "string"));
       },
       ""},
      {"fixed missing width at 1",
       [](RootConfig& r) {
         first(r).source.format = "fixed";
         // Only column 0 gets a width, so the first column without one is at index 1.
         first(r).schema.columns[0].width = 3;
       },
       "entity.name=orders schema.columns[1].width is required for source.format=fixed"},
      {"fixed zero width",
       [](RootConfig& r) {
         first(r).source.format = "fixed";
         // Widths are given to the whole list first; otherwise an absent width at an earlier index
         // would be reported instead of the zero at index 2.
         for (auto& c : first(r).schema.columns) c.width = 2;
         first(r).schema.columns[2].width = 0;
       },
       "entity.name=orders schema.columns[2].width must be greater than 0"},
      {"strategy Camel-Case passes", [](RootConfig& r) { first(r).schema.normalize_columns = NormalizeColumnsConfig{{}, "Camel-Case"}; }, ""},
      {"strategy kebab",
       [](RootConfig& r) { first(r).schema.normalize_columns = NormalizeColumnsConfig{{}, "kebab"}; },
       "entity.name=orders schema.normalize_columns.strategy=kebab is unsupported (allowed: snake_case, lower, camel_case, none)"},
      {"missing_columns capitals",
       [](RootConfig& r) { first(r).schema.mismatch = MismatchConfig{"FILL_NULLS", {}}; },
       "entity.name=orders schema.mismatch.missing_columns=FILL_NULLS is unsupported (allowed: reject_file, fill_nulls)"},
      {"extra_columns",
       [](RootConfig& r) { first(r).schema.mismatch = MismatchConfig{"fill_nulls", "keep"}; },
       "entity.name=orders schema.mismatch.extra_columns=keep is unsupported (allowed: reject_file, ignore)"},
      {"varchar",
       [](RootConfig& r) { first(r).schema.columns[1].type = "Varchar"; },
       "entity.name=orders schema.columns[1].type=Varchar is unsupported for column email (allowed: string, number, boolean, datetime, date, time)"},
      {"spellings pass",
       [](RootConfig& r) {
         // Case, hyphens and underscores do not matter in type names: "Int-64" is accepted as
         // int64 and "Date_Time" as datetime. Contrast "Varchar", which is refused and echoed
         // unchanged.
         first(r).schema.columns = {col("a", "Int-64"), col("b", "UINT_8"), col("c", "Date_Time"), col("d", "TimeStamp"), col("e", "INT")};
       },
       ""},
      {"json selector a..b from the name",
       [=](RootConfig& r) {
         json(r);
         // The column has no source, so its name serves as the selector, and the message still
         // calls it source. The next row keeps the same name with csv input and passes, because
         // selectors are parsed for json and not for csv.
         first(r).schema.columns[0].name = "a..b";
       },
       "entity.name=orders schema.columns[0].source=a..b is invalid: selector contains empty field"},
      {"json selector a..b in a csv entity passes", [](RootConfig& r) { first(r).schema.columns[0].name = "a..b"; }, ""},
      {"xml selector bad",
       [](RootConfig& r) {
         first(r).source.format = "xml";
         // Needed to get past the row tag rule. The selector then fails because the attribute @b
         // is followed by another element.
         first(r).source.options.row_tag = "row";
         first(r).schema.columns[0].source = "a/@b/c";
       },
       "entity.name=orders schema.columns[0].source=a/@b/c is invalid: attribute selector must be final token"},
      {"pk empty", [](RootConfig& r) { first(r).schema.primary_key = std::vector<std::string>{}; },
       "entity.name=orders schema.primary_key must not be empty"},
      {"pk trimmed matches", [](RootConfig& r) { first(r).schema.primary_key = std::vector<std::string>{" id "}; }, ""},
      {"pk duplicate before lookup",
       [](RootConfig& r) { first(r).schema.primary_key = std::vector<std::string>{"id", " id"}; },
       "entity.name=orders schema.primary_key has duplicate column id"},
      {"pk unknown", [](RootConfig& r) { first(r).schema.primary_key = std::vector<std::string>{"nope"}; },
       "entity.name=orders schema.primary_key[0]=nope references unknown schema column"},
      {"pk nullable",
       [](RootConfig& r) {
         first(r).schema.columns[0].nullable = true;
         // A primary key column may leave nullable unset, as the earlier passing row does, but may
         // not set it to true.
         first(r).schema.primary_key = std::vector<std::string>{"id"};
       },
       "entity.name=orders schema.primary_key column id cannot set nullable=true"},
      {"unique key empty at 1",
       [](RootConfig& r) { first(r).schema.unique_keys = std::vector<std::vector<std::string>>{{"id"}, {}}; },
       "entity.name=orders schema.unique_keys[1] must not be empty"},
      {"unique key unknown",
       [](RootConfig& r) { first(r).schema.unique_keys = std::vector<std::vector<std::string>>{{"id", "x"}}; },
       "entity.name=orders schema.unique_keys[0][1]=x references unknown schema column"},
      {"evolution on 0.1",
       [](RootConfig& r) { first(r).schema.schema_evolution = SchemaEvolutionConfig{}; },
       "entity.name=orders schema.schema_evolution requires root.version >= \"0.2\""},
      {"add_columns on parquet",
       [](RootConfig& r) {
         // Raised to 0.2 because any schema_evolution block is refused on 0.1, as the previous row
         // shows. Only then does the rule on the format come into play.
         r.version = "0.2";
         first(r).schema.schema_evolution = SchemaEvolutionConfig{SchemaEvolutionMode::AddColumns};
       },
       "entity.name=orders schema.schema_evolution.mode=add_columns requires sink.accepted.format=delta (Delta-only additive schema evolution in this phase)"},
      {"strict on parquet passes",
       [](RootConfig& r) {
         r.version = "0.2";
         // The default mode is acceptable on parquet; the delta requirement applies to
         // add_columns.
         first(r).schema.schema_evolution = SchemaEvolutionConfig{};
       },
       ""},
  };
  run_cases(cases);

  // Dedup and override warnings.
  RootConfig r = root();
  // A unique flag on a column together with unique_keys leads to the override warning, since the
  // list takes precedence.
  first(r).schema.columns[1].unique = true;
  // The second key repeats the first, and the third has the same columns in reverse order. One
  // duplicate is reported below, so column order counts and {"email", "id"} is a separate
  // constraint.
  first(r).schema.unique_keys = std::vector<std::vector<std::string>>{{"id", "email"}, {"id", "email"}, {"email", "id"}};
  ASSERT_TRUE(validate_root_config(r).ok());
  std::vector<LogEvent> logs = capture().take();
  // Nothing else may be logged, and the override warning has to come before the one about
  // duplicates. The indexes below depend on this count, hence the ASSERT.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].code, std::optional<std::string>("schema_unique_keys_override"));
  EXPECT_EQ(logs[1].code, std::optional<std::string>("schema_unique_keys_dedup"));
  EXPECT_EQ(logs[1].message,
            "entity.name=orders schema.unique_keys contains 1 duplicated constraint(s); duplicates are ignored");
  // An unsupported type and an empty one both give no value rather than an error or a fallback
  // type; the caller has to handle that case.
  EXPECT_EQ(canonical_column_type(" float16 "), std::nullopt);
  EXPECT_EQ(canonical_column_type(""), std::nullopt);
}

// Covers which masking strategies a column can take, given its type, nullability, keys and the
// sink, and then how tokens in a mask pattern are read.
TEST(ConfigValidatePii, RulesAndMaskTokens) {
  // Appends one masking rule, creating the section on first use, so two calls give two rules. The
  // key is set for every strategy and mask gets a valid pattern, so a row fails for these only
  // when it changes them itself.
  auto pii = [](RootConfig& r, std::string column, PiiStrategy s) {
    if (!first(r).pii) first(r).pii = PiiConfig{};
    PiiColumnConfig p;
    p.name = std::move(column);
    p.strategy = s;
    p.key = "k";
    if (s == PiiStrategy::Mask) p.mask_pattern = "XXX{last4}";
    first(r).pii->columns.push_back(p);
  };
  std::vector<Case> cases = {
      {"abort with empty columns",
       [](RootConfig& r) {
         first(r).policy.severity = Severity::Abort;
         // The column list is empty and the configuration is still refused: the section's presence
         // is enough to conflict with severity abort.
         first(r).pii = PiiConfig{};
       },
       "entity.name=orders pii: masking is not applied when policy.severity=abort because the raw file is written to sink.rejected without DataFrame processing"},
      {"archive",
       [=](RootConfig& r) {
         pii(r, "email", PiiStrategy::Hash);
         // Without the masking rule this archive sink would pass with a deprecation warning, so
         // the error comes from the combination.
         first(r).sink.archive = ArchiveConfig{};
       },
       "entity.name=orders pii: sink.archive copies the original unmasked source file to the archive sink; remove sink.archive or disable pii masking"},
      {"duplicate",
       [=](RootConfig& r) {
         pii(r, "email", PiiStrategy::Hash);
         pii(r, "email", PiiStrategy::Hash);
       },
       "entity.name=orders pii.columns: column name email is duplicated"},
      {"undeclared (exact case)", [=](RootConfig& r) { pii(r, "Email", PiiStrategy::Hash); },
       "entity.name=orders pii.columns[name=Email] is not declared in schema.columns"},
      {"mask on number", [=](RootConfig& r) { pii(r, "amount", PiiStrategy::Mask); },
       "entity.name=orders pii.columns[name=amount].strategy=Mask can only be applied to string columns (declared type=number); use strategy=nullify or strategy=drop instead"},
      {"nullify on number passes", [=](RootConfig& r) { pii(r, "amount", PiiStrategy::Nullify); }, ""},
      {"nullify on not-nullable",
       [=](RootConfig& r) {
         // Nullify replaces values with null, which contradicts a column declared as not nullable.
         // The row before passes because amount does not set nullable to false.
         first(r).schema.columns[1].nullable = false;
         pii(r, "email", PiiStrategy::Nullify);
       },
       "entity.name=orders pii.columns[name=email].strategy=nullify cannot be applied to a nullable=false column"},
      {"hash on unique column",
       [=](RootConfig& r) {
         // Here the flag on the column alone makes it a unique key, as no unique_keys list is
         // given.
         first(r).schema.columns[1].unique = true;
         pii(r, "email", PiiStrategy::Hash);
       },
       "entity.name=orders pii.columns[name=email].strategy=hash cannot be applied to a unique-key column: uniqueness checks record raw values in the run report before masking, leaking unmasked PII"},
      {"drop on pk",
       [=](RootConfig& r) {
         first(r).schema.primary_key = std::vector<std::string>{"id"};
         pii(r, "id", PiiStrategy::Drop);
       },
       "entity.name=orders pii.columns[name=id].strategy=drop cannot be applied to a primary_key column"},
      {"pk with merge",
       [=](RootConfig& r) {
         first(r).sink.accepted.format = "delta";
         // The rule is about merging on masked keys, so the row builds a valid merge first: delta,
         // a write mode that merges, and a primary key. Hash is refused here because the key
         // column itself would change.
         first(r).sink.write_mode = WriteMode::MergeScd2;
         first(r).schema.columns[1].nullable = false;
         first(r).schema.primary_key = std::vector<std::string>{"email"};
         pii(r, "email", PiiStrategy::Hash);
       },
       "entity.name=orders pii.columns[name=email]: PII strategy cannot be applied to a primary_key column with write_mode=merge_scd2: masking the merge key corrupts the merge predicate"},
      {"redact on unique_keys column",
       [=](RootConfig& r) {
         // A column counts as unique through the list as well as through its own flag.
         first(r).schema.unique_keys = std::vector<std::vector<std::string>>{{"email"}};
         pii(r, "email", PiiStrategy::Redact);
       },
       "entity.name=orders pii.columns[name=email].strategy=Redact cannot be applied to a unique-key column: the strategy collapses or removes values, violating uniqueness constraints"},
      {"column unique flag ignored when unique_keys given",
       [=](RootConfig& r) {
         first(r).schema.columns[1].unique = true;
         // Once unique_keys is given it replaces the per-column flags. Only id is unique then, so
         // redacting email passes despite its flag.
         first(r).schema.unique_keys = std::vector<std::vector<std::string>>{{"id"}};
         pii(r, "email", PiiStrategy::Redact);
       },
       ""},
      {"drop on delta",
       [=](RootConfig& r) {
         // Dropping a column works on parquet, as the next row shows, but delta enforces the full
         // declared schema and is refused.
         first(r).sink.accepted.format = "delta";
         pii(r, "email", PiiStrategy::Drop);
       },
       "entity.name=orders pii.columns[name=email].strategy=drop is not supported with format=delta because the sink enforces the full declared schema"},
      {"drop on parquet passes", [=](RootConfig& r) { pii(r, "email", PiiStrategy::Drop); }, ""},
      {"tokenize", [=](RootConfig& r) { pii(r, "email", PiiStrategy::Tokenize); },
       "entity.name=orders pii.columns[name=email].strategy=tokenize is not yet supported"},
      {"mask without pattern",
       [=](RootConfig& r) {
         pii(r, "email", PiiStrategy::Mask);
         // The helper has already set a pattern for mask, so it is removed again to test its
         // absence.
         first(r).pii->columns[0].mask_pattern.reset();
       },
       "entity.name=orders pii.columns[name=email].strategy=mask requires mask_pattern"},
      {"mask first0",
       [=](RootConfig& r) {
         pii(r, "email", PiiStrategy::Mask);
         // A token must ask for at least one character. {first0} is therefore not counted as a
         // token, and the pattern ends up with none.
         first(r).pii->columns[0].mask_pattern = "{first0}";
       },
       "entity.name=orders pii.columns[name=email].mask_pattern must contain at least one token ({firstN} or {lastN})"},
  };
  run_cases(cases);

  // Expected counts for the first and last tokens, empty where no usable token is found. The first
  // matching opening decides: "{first12}-{first3}" gives 12, and "{firstx}{first2}" gives nothing
  // because the malformed opening is not skipped. The two directions are read separately, so
  // "{firstx}{last2}" still gives a last count of 2. A plus sign is accepted, a space is not, and
  // a number too large for 64 bits counts as no token.
  struct {
    const char* pattern;
    std::optional<std::uint64_t> first, last;
  } tokens[] = {{"XXX{last4}", {}, 4},   {"{first0}", {}, {}},        {"{first+2}", 2, {}},
                {"{firstx}{last2}", {}, 2}, {"{firstx}{first2}", {}, {}}, {"{first12}-{first3}", 12, {}},
                {"{first}", {}, {}},     {"{first 2}", {}, {}},       {"no braces", {}, {}},
                {"{first99999999999999999999}", {}, {}}};
  // Both functions run on each pattern, so a row also checks that one direction does not pick up
  // the other's token.
  for (const auto& t : tokens) {
    EXPECT_EQ(mask_first_count(t.pattern), t.first) << t.pattern;
    EXPECT_EQ(mask_last_count(t.pattern), t.last) << t.pattern;
  }
}

TEST(ConfigValidateSelectors, XmlSelectorGrammar) {
  using K = XmlSelectorToken::Kind;
  // Slash and dot both separate steps, and spaces around a step or after the @ are dropped. The
  // text splits into "a", "b" and "@ id", giving two elements and the attribute id.
  auto ok = parse_xml_selector(" a / b.@ id ");
  ASSERT_TRUE(ok.ok());
  // The parentheses around the expected vector are required, because the preprocessor would
  // otherwise split the braces at their commas into extra macro arguments.
  EXPECT_EQ(ok.value(), (std::vector<XmlSelectorToken>{{K::Element, "a"}, {K::Element, "b"}, {K::Attribute, "id"}}));
  // Texts that must be refused, each with its full message. The parser reports the reason alone;
  // the entity and column prefix seen in the schema test is added when a whole configuration is
  // validated.
  struct {
    const char* text;
    const char* error;
  } bad[] = {{"  ", "selector is empty"},
             {"a..b", "selector contains empty token"},
             {"@a.b", "attribute selector must be final token"},
             {"a/@@ ", "attribute selector is empty"},
             {"a/b@c", "invalid selector token: b@c"}};
  for (const auto& b : bad) {
    auto r = parse_xml_selector(b.text);
    // Stops the test here if a text is accepted, since there would be no error to read on the next
    // line.
    ASSERT_FALSE(r.ok()) << b.text;
    EXPECT_EQ(r.error().display(), b.error) << b.text;
  }
}

TEST(ConfigValidateRequested, UnknownNamesInOrder) {
  RootConfig r = root();
  // An empty request names nothing that could be unknown, so it passes.
  EXPECT_TRUE(check_requested_entities(r, {}).ok());
  EXPECT_TRUE(check_requested_entities(r, {"orders"}).ok());
  // Unknown names are listed in the order requested, repeats included, and the known "orders" is
  // left out. Matching is case-sensitive, so "Orders" is reported, giving "nope, Orders, nope".
  Status st = check_requested_entities(r, {"nope", "orders", "Orders", "nope"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().display(), "entities not found: nope, Orders, nope");
}

}  // namespace
}  // namespace vayl
