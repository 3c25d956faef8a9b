/*
 * Works out where a configured path points: a storage name selects a definition, and the path
 * becomes a uri, with a local path beside it for local storage. build_storage_resolver checks the
 * storages block once and fills the resolver; the resolve functions then only read it. Targets,
 * the state path and the report location each choose a definition and their own error wording,
 * then meet in resolve_on, which branches on the storage type. For the remote types, a full uri
 * keeps its own key, and other paths are joined to the definition's prefix.
 */
#include "engine/config/storage_resolution.h"

#include <fmt/format.h>

#include "engine/core/core_error.h"
#include "engine/core/storage/uri_check.h"

namespace vayl {

namespace {

// substr stops at the end of the text, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The result is a view into the argument and must not outlive it; a text of slashes alone becomes
// empty.
std::string_view trim_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

std::string_view strip_leading_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  return text;
}

// Built once on first use and alive until the program ends, so lookup can return its address as it
// does for an entry of the resolver.
const StorageDefinition& implicit_local_definition() {
  static const StorageDefinition def = [] {
    StorageDefinition d;
    d.name = "local";
    d.type = "local";
    return d;
  }();
  return def;
}

// The definition named `name`, or nullptr (the implicit local one without a storages block).
const StorageDefinition* lookup(const StorageResolver& resolver, std::string_view name) {
  // Without a storages block, local is the only known name. With one, local has no special
  // standing and must be defined like the others. A pointer into the definitions is valid only as
  // long as the resolver.
  if (!resolver.has_storages_block()) {
    return name == "local" ? &implicit_local_definition() : nullptr;
  }
  auto it = resolver.definitions().find(std::string(name));
  return it == resolver.definitions().end() ? nullptr : &it->second;
}

// s3:// and gs:// uris: a full uri of the scheme with a non-empty bucket keeps its own key.
Result<std::string> resolve_bucket_uri(const StorageDefinition& def, std::string_view path,
                                       std::string_view scheme, std::string_view type) {
  if (!def.bucket) {
    return core_config(fmt::format("storage {} requires bucket for type {}", def.name, type));
  }
  const std::string& bucket = *def.bucket;
  std::string scheme_prefix = fmt::format("{}://", scheme);
  std::string key;
  bool full = false;
  if (starts_with(path, scheme_prefix)) {
    std::string_view rest = path.substr(scheme_prefix.size());
    size_t slash = rest.find('/');
    std::string_view path_bucket = rest.substr(0, slash);
    if (!path_bucket.empty()) {
      // A uri may not lead out of the storage it is resolved on, so its bucket must equal the
      // configured one exactly.
      if (path_bucket != bucket) {
        return core_config(fmt::format("storage {} bucket mismatch: {}", def.name, path_bucket));
      }
      key = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash + 1));
      full = true;
    }
  }
  if (!full) key = join_storage_prefix(def.prefix, path);
  return format_bucket_uri(scheme, bucket, key);
}

// A full ADLS uri (abfs:// or abfss://) with a non-empty container and account, else nothing.
std::optional<AbfsUri> split_abfs_uri(std::string_view path) {
  if (!starts_with(path, "abfs://") && !starts_with(path, "abfss://")) return std::nullopt;
  auto parts = parse_abfs_uri(path);
  // A failed parse is not passed on as an error; the caller sees nothing and treats the path as a
  // key to be joined to the prefix.
  if (!parts.ok() || parts->container.empty() || parts->account.empty()) return std::nullopt;
  return std::move(parts).value();
}

// Resolves `path` on `def`; `not_local_message` is the message for a remote uri on a local storage.
Result<ResolvedLocation> resolve_on(const StorageResolver& resolver, const StorageDefinition& def,
                                    std::string storage_name, std::string_view path,
                                    std::string not_local_message) {
  ResolvedLocation loc;
  loc.storage = std::move(storage_name);
  if (def.type == "local") {
    // Checked before the join, which would otherwise take the remote uri for a file path. The
    // message comes from the caller, since only the caller knows which setting is at fault.
    if (is_remote_uri(path)) return core_config(std::move(not_local_message));
    std::filesystem::path local = join_config_path(resolver.config_base().dir, path);
    // The uri has to be made first, because the next line moves the path away.
    loc.uri = local_uri(local);
    loc.local_path = std::move(local);
    return loc;
  }
  if (def.type == "s3") {
    VAYL_ASSIGN_OR_RETURN(loc.uri, resolve_s3_uri(def, path));
  } else if (def.type == "gcs") {
    VAYL_ASSIGN_OR_RETURN(loc.uri, resolve_gcs_uri(def, path));
  } else if (def.type == "adls") {
    VAYL_ASSIGN_OR_RETURN(loc.uri, resolve_adls_uri(def, path));
  } else {
    // Types are matched exactly and only when a path is resolved, so an unknown type in a
    // definition that is never used raises no error here.
    return core_config(fmt::format("storage type {} is unsupported", def.type));
  }
  return loc;
}

}  // namespace

