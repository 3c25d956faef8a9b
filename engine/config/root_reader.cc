/*
 * Turns a YAML file into a RootConfig. parse_root_config loads the file, insists on exactly one
 * document, passes it to parse_root_document and renders templates last. The section parsers share
 * one pattern: require a mapping, reject keys outside the section's table (metadata has none),
 * then read each key with a typed reader that gets the section path for its errors. Failures
 * travel as Result and the first one ends the load, so a caller never receives a partly filled
 * configuration.
 */
#include "engine/config/root_reader.h"

#include <fmt/format.h>

#include "engine/core/core_error.h"
#include "engine/config/entity_reader.h"
#include "engine/config/value_readers.h"
#include "engine/vars/templates.h"

namespace vayl {
namespace {

// Each table is the full set of keys its section accepts. A new key must be added both here and in
// the parser that reads it, or check_allowed_keys refuses the file. Both spellings, `storages` and
// `filesystems`, are listed because their exclusion is checked separately.
const KeyTable kRootKeys = {"version", "metadata", "storages", "filesystems", "catalogs",
                                "env",     "domains",  "report",   "lineage",     "entities"};
const KeyTable kStorageDefinitionKeys = {"name",      "type",   "bucket",   "region",
                                             "account",   "container", "prefix", "endpoint",
                                             "path_style_access"};
// The union of the keys of all three catalog types, because the check runs before the type is
// known. A key of another type therefore passes the check and is simply not read by
// parse_catalog_settings.
const KeyTable kCatalogDefinitionKeys = {
    "name",        "type",     "region",  "database",          "create_database_if_missing",
    "allow_takeover", "uri",   "credential", "warehouse",      "oauth2_server_uri",
    "scope",       "warehouse_storage",   "warehouse_prefix",  "host",
    "catalog",     "schema",   "token",   "create_schema_if_missing"};
const KeyTable kLineageKeys = {"url",      "api_key",      "timeout_secs", "namespace",
                                   "producer", "max_failures", "job_name"};

// With no key table here, a new descriptive key in the file needs no change to this reader unless
// its value is to be kept.
Result<RootMetadata> parse_root_metadata(const YamlNode& node) {
  constexpr std::string_view kPath = "metadata";
  VAYL_TRY(expect_map(node, kPath));
  RootMetadata out;
  VAYL_ASSIGN_OR_RETURN(out.project, optional_string(node, "project", kPath));
  VAYL_ASSIGN_OR_RETURN(out.description, optional_string(node, "description", kPath));
  VAYL_ASSIGN_OR_RETURN(out.owner, optional_string(node, "owner", kPath));
  VAYL_ASSIGN_OR_RETURN(out.tags, optional_string_list(node, "tags", kPath));
  return out;
}

// Only `name` and `type` are required. Which of the other keys a given type needs is not decided
// here, so the type word and the optional fields are stored side by side without being compared.
Result<StorageDefinition> parse_storage_definition(const YamlNode& node) {
  constexpr std::string_view kPath = "storages.definitions";
  VAYL_TRY(expect_map(node, kPath));
  VAYL_TRY(check_allowed_keys(node, kPath, kStorageDefinitionKeys));
  StorageDefinition out;
  VAYL_ASSIGN_OR_RETURN(out.name, required_string(node, "name", kPath));
  VAYL_ASSIGN_OR_RETURN(out.type, required_string(node, "type", kPath));
  VAYL_ASSIGN_OR_RETURN(out.bucket, optional_string(node, "bucket", kPath));
  VAYL_ASSIGN_OR_RETURN(out.region, optional_string(node, "region", kPath));
  VAYL_ASSIGN_OR_RETURN(out.account, optional_string(node, "account", kPath));
  VAYL_ASSIGN_OR_RETURN(out.container, optional_string(node, "container", kPath));
  VAYL_ASSIGN_OR_RETURN(out.prefix, optional_string(node, "prefix", kPath));
  VAYL_ASSIGN_OR_RETURN(out.endpoint, optional_string(node, "endpoint", kPath));
  VAYL_ASSIGN_OR_RETURN(out.path_style_access, optional_bool(node, "path_style_access", kPath));
  return out;
}

// Picks the variant alternative from the type word, and that choice is the only record of the
// type: "rest" gives RestCatalogSettings at index 1, which CatalogDefinition::type() casts back to
// CatalogType::Rest. A new type needs a word, an enumerator and a variant alternative at the same
// position, plus a case here.
Result<CatalogSettings> parse_catalog_settings(const YamlNode& node, std::string_view path,
                                               const std::string& name, const std::string& type) {
  std::optional<CatalogType> kind = catalog_type_from_word(type);
  if (!kind) {
    return core_config(fmt::format("{} name={} has unsupported type={} (supported: glue, rest, unity)",
                                   path, name, type));
  }
  // Shared by the boolean reads below. Each read overwrites it, so its value must be moved into
  // the settings before the next one. The value_or defaults repeat the member initialisers in the
  // header; change both together.
  std::optional<bool> flag;
  switch (*kind) {
    case CatalogType::Glue: {
      GlueCatalogSettings glue;
      VAYL_ASSIGN_OR_RETURN(glue.region, required_string(node, "region", path));
      VAYL_ASSIGN_OR_RETURN(glue.database, required_string(node, "database", path));
      VAYL_ASSIGN_OR_RETURN(flag, optional_bool(node, "create_database_if_missing", path));
      glue.create_database_if_missing = flag.value_or(true);
      VAYL_ASSIGN_OR_RETURN(flag, optional_bool(node, "allow_takeover", path));
      glue.allow_takeover = flag.value_or(false);
      return CatalogSettings(std::move(glue));
    }
    case CatalogType::Rest: {
      RestCatalogSettings rest;
      VAYL_ASSIGN_OR_RETURN(rest.uri, required_string(node, "uri", path));
      VAYL_ASSIGN_OR_RETURN(rest.credential, optional_string(node, "credential", path));
      VAYL_ASSIGN_OR_RETURN(rest.warehouse, optional_string(node, "warehouse", path));
      VAYL_ASSIGN_OR_RETURN(rest.oauth2_server_uri, optional_string(node, "oauth2_server_uri", path));
      VAYL_ASSIGN_OR_RETURN(rest.scope, optional_string(node, "scope", path));
      return CatalogSettings(std::move(rest));
    }
    case CatalogType::Unity: {
      UnityCatalogSettings unity;
      VAYL_ASSIGN_OR_RETURN(unity.host, required_string(node, "host", path));
      VAYL_ASSIGN_OR_RETURN(unity.catalog, required_string(node, "catalog", path));
      VAYL_ASSIGN_OR_RETURN(unity.schema, required_string(node, "schema", path));
      VAYL_ASSIGN_OR_RETURN(unity.token, required_string(node, "token", path));
      VAYL_ASSIGN_OR_RETURN(flag, optional_bool(node, "create_schema_if_missing", path));
      unity.create_schema_if_missing = flag.value_or(false);
      return CatalogSettings(std::move(unity));
    }
  }
  // Every enumerator returns inside the switch, and catalog_type_from_word yields no other value,
  // so this return only closes the function's last path.
  return core_config(fmt::format("{} name={} has unsupported type={} (supported: glue, rest, unity)",
                                 path, name, type));
}

// The path is a parameter because the same definitions can sit under different sections, and
// errors should point at the one being read.
Result<CatalogDefinition> parse_catalog_definition(const YamlNode& node, std::string_view path) {
  VAYL_TRY(expect_map(node, path));
  VAYL_TRY(check_allowed_keys(node, path, kCatalogDefinitionKeys));
  CatalogDefinition out;
  VAYL_ASSIGN_OR_RETURN(out.name, required_string(node, "name", path));
  VAYL_ASSIGN_OR_RETURN(std::string type, required_string(node, "type", path));
  // The name is read first because an unsupported type is reported together with it.
  VAYL_ASSIGN_OR_RETURN(out.settings, parse_catalog_settings(node, path, out.name, type));
  VAYL_ASSIGN_OR_RETURN(out.warehouse_storage, optional_string(node, "warehouse_storage", path));
  VAYL_ASSIGN_OR_RETURN(out.warehouse_prefix, optional_string(node, "warehouse_prefix", path));
  return out;
}

Result<DomainConfig> parse_domain(const YamlNode& node) {
  constexpr std::string_view kPath = "domains";
  VAYL_TRY(expect_map(node, kPath));
  VAYL_TRY(check_allowed_keys(node, kPath, {"name", "incoming_dir"}));
  DomainConfig out;
  VAYL_ASSIGN_OR_RETURN(out.name, required_string(node, "name", kPath));
  VAYL_ASSIGN_OR_RETURN(out.incoming_dir, required_string(node, "incoming_dir", kPath));
  return out;
}

}  // namespace

Result<StoragesConfig> parse_storages_config(const YamlNode& node) {
  constexpr std::string_view kPath = "storages";
  VAYL_TRY(expect_map(node, kPath));
  VAYL_TRY(check_allowed_keys(node, kPath, {"default", "definitions"}));
  // The macro hands back a pointer to the node inside the parsed document, so that document must
  // stay alive while the items are read.
  VAYL_ASSIGN_OR_RETURN(const YamlNode* definitions, required_array(node, "definitions", kPath));
  StoragesConfig out;
  // The item path is fixed, so errors from a block spelled `filesystems` also name
  // `storages.definitions`.
  VAYL_ASSIGN_OR_RETURN(out.definitions, read_wrapped_items<StorageDefinition>(
                                             *definitions, "storages.definitions",
                                             parse_storage_definition));
  VAYL_ASSIGN_OR_RETURN(out.default_storage, optional_string(node, "default", kPath));
  return out;
}

// Serves any section with the shape of `catalogs`; `section` prefixes the error paths, so
// "catalogs" gives "catalogs.definitions" for its items.
Result<CatalogsConfig> parse_catalogs_config(const YamlNode& node, std::string_view section) {
  const std::string definitions_path = fmt::format("{}.definitions", section);
  VAYL_TRY(expect_map(node, section));
  VAYL_TRY(check_allowed_keys(node, section, {"default", "definitions"}));
  VAYL_ASSIGN_OR_RETURN(const YamlNode* definitions, required_array(node, "definitions", section));
  CatalogsConfig out;
  // The lambda adds the path that parse_catalog_definition needs beyond the node. It captures by
  // reference, which holds because the items are read before this call returns.
  VAYL_ASSIGN_OR_RETURN(out.definitions,
                        read_wrapped_items<CatalogDefinition>(
                            *definitions, definitions_path, [&](const YamlNode& item) {
                              return parse_catalog_definition(item, definitions_path);
                            }));
  VAYL_ASSIGN_OR_RETURN(out.default_catalog, optional_string(node, "default", section));
  return out;
}

// Reads the value as 64 bits and then narrows it, so that a number too large for the field is an
// error and not a silently wrapped count. 4294967295 is accepted, while 4294967296, which would
// wrap to 0, is refused. An absent value stays empty.
Result<std::optional<std::uint32_t>> read_lineage_max_failures(const YamlNode& mapping) {
  VAYL_ASSIGN_OR_RETURN(std::optional<std::uint64_t> value,
                        optional_u64(mapping, "max_failures", "lineage"));
  if (!value) return std::optional<std::uint32_t>();
  if (*value > UINT32_MAX) {
    return core_config("value at lineage.max_failures exceeds maximum allowed value");
  }
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*value));
}

