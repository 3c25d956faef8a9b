// Builders, buffers and the frame container.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "lib/base/block_recycler.h"
#include "lib/frame/compute.h"
#include "lib/frame/frame.h"

namespace vayl::frame {
namespace {

// Appends a value, a null, an empty string and a longer value, then reads them back through the
// validity bits, the text accessor and the raw offsets. Row 1 (null) and row 2 (empty) both read
// as "", so only the validity bitmap tells them apart.
TEST(FrameColumn, BuilderLayoutWithNulls) {
  ColumnBuilder b(DataType::text());
  b.append_text("ab");
  b.append_null();
  b.append_text("");
  b.append_text("xyz");
  Column c = b.finish();
  EXPECT_EQ(c.length(), 4);
  EXPECT_EQ(c.null_count(), 1);
  ASSERT_TRUE(c.has_validity());
  EXPECT_TRUE(c.is_valid(0));
  EXPECT_TRUE(c.is_null(1));
  EXPECT_TRUE(c.is_valid(2));
  EXPECT_EQ(c.text(0), "ab");
  EXPECT_EQ(c.text(1), "");
  EXPECT_EQ(c.text(2), "");
  EXPECT_EQ(c.text(3), "xyz");
  // Four rows need five offsets, here 0, 2, 2, 2, 5: the null and the empty string add no bytes,
  // and the last offset is the total text length, 2 + 3.
  const int64_t* o = c.offsets();
  EXPECT_EQ(o[0], 0);
  EXPECT_EQ(o[4], 5);
  // The builder is empty and reusable after finish().
  EXPECT_EQ(b.length(), 0);
  // The second column must not inherit the first one's null: had the validity state survived
  // finish(), has_validity() would be true here.
  b.append_text("again");
  Column d = b.finish();
  EXPECT_EQ(d.length(), 1);
  EXPECT_FALSE(d.has_validity());
  EXPECT_EQ(d.text(0), "again");
}

TEST(FrameColumn, NoValidityWithoutNulls) {
  Column c = make_int64_column({1, 2, 3});
  EXPECT_FALSE(c.has_validity());
  EXPECT_EQ(c.null_count(), 0);
  EXPECT_EQ(c.value<int64_t>(2), 3);
}

// No validity is needed until the null at row 1000. From then on a bitmap must exist that also
// marks the 1000 rows appended before it as valid. Since 1000 = 125 * 8, the null is the first bit
// of a new bitmap byte.
TEST(FrameColumn, FirstNullAfterManyValuesKeepsEarlierRowsValid) {
  ColumnBuilder b(DataType::boolean());
  for (int i = 0; i < 1000; ++i) b.append_bool(i % 3 == 0);
  b.append_null();
  b.append_bool(true);
  Column c = b.finish();
  EXPECT_EQ(c.null_count(), 1);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(c.is_valid(i));
    ASSERT_EQ(c.boolean(i), i % 3 == 0);
  }
  EXPECT_TRUE(c.is_null(1000));
  EXPECT_TRUE(c.boolean(1001));
}

TEST(FrameColumn, AppendNullsInBulk) {
  for (const DataType& t : {DataType::boolean(), DataType::int16(), DataType::text()}) {
    ColumnBuilder b(t);
    // One valid row goes first, so the run of nulls starts at bit 1 rather than on a byte
    // boundary, and covers bits 1 to 20 across three bytes.
    if (t.id == TypeId::Boolean) b.append_bool(true);
    else if (t.id == TypeId::Text) b.append_text("v");
    else b.append_value<int16_t>(9);
    b.append_nulls(20);
    // A bulk append of zero nulls must change neither the length nor the null count: 1 + 20 + 0 +
    // 1 gives the 22 rows expected below.
    b.append_nulls(0);
    // The source column has the builder's own type, so the int64 1 is cast first; it comes back as
    // "true" for boolean and "1" for int16.
    b.append_from(b.type().id == TypeId::Text ? make_text_column({"w"}) : cast(make_int64_column({1}), t).value(), 0);
    Column c = b.finish();
    ASSERT_EQ(c.length(), 22) << t.to_string();
    EXPECT_EQ(c.null_count(), 20);
    EXPECT_TRUE(c.is_valid(0));
    for (int i = 1; i <= 20; ++i) EXPECT_TRUE(c.is_null(i));
    EXPECT_TRUE(c.is_valid(21));
    EXPECT_EQ(value_to_text(c, 21), t.id == TypeId::Text ? "w" : (t.id == TypeId::Boolean ? "true" : "1"));
  }
}

// value() reads the slot without looking at validity, so a null slot has to hold a defined zero.
// Comparisons of raw value bytes depend on this.
TEST(FrameColumn, NullSlotsAreZero) {
  ColumnBuilder b(DataType::int32());
  b.append_value<int32_t>(7);
  b.append_null();
  Column c = b.finish();
  EXPECT_EQ(c.value<int32_t>(1), 0);
}

TEST(FrameColumn, NullsColumnsOfEveryLayout) {
  for (const DataType& t : {DataType::null(), DataType::boolean(), DataType::int64(), DataType::text(),
                            DataType::decimal(10, 2), DataType::datetime(TimeUnit::Milli)}) {
    Column c = Column::nulls(t, 3);
    EXPECT_EQ(c.length(), 3);
    EXPECT_EQ(c.null_count(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(c.is_null(i)) << t.to_string();
    EXPECT_EQ(cast_to_text(c).null_count(), 3);
  }
  // A builder of the null type finishes cleanly with no rows at all, and otherwise only has a row
  // count to carry.
  Column built = ColumnBuilder(DataType::null()).finish();
  EXPECT_EQ(built.length(), 0);
  ColumnBuilder nb(DataType::null());
  nb.append_nulls(2);
  Column n2 = nb.finish();
  EXPECT_TRUE(n2.is_null(1));
}

// With kUnknownNullCount the column works out its count from the bitmap, whose lowest bit is row
// 0. Only the first 3 bits belong to rows: counting clear bits over the whole byte 0b101 would
// give 6 instead of 1.
TEST(FrameColumn, NullCountCountedFromTheBitmap) {
  auto validity = std::make_shared<Buffer>(1);
  validity->data()[0] = 0b101;  // rows 0 and 2 valid
  auto values = std::make_shared<Buffer>(3 * sizeof(int64_t));
  Column c(DataType::int64(), 3, Column::kUnknownNullCount, validity, values);
  EXPECT_EQ(c.null_count(), 1);
  EXPECT_TRUE(c.is_null(1));
  // Without a bitmap every row is valid, so the unknown count resolves to 0.
  Column d(DataType::int64(), 3, Column::kUnknownNullCount, nullptr, values);
  EXPECT_EQ(d.null_count(), 0);
}

// A copy points at the same buffers, yet each copy reports their full size, so adding up the sizes
// of copies counts shared bytes more than once.
TEST(FrameColumn, CopiesShareBuffers) {
  Column a = make_text_column({"x", std::nullopt});
  Column b = a;
  EXPECT_EQ(a.values_buffer().get(), b.values_buffer().get());
  EXPECT_EQ(a.estimated_size(), b.estimated_size());
  EXPECT_GT(a.estimated_size(), 0);
}

TEST(FrameBuffer, LargeBuffersReuseFreedBlocksAndNeverShareLiveOnes) {
  // Large buffers come from the process's recycler: a freed one's block goes to the next buffer of
  // its class (zeroed when asked, whatever the block held), and no two live buffers share a block,
  // also while they grow.
  BlockRecycler::process().release_all();  // earlier tests' blocks would serve these requests
  const size_t n = 3 * BlockRecycler::kMinBlock + 100;
  const void* first = nullptr;
  {
    Buffer a(n, false);
    // The non-zero fill makes stale bytes visible if the block is later handed out without being
    // zeroed.
    std::memset(a.data(), 0xAB, a.size());
    first = a.data();
    EXPECT_EQ(a.capacity(), BlockRecycler::class_capacity(n));
  }
  // The request is smaller than the first one but must round up to the same size class, or the
  // freed block would not be the one returned.
  Buffer b(n - 1000, true);
  EXPECT_EQ(b.data(), first);
  for (size_t i = 0; i < b.size(); i += 4093) EXPECT_EQ(b.data()[i], 0) << i;

  // b is still alive, so its block counts as taken from the start.
  std::set<const uint8_t*> live{b.data()};
  std::vector<Buffer> held;
  for (int i = 0; i < 6; ++i) {
    // Sizes cycle through one, two and three minimum blocks, so each size is requested a second
    // time while its first buffer is still held.
    held.emplace_back(BlockRecycler::kMinBlock * size_t(1 + i % 3), false);
    std::memset(held.back().data(), i, held.back().size());
    EXPECT_TRUE(live.insert(held.back().data()).second);
  }
  Buffer grown;
  // Four bytes at a time up to 800000 bytes, so the buffer has to move to larger blocks while the
  // others stay live.
  for (int i = 0; i < 200000; ++i) grown.append(&i, sizeof(i));
  EXPECT_EQ(live.count(grown.data()), 0u);
  // The last byte of each held buffer still has its own fill value, which shows that the growing
  // buffer did not write into any of them.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(held[size_t(i)].data()[held[size_t(i)].size() - 1], uint8_t(i));
  int last = 0;
  std::memcpy(&last, grown.data() + grown.size() - sizeof(int), sizeof(int));
  EXPECT_EQ(last, 199999);
}

TEST(FrameColumn, TypeNames) {
  EXPECT_EQ(DataType::int64().to_string(), "int64");
  EXPECT_EQ(DataType::text().to_string(), "text");
  EXPECT_EQ(DataType::datetime(TimeUnit::Micro, "UTC").to_string(), "datetime[us, UTC]");
  EXPECT_EQ(DataType::datetime(TimeUnit::Milli).to_string(), "datetime[ms]");
  EXPECT_EQ(DataType::decimal(10, 2).to_string(), "decimal(10, 2)");
  // Equality covers the parameters as well as the type id: precision and scale for decimals, unit
  // and zone for datetimes.
  EXPECT_EQ(DataType::decimal(10, 2), DataType::decimal(10, 2));
  EXPECT_NE(DataType::decimal(10, 2), DataType::decimal(10, 3));
  EXPECT_NE(DataType::datetime(TimeUnit::Milli), DataType::datetime(TimeUnit::Milli, "UTC"));
  EXPECT_EQ(DataType::float32().byte_width(), 4);
  EXPECT_EQ(DataType::decimal(38, 0).byte_width(), 16);
  // Zero stands for variable width; the length of a text row comes from the offsets.
  EXPECT_EQ(DataType::text().byte_width(), 0);
}

// The first column fixes the row count at 2, and every later column must match it. Calls that fail
// return an error and leave the names and columns as they were.
TEST(FrameContainer, AddReplaceRenameSelect) {
  Frame f;
  ASSERT_TRUE(f.add_column("a", make_int64_column({1, 2})).ok());
  EXPECT_EQ(f.num_rows(), 2);
  EXPECT_FALSE(f.add_column("a", make_int64_column({1, 2})).ok());      // duplicate
  EXPECT_FALSE(f.add_column("b", make_int64_column({1, 2, 3})).ok());   // length
  ASSERT_TRUE(f.add_column("b", make_text_column({"x", "y"})).ok());
  EXPECT_FALSE(f.replace_column("zz", make_int64_column({1, 2})).ok());
  ASSERT_TRUE(f.replace_column("a", make_text_column({"p", "q"})).ok());
  EXPECT_EQ(f.column(0).type(), DataType::text());
  EXPECT_FALSE(f.rename("a", "b").ok());
  ASSERT_TRUE(f.rename("a", "a2").ok());
  EXPECT_EQ(f.names(), (std::vector<std::string>{"a2", "b"}));
  EXPECT_FALSE(f.rename_all({"x", "x"}).ok());
  EXPECT_FALSE(f.rename_all({"x"}).ok());
  EXPECT_EQ(f.names(), (std::vector<std::string>{"a2", "b"}));  // unchanged on failure
  auto s = f.select({"b", "a2"});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->names(), (std::vector<std::string>{"b", "a2"}));
  auto missing = f.select({"b", "nope"});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().display().find("nope"), std::string::npos);
  // The frame has no "c" yet, so set_column adds it, where replace_column fails for an unknown
  // name.
  ASSERT_TRUE(f.set_column("c", make_int64_column({5, 6})).ok());
  f.drop_column("a2");
  // Dropping a name that is not there does nothing.
  f.drop_column("absent");
  EXPECT_EQ(f.names(), (std::vector<std::string>{"b", "c"}));
  EXPECT_GT(f.estimated_size(), 0);
  EXPECT_FALSE(Frame::make({"a"}, {}).ok());
  EXPECT_FALSE(Frame::make({"a", "b"}, {make_int64_column({1}), make_int64_column({1, 2})}).ok());
  // The row count is kept on its own, so a frame can have rows without any column.
  EXPECT_EQ(Frame::with_rows(5).num_rows(), 5);
}

}  // namespace
}  // namespace vayl::frame
