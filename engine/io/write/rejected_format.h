// Rejected sink formats: the adapters that write rejected rows, found by format name. Only "csv"
// exists. The FormatRegistry's check_rejected_format serves this lookup to a run.
//
// Adapters are static, stateless and shared by every thread; the write operation arrives with the
// rejected outputs of the pipeline.
#pragma once

#include <string_view>

#include "lib/base/result.h"

namespace vayl {

class RejectedSinkAdapter {
 public:
  RejectedSinkAdapter() = default;
  RejectedSinkAdapter(const RejectedSinkAdapter&) = delete;
  RejectedSinkAdapter& operator=(const RejectedSinkAdapter&) = delete;
  virtual ~RejectedSinkAdapter() = default;
  virtual std::string_view format_name() const = 0;
};

// The adapter of exactly "csv"; any other name is a Config error
// "unsupported rejected sink format: {name}".
Result<const RejectedSinkAdapter*> lookup_rejected_format(std::string_view format);

}  // namespace vayl
