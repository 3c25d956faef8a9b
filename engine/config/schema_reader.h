// Readers of an entity's `policy`, `schema` and `pii` sections.
//
// Each takes the value node of its key (null included) and returns its record or a Config error
// (no entity, no rule); the first failure ends the reading. Message paths begin with policy,
// schema and pii; column and PII items are wrapped as "schema.columns[{}]: {}" and
// "pii.columns[{}]: {}". Only what one section shows by itself is refused here; whether columns,
// keys and strategies make sense together is validation's business.
//
// Threading: pure functions.
#pragma once

#include <string_view>

#include "engine/config/model.h"
#include "engine/config/yaml.h"
#include "lib/base/result.h"

namespace vayl {

// `policy`: one key, `severity`, matched exactly against warn, reject, abort.
Result<PolicyConfig> parse_policy_config(const YamlNode& node);

// `schema`: normalize_columns, mismatch, schema_evolution, primary_key, unique_keys, columns
// (read in that order; `columns` is required).
Result<SchemaConfig> parse_schema_config(const YamlNode& node);

// `pii`: `columns` is required; strategies are matched trimmed and ASCII lower-cased.
Result<PiiConfig> parse_pii_config(const YamlNode& node);

// OK when `text`, trimmed and lower-cased, is "fail"; else
// "unsupported value at schema.schema_evolution.on_incompatible: {text} (allowed: fail)".
Status check_on_incompatible(std::string_view text);

}  // namespace vayl
