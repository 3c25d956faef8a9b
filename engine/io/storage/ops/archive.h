// Archiving processed inputs: each archived input is copied under the archive target with a
// name that records the run and the source, then deleted from its source.
//
// archive_file_name: "{base}__run-{run}__src-{hash}{ext}", at most 255 bytes. run is the run id
// sanitised (sanitize_file_name), '_' trimmed from both ends, "run" when empty, and when longer
// than 48 characters its first 48, '_' and 8 hex digits of the FNV-1a 64 hash of the run id as
// given. hash is the FNV-1a 64 of the input's uri in 16 hex digits. ext is "." and the name's
// extension when there is one; base is the rest of the name (its last component), cut at a
// character boundary so that the whole name fits.
//
// archive_location: "{entity name without surrounding '/'}/{archive name}" (the name alone when
// the trimmed entity name is empty). archive_input_file refuses a location with a ".." or "."
// component, a '\' or a ':' (Config "entity.name={} archive location {} leaves the archive
// target"), so that neither an entity name nor a listed file name can place a copy outside the
// archive target.
//
// Errors of archive_input_file: the client cache's error; the copy error unchanged (the input
// stays); Run "entity.name={} archive delete failed for {}: {}" (the copy stays).
// Thread: the entity's thread; no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/config/model.h"
#include "engine/config/storage_resolution.h"
#include "engine/core/storage/location.h"
#include "engine/io/storage/ops/input_file.h"
#include "engine/io/storage/providers/client_cache.h"
#include "lib/base/result.h"

namespace vayl {

std::string archive_file_name(std::string_view input_file_name, std::string_view run_id,
                              std::string_view input_uri);

std::string archive_location(std::string_view entity_name, std::string_view input_file_name,
                             std::string_view run_id, std::string_view input_uri);

// The archived uri, or nothing when there is no archive target.
Result<std::optional<std::string>> archive_input_file(StorageClientCache& cache,
                                                      const StorageResolver& resolver,
                                                      std::string_view run_id,
                                                      const EntityConfig& entity,
                                                      const std::optional<StorageTarget>& archive,
                                                      const InputFile& input);

}  // namespace vayl
