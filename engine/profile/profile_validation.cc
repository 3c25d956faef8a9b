/*
 * Checks a parsed profile section by section: metadata name, runner, variables, catalogs,
 * storages, then lineage. The order decides which problem is reported when a profile has several,
 * because each check returns at once on failure. Sections that are absent are passed over, while
 * those present must be complete. Runner and storage settings depend on a type word, so each has
 * its own helper, and the placeholder scan is shared with callers outside.
 */
#include "engine/profile/profile_validation.h"

#include <algorithm>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "engine/core/core_error.h"
#include "lib/base/error.h"
#include "lib/base/text.h"

namespace vayl {

namespace {

// Counts characters of the whole description, not of the quoted value. The fixed wording before
// the value takes 32, which leaves 88 for the quoted value and the closing ")}".
constexpr size_t kMaxPlaceholderDescriptionChars = 120;

// An absent setting and one holding only whitespace count as the same, so a required key cannot be
// met by writing spaces.
bool blank(const std::optional<std::string>& text) {
  return !text || trim_unicode(*text).empty();
}

// The first `max_chars` characters (UTF-8 code points) of `text`.
std::string first_chars(const std::string& text, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so only other bytes start a character. The
    // cut falls just before such a byte and never splits a character: "aéb" with a limit of 2
    // stops at byte 3 and keeps "aé", three bytes long.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

// The type is matched exactly, case included. Settings that belong to another runner type are not
// looked at.
Status check_runner(const RunnerConfig& runner) {
  const std::string& type = runner.type;
  if (type == "local") return ok_status();
  if (type == "kubernetes_job") {
    if (blank(runner.image)) {
      return core_config("profile.execution.runner.image is required for kubernetes_job");
    }
    if (blank(runner.namespace_name)) {
      return core_config("profile.execution.runner.namespace is required for kubernetes_job");
    }
    return ok_status();
  }
  if (type == "databricks_job") {
    // Takes the place of the reference when the runner has no auth section, so every pointer in
    // the table can be dereferenced. It is a named local because the table keeps its address.
    const std::optional<std::string> no_ref;
    const std::pair<const char*, const std::optional<std::string>*> required[] = {
        {"workspace_url", &runner.workspace_url},
        {"existing_cluster_id", &runner.existing_cluster_id},
        {"config_uri", &runner.config_uri},
        {"python_file_uri", &runner.python_file_uri},
        {"auth.service_principal_oauth_ref",
         runner.auth ? &runner.auth->service_principal_oauth_ref : &no_ref},
    };
    // Table order decides which missing key is reported first.
    for (const auto& [key, value] : required) {
      if (blank(*value)) {
        return core_config(
            fmt::format("profile.execution.runner.{} is required for databricks_job", key));
      }
    }
    return ok_status();
  }
  return core_config(fmt::format(
      "profile.execution.runner.type: unknown runner \"{}\"; known runners: local, kubernetes_job, "
      "databricks_job",
      type));
}

Status check_storage_type(const StorageDefinition& def) {
  // Tests presence only. The message carries the definition's name and type, which is why the
  // caller checks the name first.
  auto need = [&](const std::optional<std::string>& field, const char* key) -> Status {
    if (field) return ok_status();
    return core_config(fmt::format("profile.storages.definitions name={} requires {} for type {}",
                                   def.name, key, def.type));
  };
  if (def.type == "local") return ok_status();
  if (def.type == "s3") {
    VAYL_TRY(need(def.bucket, "bucket"));
    return need(def.region, "region");
  }
  if (def.type == "adls") {
    VAYL_TRY(need(def.account, "account"));
    return need(def.container, "container");
  }
  if (def.type == "gcs") return need(def.bucket, "bucket");
  return core_config(fmt::format(
      "profile.storages.definitions name={} type={} is unsupported (allowed: local, s3, adls, gcs)",
      def.name, def.type));
}

}  // namespace

// Walks the value one placeholder at a time. In "${A}-${ }" the first closes at index 3 and has a
// name, so the scan resumes at 4; the second starts at 5 and holds one space, which trims to
// nothing and is reported as empty.
std::optional<std::string> find_malformed_placeholder(std::string_view value) {
  size_t pos = 0;
  while (true) {
    size_t open = value.find("${", pos);
    if (open == std::string_view::npos) return std::nullopt;
    size_t close = value.find('}', open + 2);
    if (close == std::string_view::npos) {
      // Doubled braces are fmt's escape for single ones. A long value loses its end, including the
      // closing ")}", to the cut.
      std::string full =
          fmt::format("${{... (unclosed placeholder in: {})}}", debug_quote(value));
      return first_chars(full, kMaxPlaceholderDescriptionChars);
    }
    if (trim_unicode(value.substr(open + 2, close - open - 2)).empty()) {
      return std::string("${} (empty placeholder)");
    }
    // Resuming after the closing brace means each round moves forward, so the loop ends once no
    // further "${" is found.
    pos = close + 1;
  }
}

Status validate_profile(const EnvironmentProfile& profile) {
  if (trim_unicode(profile.metadata.name).empty()) {
    return core_config("profile.metadata.name must not be empty");
  }
  if (profile.execution) VAYL_TRY(check_runner(profile.execution->runner));

  // Sorted, so that the reported variable does not depend on hashing.
  std::vector<const std::pair<const std::string, std::string>*> vars;
  // Pointers into the profile's own map avoid copying the entries; they stay valid because the
  // profile is const here.
  for (const auto& entry : profile.variables) vars.push_back(&entry);
  std::sort(vars.begin(), vars.end(), [](auto* a, auto* b) { return a->first < b->first; });
  for (const auto* entry : vars) {
    if (std::optional<std::string> bad = find_malformed_placeholder(entry->second)) {
      return core_config(fmt::format("profile variable \"{}\" contains malformed placeholder: {}",
                                     entry->first, *bad));
    }
  }

  if (profile.catalogs) {
    const CatalogsConfig& catalogs = *profile.catalogs;
    // Leaving the section out is accepted, but writing it with no definitions is an error.
    if (catalogs.definitions.empty()) {
      return core_config("profile.catalogs.definitions must not be empty");
    }
    std::set<std::string> names;
    for (const CatalogDefinition& def : catalogs.definitions) {
      if (trim_unicode(def.name).empty()) {
        return core_config("profile.catalogs.definitions.name must not be empty");
      }
      // Names are compared exactly as written, although the blank test above trims them: "raw" and
      // "raw " are two different names.
      if (!names.insert(def.name).second) {
        return core_config(
            fmt::format("profile.catalogs.definitions name={} is duplicated", def.name));
      }
    }
    // The default may be left out for catalogs. It is checked after the loop because it may name
    // any definition, including the last.
    if (catalogs.default_catalog && names.count(*catalogs.default_catalog) == 0) {
      return core_config(fmt::format("profile.catalogs.default={} does not match any definition",
                                     *catalogs.default_catalog));
    }
  }

  if (profile.storages) {
    const StoragesConfig& storages = *profile.storages;
    if (storages.definitions.empty()) {
      return core_config("profile.storages.definitions must not be empty");
    }
    std::set<std::string> names;
    for (const StorageDefinition& def : storages.definitions) {
      if (trim_unicode(def.name).empty()) {
        return core_config("profile.storages.definitions.name must not be empty");
      }
      if (!names.insert(def.name).second) {
        return core_config(
            fmt::format("profile.storages.definitions name={} is duplicated", def.name));
      }
      VAYL_TRY(check_storage_type(def));
    }
    // Unlike catalogs, storages must name a default. This test also has to come before the lookup
    // below, which dereferences the optional.
    if (!storages.default_storage) {
      return core_config("profile.storages.default is required when storages is set");
    }
    if (names.count(*storages.default_storage) == 0) {
      return core_config(fmt::format("profile.storages.default={} does not match any definition",
                                     *storages.default_storage));
    }
  }

  if (profile.lineage) {
    const LineageConfig& lineage = *profile.lineage;
    if (trim_unicode(lineage.url).empty()) return core_config("profile.lineage.url must not be empty");
    if (trim_unicode(lineage.namespace_name).empty()) {
      return core_config("profile.lineage.namespace must not be empty");
    }
    // An absent limit passes; 0 is refused and 1 is the smallest accepted.
    if (lineage.max_failures && *lineage.max_failures < 1) {
      return core_config("profile.lineage.max_failures must be at least 1");
    }
  }
  return ok_status();
}

}  // namespace vayl
