// AWS Signature Version 4, header form: the canonical request, the string to sign, the signing
// key and the Authorization header of one request.
//
// The payload is either signed (its SHA-256 in hex) or "UNSIGNED-PAYLOAD"; the caller puts the
// chosen value into x-amz-content-sha256 itself when the service wants it (S3 does). Header names
// are compared case-insensitively and their values trimmed, with inner runs of blanks folded to
// one; query parameters are sorted by encoded name, then value.
//
// The secret key enters only the signing key; no text built here other than the signature
// depends on it, and nothing is logged.
//
// Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vayl::aws {

inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty when none
};

struct SigningInput {
  std::string method;
  std::string canonical_uri;  // the path as sent, already percent-encoded
  std::vector<std::pair<std::string, std::string>> query;  // decoded names and values
  std::vector<std::pair<std::string, std::string>> headers;  // every header to sign, host included
  std::string payload_hash;   // hex SHA-256 of the body, or kUnsignedPayload
  std::string amz_date;       // "YYYYMMDDTHHMMSSZ"
  std::string region;
  std::string service;
};

struct Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;
  std::string signature;      // hex
  std::string authorization;  // the Authorization header's value
};

Signature sign_v4(const SigningInput& input, const Credentials& credentials);

// Query string in canonical form ("a=1&b=2", names and values percent-encoded, sorted).
std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query);

std::string sha256_hex(std::string_view bytes);
// "YYYYMMDDTHHMMSSZ" of the current time.
std::string amz_date_now();

}  // namespace vayl::aws