Result<LineageConfig> parse_lineage_config(const YamlNode& node) {
  constexpr std::string_view kPath = "lineage";
  VAYL_TRY(expect_map(node, kPath));
  VAYL_TRY(check_allowed_keys(node, kPath, kLineageKeys));
  LineageConfig out;
  VAYL_ASSIGN_OR_RETURN(out.url, required_string(node, "url", kPath));
  VAYL_ASSIGN_OR_RETURN(out.api_key, optional_string(node, "api_key", kPath));
  VAYL_ASSIGN_OR_RETURN(out.timeout_secs, optional_u64(node, "timeout_secs", kPath));
  VAYL_ASSIGN_OR_RETURN(out.namespace_name, required_string(node, "namespace", kPath));
  VAYL_ASSIGN_OR_RETURN(out.producer, optional_string(node, "producer", kPath));
  VAYL_ASSIGN_OR_RETURN(out.max_failures, read_lineage_max_failures(node));
  VAYL_ASSIGN_OR_RETURN(out.job_name, optional_string(node, "job_name", kPath));
  return out;
}

Result<EnvConfig> parse_env_config(const YamlNode& node) {
  constexpr std::string_view kPath = "env";
  VAYL_TRY(expect_map(node, kPath));
  VAYL_TRY(check_allowed_keys(node, kPath, {"file", "vars"}));
  EnvConfig out;
  VAYL_ASSIGN_OR_RETURN(out.file, optional_string(node, "file", kPath));
  // Without `vars` the map stays empty, so an `env` block with only `file` is valid.
  if (const YamlNode* vars = map_get(node, "vars")) {
    VAYL_ASSIGN_OR_RETURN(out.vars, parse_env_vars_map(*vars));
  }
  return out;
}

