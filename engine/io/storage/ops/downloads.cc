/*
 * Connects storage locations with code that can only read or write local files. Inbound,
 * download_input leaves a local input where it is and fetches a remote one into the temporary
 * directory. Outbound, write_output_to_target lets the writer produce a local file, which is
 * either the final output or a staging copy that is then uploaded. A temporary directory is needed
 * only on the remote paths.
 */
#include "engine/io/storage/ops/downloads.h"

#include <fmt/format.h>

#include "engine/core/core_error.h"
#include "lib/base/path.h"
#include "engine/core/storage/uri_check.h"
#include "engine/io/storage/providers/local_client.h"

namespace fs = std::filesystem;

namespace vayl {

bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos;
}

Result<LocalInputFile> download_input(InputFile input, const StorageClient* client,
                                      const std::optional<fs::path>& temp_dir) {
  LocalInputFile out;
  // Assigns just the InputFile part of the result. The parameter has been moved from after this,
  // which is why the code below reads out.uri and not input.uri.
  static_cast<InputFile&>(out) = std::move(input);
  // A local input returns before client and temp_dir are looked at, so callers may pass null and
  // nullopt for it.
  if (!is_remote_uri(out.uri)) {
    out.local_path = fs::path(std::string(strip_local_prefix(out.uri)));
    out.downloaded = false;
    return out;
  }
  if (client == nullptr) {
    return core_run(fmt::format("storage client required to download {}", out.uri));
  }
  if (!temp_dir) return core_run(fmt::format("temp_dir required to download {}", out.uri));
  VAYL_ASSIGN_OR_RETURN(out.local_path, client->download_to_file(out.uri, *temp_dir));
  out.downloaded = true;
  return out;
}

Result<std::string> write_output_to_target(const StorageTarget& target, NamingMode mode,
                                           std::string_view file_name,
                                           const std::optional<fs::path>& temp_dir,
                                           StorageClientCache& cache,
                                           const StorageResolver& resolver,
                                           const EntityConfig& entity, const OutputWriter& writer) {
  // Checked ahead of the branch because both the local path and the temporary path are built from
  // this name; a name such as "../x" would otherwise climb out of either directory.
  if (!is_plain_file_name(file_name)) {
    return core_config(fmt::format("output file name {} is not a plain file name", file_name));
  }
  if (const auto* local = target.local()) {
    fs::path out = output_local_path(fs::path(local->local_path), mode, file_name);
    VAYL_TRY(ensure_parent_dir(out));
    // The path the writer reports is dropped; only its error matters, and the caller gets the path
    // computed here.
    VAYL_TRY(writer(out));
    return out.string();
  }
  if (!temp_dir) {
    return core_storage(fmt::format("entity.name={} missing temp dir for {} output", entity.name,
                                    target.type_word()));
  }
  fs::path local_path = *temp_dir / std::string(file_name);
  VAYL_TRY(writer(local_path));
  // The client is looked up only after the writer has succeeded, so a lookup or upload error
  // leaves the written file in the temporary directory. Nothing here removes it after a successful
  // upload either.
  VAYL_ASSIGN_OR_RETURN(const StorageClient* client,
                        storage_client_for_entity(cache, resolver, target.storage(), entity));
  std::string uri = target_output_uri(target, mode, file_name);
  VAYL_TRY(client->upload_from_file(local_path, uri));
  return uri;
}

}  // namespace vayl
