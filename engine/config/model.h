// The configuration model: the records that the configuration readers build from one YAML file and
// that validation, resolution, readers, checks, sinks and merges receive.
//
// Every record is a plain value: copyable, comparable, no behaviour. A std::optional field is empty
// when its key was absent or null in the file; fields with a default hold it when the key was
// absent (the default is written in the member initialiser). Texts are kept exactly as written
// (no trimming, no case change) unless a field's comment says otherwise; `{{NAME}}` templates are
// rendered by apply_config_templates in the fields it lists, after the whole file has been read.
//
// Field names follow the configuration keys; keys that are C++ keywords get a suffix:
// `default` -> default_storage / default_catalog, `namespace` -> namespace_name.
//
// Threading: a RootConfig is read-only once loaded; share it freely between threads for reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace vayl {

// ---------------------------------------------------------------------------------------------
// Enumerations with their configuration words. The numbering is part of the contract.

// How accepted rows reach the accepted target.
enum class WriteMode { Overwrite = 0, Append = 1, MergeScd1 = 2, MergeScd2 = 3 };
// How an entity selects its inputs from run to run.
enum class IncrementalMode { None = 0, Archive = 1, File = 2, Row = 3 };
// What happens to a file's rows that fail their checks.
enum class Severity { Warn = 0, Reject = 1, Abort = 2 };
// How one PII column is masked.
enum class PiiStrategy { Hash = 0, Drop = 1, Nullify = 2, Redact = 3, Mask = 4, Tokenize = 5 };
// Whether the accepted table's schema may grow.
enum class SchemaEvolutionMode { Strict = 0, AddColumns = 1 };
// The kind of a catalog definition.
enum class CatalogType { Glue = 0, Rest = 1, Unity = 2 };

// The configuration word of each value ("overwrite", "merge_scd1", "add_columns", ...).
std::string_view write_mode_word(WriteMode mode);
std::string_view incremental_mode_word(IncrementalMode mode);
std::string_view severity_word(Severity severity);
std::string_view pii_strategy_word(PiiStrategy strategy);
std::string_view schema_evolution_mode_word(SchemaEvolutionMode mode);
std::string_view catalog_type_word(CatalogType type);

// The value whose word equals `word` exactly (no trimming, no case folding), or nothing. Readers
// that match trimmed and lower-cased words prepare the text before calling these.
std::optional<WriteMode> write_mode_from_word(std::string_view word);
std::optional<IncrementalMode> incremental_mode_from_word(std::string_view word);
std::optional<Severity> severity_from_word(std::string_view word);
std::optional<PiiStrategy> pii_strategy_from_word(std::string_view word);
std::optional<SchemaEvolutionMode> schema_evolution_mode_from_word(std::string_view word);
std::optional<CatalogType> catalog_type_from_word(std::string_view word);

// ---------------------------------------------------------------------------------------------
// Root sections.

// root `metadata`: descriptive only (the block has no key table; other keys are ignored).
struct RootMetadata {
  std::optional<std::string> project;
  std::optional<std::string> description;
  std::optional<std::string> owner;
  std::optional<std::vector<std::string>> tags;
  bool operator==(const RootMetadata&) const = default;
};

// One item of `storages.definitions`.
struct StorageDefinition {
  std::string name;
  std::string type;  // local, s3, adls, gcs: checked by validation, kept as written
  std::optional<std::string> bucket;     // S3 or GCS bucket
  std::optional<std::string> region;     // S3 region
  std::optional<std::string> account;    // ADLS account
  std::optional<std::string> container;  // ADLS container
  std::optional<std::string> prefix;     // key prefix inside the bucket or container
  std::optional<std::string> endpoint;   // S3 endpoint
  std::optional<bool> path_style_access;  // S3 path-style addressing
  bool operator==(const StorageDefinition&) const = default;
};

// root `storages` (also spelled `filesystems`).
struct StoragesConfig {
  std::optional<std::string> default_storage;  // key `default`
  std::vector<StorageDefinition> definitions;  // document order
  bool operator==(const StoragesConfig&) const = default;
};