// Keeps document order and stops at the first bad item. Two domains with the same name are both
// kept; no comparison is made here.
Result<std::vector<DomainConfig>> parse_domains_config(const YamlNode& node) {
  VAYL_TRY(expect_array(node, "domains"));
  std::vector<DomainConfig> out;
  out.reserve(node.items.size());
  for (const YamlNode& item : node.items) {
    VAYL_ASSIGN_OR_RETURN(DomainConfig domain, parse_domain(item));
    out.push_back(std::move(domain));
  }
  return out;
}

Result<ReportConfig> parse_report_config(const YamlNode& node) {
  constexpr std::string_view kPath = "report";
  VAYL_TRY(expect_map(node, kPath));
  VAYL_TRY(check_allowed_keys(node, kPath, {"path", "formatter", "storage"}));
  ReportConfig out;
  VAYL_ASSIGN_OR_RETURN(std::optional<std::string> path, optional_string(node, "path", kPath));
  // Assigned only when present, so that the initialiser "report" survives an absent key.
  if (path) out.path = std::move(*path);
  VAYL_ASSIGN_OR_RETURN(out.formatter, optional_string(node, "formatter", kPath));
  VAYL_ASSIGN_OR_RETURN(out.storage, optional_string(node, "storage", kPath));
  return out;
}

