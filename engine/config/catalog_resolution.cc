/*
 * Builds a registry of named catalogs from the configuration and works out, for one entity, which
 * catalog, names and location its accepted Delta or Iceberg table gets. Both resolvers pick a
 * definition through select_catalog, choose each name from a chain of fallbacks and pass it
 * through sanitize_identifier. The Iceberg resolver then builds a storage path from the sanitised
 * names, so these must be settled first. Targets hold their own copy of the definition and do not
 * depend on the registry's lifetime.
 */
#include "engine/config/catalog_resolution.h"

#include <fmt/format.h>

#include "engine/core/core_error.h"

namespace vayl {

namespace {

// Narrows the view without copying, so the caller's text must outlive the result. "/lake/raw//"
// becomes "lake/raw", and a text of slashes alone becomes empty.
std::string_view trim_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// The catalog an accepted-sink block names, or the registry's default; `key` is the block's key
// path (sink.accepted.delta.catalog or sink.accepted.iceberg.catalog).
Result<std::pair<std::string, const CatalogDefinition*>> select_catalog(
    const CatalogRegistry& registry, const EntityConfig& entity,
    const std::optional<std::string>& named, std::string_view key) {
  // A name on the sink block wins outright: if it is unknown the call fails and does not try the
  // default.
  std::optional<std::string> name = named ? named : registry.default_catalog();
  if (!name) {
    return core_config(fmt::format("entity.name={} {} is required when no catalogs.default is set",
                                   entity.name, key));
  }
  // Points into the registry's own map, so the returned pair must not outlive the registry.
  const CatalogDefinition* def = registry.find(*name);
  if (def == nullptr) {
    return core_config(
        fmt::format("entity.name={} {} references unknown catalog {}", entity.name, key, *name));
  }
  return std::make_pair(*name, def);
}

}  // namespace

const CatalogDefinition* CatalogRegistry::find(std::string_view name) const {
  if (!has_catalogs_block_) return nullptr;
  auto it = definitions_.find(std::string(name));
  return it == definitions_.end() ? nullptr : &it->second;
}

Result<CatalogRegistry> build_catalog_registry(const std::optional<CatalogsConfig>& catalogs) {
  // Leaves has_catalogs_block() false, which tells an absent block from one that lists no
  // definitions.
  if (!catalogs) return CatalogRegistry();
  std::map<std::string, CatalogDefinition> definitions;
  for (const CatalogDefinition& def : catalogs->definitions) {
    // emplace keeps the first entry and reports false for a taken name. Names compare exactly, so
    // "Main" and "main" are two catalogs.
    if (!definitions.emplace(def.name, def).second) {
      return core_config(fmt::format("catalogs.definitions name={} is duplicated", def.name));
    }
  }
  return CatalogRegistry(catalogs->default_catalog, std::move(definitions));
}

Result<std::optional<DeltaCatalogTarget>> resolve_delta_catalog(const CatalogRegistry& registry,
                                                                const EntityConfig& entity,
                                                                const SinkTargetConfig& accepted) {
  if (!accepted.delta) return std::optional<DeltaCatalogTarget>();
  const DeltaSinkConfig& delta = *accepted.delta;
  VAYL_ASSIGN_OR_RETURN(auto selected,
                        select_catalog(registry, entity, delta.catalog, "sink.accepted.delta.catalog"));
  // Still valid after selected.first is moved out below, as it refers to the registry's entry and
  // not to the pair.
  const CatalogDefinition& def = *selected.second;

  // Presence decides, not content: an empty schema on the sink block gives "default" and does not
  // move on to the domain. The domain comes before the unity catalog's own schema, so domain
  // "Sales EU" gives "sales_eu" even there.
  std::string schema = "default";
  if (delta.schema) {
    schema = sanitize_identifier(*delta.schema);
  } else if (entity.domain) {
    schema = sanitize_identifier(*entity.domain);
  } else if (const UnityCatalogSettings* unity = def.unity()) {
    schema = sanitize_identifier(unity->schema);
  }
  std::string table = sanitize_identifier(delta.table ? *delta.table : entity.name);
  return std::optional<DeltaCatalogTarget>(
      DeltaCatalogTarget{std::move(selected.first), def, std::move(schema), std::move(table)});
}

Result<std::optional<IcebergCatalogTarget>> resolve_iceberg_catalog(
    const CatalogRegistry& registry, const StorageResolver& storages, const EntityConfig& entity,
    const SinkTargetConfig& accepted) {
  if (!accepted.iceberg) return std::optional<IcebergCatalogTarget>();
  const IcebergSinkConfig& iceberg = *accepted.iceberg;
  VAYL_ASSIGN_OR_RETURN(
      auto selected, select_catalog(registry, entity, iceberg.catalog, "sink.accepted.iceberg.catalog"));
  const CatalogDefinition& def = *selected.second;

  // Used only when neither the sink block nor the entity's domain gives a namespace.
  std::string fallback;
  switch (def.type()) {
    case CatalogType::Unity:
      return core_config(fmt::format(
          "entity.name={} sink.accepted.iceberg.catalog references a unity catalog, which only "
          "supports Delta Lake",
          entity.name));
    case CatalogType::Glue:
      fallback = def.glue()->database;
      break;
    case CatalogType::Rest:
      fallback = "default";
      break;
  }
  std::string namespace_name = sanitize_identifier(
      iceberg.namespace_name ? *iceberg.namespace_name : entity.domain ? *entity.domain : fallback);
  std::string table = sanitize_identifier(iceberg.table ? *iceberg.table : entity.name);

  // The catalog's warehouse storage comes before the sink's own, for an explicit location as well
  // as for a built path.
  const std::optional<std::string>& location_storage =
      def.warehouse_storage ? def.warehouse_storage : accepted.storage;
  ResolvedLocation location;
  // The first match wins: an explicit location, then a path under the catalog's warehouse, then
  // the accepted sink's own storage and path.
  if (iceberg.location) {
    VAYL_ASSIGN_OR_RETURN(location,
                          resolve_storage_target(storages, entity.name, "sink.accepted.iceberg.location",
                                                 location_storage, *iceberg.location));
  } else if (def.warehouse_storage || def.warehouse_prefix) {
    // Prefix "/lake/", namespace "sales" and table "orders" give "lake/sales/orders". With only a
    // warehouse storage set, the empty prefix is skipped and the path is "sales/orders", with no
    // leading slash.
    std::string path;
    for (std::string_view part :
         {def.warehouse_prefix ? trim_slashes(*def.warehouse_prefix) : std::string_view(),
          std::string_view(namespace_name), std::string_view(table)}) {
      if (part.empty()) continue;
      if (!path.empty()) path += '/';
      path += part;
    }
    VAYL_ASSIGN_OR_RETURN(location,
                          resolve_storage_target(storages, entity.name, "sink.accepted.iceberg.location",
                                                 location_storage, path));
  } else {
    VAYL_ASSIGN_OR_RETURN(location,
                          resolve_storage_target(storages, entity.name, "sink.accepted.storage",
                                                 accepted.storage, accepted.path));
  }
  return std::optional<IcebergCatalogTarget>(IcebergCatalogTarget{
      std::move(selected.first), def, std::move(namespace_name), std::move(table),
      std::move(location)});
}

// Runs of '_' are not collapsed: " Café 5" becomes "_caf__5" and, once trimmed, "caf__5".
std::string sanitize_identifier(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the ASCII test below.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') {
        out.push_back(static_cast<char>(c - 'A' + 'a'));
      } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back('_');
      }
      ++i;
      continue;
    }
    // One '_' per character: skip the continuation bytes of a UTF-8 sequence.
    out.push_back('_');
    // The first byte is passed unconditionally, so the loop moves on even when the input is
    // malformed UTF-8.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  size_t begin = out.find_first_not_of('_');
  if (begin == std::string::npos) return "default";
  size_t end = out.find_last_not_of('_');
  return out.substr(begin, end - begin + 1);
}

}  // namespace vayl
