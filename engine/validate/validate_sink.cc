// Rules on an entity's accepted sink target: DuckDB, Iceberg, Delta, partitioning, merges.
#include <fmt/format.h>

#include "engine/checks/column_names.h"
#include "engine/core/core_error.h"
#include "engine/validate/validate_entity.h"
#include "engine/io/write/sink_adapter.h"
#include "lib/base/error.h"
#include "lib/base/text.h"

namespace vayl {
namespace {

bool blank(std::string_view text) { return trim_unicode(text).empty(); }
std::string trimmed(std::string_view text) { return std::string(trim_unicode(text)); }

// Names go in exactly as declared. The partition and merge checks look up trimmed entries in this
// set, and the match is case-sensitive.
std::set<std::string> declared_names(const EntityConfig& e) {
  std::set<std::string> out;
  for (const ColumnConfig& c : e.schema.columns) out.insert(c.name);
  return out;
}

// Used in validate_merge_rules both for the entity's own write mode and for scanning the modes an
// adapter supports, so a new merge mode has to be added here to be covered by either test.
bool is_merge_mode(WriteMode m) { return m == WriteMode::MergeScd1 || m == WriteMode::MergeScd2; }

// Settles the catalog of an iceberg or delta block: the block's own, else catalogs.default.
const CatalogDefinition* find_catalog(const CatalogIndex& catalogs, const std::string& name) {
  auto it = catalogs.definitions.find(name);
  return it == catalogs.definitions.end() ? nullptr : &it->second;
}

}  // namespace

// Entries that differ only in outer white space collapse into one, so the set can be smaller than
// the list. A blank entry is kept as an empty string.
std::set<std::string> trimmed_name_set(const std::vector<std::string>& list) {
  std::set<std::string> out;
  for (const std::string& s : list) out.insert(trimmed(s));
  return out;
}

// Applies the same trimmed, case-sensitive "md:" prefix test as validate_duckdb_target, but
// answers false instead of reporting an error. For a connection shorter than three characters
// substr returns what there is, so the comparison simply fails.
bool is_motherduck_target(const EntityConfig& e) {
  const SinkTargetConfig& a = e.sink.accepted;
  if (a.format != "duckdb" || !a.duckdb || !a.duckdb->connection) return false;
  return trim_unicode(*a.duckdb->connection).substr(0, 3) == "md:";
}

// Treats two kinds of target. Without a connection the database is a file on the accepted storage,
// which must not be of a known remote type; with one, it must be an "md:" string and
// sink.accepted.storage must be unset.
Status validate_duckdb_target(const EntityConfig& e, const StorageIndex& storages,
                              const std::string& accepted_storage) {
  const SinkTargetConfig& a = e.sink.accepted;
  if (a.format != "duckdb") return ok_status();
  if (!a.duckdb) {
    return core_config(
        fmt::format("entity.name={} sink.accepted.format=duckdb requires a sink.accepted.duckdb block", e.name));
  }
  if (blank(a.duckdb->table)) {
    return core_config(fmt::format("entity.name={} sink.accepted.duckdb.table must not be empty", e.name));
  }
  if (!a.duckdb->connection) {
    std::optional<std::string> type = storage_type_of(storages, accepted_storage);
    // An unknown storage name yields no type and passes this test; check_storage_reference is the
    // function that refuses such names.
    if (type && *type != "local") {
      return core_config(fmt::format(
          "entity.name={} sink.accepted.format=duckdb cannot write a database file to {} object "
          "storage; DuckDB only supports read-write on local files. Use a MotherDuck target "
          "(sink.accepted.duckdb.connection: md:<database>) for remote writes",
          e.name, *type));
    }
    return ok_status();
  }
  // Trimmed first, so " md:sales" is accepted. Only the prefix is tested: a bare "md:" without a
  // database name passes as well.
  std::string conn = trimmed(*a.duckdb->connection);
  if (conn.size() < 3 || conn.compare(0, 3, "md:") != 0) {
    return core_config(fmt::format(
        "entity.name={} sink.accepted.duckdb.connection={} is unsupported; only MotherDuck connection "
        "strings (md:<database>) are accepted for remote DuckDB writes",
        e.name, debug_quote(conn)));
  }
  // Tests the storage written in the entity, not accepted_storage, because the latter may be a
  // name resolved from defaults that the user never set.
  if (a.storage) {
    return core_config(fmt::format(
        "entity.name={} sink.accepted.storage must be unset for a MotherDuck DuckDB target "
        "(duckdb.connection={})",
        e.name, debug_quote(conn)));
  }
  return ok_status();
}

// Checks the catalog in steps that build on each other: a name must be settled, then defined, then
// of a suitable type, and only then is the storage type looked at.
Status validate_iceberg_target(const EntityConfig& e, const StorageIndex& storages,
                               const CatalogIndex& catalogs, const std::string& accepted_storage) {
  const SinkTargetConfig& a = e.sink.accepted;
  if (a.format != "iceberg") {
    // A block left behind under another format is an error and is not silently ignored.
    if (a.iceberg) {
      return core_config(fmt::format(
          "entity.name={} sink.accepted.iceberg is only supported for sink.accepted.format=iceberg", e.name));
    }
    return ok_status();
  }
  // Without an iceberg block the function stops here, so catalogs.default neither applies nor is
  // checked. The default counts only when the block exists but names no catalog.
  if (!a.iceberg) return ok_status();
  std::optional<std::string> name = a.iceberg->catalog ? a.iceberg->catalog : catalogs.default_name;
  if (!name) {
    return core_config(fmt::format(
        "entity.name={} sink.accepted.iceberg.catalog is required (or set catalogs.default)", e.name));
  }
  const CatalogDefinition* def = find_catalog(catalogs, *name);
  if (def == nullptr) {
    return core_config(
        fmt::format("entity.name={} sink.accepted.iceberg.catalog references unknown catalog {}", e.name, *name));
  }
  if (def->type() == CatalogType::Unity) {
    return core_config(fmt::format(
        "entity.name={} sink.accepted.iceberg.catalog={} has type=unity: unity catalogs only support "
        "Delta Lake, not Iceberg",
        e.name, *name));
  }
  // A Glue catalog has its storage type checked whatever else it sets; another type is checked
  // only if it has no warehouse_storage. So a non-Glue catalog with warehouse_storage passes even
  // when the accepted storage is local.
  if (def->type() == CatalogType::Glue || !def->warehouse_storage) {
    // A name without a known type is treated as local, so it is refused and the message says "got
    // local".
    std::string type = storage_type_of(storages, accepted_storage).value_or("local");
    if (type != "s3" && type != "gcs") {
      return core_config(fmt::format(
          "entity.name={} sink.accepted.iceberg.catalog requires sink.accepted storage type s3 or gcs "
          "(got {})",
          e.name, type));
    }
  }
  return ok_status();
}

// Follows the same steps as validate_iceberg_target: a stray block is refused, a missing block
// passes without consulting catalogs.default, and the block's own catalog name wins over the
// default.
Status validate_delta_target(const EntityConfig& e, const StorageIndex& storages,
                             const CatalogIndex& catalogs, const std::string& accepted_storage) {
  const SinkTargetConfig& a = e.sink.accepted;
  if (a.format != "delta") {
    if (a.delta) {
      return core_config(fmt::format(
          "entity.name={} sink.accepted.delta is only supported for sink.accepted.format=delta", e.name));
    }
    return ok_status();
  }
  if (!a.delta) return ok_status();
  std::optional<std::string> name = a.delta->catalog ? a.delta->catalog : catalogs.default_name;
  if (!name) {
    return core_config(fmt::format(
        "entity.name={} sink.accepted.delta.catalog is required when no catalogs.default is set", e.name));
  }
  const CatalogDefinition* def = find_catalog(catalogs, *name);
  if (def == nullptr) {
    return core_config(
        fmt::format("entity.name={} sink.accepted.delta.catalog references unknown catalog {}", e.name, *name));
  }
  // The reverse of the Iceberg rule: there Unity is the one refused type, here it is the one
  // accepted type.
  if (def->type() != CatalogType::Unity) {
    return core_config(fmt::format(
        "entity.name={} sink.accepted.delta.catalog={} has type={}: only unity catalogs support Delta "
        "Lake registration",
        e.name, *name, catalog_type_word(def->type())));
  }
  // An unknown storage name falls back to "local" and is therefore refused; any other type word
  // passes.
  std::string type = storage_type_of(storages, accepted_storage).value_or("local");
  if (type == "local") {
    return core_config(fmt::format(
        "entity.name={} sink.accepted.delta.catalog={} requires cloud storage (s3, gcs, or adls), got local",
        e.name, *name));
  }
  return ok_status();
}

// partition_by belongs to delta and partition_spec to iceberg. Setting both is refused before
// either format is looked at, so that message comes first whatever the format is.
Status validate_partitioning(const EntityConfig& e) {
  const SinkTargetConfig& a = e.sink.accepted;
  const std::set<std::string> declared = declared_names(e);
  if (a.partition_by && a.partition_spec) {
    return core_config(fmt::format(
        "entity.name={} sink.accepted.partition_by and sink.accepted.partition_spec are mutually exclusive",
        e.name));
  }
  if (a.partition_by) {
    if (a.format != "delta") {
      return core_config(fmt::format(
          "entity.name={} sink.accepted.partition_by is only supported for sink.accepted.format=delta", e.name));
    }
    // A list that is present but empty is an error; leaving the key out is how to have no
    // partitioning.
    if (a.partition_by->empty()) {
      return core_config(fmt::format("entity.name={} sink.accepted.partition_by must not be empty", e.name));
    }
    std::set<std::string> seen;
    for (size_t i = 0; i < a.partition_by->size(); ++i) {
      std::string col = trimmed((*a.partition_by)[i]);
      if (col.empty()) {
        return core_config(fmt::format("entity.name={} sink.accepted.partition_by[{}] must not be empty", e.name, i));
      }
      // Works on the trimmed name, so "day" followed by " day" is a duplicate.
      if (!seen.insert(col).second) {
        return core_config(
            fmt::format("entity.name={} sink.accepted.partition_by has duplicate column {}", e.name, col));
      }
      if (declared.count(col) == 0) {
        return core_config(fmt::format(
            "entity.name={} sink.accepted.partition_by[{}]={} references unknown schema column", e.name, i, col));
      }
    }
  }
  if (a.partition_spec) {
    if (a.format != "iceberg") {
      return core_config(fmt::format(
          "entity.name={} sink.accepted.partition_spec is only supported for sink.accepted.format=iceberg",
          e.name));
    }
    if (a.partition_spec->empty()) {
      return core_config(fmt::format("entity.name={} sink.accepted.partition_spec must not be empty", e.name));
    }
    // Uniqueness is per pair of column and transform, so one column may appear several times: (ts,
    // year) and (ts, month) pass together, while a second (ts, year) is refused.
    std::set<std::pair<std::string, std::string>> seen;
    for (size_t i = 0; i < a.partition_spec->size(); ++i) {
      const PartitionSpecField& f = (*a.partition_spec)[i];
      std::string col = trimmed(f.column);
      if (col.empty()) {
        return core_config(
            fmt::format("entity.name={} sink.accepted.partition_spec[{}].column must not be empty", e.name, i));
      }
      if (declared.count(col) == 0) {
        return core_config(fmt::format(
            "entity.name={} sink.accepted.partition_spec[{}].column={} references unknown schema column",
            e.name, i, col));
      }
      // Lowered before both the comparison and the duplicate test, so "Year" is accepted and
      // clashes with "year" on the same column. The unsupported-transform message still quotes the
      // original spelling.
      std::string transform = ascii_lower(trim_unicode(f.transform));
      if (transform != "identity" && transform != "year" && transform != "month" && transform != "day" &&
          transform != "hour") {
        return core_config(fmt::format(
            "entity.name={} sink.accepted.partition_spec[{}].transform={} is unsupported (allowed: "
            "identity, year, month, day, hour)",
            e.name, i, f.transform));
      }
      if (!seen.emplace(col, transform).second) {
        return core_config(fmt::format(
            "entity.name={} sink.accepted.partition_spec has duplicate entry ({}, {})", e.name, col, transform));
      }
    }
  }
  return ok_status();
}

// Shared by the ignore and compare lists; `key` is the full configuration path that starts each
// message. An empty list passes, since the loop has nothing to refuse. Entries are trimmed before
// all three tests.
Status check_merge_column_list(const EntityConfig& e, std::string_view key,
                               const std::vector<std::string>& list,
                               const std::set<std::string>& declared) {
  std::set<std::string> seen;
  for (size_t i = 0; i < list.size(); ++i) {
    std::string entry = trimmed(list[i]);
    if (entry.empty()) {
      return core_config(fmt::format("entity.name={} {}[{}] must not be empty", e.name, key, i));
    }
    if (declared.count(entry) == 0) {
      return core_config(
          fmt::format("entity.name={} {}[{}]={} references unknown schema column", e.name, key, i, entry));
    }
    if (!seen.insert(entry).second) {
      return core_config(fmt::format("entity.name={} {} has duplicate column {}", e.name, key, entry));
    }
  }
  return ok_status();
}

// The first part applies to every entity: the format must support the write mode, and merge modes
// need a primary key. The rest applies only when a sink.accepted.merge block exists.
Status validate_merge_rules(const EntityConfig& e) {
  const SinkTargetConfig& a = e.sink.accepted;
  const WriteMode mode = e.sink.write_mode;
  const std::string_view mode_word = write_mode_word(mode);
  Result<const AcceptedSinkAdapter*> adapter = accepted_sink_adapter(a.format);
  // A format without an adapter is not reported here. The two checks that need the adapter are
  // skipped and the remaining rules still run.
  if (adapter.ok()) {
    bool supported = false;
    for (WriteMode m : adapter.value()->supported_write_modes()) supported |= m == mode;
    if (!supported) {
      return core_config(fmt::format("entity.name={} sink.write_mode={} is not supported by sink.accepted.format={}",
                                     e.name, mode_word, a.format));
    }
  }
  // Required even without a merge block, because the mode alone decides. Presence is tested before
  // emptiness, which dereferences the optional.
  if (is_merge_mode(mode)) {
    if (!e.schema.primary_key) {
      return core_config(fmt::format("entity.name={} sink.write_mode={} requires schema.primary_key", e.name, mode_word));
    }
    if (e.schema.primary_key->empty()) {
      return core_config(
          fmt::format("entity.name={} sink.write_mode={} requires non-empty schema.primary_key", e.name, mode_word));
    }
  }
  if (!a.merge) return ok_status();
  if (adapter.ok()) {
    // Asks whether the format supports any merge mode at all. It runs before the write mode test
    // below, so with an append-like mode on a format that cannot merge, the message names the
    // format as the obstacle.
    bool any_merge = false;
    for (WriteMode m : adapter.value()->supported_write_modes()) any_merge |= is_merge_mode(m);
    if (!any_merge) {
      return core_config(fmt::format(
          "entity.name={} sink.accepted.merge is only supported when sink.accepted.format supports merge "
          "(e.g. delta)",
          e.name));
    }
  }
  if (!is_merge_mode(mode)) {
    return core_config(fmt::format(
        "entity.name={} sink.accepted.merge is only supported with sink.write_mode=merge_scd1 or merge_scd2",
        e.name));
  }
  const std::set<std::string> declared = declared_names(e);
  std::optional<std::string> strategy;
  // Normalisation counts only when enabled is explicitly true; a strategy given without it has no
  // effect here. When enabled without a strategy, snake_case is used.
  if (e.schema.normalize_columns && e.schema.normalize_columns->enabled.value_or(false)) {
    strategy = e.schema.normalize_columns->strategy.value_or("snake_case");
  }
  // Collects the names the columns are expected to have after normalisation. A column with an
  // explicit source keeps its declared name even when a strategy is active. This set serves the
  // scd2 collision test, whereas the merge lists are checked against `declared`.
  std::set<std::string> output;
  for (const ColumnConfig& c : e.schema.columns) {
    output.insert(strategy && !c.source ? normalize_column_name(c.name, *strategy) : c.name);
  }
  // Trimmed like the list entries it is compared with, so outer white space on either side cannot
  // hide a match.
  const std::set<std::string> pk =
      e.schema.primary_key ? trimmed_name_set(*e.schema.primary_key) : std::set<std::string>{};
  // Holds references into a.merge and copies nothing, so the array must not outlive the
  // configuration being checked.
  struct ListRule {
    const std::optional<std::vector<std::string>>& list;
    const char* key;
  } lists[] = {{a.merge->ignore_columns, "sink.accepted.merge.ignore_columns"},
               {a.merge->compare_columns, "sink.accepted.merge.compare_columns"}};
  for (const ListRule& rule : lists) {
    if (!rule.list) continue;
    VAYL_TRY(check_merge_column_list(e, rule.key, *rule.list, declared));
    // Runs after check_merge_column_list has passed, so each entry here is non-empty, declared and
    // unique. What is left is to refuse primary key columns in either list.
    for (size_t i = 0; i < rule.list->size(); ++i) {
      std::string entry = trimmed((*rule.list)[i]);
      if (pk.count(entry)) {
        return core_config(fmt::format("entity.name={} {}[{}]={} cannot reference schema.primary_key column",
                                       e.name, rule.key, i, entry));
      }
    }
  }
  if (a.merge->scd2) {
    // The block-level test above also lets merge_scd1 through, so the scd2 section needs this
    // narrower one.
    if (mode != WriteMode::MergeScd2) {
      return core_config(fmt::format(
          "entity.name={} sink.accepted.merge.scd2 is only supported with sink.write_mode=merge_scd2", e.name));
    }
    const Scd2Config& s = *a.merge->scd2;
    // The default applies only to an unset name. A name that is set but blank trims to an empty
    // string and is refused below, without falling back to the default.
    struct Named {
      const char* key;
      std::string name;
    } names[] = {
        {"current_flag_column", s.current_flag_column ? trimmed(*s.current_flag_column) : "__vayl_is_current"},
        {"valid_from_column", s.valid_from_column ? trimmed(*s.valid_from_column) : "__vayl_valid_from"},
        {"valid_to_column", s.valid_to_column ? trimmed(*s.valid_to_column) : "__vayl_valid_to"},
    };
    for (const Named& nm : names) {
      if (nm.name.empty()) {
        return core_config(
            fmt::format("entity.name={} sink.accepted.merge.scd2.{} must not be empty", e.name, nm.key));
      }
      // Compared with the names after normalisation, so a column whose normalised name equals one
      // of these is caught even if its declared spelling differs.
      if (output.count(nm.name)) {
        return core_config(fmt::format(
            "entity.name={} sink.accepted.merge.scd2.{}={} collides with schema column name", e.name, nm.key, nm.name));
      }
    }
    // Defaults take part as well: setting valid_to_column to "__vayl_valid_from" while
    // valid_from_column is unset makes entries 1 and 2 equal and is refused.
    if (names[0].name == names[1].name || names[0].name == names[2].name || names[1].name == names[2].name) {
      return core_config(fmt::format("entity.name={} sink.accepted.merge.scd2 column names must be unique", e.name));
    }
  }
  return ok_status();
}

}  // namespace vayl