// Reads the sections in a fixed order, which decides the error a file with several mistakes
// reports: a bad `env` is reported before a bad `catalogs`, and entity errors come last. Names
// that refer to another section, such as a default storage, are not looked up here.
Result<RootConfig> parse_root_document(const YamlNode& root) {
  constexpr std::string_view kPath = "root";
  VAYL_TRY(expect_map(root, kPath));
  VAYL_TRY(check_allowed_keys(root, kPath, kRootKeys));
  RootConfig out;
  VAYL_ASSIGN_OR_RETURN(out.version, required_string(root, "version", kPath));
  if (const YamlNode* v = map_get(root, "metadata")) {
    VAYL_ASSIGN_OR_RETURN(out.metadata, parse_root_metadata(*v));
  }
  const YamlNode* storages = map_get(root, "storages");
  const YamlNode* filesystems = map_get(root, "filesystems");
  // Two spellings of one section: with both present there would be no rule for which wins, so the
  // file is refused. Otherwise the pointer that is set is used, and with neither `out.storages`
  // stays empty.
  if (storages != nullptr && filesystems != nullptr) {
    return core_config("root.storages and root.filesystems are mutually exclusive");
  }
  if (const YamlNode* v = storages != nullptr ? storages : filesystems) {
    VAYL_ASSIGN_OR_RETURN(out.storages, parse_storages_config(*v));
  }
  if (const YamlNode* v = map_get(root, "env")) {
    VAYL_ASSIGN_OR_RETURN(out.env, parse_env_config(*v));
  }
  if (const YamlNode* v = map_get(root, "catalogs")) {
    VAYL_ASSIGN_OR_RETURN(out.catalogs, parse_catalogs_config(*v, "catalogs"));
  }
  if (const YamlNode* v = map_get(root, "domains")) {
    VAYL_ASSIGN_OR_RETURN(out.domains, parse_domains_config(*v));
  }
  if (const YamlNode* v = map_get(root, "report")) {
    VAYL_ASSIGN_OR_RETURN(out.report, parse_report_config(*v));
  } else {
    // Filled even when the key is absent, so a loaded configuration has a report path, "report",
    // without a test by its users.
    out.report = ReportConfig{};
  }
  if (const YamlNode* v = map_get(root, "lineage")) {
    VAYL_ASSIGN_OR_RETURN(out.lineage, parse_lineage_config(*v));
  }
  VAYL_ASSIGN_OR_RETURN(const YamlNode* entities, required_array(root, "entities", kPath));
  out.entities.reserve(entities->items.size());
  for (std::size_t i = 0; i < entities->items.size(); ++i) {
    const YamlNode& item = entities->items[i];
    // Taken from the raw node before parsing, because a failed parse leaves no EntityConfig to
    // take the name from.
    std::optional<std::string> hint = entity_name_hint(item);
    Result<EntityConfig> entity = parse_entity_config(item);
    // Handled by hand instead of with the macro so that the error gains the entity's position,
    // counted from 0, and its name hint.
    if (!entity.ok()) return wrap_entity_error(i, hint, entity.take_error());
    out.entities.push_back(std::move(entity).value());
  }
  return out;
}

// "conf/main.yml" gives "conf", and "main.yml" gives an empty path, which joins like the current
// directory. An empty path or a bare root such as "/" names no file and gives ".".
std::filesystem::path config_base_dir(const std::filesystem::path& config_path) {
  if (config_path.empty() || !config_path.has_relative_path()) return ".";
  return config_path.parent_path();
}

// Errors from loading, parsing and template rendering all leave through the same Result.
Result<RootConfig> parse_root_config(const std::filesystem::path& config_path,
                                     const VariableMap& variables) {
  VAYL_ASSIGN_OR_RETURN(std::vector<YamlNode> documents, load_yaml_file(config_path));
  // These two tests make `documents[0]` below valid and the only document, so no content is
  // dropped unnoticed.
  if (documents.empty()) return core_config("YAML is empty");
  if (documents.size() > 1) return core_config("YAML contains multiple documents; expected one");
  VAYL_ASSIGN_OR_RETURN(RootConfig config, parse_root_document(documents[0]));
  // Runs last since it edits the finished configuration in place and may draw on any section. It
  // receives the same base directory that local_config_base gives.
  VAYL_TRY(apply_config_templates(config, config_base_dir(config_path), variables));
  return config;
}

}  // namespace vayl
