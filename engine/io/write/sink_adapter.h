// Accepted sink adapters: one per accepted table format, found by format name, in the fixed order
// parquet, delta, iceberg. The FormatRegistry's accepted_sink_adapter serves this lookup to a run;
// validation asks it what a format supports.
//
// An adapter states what its format supports (write modes, storage types); its write operations
// (write_accepted, load_seed, after these three) arrive with the sinks. Adapters are static,
// stateless and shared by every thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/config/model.h"
#include "lib/base/result.h"

namespace vayl {

class AcceptedSinkAdapter {
 public:
  AcceptedSinkAdapter() = default;
  AcceptedSinkAdapter(const AcceptedSinkAdapter&) = delete;
  AcceptedSinkAdapter& operator=(const AcceptedSinkAdapter&) = delete;
  virtual ~AcceptedSinkAdapter() = default;
  virtual std::string_view format_name() const = 0;
  // The write modes the format supports, in its fixed order.
  virtual const std::vector<WriteMode>& supported_write_modes() const = 0;
  // The storage type words the format accepts, in its fixed order.
  virtual const std::vector<std::string>& supported_storage_types() const = 0;
};

// The adapter of exactly "parquet", "delta" or "iceberg". "duckdb" is a Config error saying that
// the format is not available in this build; any other name "unsupported accepted sink format: {}".
Result<const AcceptedSinkAdapter*> accepted_sink_adapter(std::string_view format);

}  // namespace vayl