struct GlueCatalogSettings {
  std::string region;
  std::string database;
  bool create_database_if_missing = true;
  bool allow_takeover = false;
  bool operator==(const GlueCatalogSettings&) const = default;
};

struct RestCatalogSettings {
  std::string uri;
  std::optional<std::string> credential;  // secret
  std::optional<std::string> warehouse;
  std::optional<std::string> oauth2_server_uri;
  std::optional<std::string> scope;
  bool operator==(const RestCatalogSettings&) const = default;
};

struct UnityCatalogSettings {
  std::string host;
  std::string catalog;
  std::string schema;
  std::string token;  // secret
  bool create_schema_if_missing = false;
  bool operator==(const UnityCatalogSettings&) const = default;
};

// The settings of one catalog type; the alternative stands for the `type` word (index order is
// CatalogType's order).
using CatalogSettings = std::variant<GlueCatalogSettings, RestCatalogSettings, UnityCatalogSettings>;

// One item of `catalogs.definitions`.
struct CatalogDefinition {
  std::string name;
  CatalogSettings settings;
  std::optional<std::string> warehouse_storage;  // name of a storage definition
  std::optional<std::string> warehouse_prefix;   // key prefix inside that storage

  CatalogType type() const { return static_cast<CatalogType>(settings.index()); }
  const GlueCatalogSettings* glue() const { return std::get_if<GlueCatalogSettings>(&settings); }
  const RestCatalogSettings* rest() const { return std::get_if<RestCatalogSettings>(&settings); }
  const UnityCatalogSettings* unity() const { return std::get_if<UnityCatalogSettings>(&settings); }
  bool operator==(const CatalogDefinition&) const = default;
};

// root `catalogs` (and the profile's `catalogs`).
struct CatalogsConfig {
  std::optional<std::string> default_catalog;  // key `default`
  std::vector<CatalogDefinition> definitions;  // document order
  bool operator==(const CatalogsConfig&) const = default;
};

// root `env`: the configuration's own variables.
struct EnvConfig {
  std::optional<std::string> file;  // YAML file of variables, relative to the configuration dir
  std::unordered_map<std::string, std::string> vars;
  bool operator==(const EnvConfig&) const = default;
};

// One item of `domains`.
struct DomainConfig {
  std::string name;
  std::string incoming_dir;                          // as written
  std::optional<std::string> resolved_incoming_dir;  // set by the template step
  bool operator==(const DomainConfig&) const = default;
};

// root `report`: where run reports go.
struct ReportConfig {
  std::string path = "report";
  std::optional<std::string> formatter;  // row-error formatter name, checked when a run selects it
  std::optional<std::string> storage;    // storage holding the reports
  bool operator==(const ReportConfig&) const = default;
};

