/*
 * Validates a whole configuration from the top down and returns the first error. The version is
 * parsed first, as its numbers feed the entity rules. The storage and catalog blocks are then
 * checked and, in the same pass, turned into indexes by name. Catalogs, report and entities all
 * look up storages in that index, so it has to be filled before them. Without a storages block a
 * single implicit storage named local takes its place, and the helpers shared with entity
 * validation follow the same rule.
 */
#include "engine/validate/validate_root.h"

#include <set>

#include <fmt/format.h>

#include "engine/core/core_error.h"
#include "engine/validate/validate_entity.h"
#include "engine/core/storage/uri_check.h"
#include "lib/base/text.h"

namespace vayl {
namespace {

// Fills the index while checking, so after an error it may hold only some definitions and no
// default. The caller must not go on with it then; validate_root_config returns at once.
Status validate_storages(const StoragesConfig& storages, StorageIndex& index) {
  index.has_storages_block = true;
  if (storages.definitions.empty()) return core_config("storages.definitions must not be empty");
  for (const StorageDefinition& def : storages.definitions) {
    const std::string& t = def.type;
    if (t != "local" && t != "s3" && t != "adls" && t != "gcs") {
      return core_config(fmt::format(
          "storages.definitions name={} type={} is unsupported (allowed: local, s3, adls, gcs)",
          def.name, t));
    }
    // Reports the first absent field only: an s3 definition without bucket and region is told
    // about the bucket. Type local requires no extra field.
    auto require = [&](const std::optional<std::string>& field, const char* what) -> Status {
      if (field.has_value()) return ok_status();
      return core_config(fmt::format("storages.definitions name={} requires {} for type {}", def.name,
                                     what, t));
    };
    if (t == "s3") {
      VAYL_TRY(require(def.bucket, "bucket"));
      VAYL_TRY(require(def.region, "region"));
    } else if (t == "gcs") {
      VAYL_TRY(require(def.bucket, "bucket"));
    } else if (t == "adls") {
      VAYL_TRY(require(def.account, "account"));
      VAYL_TRY(require(def.container, "container"));
    }
    // emplace keeps an existing entry and returns false, which is how a repeated name is noticed.
    if (!index.definitions.emplace(def.name, def).second) {
      return core_config(fmt::format("storages.definitions name={} is duplicated", def.name));
    }
  }
  if (!storages.default_storage.has_value()) {
    return core_config("storages.default is required when storages is set");
  }
  // Checked after the loop, so the default may name a definition at any position in the list.
  if (index.definitions.count(*storages.default_storage) == 0) {
    return core_config(
        fmt::format("storages.default={} does not match any definition", *storages.default_storage));
  }
  index.default_name = *storages.default_storage;
  return ok_status();
}

Status validate_catalogs(const CatalogsConfig& catalogs, const StorageIndex& storages,
                         CatalogIndex& index) {
  index.has_catalogs_block = true;
  index.default_name = catalogs.default_catalog;
  if (catalogs.definitions.empty()) return core_config("catalogs.definitions must not be empty");
  for (const CatalogDefinition& def : catalogs.definitions) {
    CatalogType type = def.type();
    // Only glue and rest catalogs that name a warehouse storage are checked. With no storages
    // block just local resolves, so a glue catalog naming lake gets the unknown-storage error,
    // while one naming local fails the s3 rule.
    if ((type == CatalogType::Glue || type == CatalogType::Rest) && def.warehouse_storage) {
      std::optional<std::string> st = storage_type_of(storages, *def.warehouse_storage);
      if (!st) {
        return core_config(fmt::format(
            "catalogs.definitions name={} warehouse_storage references unknown storage {}", def.name,
            *def.warehouse_storage));
      }
      if (type == CatalogType::Glue && *st != "s3") {
        return core_config(fmt::format(
            "catalogs.definitions name={} warehouse_storage must reference s3 storage for glue "
            "catalog (got {})",
            def.name, *st));
      }
      if (type == CatalogType::Rest && *st != "s3" && *st != "gcs") {
        return core_config(fmt::format(
            "catalogs.definitions name={} warehouse_storage must reference s3 or gcs storage for "
            "rest catalog (got {})",
            def.name, *st));
      }
    }
    if (!index.definitions.emplace(def.name, def).second) {
      return core_config(fmt::format("catalogs.definitions name={} is duplicated", def.name));
    }
  }
  // Unlike storages, a catalogs block may go without a default; one that is given must match a
  // definition.
  if (catalogs.default_catalog && index.definitions.count(*catalogs.default_catalog) == 0) {
    return core_config(
        fmt::format("catalogs.default={} does not match any definition", *catalogs.default_catalog));
  }
  return ok_status();
}

Status validate_report(const ReportConfig& report, const StorageIndex& index) {
  // Same precedence as entity_storage_name: the explicit name, then the default of the storages
  // block, then local.
  std::string name = report.storage  ? *report.storage
                     : index.has_storages_block ? index.default_name
                                                : std::string("local");
  if (index.has_storages_block) {
    if (index.definitions.count(name) == 0) {
      return core_config(fmt::format("{} references unknown storage {}", "report.storage", name));
    }
  } else if (name != "local") {
    return core_config(
        fmt::format("{} references unknown storage {} (no storages block)", "report.storage", name));
  }
  std::optional<std::string> type = storage_type_of(index, name);
  // The path is restricted only when the chosen storage is of type local; for other types it is
  // not examined here.
  if (type && *type == "local" && is_remote_uri(report.path)) {
    return core_config(fmt::format("report.path must be a local path (got {})", report.path));
  }
  return ok_status();
}

Status validate_lineage(const LineageConfig& lineage) {
  if (trim_unicode(lineage.url).empty()) return core_config("lineage.url must not be empty");
  if (trim_unicode(lineage.namespace_name).empty()) {
    return core_config("lineage.namespace must not be empty");
  }
  // Unset passes; only an explicit 0 is refused.
  if (lineage.max_failures && *lineage.max_failures == 0) {
    return core_config("lineage.max_failures must be at least 1");
  }
  return ok_status();
}

}  // namespace

// Takes exactly two decimal numbers around one dot. "0.1" gives {0, 1} and "0.10" gives {0, 10},
// since the minor part is a whole number and not a fraction. "1" and "1.2.3" leave both parts
// unset and are invalid, while "0.0" parses but lies below the minimum.
Result<ConfigVersion> parse_config_version(const std::string& version) {
  size_t dot = version.find('.');
  std::optional<std::uint64_t> major, minor;
  if (dot != std::string::npos && version.find('.', dot + 1) == std::string::npos) {
    major = parse_u64_decimal(std::string_view(version).substr(0, dot));
    minor = parse_u64_decimal(std::string_view(version).substr(dot + 1));
  }
  if (!major || !minor) {
    return core_config(fmt::format(
        "root.version={} is invalid; expected numeric major.minor format like \"0.1\"", version));
  }
  if (*major == 0 && *minor == 0) {
    return core_config(
        fmt::format("root.version={} is unsupported (minimum supported version: {}.{})", version, 0, 1));
  }
  return ConfigVersion{*major, *minor};
}

// Only picks a name and does not prove that it exists; validate_entity_config passes the result to
// check_storage_reference for that.
std::string entity_storage_name(const StorageIndex& index, const EntityConfig&, std::string_view,
                                const std::optional<std::string>& explicit_name) {
  if (explicit_name) return *explicit_name;
  if (index.has_storages_block) return index.default_name;
  return "local";
}

// An empty result means the name is unknown, and the caller decides what follows:
// validate_catalogs makes it an error, while the accepted-sink storage rule lets it pass.
std::optional<std::string> storage_type_of(const StorageIndex& index, std::string_view name) {
  if (index.has_storages_block) {
    auto it = index.definitions.find(std::string(name));
    if (it == index.definitions.end()) return std::nullopt;
    return it->second.type;
  }
  if (name == "local") return std::string("local");
  return std::nullopt;
}

Status check_storage_reference(const StorageIndex& index, const EntityConfig& entity,
                               std::string_view key, std::string_view name) {
  if (index.has_storages_block) {
    if (index.definitions.count(std::string(name)) == 0) {
      return core_config(fmt::format("entity.name={} {} references unknown storage {}", entity.name,
                                     key, name));
    }
  } else if (name != "local") {
    return core_config(fmt::format("entity.name={} {} references unknown storage {} (no storages block)",
                                   entity.name, key, name));
  }
  return ok_status();
}

Status validate_root_config(const RootConfig& config) {
  VAYL_ASSIGN_OR_RETURN(ConfigVersion version, parse_config_version(config.version));
  if (config.entities.empty()) {
    return core_config("entities list is empty (at least one entity is required)");
  }
  StorageIndex storages;
  if (config.storages) VAYL_TRY(validate_storages(*config.storages, storages));
  CatalogIndex catalogs;
  if (config.catalogs) VAYL_TRY(validate_catalogs(*config.catalogs, storages, catalogs));
  if (config.report) VAYL_TRY(validate_report(*config.report, storages));
  if (config.lineage) VAYL_TRY(validate_lineage(*config.lineage));
  std::set<std::string> names;
  for (const EntityConfig& entity : config.entities) {
    VAYL_TRY(validate_entity_config(entity, version.major, version.minor, storages, catalogs));
    // Names are recorded after the entity's own rules, so a second entity that reuses a name and
    // also has a bad source format reports the format. The comparison is exact: orders and Orders
    // are two entities.
    if (!names.insert(entity.name).second) {
      return core_config(fmt::format("entity.name={} is duplicated in config", entity.name));
    }
  }
  return ok_status();
}

}  // namespace vayl
