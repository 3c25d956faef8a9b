// Places in storage: the ResolvedLocation of a configured path, the StorageTarget parsed from it,
// and the naming modes that place an output file relative to its target.
//
// A ResolvedLocation comes from storage resolution (engine/config/storage_resolution.h): the
// storage's name, the full uri and, exactly for local storages, the normalised local path.
// parse_storage_target turns it into one of four variants; object-store variants keep the parsed
// bucket/key (S3, GCS) or account/container/path (ADLS) besides the whole uri.
//
// Naming modes:
//   0 (TargetOrInside)  the target itself when it is file-like, else the file name inside it
//   1 (Inside)          the file name inside the target
//   2 (Beside)          beside a file-like target (inside its parent), else inside the target
//
// Pure functions; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lib/base/result.h"

namespace vayl {

struct ResolvedLocation {
  std::string storage;                              // name of the storage the path lives on
  std::string uri;                                  // the full uri
  std::optional<std::filesystem::path> local_path;  // present exactly for local storages
  bool operator==(const ResolvedLocation&) const = default;
};

struct StorageTarget {
  struct Local {
    std::string storage;
    std::string uri;
    std::string local_path;  // the resolved path as text
    bool operator==(const Local&) const = default;
  };
  struct S3 {
    std::string storage;
    std::string uri;
    std::string bucket;
    std::string key;
    bool operator==(const S3&) const = default;
  };
  struct Adls {
    std::string storage;
    std::string uri;
    std::string account;
    std::string container;
    std::string path;
    bool operator==(const Adls&) const = default;
  };
  struct Gcs {
    std::string storage;
    std::string uri;
    std::string bucket;
    std::string key;
    bool operator==(const Gcs&) const = default;
  };

  std::variant<Local, S3, Adls, Gcs> value;

  const std::string& storage() const;
  const std::string& uri() const;
  // "local", "s3", "adls" or "gcs".
  std::string_view type_word() const;
  bool is_local() const { return std::holds_alternative<Local>(value); }
  const Local* local() const { return std::get_if<Local>(&value); }
  bool operator==(const StorageTarget&) const = default;
};

enum class NamingMode { TargetOrInside = 0, Inside = 1, Beside = 2 };

// Local when the location has a local path; otherwise by the uri's scheme ("s3://", "abfs://",
// "gs://"). Fails with Config "unsupported storage uri: {}" for anything else (gcs://, abfss://
// and az:// included), or with the uri parser's error.
Result<StorageTarget> parse_storage_target(const ResolvedLocation& location);

// The uri of `relative` under an object-store target (join_key on its key or path), or the
// target's local path joined with `relative` by the platform's rules (an absolute `relative`
// replaces the base; no "local://" prefix, no normalisation).
std::string join_target_uri(const StorageTarget& target, std::string_view relative);

// Where an output file named `file_name` goes under `target` in `mode`: a uri for object stores,
// the local path text for local targets.
std::string target_output_uri(const StorageTarget& target, NamingMode mode,
                              std::string_view file_name);

// The local-path form of the naming modes: an empty base gives the file name alone.
std::filesystem::path output_local_path(const std::filesystem::path& base, NamingMode mode,
                                        std::string_view file_name);

}  // namespace vayl
