#include "lib/base/env.h"

#include <cstdlib>
#include <string_view>

#include "lib/base/text.h"

namespace vayl {

std::optional<std::uint64_t> env_u64(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '+') return std::nullopt;
  return parse_u64_decimal(std::string_view(text));
}

}  // namespace vayl
