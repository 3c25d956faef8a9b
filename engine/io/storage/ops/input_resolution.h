// Input resolution: the ordered list of input files of an entity's source.
//
// Local sources: a path naming one file gives that file; a path with '*', '?' or '[' is a glob;
// a directory is expanded with the `glob` option or the format's default patterns (through "**"
// when `recursive` is set). Cloud sources: one listing under the key's literal prefix, filtered
// by the key's glob ('*' and '?' never cross '/'), by the format's suffixes in any letter case,
// and never below a ".vayl" directory (where the ingestion state lives). Local expansion skips
// ".vayl" directories as well, so a state file never becomes an input. Results are sorted by
// their text, byte order.
//
// Errors are CoreErrors with the texts of each function below; a client's listing error is
// passed on unchanged. Thread-safe; no state.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config/model.h"
#include "engine/core/storage/location.h"
#include "engine/io/storage/core/storage_client.h"
#include "engine/io/storage/ops/input_file.h"
#include "lib/base/result.h"

namespace vayl {

// What local resolution returns: the paths, and whether they came from a pattern (a glob or a
// directory) rather than from one named file.
struct LocalInputPaths {
  std::vector<std::filesystem::path> paths;
  bool from_pattern = false;
};

struct InputResolution {
  std::vector<InputFile> files;   // empty in list-only mode
  std::vector<std::string> uris;  // every matched input's uri, in order
  bool single_file = false;       // the local source path named one existing file directly
};

// "*" and the suffix with each ASCII letter as a class of its lower and upper case:
// ".csv" gives "*.[cC][sS][vV]".
std::string suffix_glob_pattern(std::string_view suffix);

// Expands a glob over the file system: sorted, normalised paths of files (not directories).
// Fails with Config "invalid glob pattern {}: {}" or "glob match failed for {}: {}".
// Directories named ".vayl" are never entered by a wildcard or "**".
Result<std::vector<std::filesystem::path>> glob_local_files(std::string_view pattern);

// Local resolution of `source.path` against `base_dir` with `default_globs`. Fails with Run
// "entity.name={} source.storage={} no input files matched (base_path={}, glob={},
// recursive={})" or a glob error.
Result<LocalInputPaths> resolve_local_inputs(const std::filesystem::path& base_dir,
                                             std::string_view entity_name,
                                             const SourceConfig& source,
                                             std::string_view storage_name,
                                             const std::vector<std::string>& default_globs);

// The adapter operations that resolution needs. The storage layer knows no source format: the
// readers' overload of resolve_input_files (engine/io/read/input_adapter.h) fills these from an
// InputAdapter, tests fill them directly.
struct InputResolutionHooks {
  std::function<Result<LocalInputPaths>(const std::filesystem::path& base_dir,
                                        std::string_view entity_name, const SourceConfig& source,
                                        std::string_view storage_name)>
      resolve_local;
  std::function<Result<std::vector<std::string>>()> default_suffixes;
};

// Lists and filters a cloud source. `location` is "bucket={}" or "container={}, account={}".
// Fails with Run "entity.name={} source.storage={} invalid cloud source path ({}, path={}): {}"
// or "entity.name={} source.storage={} no input objects matched ({}, prefix={}, {},
// suffixes={})".
Result<InputResolution> list_cloud_inputs(
    const StorageClient& client, std::string_view key,
    const std::function<Result<std::vector<std::string>>()>& default_suffixes,
    const EntityConfig& entity, std::string_view storage_name, std::string_view location,
    bool list_only);

// The inputs of an entity, by the kind of its source target. A cloud target without a client
// fails with Run "{} storage client missing" ("s3", "adls", "gcs").
Result<InputResolution> resolve_input_files(const std::filesystem::path& base_dir,
                                           const EntityConfig& entity,
                                           const InputResolutionHooks& hooks,
                                           const StorageTarget& source_target, bool list_only,
                                           const StorageClient* source_client);

// A local input record for a resolved path: metadata (size, RFC 3339 modification time; left
// absent when unreadable), names from the path as resolved, uri from the client's object_uri
// of the normalised path (its text when there is no client or object_uri fails).
InputFile local_input_file(const std::filesystem::path& resolved, std::string_view entity_name,
                           const StorageClient* client);

// The uri of a resolved local path, as above.
std::string local_input_uri(const std::filesystem::path& resolved, const StorageClient* client);

// RFC 3339 in UTC with the fraction only when not zero; nothing outside the years 0 to 9999.
std::optional<std::string> format_file_time(std::filesystem::file_time_type time);

// The last component of an object key ('/' and '\' both separate; trailing ones ignored), lossy
// UTF-8; nothing when there is none or it is "." or "..".
std::optional<std::string> key_file_name(std::string_view key);

}  // namespace vayl
