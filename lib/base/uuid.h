// Random UUIDs (version 4) and time-ordered UUIDs (version 7), from OpenSSL's random generator,
// in the canonical lower-case 8-4-4-4-12 form.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace vayl {

std::string uuid_v4();
// Milliseconds since the Unix epoch in the first 48 bits, then random bits.
std::string uuid_v7();
// The same, for a given time (used by tests).
std::string uuid_v7_at(int64_t unix_ms);

}  // namespace vayl
