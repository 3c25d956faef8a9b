// Parsing of CSV field texts into typed column values.
//
// Each parser gives exactly the value of the non-strict cast from text (lib/frame/compute.h
// parse_*): a few plain forms that every accepted spelling agrees on (digits with an optional
// '-', a decimal point, YYYY-MM-DD) are decoded here directly because they are the bulk of real
// data; every other text goes to the frame's own parser. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "lib/frame/column.h"
#include "lib/frame/types.h"

namespace vayl::csv {

std::optional<int64_t> parse_int64_value(std::string_view text);
std::optional<uint64_t> parse_uint64_value(std::string_view text);
std::optional<double> parse_float64_value(std::string_view text);
std::optional<int32_t> parse_date_value(std::string_view text);

}  // namespace vayl::csv
