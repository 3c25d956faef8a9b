// Reading numeric settings from the environment.
//
// Thread-safe as far as std::getenv is (nothing here changes the environment).
#pragma once

#include <cstdint>
#include <optional>

namespace vayl {

// The value of the environment variable `name` when it is set to one or more ASCII digits (no
// sign, no blanks) that fit 64 bits; nothing when it is unset or anything else.
std::optional<std::uint64_t> env_u64(const char* name);
// The same rule applied to a variable's text (null when unset).
std::optional<std::uint64_t> env_u64_value(const char* text);

}  // namespace vayl
