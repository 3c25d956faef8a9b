// Small pieces the GCS and ADLS clients share: the extra CA file their HTTP clients trust and the
// text of an object's modification time in listings.
//
// Threading: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/net/http/http_client.h"

namespace vayl {

// Sets http.extra_ca_file, when unset, from VAYL_CA_BUNDLE, else AWS_CA_BUNDLE, of `env` (any
// environment with `std::optional<std::string> var(std::string_view) const`).
template <class Environment>
void default_extra_ca_file(http::ClientOptions& http, const Environment& env) {
  if (http.extra_ca_file) return;
  if (auto bundle = env.var("VAYL_CA_BUNDLE")) {
    http.extra_ca_file = *bundle;
  } else if (auto aws_bundle = env.var("AWS_CA_BUNDLE")) {
    http.extra_ca_file = *aws_bundle;
  }
}

// "YYYY-MM-DD H:MM:SS.f +00:00:00" of an RFC 3339 time (the fraction to nanoseconds, its trailing
// zeros removed, at least one digit; years beyond 9999 with a sign); nothing when the text is not
// such a time.
std::optional<std::string> listing_time_text(std::string_view rfc3339);

}  // namespace vayl
