#include "engine/io/write/streamed_write.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/frame/compute.h"
#include "lib/frame/frame.h"

namespace vayl {
namespace {

using frame::Frame;

// Rows of every kind of buffer the joined estimate counts: a fixed-width column with nulls in some
// pieces only, a boolean, a text, a byte string and a column of the null type.
Frame rows(std::int64_t n, std::int64_t start, bool with_nulls) {
  std::vector<std::optional<std::int64_t>> id;
  std::vector<std::optional<bool>> flag;
  std::vector<std::optional<std::string>> note;
  for (std::int64_t i = start; i < start + n; ++i) {
    id.push_back(with_nulls && i % 3 == 0 ? std::nullopt : std::optional<std::int64_t>(i));
    flag.push_back(i % 2 == 0);
    note.push_back(with_nulls && i % 5 == 0 ? std::nullopt : std::optional<std::string>(std::string(size_t(i % 13), 'x')));
  }
  return Frame({"id", "flag", "note", "nothing"},
               {frame::make_int64_column(id), frame::make_bool_column(flag), frame::make_text_column(note),
                frame::Column::nulls(frame::DataType::null(), n)});
}

struct HoldLimit {
  explicit HoldLimit(std::uint64_t bytes) { set_stream_hold_limit_for_testing(bytes); }
  ~HoldLimit() { set_stream_hold_limit_for_testing(std::nullopt); }
};

// Pieces released as they are carry the rows and the bytes per row of the frame release() joins.
TEST(ChunkHold, PiecesReleasedUnjoinedKeepTheJoinedFramesRowsAndBytesPerRow) {
  HoldLimit limit(0);
  struct Case {
    const char* name;
    std::vector<Frame> pieces;
    size_t released;  // pieces release_pieces gives back
  };
  const Frame whole = rows(40, 0, true);
  const std::vector<Case> cases = {
      {"one piece", {rows(10, 0, true)}, 1},
      {"nulls in every piece", {rows(10, 0, true), rows(7, 10, true), rows(1, 17, true)}, 3},
      {"nulls in one piece", {rows(9, 0, false), rows(12, 9, true), rows(3, 21, false)}, 3},
      {"no nulls", {rows(8, 0, false), rows(8, 8, false)}, 2},
      {"empty pieces among them", {rows(0, 0, true), rows(5, 0, true), rows(0, 5, false), rows(4, 5, false)}, 4},
      {"slices of one frame", {frame::slice(whole, 3, 11), frame::slice(whole, 14, 26)}, 2},
      {"other columns: joined", {rows(4, 0, true), *rows(3, 4, true).select({"note", "id"})}, 1},
  };
  std::vector<Case> all = cases;
  // Every mix of small sizes, with and without nulls: a miscounted buffer moves some of their
  // rounded bytes per row.
  for (std::int64_t a = 1; a <= 12; ++a) {
    for (std::int64_t b = 1; b <= 12; ++b) {
      all.push_back({"small sizes", {rows(a, 0, a % 2 == 0), rows(b, a, b % 3 == 0)}, 2});
    }
  }
  for (const Case& c : all) {
    SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(c.pieces.front().num_rows()) + " rows");
    ChunkHold joined_hold, pieces_hold;
    for (ChunkHold* h : {&joined_hold, &pieces_hold}) {
      h->start();
      for (const Frame& p : c.pieces) h->add(p);
    }
    auto joined = joined_hold.release();
    ASSERT_TRUE(joined.ok()) << joined.error().display();
    auto pieces = pieces_hold.release_pieces();
    ASSERT_TRUE(pieces.ok()) << pieces.error().display();
    EXPECT_FALSE(pieces_hold.holding());
    ASSERT_EQ(pieces->size(), c.released);
    EXPECT_EQ(pieces_hold.bytes_per_row(), joined_hold.bytes_per_row());
    auto again = frame::concat_by_name(*pieces);
    ASSERT_TRUE(again.ok());
    ASSERT_EQ(again->names(), joined->names());
    for (size_t i = 0; i < joined->num_columns(); ++i) {
      EXPECT_TRUE(frame::columns_equal(again->column(i), joined->column(i))) << joined->name(i);
    }
  }
}

}  // namespace
}  // namespace vayl
