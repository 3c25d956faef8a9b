// The root configuration reader: one configuration file to a RootConfig.
//
// parse_root_config loads the YAML (exactly one document whose root is a mapping), checks the root
// keys (version, metadata, storages, filesystems, catalogs, env, domains, report, lineage,
// entities), reads the sections in the fixed order version, metadata, storages/filesystems, env,
// catalogs, domains, report, lineage, entities, and finally renders the `{{NAME}}` templates with
// the caller's variables (apply_config_templates). Only what each key tells by itself is checked;
// relations between values are validation's and resolution's business.
//
// Failures: load_yaml_file's I/O and scan errors and the template step's errors unchanged;
// everything else a Config error (no entity, no rule), the first one ending the load. Entity items
// are wrapped "entities[{}]: {}" / "entities[{}] (entity.name={}): {}".
//
// The section readers below serve the environment profile reader too.
// Threading: pure functions of their arguments (the configuration file is read from disk).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/config/model.h"
#include "engine/config/yaml.h"
#include "engine/vars/variable_map.h"
#include "lib/base/result.h"

namespace vayl {

// Reads, checks and renders the configuration file at `config_path` with `variables` (may be
// empty) handed to the template step.
Result<RootConfig> parse_root_config(const std::filesystem::path& config_path,
                                     const VariableMap& variables);

// The sections of one parsed document (steps after loading, before templating): the root must be
// a mapping, else "expected map at root".
Result<RootConfig> parse_root_document(const YamlNode& root);

// The directory that relative configuration paths resolve against: the configuration path's parent
// (empty for a bare file name), or "." when the path has no parent (empty, or a root).
std::filesystem::path config_base_dir(const std::filesystem::path& config_path);

// A `storages` (or `filesystems`) block; messages always name storages.
Result<StoragesConfig> parse_storages_config(const YamlNode& node);
// A `catalogs` block at section path `section` (catalogs, or profile.catalogs in the profile).
Result<CatalogsConfig> parse_catalogs_config(const YamlNode& node, std::string_view section);
// A `lineage` block; messages name lineage.
Result<LineageConfig> parse_lineage_config(const YamlNode& node);
Result<EnvConfig> parse_env_config(const YamlNode& node);
// A `domains` sequence; an item's error is returned unchanged (no index).
Result<std::vector<DomainConfig>> parse_domains_config(const YamlNode& node);
Result<ReportConfig> parse_report_config(const YamlNode& node);
// optional_u64 of `max_failures` at lineage, refused above 4294967295 with
// "value at lineage.max_failures exceeds maximum allowed value".
Result<std::optional<std::uint32_t>> read_lineage_max_failures(const YamlNode& mapping);

}  // namespace vayl
