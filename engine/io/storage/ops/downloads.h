// Bridges between storage and the readers and writers, which work on local files only.
//
// download_input gives an input a local path: a local input is read in place; a remote one is
// copied into the entity's temporary directory by its storage client (object stores name copies
// with local_download_path, so two inputs never share a copy).
//
// write_output_to_target writes one output through `writer` (an operation that writes the
// output at a given local path, creating what it needs, and returns that path): in place under
// a local target (naming mode applied to the local path, parent directories created first), or
// into the temporary directory and then uploaded to target_output_uri for object stores.
// The output's file name must be a plain name: one that is empty, "." or "..", or that holds
// '/' or '\', is refused with a Config error so that no output leaves its directory.
//
// Errors: Run "storage client required to download {}", "temp_dir required to download {}";
// Storage "entity.name={} missing temp dir for {} output"; Config "output file name {} is not
// a plain file name"; I/O errors, writer, client lookup and upload errors unchanged.
// Thread: the entity's thread; no state.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/config/model.h"
#include "engine/config/storage_resolution.h"
#include "engine/core/storage/location.h"
#include "engine/io/storage/core/storage_client.h"
#include "engine/io/storage/ops/input_file.h"
#include "engine/io/storage/providers/client_cache.h"
#include "lib/base/result.h"

namespace vayl {

using OutputWriter =
    std::function<Result<std::filesystem::path>(const std::filesystem::path& destination)>;

Result<LocalInputFile> download_input(InputFile input, const StorageClient* source_client,
                                      const std::optional<std::filesystem::path>& temp_dir);

Result<std::string> write_output_to_target(const StorageTarget& target, NamingMode mode,
                                           std::string_view file_name,
                                           const std::optional<std::filesystem::path>& temp_dir,
                                           StorageClientCache& cache,
                                           const StorageResolver& resolver,
                                           const EntityConfig& entity, const OutputWriter& writer);

// Whether `name` is usable as one file name inside a directory (see above).
bool is_plain_file_name(std::string_view name);

}  // namespace vayl
