// InputFile: one input of an entity, as input resolution finds it; LocalInputFile: the same
// input made readable at a local path (downloads.h).
//
// An input's uri is its identity and its key in the ingestion state: for cloud inputs the listed
// object's uri; for local inputs "local://" and the absolute normalised path (or the normalised
// path text when no client could say). It must stay the same from run to run.
//
// Plain values; no threading concerns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vayl {

struct InputFile {
  std::optional<std::uint64_t> size;         // bytes, from metadata or the listing
  std::string uri;                           // identity of the input
  std::string file_name;                     // last component; the entity's name when none
  std::string stem;                          // file_name without its last extension
  std::optional<std::string> last_modified;  // RFC 3339 (local) or the provider's own text
  bool operator==(const InputFile&) const = default;
};

struct LocalInputFile : InputFile {
  std::filesystem::path local_path;  // where the readers find the content
  bool downloaded = false;           // true when local_path is a copy in the temporary directory
  bool operator==(const LocalInputFile&) const = default;
};

}  // namespace vayl
