// The mixed frame of the Parquet benchmarks: ids, small and wide integers, prices, categories, free
// text, dates, datetimes, flags and decimals, with a few percent nulls; deterministic.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/base/parallel.h"
#include "lib/frame/column.h"
#include "lib/frame/frame.h"

namespace vayl::bench {

// Columns are filled in parallel, but each one depends only on its index and the row count, so the
// frame is the same for any number of threads.
inline frame::Frame make_mixed_frame(int64_t rows) {
  std::vector<std::string> names = {"id", "qty", "price", "category", "comment", "day", "ts", "flag", "amount"};
  std::vector<frame::Column> cols(names.size());
  parallel_for(int64_t(names.size()), 1, [&](int64_t b, int64_t e) {
    for (int64_t c = b; c < e; ++c) {
      // A generator per column, seeded from its index (1 for id, 7920 for qty), keeps values
      // independent of scheduling.
      std::mt19937_64 rng(uint64_t(c) * 7919 + 1);
      static const char* cats[] = {"books", "garden", "toys", "electronics", "food", "clothing", "music", "sport"};
      using frame::DataType;
      DataType types[] = {DataType::int64(), DataType::int32(), DataType::float64(), DataType::text(),
                          DataType::text(), DataType::date(), DataType::datetime(frame::TimeUnit::Micro),
                          DataType::boolean(), DataType::decimal(12, 2)};
      frame::ColumnBuilder bld(types[c], rows);
      for (int64_t i = 0; i < rows; ++i) {
        uint64_t r = rng();
        // About 2% of rows become null, and id never does. The same draw also makes the value, so
        // qty never holds a multiple of 50: r = 1050 gives a null, not 50.
        if (c > 0 && r % 50 == 0) {
          bld.append_null();
          continue;
        }
        switch (c) {
          case 0: bld.append_value<int64_t>(i); break;
          case 1: bld.append_value<int32_t>(int32_t(r % 1000)); break;
          case 2: bld.append_value<double>(double(r % 100000) / 100.0); break;
          case 3: bld.append_text(cats[r % 8]); break;
          case 4: bld.append_text(fmt::format("order {} note {:x}", i, r >> 40)); break;
          case 5: bld.append_value<int32_t>(int32_t(18000 + r % 3000)); break;
          // The step exceeds the jitter of at most 999, so non-null timestamps strictly increase.
          case 6: bld.append_value<int64_t>(int64_t(1600000000000000LL + int64_t(i) * 1000003 + int64_t(r % 1000))); break;
          case 7: bld.append_bool(r & 1); break;
          // Unscaled value: at scale 2, 1234567 stands for 12345.67.
          case 8: bld.append_value<frame::int128>(frame::int128(r % 10000000)); break;
        }
      }
      // Each index writes its own preallocated slot, so no lock is needed.
      cols[size_t(c)] = bld.finish();
    }
  });
  return frame::Frame(names, cols);
}

}  // namespace vayl::bench
