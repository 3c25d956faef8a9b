// RestCatalogClient: the Iceberg REST catalog protocol at the JSON level — configuration,
// namespaces, tables (exists, load, create, drop) and table commits with requirements and
// updates — over our HTTP client. Table metadata is handed back as the service's JSON text; the
// Iceberg table code reads and builds it.
//
// Authentication, from the catalog properties:
//   "token"       a bearer token sent as is;
//   "credential"  OAuth2 client credentials "client_id:client_secret" (or only a secret), exchanged
//                 at "oauth2-server-uri" (else {uri}/v1/oauth/tokens) for a bearer token with the
//                 "scope" (else "catalog"); the token is kept and renewed before it expires.
// Bearer tokens and secrets travel over https only (a connection that would send them over plain
// http is refused), are never logged and never appear in an error text; the http client never
// follows redirects.
//
// Errors: plain messages "{operation} failed: {cause}", the cause being the HTTP status with the
// service's error message and type ("status 404 (NoSuchTableException): Table does not exist"), or
// the transport failure's description. A commit reports its outcome apart: committed, refused for a
// failed requirement (409), or unknown (5xx, a dropped connection), so that the caller never
// retries a commit that may have been applied.
//
// Threading: every operation may be called from several threads at once. Copying is disabled.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/formats/json/writer.h"
#include "lib/net/http/http_client.h"
#include "lib/net/http/token_cache.h"

namespace vayl::iceberg_rest {

// The catalog properties the client acts on (see the top of this file) and the HTTP options.
struct RestCatalogProperties {
  std::string uri;
  std::optional<std::string> warehouse;
  std::optional<std::string> token;
  std::optional<std::string> credential;
  std::optional<std::string> oauth2_server_uri;
  std::optional<std::string> scope;
  http::ClientOptions http;
};

// What a commit came to.
struct CommitOutcome {
  enum class Kind { kCommitted, kConflict, kUnknown };
  Kind kind = Kind::kCommitted;
  std::string body;   // kCommitted: the CommitTableResponse (metadata-location, metadata)
  std::string cause;  // kConflict, kUnknown: the failure's description
};

class RestCatalogClient {
 public:
  // Reads the catalog's configuration (GET {uri}/v1/config, with the warehouse) and takes its
  // prefix; fetches the first OAuth2 token when client credentials are given.
  static Result<std::unique_ptr<RestCatalogClient>> connect(RestCatalogProperties properties);
  RestCatalogClient(const RestCatalogClient&) = delete;
  RestCatalogClient& operator=(const RestCatalogClient&) = delete;

  Result<bool> namespace_exists(std::string_view ns) const;
  Status create_namespace(std::string_view ns) const;
  Result<bool> table_exists(std::string_view ns, std::string_view table) const;
  // The LoadTableResult text, or nothing when the table does not exist.
  Result<std::optional<std::string>> load_table(std::string_view ns, std::string_view table) const;
  // POST of a CreateTableRequest; the LoadTableResult text.
  Result<std::string> create_table(std::string_view ns, const json::Value& request) const;
  // The same with the request as JSON text.
  Result<std::string> create_table_json(std::string_view ns, std::string request_json) const;
  Status drop_table(std::string_view ns, std::string_view table, bool purge) const;
  // POST of a CommitTableRequest {"identifier", "requirements", "updates"}.
  Result<CommitOutcome> commit_table(std::string_view ns, std::string_view table, const json::Value& requirements,
                                     const json::Value& updates) const;
  // The same with the requirements and updates as JSON array texts.
  Result<CommitOutcome> commit_table_json(std::string_view ns, std::string_view table, std::string_view requirements_json,
                                     std::string_view updates_json) const;

  // The prefix the catalog's configuration named ("" when none).
  const std::string& prefix() const { return prefix_; }

 private:
  RestCatalogClient(RestCatalogProperties properties, std::unique_ptr<http::Client> http);
  Result<http::Response> send(const std::string& method, const std::string& url, std::string body) const;
  std::string table_url(std::string_view ns, std::string_view table) const;
  std::string namespace_url(std::string_view ns) const;
  Result<std::string> fetch_token() const;

  RestCatalogProperties properties_;
  std::unique_ptr<http::Client> http_;
  std::string base_;    // uri without trailing "/"
  std::string prefix_;  // "" or "{prefix}/"
  std::unique_ptr<http::BearerTokenCache> tokens_;
};

// "status {code} ({type}): {message}" of a failed answer with an ErrorModel body, else
// "status {code}" (the body is not shown: it may echo the request).
std::string rest_failure_text(const http::Response& response);

}  // namespace vayl::iceberg_rest
