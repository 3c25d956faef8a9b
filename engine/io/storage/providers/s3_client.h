// S3StorageClient: the StorageClient of storages of type s3 (Amazon S3 and services speaking its
// API at another endpoint), over our own HTTP client and SigV4 signing.
//
// Every operation sends its requests on the caller's thread through the client's one HTTP handle
// and returns when they are done. Addressing is virtual-hosted by default and path-style when
// asked for, when the endpoint is an IP address, or when a bucket name holds a '.' over https.
// Credentials come from the AWS credential chain (lib/net/aws/credentials.h), looked up at the
// first request and again before temporary ones expire; the region from the configured one, then
// the chain, then "us-east-1". Certificates of the file AWS_CA_BUNDLE are trusted besides the
// system's when the settings name no extra CA file.
//
// A failed request is one of five kinds whose fixed texts end every message: "failed to construct
// request", "request has timed out", "dispatch failure", "response error", "service error". The
// service's own code and message are used only to classify, never shown.
//
// Threading: one thread at a time (the storage layer's rule); copying is disabled.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/io/storage/core/storage_client.h"
#include "lib/base/result.h"
#include "lib/net/aws/credentials.h"
#include "lib/net/http/http_client.h"

namespace vayl {

// What a failed S3 request was.
struct S3Failure {
  enum class Kind { Construct, Timeout, Dispatch, Response, Service };
  Kind kind = Kind::Service;
  long status = 0;   // Service only
  std::string code;  // Service only: the error code of the answer's body, when it had one
  // Timeout or Response only: a 2xx answer had begun and its body broke off.
  bool body_broken = false;
};

// The fixed text of the failure's kind.
std::string_view s3_failure_text(const S3Failure& failure);
// A service error with code NoSuchKey or NotFound, or status 404.
bool is_s3_not_found(const S3Failure& failure);
// A service error with code PreconditionFailed or ConditionalRequestConflict, or status 412/409.
bool is_s3_precondition_failed(const S3Failure& failure);

// "YYYY-MM-DDTHH:MM:SS[.ffffff]Z" of an S3 timestamp text (fraction to whole microseconds, its
// trailing zeros removed); nothing when the text is not such a timestamp.
std::optional<std::string> s3_time_text(std::string_view listed);

struct S3Settings {
  std::string bucket;
  std::optional<std::string> region;
  std::optional<std::string> endpoint;  // verbatim, e.g. "http://127.0.0.1:9000"
  std::optional<bool> path_style_access;
  http::ClientOptions http;             // plain http is allowed for a configured endpoint
                                        // extra_ca_file: else AWS_CA_BUNDLE of the environment
  aws::Environment environment = aws::Environment::process();
};

Result<std::unique_ptr<StorageClient>> make_s3_client(S3Settings settings);

}  // namespace vayl
