// Decimals: unbounded zig-zag base-128 varints (DATA) and each value's scale (SECONDARY, signed),
// brought to the column's scale.
#include <fmt/format.h>
#include "lib/base/int128.h"

#include "lib/formats/orc/encoding/rle.h"
#include "lib/formats/orc/reader/column_readers.h"

namespace vayl::orc {

namespace {

using int128 = frame::int128;
using uint128 = vayl::uint128;

}  // namespace

// Decodes non_null values into a dense array, then lets scatter() spread them over the count
// slots.
Result<frame::Column> read_decimal(StripeContext& ctx, uint32_t column, int64_t count, const Present& present) {
  VAYL_ASSIGN_OR_RETURN(frame::DataType type, orc_frame_type(ctx.types[column]));
  VAYL_ASSIGN_OR_RETURN(auto data, ctx.streams.required(column, StreamKind::Data, "DATA"));
  VAYL_ASSIGN_OR_RETURN(auto secondary, ctx.streams.required(column, StreamKind::Secondary, "SECONDARY"));
  // Each value needs an entry in both streams, so the smaller one sets the limit.
  VAYL_TRY(check_count(present.non_null, std::min(data.size(), secondary.size()), column));
  const size_t n = size_t(present.non_null);
  std::vector<int64_t> scales(n);
  VAYL_TRY(make_int_rle_decoder(secondary, true, ctx.streams.is_v2(column))->next(scales.data(), n));
  std::vector<int128> values(n);
  size_t at = 0;
  auto too_wide = [&] { return Error::message(fmt::format("orc column {} has a decimal beyond 38 digits", column)); };
  for (size_t i = 0; i < n; ++i) {
    uint128 z = 0;
    int shift = 0;
    for (;;) {
      if (at >= data.size()) return Error::message(fmt::format("orc column {} ends inside a decimal", column));
      uint8_t b = data[at++];
      // Eighteen bytes supply 126 bits, so the nineteenth may add only two more, a payload of at
      // most 3. Testing before the shift keeps it below the width of the type.
      if (shift >= 128 || (shift == 126 && (b & 0x7F) > 3)) return too_wide();
      z |= uint128(b & 0x7F) << shift;
      shift += 7;
      if ((b & 0x80) == 0) break;
    }
    // Undoes zig-zag: z = 4 gives 2, and z = 3 gives 1 ^ -1 = -2.
    int128 v = int128(z >> 1) ^ -int128(z & 1);
    // To the column's scale: multiply up, or divide down (truncating) for values stored finer.
    int64_t diff = int64_t(type.scale) - scales[i];
    // For column scale 2, a value 5 stored at scale 0 has diff 2 and becomes 500; 12399 stored at
    // scale 4 has diff -2 and becomes 123.
    if (diff > 38 || diff < -38) return too_wide();
    for (; diff > 0; --diff) {
      // Tested before multiplying, because signed overflow could not be detected afterwards.
      if (v > kInt128Max / 10 || v < -(kInt128Max / 10)) return too_wide();
      v *= 10;
    }
    for (; diff < 0; ++diff) v /= 10;
    values[i] = v;
  }
  return scatter<int128>(type, values, present, count);
}

}  // namespace vayl::orc
