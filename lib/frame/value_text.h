// Internal: the writers behind the text forms of typed values (see README.md). Each writes into
// a caller's buffer of at least kMaxValueText bytes and returns the number of bytes written, so
// the casts to text never allocate per value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/frame/column.h"
#include "lib/frame/types.h"

namespace vayl::frame::detail {

inline constexpr size_t kMaxValueText = 96;

size_t write_int64(char* out, int64_t v);
size_t write_uint64(char* out, uint64_t v);
size_t write_float64(char* out, double v);
size_t write_float32(char* out, float v);
size_t write_date(char* out, int32_t days);
size_t write_time(char* out, int64_t ns);
size_t write_datetime(char* out, int64_t value, TimeUnit unit);
size_t write_decimal(char* out, int128 unscaled, uint8_t scale);

// The parsers behind parse_int64, parse_uint64 and parse_date, with an out parameter (the
// column kernels call these; they avoid returning optionals through memory).
bool parse_int64_into(std::string_view text, int64_t* out);
bool parse_uint64_into(std::string_view text, uint64_t* out);
bool parse_date_into(std::string_view text, int32_t* out);

// Units of `unit` per second: 1000, 1000000 or 1000000000.
int64_t units_per_second(TimeUnit unit);

}  // namespace vayl::frame::detail
