// LocalStorageClient: StorageClient over the local file system.
//
// Uris: every operation except list_objects and object_uri strips every leading "local://" from
// its uri and uses the rest as a path (relative paths are relative to the current directory).
// Uris the client makes are "local://" and the absolute, lexically normalised path.
//
// Version token of a file: "{length}:{mtime ns since the Unix epoch}" (0 before 1970). A
// conditional write never leaves the token it replaced: when the new content has the same
// length and the clock has not moved on, the new file's modification time is set just past the
// old one before it appears.
//
// The three versioned operations hold the local state lock (local_lock.h) of their path for
// their whole duration; the other seven take no lock. Writes of the versioned operations and
// copies go through a temporary sibling renamed into place, so no reader ever sees a partial
// file. "Absent" means the file does not exist; any other failure to read its metadata (a
// permission error, say) is an I/O error.
//
// Listing: a file prefix gives that file; a directory gives the files directly inside it (no
// recursion), sorted by uri bytes; a missing prefix gives nothing.
//
// Threading: no state; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "engine/io/storage/core/storage_client.h"
#include "engine/io/storage/providers/local_lock.h"

namespace vayl {

class LocalStorageClient final : public StorageClient {
 public:
  LocalStorageClient() = default;
  // For tests: a shorter lock timing.
  explicit LocalStorageClient(LocalLockTiming timing) : timing_(timing) {}

  Result<std::vector<ObjectEntry>> list_objects(std::string_view prefix) const override;
  Result<std::filesystem::path> download_to_file(
      std::string_view uri, const std::filesystem::path& directory) const override;
  Status upload_from_file(const std::filesystem::path& local_path,
                          std::string_view uri) const override;
  Result<std::string> object_uri(std::string_view key) const override;
  Status copy_object(std::string_view source_uri,
                     std::string_view destination_uri) const override;
  Status delete_object(std::string_view uri) const override;
  Result<bool> object_exists(std::string_view uri) const override;
  Result<std::optional<VersionedObject>> read_versioned(std::string_view uri) const override;
  Result<std::optional<std::string>> write_conditional(std::string_view uri,
                                                       const std::optional<std::string>& expected,
                                                       std::string_view content) const override;
  Result<std::optional<std::string>> delete_conditional(
      std::string_view uri, const std::optional<std::string>& expected) const override;

 private:
  LocalLockTiming timing_;
};

// `uri` with every leading "local://" removed.
std::string_view strip_local_prefix(std::string_view uri);

// "{length}:{mtime ns}" of an existing file, or the I/O error.
Result<std::string> local_version_token(const std::filesystem::path& path);

}  // namespace vayl
