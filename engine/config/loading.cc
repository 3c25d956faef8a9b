/*
 * Loads a configuration and gathers what one run needs in a LoadedRunConfig. The variables from
 * merge_run_variables go into load_root_config, which parses, overlays the profile, checks names,
 * and builds the resolver and registry from the overlaid result. The report location comes after
 * that, as it needs the resolver.
 */
#include "engine/config/loading.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/core/core_error.h"
#include "engine/config/root_reader.h"
#include "lib/base/path.h"
#include "engine/vars/expansion.h"
#include "engine/vars/templates.h"
#include "lib/base/time.h"

namespace vayl {

namespace {

// Ends the messages for both entity names and run ids, so it has to stay in step with
// is_safe_path_name.
constexpr std::string_view kPathNameRule =
    "must not be empty, \".\" or \"..\", must not begin with a drive such as \"C:\" and must "
    "not contain '/', '\\' or NUL, as it names files";

}  // namespace

bool is_safe_path_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // "C:x" joined to a base on Windows names a path on drive C, not one inside the base.
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // Refuses any letter followed by a colon, so "a:b" fails while "ab:c" passes.
  if (name.size() >= 2 && letter(name[0]) && name[1] == ':') return false;
  // The explicit length keeps the NUL in the set; without it the view would end before that
  // character.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Result<RootConfig> read_root_config(const std::filesystem::path& config_path) {
  return parse_root_config(config_path, VariableMap{});
}

VariableMap config_env_vars(const std::filesystem::path& config_path) {
  auto vars = collect_config_env_vars(config_path);
  if (!vars.ok()) return VariableMap{};
  return std::move(vars).value();
}

RootConfig apply_profile_sections(RootConfig config, const std::optional<CatalogsConfig>& catalogs,
                                  const std::optional<StoragesConfig>& storages,
                                  const std::optional<LineageConfig>& lineage) {
  if (catalogs) config.catalogs = *catalogs;
  if (storages) config.storages = *storages;
  if (lineage) config.lineage = *lineage;
  return config;
}

Result<VariableMap> merge_run_variables(const std::filesystem::path& config_path,
                                        const RunProfile& profile) {
  const VariableMap* profile_vars = profile.variables();
  // Returns before the configuration's env variables are read, so without a profile they are not
  // part of this map.
  if (profile_vars == nullptr) return VariableMap{};
  return resolve_variables(*profile_vars, VariableMap{}, config_env_vars(config_path));
}

Result<LoadedRunConfig> load_root_config(const std::filesystem::path& config_path, ConfigBase base,
                                         const RunOptions& options, VariableMap variables) {
  VAYL_ASSIGN_OR_RETURN(RootConfig config, parse_root_config(config_path, variables));
  if (const EnvironmentProfile* profile = options.profile.loaded()) {
    config = apply_profile_sections(std::move(config), profile->catalogs, profile->storages,
                                    profile->lineage);
  }
  // Checked after rendering, since a variable can bring a slash into a name.
  for (const EntityConfig& entity : config.entities) {
    if (!is_safe_path_name(entity.name)) {
      return core_config(fmt::format("entity.name={} {}", entity.name, kPathNameRule));
    }
  }

  LoadedRunConfig loaded;
  // Copied because `base` is moved into the resolver in the next step.
  std::filesystem::path base_dir = base.dir;
  VAYL_ASSIGN_OR_RETURN(loaded.storage_resolver,
                        build_storage_resolver(config.storages, std::move(base)));
  VAYL_ASSIGN_OR_RETURN(loaded.catalogs, build_catalog_registry(config.catalogs));
  loaded.config_dir = normalize_path(base_dir).string();
  loaded.config_path = normalize_path(config_path).string();

  if (config.report) {
    VAYL_ASSIGN_OR_RETURN(ResolvedLocation report,
                          resolve_report_location(loaded.storage_resolver, config.report->storage,
                                                  config.report->path));
    VAYL_ASSIGN_OR_RETURN(StorageTarget target, parse_storage_target(report));
    // Set together with report_target; without a report section both stay unset.
    loaded.report_base = report.local_path ? report.local_path->string() : report.uri;
    loaded.report_target = std::move(target);
  }

  loaded.started_at = now_rfc3339();
  if (options.run_id) {
    if (!is_safe_path_name(*options.run_id)) {
      return core_config(fmt::format("run_id={} {}", *options.run_id, kPathNameRule));
    }
    loaded.run_id = *options.run_id;
  } else {
    // The start time doubles as the id. Colons are not allowed in Windows file names, so 10:20:30
    // becomes 10-20-30.
    loaded.run_id = loaded.started_at;
    std::replace(loaded.run_id.begin(), loaded.run_id.end(), ':', '-');
  }
  // A steady clock suits measuring elapsed time, as changes to the wall clock do not affect it.
  loaded.started = std::chrono::steady_clock::now();
  loaded.full_refresh = options.full_refresh;
  // Moved last, because the steps above still read `config`.
  loaded.config = std::move(config);
  return loaded;
}

}  // namespace vayl