Result<StorageResolver> build_storage_resolver(const std::optional<StoragesConfig>& storages,
                                               ConfigBase base) {
  StorageResolver resolver;
  resolver.base_ = std::move(base);
  // No block is a valid configuration: the resolver then carries just the base directory, and
  // lookup offers the implicit local storage.
  if (!storages) return resolver;
  for (const StorageDefinition& def : storages->definitions) {
    // emplace leaves an existing entry alone and returns false, which reveals a name defined
    // twice.
    if (!resolver.definitions_.emplace(def.name, def).second) {
      return core_config(fmt::format("storages.definitions name={} is duplicated", def.name));
    }
  }
  // Once the block exists, a default is required and must name one of its definitions, even if
  // there is only one. An empty definition list therefore fails as well.
  if (!storages->default_storage) return core_config("storages.default is required");
  if (resolver.definitions_.count(*storages->default_storage) == 0) {
    return core_config(fmt::format("storages.default={} does not match any definition",
                                   *storages->default_storage));
  }
  resolver.default_storage_ = *storages->default_storage;
  resolver.has_storages_block_ = true;
  return resolver;
}

// Returns a copy, so the caller may keep it after the resolver is gone.
std::optional<StorageDefinition> find_storage_definition(const StorageResolver& resolver,
                                                         std::string_view storage_name) {
  const StorageDefinition* def = lookup(resolver, storage_name);
  if (def == nullptr) return std::nullopt;
  return *def;
}

Result<ResolvedLocation> resolve_storage_target(const StorageResolver& resolver,
                                                std::string_view entity_name,
                                                std::string_view label,
                                                const std::optional<std::string>& storage_name,
                                                std::string_view path) {
  // The default is used only when no name was written; a written but unknown name is an error, not
  // a reason to fall back.
  std::string name = storage_name ? *storage_name : resolver.default_storage();
  const StorageDefinition* def = lookup(resolver, name);
  if (def == nullptr) {
    std::string message =
        fmt::format("entity.name={} {} references unknown storage {}", entity_name, label, name);
    if (!resolver.has_storages_block()) message += " (no storages block)";
    return core_config(std::move(message));
  }
  // Built up front because resolve_on knows neither the entity nor the label; it is used only if a
  // remote uri meets a local storage.
  std::string not_local =
      fmt::format("entity.name={} {} must be a local path (got {})", entity_name, label, path);
  return resolve_on(resolver, *def, std::move(name), path, std::move(not_local));
}

Result<ResolvedLocation> resolve_state_path(const StorageResolver& resolver,
                                            std::string_view path) {
  // Takes the implicit local definition directly, bypassing the default storage, so state stays on
  // the local disk even when the default is a bucket.
  return resolve_on(resolver, implicit_local_definition(), "local", path,
                    fmt::format("entity.state.path must be a local path (got {})", path));
}

Result<ResolvedLocation> resolve_report_location(const StorageResolver& resolver,
                                                 const std::optional<std::string>& report_storage,
                                                 std::string_view report_path) {
  // The same choice as for entity targets, but the messages speak of report.storage and
  // report.path because no entity is involved.
  std::string name = report_storage ? *report_storage : resolver.default_storage();
  const StorageDefinition* def = lookup(resolver, name);
  if (def == nullptr) {
    std::string message = fmt::format("report.storage references unknown storage {}", name);
    if (!resolver.has_storages_block()) message += " (no storages block)";
    return core_config(std::move(message));
  }
  return resolve_on(resolver, *def, std::move(name), report_path,
                    fmt::format("report.path must be a local path (got {})", report_path));
}

// Slashes come off both ends of the prefix but only the front of the path: /raw/ and /in/ give
// raw/in/. This keeps doubled slashes from the seam.
std::string join_storage_prefix(const std::optional<std::string>& prefix, std::string_view path) {
  std::string_view p = prefix ? trim_slashes(*prefix) : std::string_view();
  std::string_view k = strip_leading_slashes(path);
  if (!p.empty() && !k.empty()) return fmt::format("{}/{}", p, k);
  // At least one side is empty here, so no separator is added; two empty sides give an empty key.
  return std::string(p.empty() ? k : p);
}

Result<std::string> resolve_s3_uri(const StorageDefinition& def, std::string_view path) {
  return resolve_bucket_uri(def, path, "s3", "s3");
}

Result<std::string> resolve_gcs_uri(const StorageDefinition& def, std::string_view path) {
  return resolve_bucket_uri(def, path, "gs", "gcs");
}

Result<std::string> resolve_adls_uri(const StorageDefinition& def, std::string_view path) {
  if (!def.account) {
    return core_config(fmt::format("storage {} requires account for type adls", def.name));
  }
  if (!def.container) {
    return core_config(fmt::format("storage {} requires container for type adls", def.name));
  }
  std::string key;
  if (std::optional<AbfsUri> full = split_abfs_uri(path)) {
    // Both parts must match, for the same reason as the bucket check: the same container name
    // under another account is a different place.
    if (full->container != *def.container || full->account != *def.account) {
      return core_config(fmt::format("storage {} adls account/container mismatch", def.name));
    }
    key = std::move(full->path);
  } else {
    key = join_storage_prefix(def.prefix, path);
  }
  return format_abfs_uri(*def.container, *def.account, key);
}

}  // namespace vayl
