// The GCS and ADLS providers are not part of this build yet: their builders refuse. S3 is built
// (s3_client.cc).
#include <fmt/format.h>

#include "engine/core/core_error.h"
#include "engine/io/storage/providers/cloud_builders.h"

namespace vayl {
namespace {

Error not_built(std::string_view type) {
  return core_storage(fmt::format("the {} storage provider is not built yet", type));
}

}  // namespace

bool cloud_provider_available(std::string_view type) { return type == "s3"; }

Result<std::unique_ptr<StorageClient>> build_gcs_client(const std::string&) {
  return not_built("gcs");
}

Result<std::unique_ptr<StorageClient>> build_adls_client(const StorageDefinition&) {
  return not_built("adls");
}

}  // namespace vayl
