/*
 * Fills {{name}} placeholders in configuration fields and gathers the variables they draw on.
 * render_template does the text work, and apply_config_templates walks the configuration with it,
 * changing fields in place. It layers the env file and then env.vars over the variables passed in,
 * and renders domains before entities because an entity path may use its domain's directory. The
 * first error ends that walk, and fields rendered before it keep their new text.
 * collect_config_env_vars reads the same two env sources straight from the YAML, but skips env
 * content it cannot use.
 */
#include "engine/vars/templates.h"

#include <fmt/format.h>

#include "engine/core/core_error.h"
#include "engine/config/model.h"
#include "engine/config/resolve_config_path.h"
#include "engine/config/value_readers.h"
#include "engine/config/yaml.h"
#include "lib/base/text.h"

namespace vayl {

// Copies literal text and replaces each placeholder in a single pass. Inserted values go straight
// to `out` and are not scanned again: with a set to "{{b}}", the text "{{ a }}/x" becomes
// "{{b}}/x". The name is trimmed, and an unknown one is an error, not an empty string.
Result<std::string> render_template(std::string_view text, const VariableMap& variables,
                                    std::string_view key_path,
                                    std::optional<std::string_view> entity) {
  std::string prefix = entity ? fmt::format("entity.name={} ", *entity) : std::string();
  std::string out;
  std::string_view rest = text;
  while (true) {
    size_t open = rest.find("{{");
    if (open == std::string_view::npos) {
      out.append(rest);
      return out;
    }
    out.append(rest.substr(0, open));
    rest.remove_prefix(open + 2);
    size_t close = rest.find("}}");
    if (close == std::string_view::npos) {
      return core_config(fmt::format("{}{} missing closing '}}'", prefix, key_path));
    }
    std::string name(trim_unicode(rest.substr(0, close)));
    if (name.empty()) return core_config(fmt::format("{}{} empty placeholder", prefix, key_path));
    auto it = variables.find(name);
    if (it == variables.end()) {
      return core_config(
          fmt::format("{}{} references unknown variable {}", prefix, key_path, name));
    }
    out += it->second;
    rest.remove_prefix(close + 2);
  }
}

// An absent field stays absent and does not become an empty string. The definition name goes into
// the key path so that an error tells which storage is meant.
Status render_storage_field(std::optional<std::string>& value, const VariableMap& variables,
                            std::string_view definition_name, std::string_view field_name) {
  if (!value) return ok_status();
  std::string key_path = fmt::format("storages.definitions.{}.{}", definition_name, field_name);
  VAYL_ASSIGN_OR_RETURN(*value, render_template(*value, variables, key_path));
  return ok_status();
}

namespace {

// Renders `field` in place.
Status render_in_place(std::string& field, const VariableMap& variables, std::string_view key_path,
                       std::optional<std::string_view> entity = std::nullopt) {
  VAYL_ASSIGN_OR_RETURN(field, render_template(field, variables, key_path, entity));
  return ok_status();
}

}  // namespace

// The strict reader: an empty file, a document that is not a map, or an entry expect_string
// refuses ends the call with an error. Only the first YAML document is used.
Result<VariableMap> read_env_file(const std::filesystem::path& path) {
  VAYL_ASSIGN_OR_RETURN(std::vector<YamlNode> docs, load_yaml_file(path));
  if (docs.empty()) return core_config(fmt::format("env file {} is empty", path.string()));
  const YamlNode& doc = docs.front();
  VAYL_TRY(expect_map(doc, "env.file"));
  VariableMap out;
  for (const YamlEntry& entry : doc.entries) {
    VAYL_ASSIGN_OR_RETURN(std::string key, expect_string(entry.key, "env.file"));
    VAYL_ASSIGN_OR_RETURN(std::string value, expect_string(entry.value, "env.file"));
    out[std::move(key)] = std::move(value);
  }
  return out;
}

// The lenient counterpart of read_env_file. Failing to load the configuration itself is an error,
// but a missing or malformed env section, env file or vars map just contributes nothing.
Result<VariableMap> collect_config_env_vars(const std::filesystem::path& config_path) {
  VAYL_ASSIGN_OR_RETURN(std::vector<YamlNode> docs, load_yaml_file(config_path));
  VariableMap out;
  if (docs.empty() || !docs.front().is_mapping()) return out;
  const YamlNode* env = map_get(docs.front(), "env");
  if (env == nullptr || !env->is_mapping()) return out;

  if (const YamlNode* file = map_get(*env, "file"); file != nullptr && file->is_string()) {
    std::filesystem::path joined = join_config_path(local_config_base(config_path).dir, file->text);
    auto env_docs = load_yaml_file(joined);
    if (env_docs.ok() && !env_docs->empty() && env_docs->front().is_mapping()) {
      for (const YamlEntry& entry : env_docs->front().entries) {
        // Checked entry by entry, so one unsuitable pair is skipped and the others are still
        // taken.
        if (entry.key.is_string() && entry.value.is_string()) out[entry.key.text] = entry.value.text;
      }
    }
  }
  // Read after the file so that env.vars overwrites equal names, the same precedence
  // apply_config_templates uses.
  if (const YamlNode* vars = map_get(*env, "vars"); vars != nullptr) {
    auto parsed = parse_env_vars_map(*vars);
    if (parsed.ok()) {
      for (auto& [k, v] : *parsed) out[k] = std::move(v);
    }
  }
  return out;
}

Status apply_config_templates(RootConfig& config, const std::filesystem::path& base_dir,
                              const VariableMap& variables) {
  // A copy, so the caller's map stays unchanged. Later layers win: if X is "a" in the argument,
  // "b" in the env file and "c" in env.vars, templates see "c".
  VariableMap vars = variables;
  if (config.env) {
    if (config.env->file) {
      VAYL_ASSIGN_OR_RETURN(VariableMap from_file,
                            read_env_file(join_config_path(base_dir, *config.env->file)));
      for (auto& [k, v] : from_file) vars[k] = std::move(v);
    }
    for (const auto& [k, v] : config.env->vars) vars[k] = v;
  }

  // Maps each domain name to its rendered directory for the entity loop below.
  std::unordered_map<std::string, std::string> domain_dirs;
  for (DomainConfig& domain : config.domains) {
    VAYL_ASSIGN_OR_RETURN(std::string dir,
                          render_template(domain.incoming_dir, vars, "domains.incoming_dir"));
    // Must come before the emplace, which moves `dir` away. The template in incoming_dir itself is
    // left as written.
    domain.resolved_incoming_dir = dir;
    if (!domain_dirs.emplace(domain.name, std::move(dir)).second) {
      return core_config(fmt::format("duplicate domain name {}", domain.name));
    }
  }

  // Report, lineage and storage fields are rendered with the global variables only;
  // domain.incoming_dir is added just for entities.
  if (config.report) VAYL_TRY(render_in_place(config.report->path, vars, "report.path"));

  if (config.lineage) {
    VAYL_TRY(render_in_place(config.lineage->url, vars, "lineage.url"));
    if (config.lineage->api_key) {
      VAYL_TRY(render_in_place(*config.lineage->api_key, vars, "lineage.api_key"));
    }
  }

  if (config.storages) {
    for (StorageDefinition& def : config.storages->definitions) {
      VAYL_TRY(render_storage_field(def.bucket, vars, def.name, "bucket"));
      VAYL_TRY(render_storage_field(def.region, vars, def.name, "region"));
      VAYL_TRY(render_storage_field(def.account, vars, def.name, "account"));
      VAYL_TRY(render_storage_field(def.container, vars, def.name, "container"));
      VAYL_TRY(render_storage_field(def.prefix, vars, def.name, "prefix"));
      VAYL_TRY(render_storage_field(def.endpoint, vars, def.name, "endpoint"));
    }
  }

  for (EntityConfig& entity : config.entities) {
    // A fresh copy per entity keeps one entity's domain.incoming_dir from reaching the next. An
    // entity without a domain that uses this placeholder gets the unknown variable error, unless
    // the global variables define that name.
    VariableMap entity_vars = vars;
    if (entity.domain) {
      auto it = domain_dirs.find(*entity.domain);
      if (it == domain_dirs.end()) {
        return core_config(fmt::format("entity.name={} references unknown domain {}", entity.name,
                                       *entity.domain));
      }
      // Replaces a global variable of the same name, so the entity's own domain wins.
      entity_vars["domain.incoming_dir"] = it->second;
    }
    // A view into entity.name, which stays valid because the rendering below changes only the path
    // fields.
    const std::string_view name = entity.name;
    VAYL_TRY(render_in_place(entity.source.path, entity_vars, "entities.source.path", name));
    VAYL_TRY(
        render_in_place(entity.sink.accepted.path, entity_vars, "entities.sink.accepted.path", name));
    if (entity.sink.rejected) {
      VAYL_TRY(render_in_place(entity.sink.rejected->path, entity_vars,
                               "entities.sink.rejected.path", name));
    }
    if (entity.sink.archive) {
      VAYL_TRY(render_in_place(entity.sink.archive->path, entity_vars,
                               "entities.sink.archive.path", name));
    }
  }
  return ok_status();
}

}  // namespace vayl
