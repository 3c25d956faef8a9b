// The source format names, compared byte for byte and case-sensitively. Validation accepts exactly
// these; format lookup maps each to its input adapter.
#pragma once

#include <array>
#include <string_view>

namespace vayl {

inline constexpr std::array<std::string_view, 9> kSourceFormatNames = {
    "csv", "tsv", "orc", "xml", "json", "xlsx", "avro", "parquet", "fixed"};

inline bool is_source_format_name(std::string_view name) {
  for (std::string_view known : kSourceFormatNames) {
    if (known == name) return true;
  }
  return false;
}

}  // namespace vayl
