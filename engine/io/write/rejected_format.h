// Rejected-row formats: the writer of an entity's rejected rows (RejectedSinkAdapter), found by
// format name. Only "csv" exists.
// The FormatRegistry's check_rejected_format serves this lookup to a run.
//
// write_rejected writes the rejected rows of one input as one CSV part file in the rejected
// directory (or under the rejected prefix of an object store): in overwrite mode the CSV part
// files already there are removed first and the file is "part-00000.csv"; in every other mode it
// is "part-{uuid}.csv" and nothing is removed. Files that are not CSV part files (errors files,
// copied inputs) are never touched.
//
// Threading: adapters are static, stateless and shared by every thread; a write runs on the
// entity's thread with the request's client cache.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/config/model.h"
#include "engine/config/storage_resolution.h"
#include "engine/core/storage/location.h"
#include "engine/io/storage/providers/client_cache.h"
#include "engine/io/write/output_writers.h"
#include "lib/base/result.h"
#include "lib/frame/frame.h"

namespace vayl {

// One rejected write; everything is borrowed for the call.
struct RejectedWriteRequest {
  const StorageTarget& target;         // the entity's rejected target
  RejectedRows rows;                   // the rejected rows of one input, slice by slice
  StorageClientCache& storage_clients;  // the run's clients
  const StorageResolver& storages;
  const EntityConfig& entity;
  const std::optional<std::filesystem::path>& temp_dir;
  // Overwrite only for the entity's first rejected write when its mode is overwrite.
  WriteMode write_mode;
};

class RejectedSinkAdapter {
 public:
  RejectedSinkAdapter() = default;
  RejectedSinkAdapter(const RejectedSinkAdapter&) = delete;
  RejectedSinkAdapter& operator=(const RejectedSinkAdapter&) = delete;
  virtual ~RejectedSinkAdapter() = default;
  virtual std::string_view format_name() const = 0;
  // Writes the request's rows and returns the written location (a local path as text, or an
  // object uri). Errors: the overwrite preparation's (bucket-root refusals included), Io
  // "rejected csv write failed: {}", write_output_to_target's, I/O errors unchanged.
  virtual Result<std::string> write_rejected(const RejectedWriteRequest& request) const = 0;
};

// The adapter of exactly "csv"; any other name is a Config error
// "unsupported rejected sink format: {name}".
Result<const RejectedSinkAdapter*> lookup_rejected_format(std::string_view format);

}  // namespace vayl
