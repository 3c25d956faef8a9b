// {{NAME}} templates in configuration fields, the env file, and the lenient env reader.
//
// Rendering is the last step of reading a configuration: parse_root_config reads every section
// into a RootConfig and hands it to apply_config_templates, which builds the template variables
// (caller's map, then the env file's pairs, then env.vars: a later source wins; no ${VAR}
// expansion here) and renders a fixed list of fields in a fixed order. The first placeholder that
// cannot be rendered fails with a Config error naming the field.
//
// Rendering: "{{" up to the first following "}}" is a placeholder; its name is trimmed of Unicode
// white space and looked up exactly. Values are inserted verbatim and never rescanned. There is no
// escape; a "}}" without a "{{" before it is copied.
//
// Threading: pure functions of their arguments (the env file is read from disk); no state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/vars/variable_map.h"
#include "lib/base/result.h"

namespace vayl {

struct RootConfig;

// Renders every placeholder of `text`. Messages start with "entity.name={} " when `entity` is
// given, then the key path: "{}{} missing closing '}'", "{}{} empty placeholder",
// "{}{} references unknown variable {}". Errors are Config, no entity, no rule.
Result<std::string> render_template(std::string_view text, const VariableMap& variables,
                                    std::string_view key_path,
                                    std::optional<std::string_view> entity = std::nullopt);

// Renders one optional field of a storage definition in place (nothing when absent), with the key
// path "storages.definitions.{definition}.{field}".
Status render_storage_field(std::optional<std::string>& value, const VariableMap& variables,
                            std::string_view definition_name, std::string_view field_name);

// Builds the template variables from `variables` (copied, never changed) and config.env, then
// renders, in this order: domains' incoming_dir (into resolved_incoming_dir; duplicate domain names
// fail), report.path, lineage.url and lineage.api_key, each storage definition's bucket, region,
// account, container, prefix and endpoint, and per entity (with "domain.incoming_dir" set from its
// domain) source.path, sink.accepted.path, sink.rejected.path and sink.archive.path.
// `base_dir` is the configuration file's directory ("." or empty when it has none); env.file is
// joined to it. On failure the config is partly rendered and must be discarded.
Status apply_config_templates(RootConfig& config, const std::filesystem::path& base_dir,
                              const VariableMap& variables);

// The configuration's env variables, read leniently: the env file's string pairs, then env.vars
// laid over them; every problem inside the env section is skipped. Fails only with the errors of
// reading the configuration file itself (load_yaml_file's, unchanged).
Result<VariableMap> collect_config_env_vars(const std::filesystem::path& config_path);

// Reads the env file at `path` (already joined to the base directory): its first document must be
// a mapping of strings to strings. Errors: load_yaml_file's unchanged, "env file {} is empty",
// "expected map at env.file", "expected string at env.file".
Result<VariableMap> read_env_file(const std::filesystem::path& path);

}  // namespace vayl
