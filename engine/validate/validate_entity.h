// Entity validation: the fixed sequence of rules one entity must pass after the root rules.
//
// Each operation returns the first violation as a Config CoreError whose message begins with
// "entity.name=<name>"; warnings go out as log events (level "warn", run id "validate") and never
// stop validation. Pure apart from the warnings; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config/model.h"
#include "engine/validate/validate_root.h"
#include "lib/base/result.h"

namespace vayl {

Status validate_entity_config(const EntityConfig& entity, std::uint64_t major, std::uint64_t minor,
                              const StorageIndex& storages, const CatalogIndex& catalogs);

Status validate_source_format(const std::string& entity_name, const std::string& format);
Status validate_accepted_format(const std::string& entity_name, const std::string& format);
Status validate_rejected_format(const std::string& entity_name, const std::string& format);
Status validate_sink_options(const std::string& entity_name, const std::string& format,
                             const std::optional<SinkOptions>& options);

// Emits one validation warning for the entity.
void emit_validation_warning(const EntityConfig& entity, const std::string& code,
                             const std::string& message);

// ---- sink targets ----

bool is_motherduck_target(const EntityConfig& entity);
Status validate_duckdb_target(const EntityConfig& entity, const StorageIndex& storages,
                              const std::string& accepted_storage);
Status validate_iceberg_target(const EntityConfig& entity, const StorageIndex& storages,
                               const CatalogIndex& catalogs, const std::string& accepted_storage);
Status validate_delta_target(const EntityConfig& entity, const StorageIndex& storages,
                             const CatalogIndex& catalogs, const std::string& accepted_storage);
Status validate_partitioning(const EntityConfig& entity);
Status validate_merge_rules(const EntityConfig& entity);
Status check_merge_column_list(const EntityConfig& entity, std::string_view key,
                               const std::vector<std::string>& list,
                               const std::set<std::string>& declared);
std::set<std::string> trimmed_name_set(const std::vector<std::string>& list);

// ---- schema ----

// Trimmed, ASCII lower-cased, every '-' and '_' removed.
std::string config_word_key(std::string_view text);
// "string", "number", "boolean", "date", "time" or "datetime" for a declared type, or nothing.
std::optional<std::string> canonical_column_type(std::string_view declared);
Status validate_schema_rules(const EntityConfig& entity, std::uint64_t major, std::uint64_t minor);

// ---- PII ----

Status validate_pii_rules(const EntityConfig& entity, const std::vector<PiiColumnConfig>& columns);
// The mask-pattern token readers mask_first_count / mask_last_count live with PII masking
// (engine/checks/pii.h), which applies the same rule.

}  // namespace vayl
