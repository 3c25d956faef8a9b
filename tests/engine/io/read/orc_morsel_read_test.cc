#include <gtest/gtest.h>

#include <string>

#include "engine/io/read/orc_reader.h"
#include "tests/engine/io/read/morsel_test_util.h"

namespace vayl {
namespace {

using testing_read::col;
using testing_read::expect_morsels_match_whole;
using testing_read::fixture;

// Stripe runs give the whole read, projected, typed and raw (sparse raw), for
// the fixtures of every codec, nested columns, dictionaries and a file without rows.
TEST(OrcMorselRead, StripeRunsGiveTheWholeRead) {
  const std::vector<ColumnConfig> wide = {col("id", "int"), col("s"), col("d", "date"), col("ts", "datetime"),
                                          col("arr"), col("dec", "float")};
  for (std::string name : {"codec_none.orc", "codec_zstd.orc", "codec_snappy.orc", "dictionary.orc", "zero_rows.orc",
                           "binary.orc", "pre_epoch.orc"}) {
    SCOPED_TRACE(name);
    expect_morsels_match_whole(orc_input_adapter(), {}, fixture("orc/" + name), wide, std::nullopt, true, true);
    expect_morsels_match_whole(orc_input_adapter(), {}, fixture("orc/" + name), {col("ID", "int")},
                               std::string("lower"), false);
  }
}

}  // namespace
}  // namespace vayl
