#include "engine/io/write/format_registry.h"

#include "engine/io/read/source_formats.h"

namespace vayl {

Result<const InputAdapter*> BuildFormatRegistry::lookup_source_format(std::string_view name) const {
  return vayl::lookup_source_format(name);
}

Result<const AcceptedSinkAdapter*> BuildFormatRegistry::accepted_sink_adapter(
    std::string_view name) const {
  return vayl::accepted_sink_adapter(name);
}

Result<const RejectedSinkAdapter*> BuildFormatRegistry::check_rejected_format(
    std::string_view name) const {
  return lookup_rejected_format(name);
}

}  // namespace vayl
