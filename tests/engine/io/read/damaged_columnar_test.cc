// Columnar inputs damaged anywhere: the whole read and the morsel reads of every format that
// stores binary pages (Parquet row groups, ORC stripes, Avro blocks) treat a damaged file as that
// file's unreadable input, never as an error of the call, and agree on what they report.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "engine/io/read/avro_reader.h"
#include "engine/io/read/morsel_read.h"
#include "engine/io/read/orc_reader.h"
#include "engine/io/read/parquet_reader.h"
#include "engine/io/read/read_output.h"
#include "tests/engine/io/read/read_test_util.h"

namespace vayl {
namespace {

using testing_read::fixture;
using testing_read::local_input;
using testing_read::TempDir;

std::string bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(DamagedColumnarInputs, AreUnreadableInputsAndTheMorselsAgreeWithTheWholeRead) {
  struct Case {
    const InputAdapter& adapter;
    std::string fixture;
  };
  const std::vector<Case> cases = {
      {parquet_input_adapter(), "pipeline_goldens/inputs/orders.parquet"},
      {orc_input_adapter(), "pipeline_goldens/inputs/orders.orc"},
      {orc_input_adapter(), "orc/codec_zstd.orc"},
      {avro_input_adapter(), "pipeline_goldens/inputs/orders.avro"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::string good = bytes_of(fixture(c.fixture));
    ASSERT_GT(good.size(), 64u) << c.fixture;
    SourceConfig source;
    source.format = std::string(c.adapter.format_name());
    source.path = "in";
    size_t unreadable = 0;
    // 16 bytes overwritten at 60 places spread over the file, header and footer included.
    for (size_t at = 0; at < good.size(); at += std::max<size_t>(1, good.size() / 60)) {
      SCOPED_TRACE(c.fixture + " damaged at " + std::to_string(at));
      std::string bad = good;
      for (size_t i = at; i < std::min(bad.size(), at + 16); ++i) bad[i] = char(0xA5);
      const LocalInputFile input = local_input(dir.write("damaged." + source.format, bad));
      auto whole = c.adapter.read_inputs(source, {input}, {}, std::nullopt, true);
      ASSERT_TRUE(whole.ok()) << whole.error().display();
      ASSERT_EQ(whole->size(), 1u);
      const ReadOutput& out = (*whole)[0];
      if (out.as_failed() != nullptr) ++unreadable;
      // The pipeline reads in morsels only what the column probe read.
      if (std::holds_alternative<FileReadError>(c.adapter.read_input_columns(source, input, {}))) {
        EXPECT_NE(out.as_failed(), nullptr);
        continue;
      }
      for (uint64_t bytes : {uint64_t(1), kDefaultMorselBytes}) {
        MorselOptions options;
        options.target_bytes = bytes;
        int64_t rows = 0;
        auto got = c.adapter.read_input_morsels(source, input, {}, std::nullopt, true, std::nullopt, options,
                                                [&](Morsel m) {
                                                  rows += m.typed.num_rows();
                                                  return ok_status();
                                                });
        ASSERT_TRUE(got.ok()) << bytes << ": " << got.error().display();
        if (const ReadOutput::Failed* failed = out.as_failed()) {
          ASSERT_TRUE(got->has_value()) << bytes << ": the whole read failed with " << failed->error;
          EXPECT_EQ(**got, failed->error) << bytes;
        } else {
          EXPECT_FALSE(got->has_value()) << bytes << ": " << **got;
          EXPECT_EQ(rows, out.as_read()->typed.num_rows()) << bytes;
        }
      }
    }
    EXPECT_GT(unreadable, 0u) << c.fixture;
  }
}

}  // namespace
}  // namespace vayl