// root `lineage` (and the profile's `lineage`).
struct LineageConfig {
  std::string url;
  std::optional<std::string> api_key;  // secret
  std::optional<std::uint64_t> timeout_secs;
  std::string namespace_name;  // key `namespace`
  std::optional<std::string> producer;
  std::optional<std::uint32_t> max_failures;
  std::optional<std::string> job_name;
  bool operator==(const LineageConfig&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Entity: metadata, state, source.

// entity `metadata`: descriptive only (other keys are ignored).
struct EntityMetadata {
  std::optional<std::string> data_product;
  std::optional<std::string> domain;
  std::optional<std::string> owner;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> tags;
  bool operator==(const EntityMetadata&) const = default;
};

// entity `state`: where the entity's ingestion state lives; no path means the default location.
struct EntityStateConfig {
  std::optional<std::string> path;
  bool operator==(const EntityStateConfig&) const = default;
};

// `source.options`. Every entity has a complete set, whatever its format; the initialisers are
// default_source_options() (csv_options_for_format gives a tab separator for "tsv").
struct SourceOptions {
  bool header = true;
  std::optional<std::string> separator = std::string(";");
  std::optional<std::string> encoding = std::string("UTF8");
  std::optional<std::vector<std::string>> null_values = std::vector<std::string>{std::string()};
  bool recursive = false;
  std::optional<std::string> glob;
  std::optional<std::string> json_mode;
  std::optional<std::string> sheet;
  std::optional<std::uint64_t> header_row = 1;
  std::optional<std::uint64_t> data_row;
  std::optional<std::string> row_tag;
  std::optional<std::string> namespace_name;  // key `namespace` (XML)
  std::optional<std::string> value_tag;
  bool operator==(const SourceOptions&) const = default;
};

// header true, separator ";", encoding "UTF8", null_values [""], recursive false, header_row 1.
SourceOptions default_source_options();
// default_source_options(), with a tab separator when `format` is exactly "tsv".
SourceOptions csv_options_for_format(std::string_view format);

// entity `source`.
struct SourceConfig {
  std::string format;                 // exactly as written; checked by validation
  std::string path;                   // templated
  std::optional<std::string> storage;  // key `storage` or `filesystem`
  SourceOptions options;
  // The keys of `source.options` the file gave a value (in key-table order): `options` holds the
  // format's defaults for every other key. Absent when the source has no options block.
  std::optional<std::vector<std::string>> options_given;
  std::string cast_mode = "strict";  // exactly as written
  bool operator==(const SourceConfig&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Sink.

// `sink.accepted.options`: writer settings. Zero is read; validation requires values above zero.
struct SinkOptions {
  std::optional<std::string> compression;
  std::optional<std::uint64_t> row_group_size;
  std::optional<std::uint64_t> max_size_per_file;
  bool operator==(const SinkOptions&) const = default;
};

// `merge.scd2`: system column names; absent means the merge strategy's default name.
struct Scd2Config {
  std::optional<std::string> current_flag_column;  // default __vayl_is_current
  std::optional<std::string> valid_from_column;    // default __vayl_valid_from
  std::optional<std::string> valid_to_column;      // default __vayl_valid_to
  bool operator==(const Scd2Config&) const = default;
};

// `sink.accepted.merge`.
struct MergeConfig {
  std::optional<std::vector<std::string>> ignore_columns;
  std::optional<std::vector<std::string>> compare_columns;
  std::optional<Scd2Config> scd2;
  bool operator==(const MergeConfig&) const = default;
};

// `sink.accepted.delta`: Unity Catalog registration.
struct DeltaSinkConfig {
  std::optional<std::string> catalog;
  std::optional<std::string> schema;
  std::optional<std::string> table;
  bool operator==(const DeltaSinkConfig&) const = default;
};

// `sink.accepted.iceberg`: table placement.
struct IcebergSinkConfig {
  std::optional<std::string> catalog;
  std::optional<std::string> namespace_name;  // key `namespace`
  std::optional<std::string> table;
  std::optional<std::string> location;
  bool operator==(const IcebergSinkConfig&) const = default;
};

// `sink.accepted.duckdb` (format "duckdb" only). A blank connection or token is absent; a
// non-blank one is stored untrimmed.
struct DuckdbSinkConfig {
  std::string table;
  std::optional<std::string> schema;
  std::optional<std::string> connection;
  std::optional<std::string> token;  // secret
  bool operator==(const DuckdbSinkConfig&) const = default;
};

// One item of `partition_spec`.
struct PartitionSpecField {
  std::string column;
  std::string transform = "identity";  // as written; judged by validation
  bool operator==(const PartitionSpecField&) const = default;
};

// `sink.accepted` or `sink.rejected`. The accepted-only blocks are empty in a rejected target.
struct SinkTargetConfig {
  std::string format;  // exactly as written
  std::string path;    // templated; empty only for a DuckDB target with a connection
  std::optional<std::string> storage;  // key `storage` or `filesystem`
  std::optional<SinkOptions> options;
  std::optional<MergeConfig> merge;
  std::optional<std::vector<std::string>> partition_by;
  std::optional<IcebergSinkConfig> iceberg;
  std::optional<DeltaSinkConfig> delta;
  std::optional<DuckdbSinkConfig> duckdb;
  std::optional<std::vector<PartitionSpecField>> partition_spec;
  WriteMode write_mode = WriteMode::Overwrite;  // copy of the sink's write mode
  bool operator==(const SinkTargetConfig&) const = default;
};

// `sink.archive`: where processed inputs are archived.
struct ArchiveConfig {
  std::string path = "archive";  // templated
  std::optional<std::string> storage;
  bool operator==(const ArchiveConfig&) const = default;
};

// entity `sink`.
struct SinkConfig {
  WriteMode write_mode = WriteMode::Overwrite;
  SinkTargetConfig accepted;
  std::optional<SinkTargetConfig> rejected;
  std::optional<ArchiveConfig> archive;
  bool operator==(const SinkConfig&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Policy, schema, PII.

// entity `policy`.
struct PolicyConfig {
  Severity severity = Severity::Warn;  // required in the file
  bool operator==(const PolicyConfig&) const = default;
};

// `schema.normalize_columns`.
struct NormalizeColumnsConfig {
  std::optional<bool> enabled;
  std::optional<std::string> strategy;  // as written; judged by validation
  bool operator==(const NormalizeColumnsConfig&) const = default;
};

// `schema.mismatch`: words as written, judged by validation.
struct MismatchConfig {
  std::optional<std::string> missing_columns;
  std::optional<std::string> extra_columns;
  bool operator==(const MismatchConfig&) const = default;
};

// `schema.schema_evolution` (on_incompatible is checked, not stored: only "fail" is accepted).
struct SchemaEvolutionConfig {
  SchemaEvolutionMode mode = SchemaEvolutionMode::Strict;
  bool operator==(const SchemaEvolutionConfig&) const = default;
};

// One item of `schema.columns`. No defaults: an absent flag's meaning is decided where it is used.
struct ColumnConfig {
  std::string name;
  std::optional<std::string> source;  // where the value is found in the input
  std::string type;                   // as written
  std::optional<bool> nullable;
  std::optional<bool> unique;
  std::optional<std::uint64_t> width;  // fixed-width field width
  std::optional<bool> trim;
  bool operator==(const ColumnConfig&) const = default;
};

// entity `schema`.
struct SchemaConfig {
  std::optional<NormalizeColumnsConfig> normalize_columns;
  std::optional<MismatchConfig> mismatch;
  std::optional<SchemaEvolutionConfig> schema_evolution;
  std::optional<std::vector<std::string>> primary_key;
  std::optional<std::vector<std::vector<std::string>>> unique_keys;
  std::vector<ColumnConfig> columns;  // document order
  bool operator==(const SchemaConfig&) const = default;
};

// One item of `pii.columns`.
struct PiiColumnConfig {
  std::string name;
  PiiStrategy strategy = PiiStrategy::Hash;  // required in the file
  std::optional<std::string> mask_pattern;
  std::optional<std::string> redact_value;
  std::optional<std::string> key;  // secret: the hash key (or a ${VAR} reference to it)
  bool operator==(const PiiColumnConfig&) const = default;
};

// entity `pii`.
struct PiiConfig {
  std::vector<PiiColumnConfig> columns;  // document order
  bool operator==(const PiiConfig&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Entity and root.

// One item of `entities`.
struct EntityConfig {
  std::string name;  // as written, not trimmed or checked here
  std::optional<EntityMetadata> metadata;
  std::optional<std::string> domain;  // names a root domain (separate from metadata.domain)
  IncrementalMode incremental_mode = IncrementalMode::None;
  std::optional<EntityStateConfig> state;
  SourceConfig source;
  SinkConfig sink;
  PolicyConfig policy;
  SchemaConfig schema;
  std::optional<PiiConfig> pii;
  bool operator==(const EntityConfig&) const = default;
};

// The whole configuration, read-only once loaded.
struct RootConfig {
  std::string version;  // as written; its form is checked by validation
  std::optional<RootMetadata> metadata;
  std::optional<StoragesConfig> storages;
  std::optional<CatalogsConfig> catalogs;
  std::optional<EnvConfig> env;
  std::vector<DomainConfig> domains;
  std::optional<ReportConfig> report;  // always filled by parse_root_config
  std::optional<LineageConfig> lineage;
  std::vector<EntityConfig> entities;  // document order
  bool operator==(const RootConfig&) const = default;

  // The entity of that exact name, or nullptr.
  const EntityConfig* find_entity(std::string_view entity_name) const;
};

}  // namespace vayl
