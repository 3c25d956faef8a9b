// Reader of one item of `entities`: the entity's own keys, its metadata, state and source sections,
// and (through the sink, policy, schema and PII readers) the rest.
//
// Keys are read in a fixed order: name, metadata, domain, incremental_mode, state, source, sink,
// policy, schema, pii; the first failure is returned unchanged (the root reader puts the item's
// position in front). Message paths: entity.* for the entity's own keys, source and
// source.options for the source section. Every text is kept as written; templates are rendered
// afterwards by apply_config_templates.
//
// Threading: pure functions.
#pragma once

#include <string_view>

#include "engine/config/model.h"
#include "engine/config/yaml.h"
#include "lib/base/result.h"

namespace vayl {

Result<EntityConfig> parse_entity_config(const YamlNode& node);

// `source` (the key's value, null included). Options start from csv_options_for_format(format);
// each option given with a value replaces its default as a whole.
Result<SourceConfig> parse_source_config(const YamlNode& node);

// `state`: a mapping with the one optional key `path`.
Result<EntityStateConfig> parse_entity_state_config(const YamlNode& node);

// Trimmed, ASCII lower-cased and matched against none, archive, file, row; else
// "unsupported value at entity.incremental_mode: {text as written} (allowed: none, archive, file, row)".
Result<IncrementalMode> parse_incremental_mode(std::string_view text);

}  // namespace vayl
