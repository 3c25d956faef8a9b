// Catalog resolution: which catalog an entity's Delta or Iceberg table is registered in, and under
// which (sanitised) names and location.
//
// A CatalogRegistry holds the catalogs of one loaded configuration (after the profile's sections
// were laid over it) by exact name. The default catalog is not checked against the definitions
// here: a default that names no definition fails only when an entity relies on it.
//
// Every failure is a Config error with no entity and no rule. Catalog secrets (the unity token,
// the rest credential) travel in the copied definition and never appear in a message.
// Threading: a registry is read-only once built; share it freely between threads.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/config/model.h"
#include "engine/config/storage_resolution.h"
#include "lib/base/result.h"

namespace vayl {

class CatalogRegistry {
 public:
  CatalogRegistry() = default;  // no catalogs block

  const std::optional<std::string>& default_catalog() const { return default_catalog_; }
  bool has_catalogs_block() const { return has_catalogs_block_; }
  const std::map<std::string, CatalogDefinition>& definitions() const { return definitions_; }
  // The definition of that exact name, or nullptr.
  const CatalogDefinition* find(std::string_view name) const;

 private:
  friend Result<CatalogRegistry> build_catalog_registry(const std::optional<CatalogsConfig>&);
  CatalogRegistry(std::optional<std::string> default_catalog,
                  std::map<std::string, CatalogDefinition> definitions)
      : default_catalog_(std::move(default_catalog)),
        definitions_(std::move(definitions)),
        has_catalogs_block_(true) {}
  std::optional<std::string> default_catalog_;
  std::map<std::string, CatalogDefinition> definitions_;
  bool has_catalogs_block_ = false;
};

// Where an entity's Delta table is registered; schema and table are sanitised.
struct DeltaCatalogTarget {
  std::string catalog_name;
  CatalogDefinition definition;
  std::string schema;
  std::string table;
};

// Where an entity's Iceberg table lives and is registered; namespace and table are sanitised.
struct IcebergCatalogTarget {
  std::string catalog_name;
  CatalogDefinition definition;
  std::string namespace_name;
  std::string table;
  ResolvedLocation location;
};

// Fails with "catalogs.definitions name={} is duplicated" (the first repeated name).
Result<CatalogRegistry> build_catalog_registry(const std::optional<CatalogsConfig>& catalogs);

// Nothing when `accepted` has no delta block. The catalog's type is not checked here.
Result<std::optional<DeltaCatalogTarget>> resolve_delta_catalog(const CatalogRegistry& registry,
                                                                const EntityConfig& entity,
                                                                const SinkTargetConfig& accepted);

// Nothing when `accepted` has no iceberg block. A unity catalog is refused. The table location is
// resolved through resolve_storage_target with the entity's name.
Result<std::optional<IcebergCatalogTarget>> resolve_iceberg_catalog(
    const CatalogRegistry& registry, const StorageResolver& storages, const EntityConfig& entity,
    const SinkTargetConfig& accepted);

// ASCII letters lower-cased; digits, '_' and '-' kept; every other character (each non-ASCII
// character counting once) becomes '_'; '_' trimmed from both ends; empty gives "default".
std::string sanitize_identifier(std::string_view text);

}  // namespace vayl
