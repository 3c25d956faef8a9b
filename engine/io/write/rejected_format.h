// Rejected-row formats: the writers of rejected rows, found by format name. Only "csv" exists.
//
// Writers are static, stateless and shared by every thread; the write operation itself lives
// with the rejected outputs of the pipeline.
#pragma once

#include <string_view>

#include "lib/base/result.h"

namespace vayl {

class RejectedRowsWriter {
 public:
  virtual ~RejectedRowsWriter() = default;
  virtual std::string_view format_name() const = 0;
};

// The writer of exactly "csv"; any other name is a Config error
// "unsupported rejected sink format: {name}".
Result<const RejectedRowsWriter*> lookup_rejected_format(std::string_view format);

}  // namespace vayl
