#include "engine/io/write/rejected_format.h"

#include <fmt/format.h>

#include "engine/core/core_error.h"

namespace vayl {
namespace {

class CsvRejectedSinkAdapter final : public RejectedSinkAdapter {
 public:
  std::string_view format_name() const override { return "csv"; }
};

}  // namespace

Result<const RejectedSinkAdapter*> lookup_rejected_format(std::string_view format) {
  static const CsvRejectedSinkAdapter csv;
  if (format == "csv") return static_cast<const RejectedSinkAdapter*>(&csv);
  return core_config(fmt::format("unsupported {}: {}", "rejected sink format", format));
}

}  // namespace vayl
