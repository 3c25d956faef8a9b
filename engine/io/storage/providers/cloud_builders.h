// Builders of the object-store clients (S3, GCS, ADLS) that the client cache calls, and whether
// this build has each provider.
//
// The providers are separate from the storage layer. Until a provider is part of the build,
// cloud_provider_available answers false for its type word and the client cache refuses storages
// of that type with a message naming the storage; the builders then fail with a Storage error
// saying the same.
//
// Threading: the builders may run on any thread; each client they return owns its runtime.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/config/model.h"
#include "engine/io/storage/core/storage_client.h"
#include "lib/base/result.h"

namespace vayl {

// True when this build can make clients for `type` ("s3", "gcs" or "adls").
bool cloud_provider_available(std::string_view type);

Result<std::unique_ptr<StorageClient>> build_s3_client(const std::string& bucket,
                                                       const std::optional<std::string>& region,
                                                       const std::optional<std::string>& endpoint,
                                                       std::optional<bool> path_style_access);
Result<std::unique_ptr<StorageClient>> build_gcs_client(const std::string& bucket);
Result<std::unique_ptr<StorageClient>> build_adls_client(const StorageDefinition& definition);

}  // namespace vayl
