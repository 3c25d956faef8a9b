// Row selection, concatenation, row hashing and comparison, with nulls and empty inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "lib/frame/compute.h"

namespace vayl::frame {
namespace {

using Texts = std::vector<std::optional<std::string>>;

// Renders a column as optional strings, with nullopt for a null row, so that expectations can tell
// a null from an empty string.
Texts texts_of(const Column& c) {
  Texts out;
  for (int64_t i = 0; i < c.length(); ++i) out.push_back(value_to_text(c, i));
  return out;
}

// Four rows with nulls in different places: row 2 in id and flag, row 1 in name. Row 3 has an
// empty name, which must not be confused with a null.
Frame sample() {
  return Frame({"id", "name", "flag"},
               {make_int64_column({1, 2, std::nullopt, 4}),
                make_text_column({"a", std::nullopt, "ccc", ""}),
                make_bool_column({true, false, std::nullopt, true})});
}

// The mask drops row 2, the only null row of id and flag, while name keeps its null from row 1. A
// column whose last null is filtered away must also lose its bitmap, as the flag column shows.
TEST(FrameSelect, FilterKeepsNullsAndOrder) {
  const std::vector<uint8_t> mask{1, 1, 0, 1};
  Frame f = filter(sample(), mask);
  ASSERT_EQ(f.num_rows(), 3);
  EXPECT_EQ(texts_of(f.column(0)), (Texts{"1", "2", "4"}));
  EXPECT_EQ(texts_of(f.column(1)), (Texts{"a", std::nullopt, ""}));
  EXPECT_EQ(f.column(1).null_count(), 1);
  EXPECT_EQ(texts_of(f.column(2)), (Texts{"true", "false", "true"}));
  EXPECT_EQ(f.column(2).null_count(), 0);
  EXPECT_FALSE(f.column(2).has_validity());

  Frame none = filter(sample(), std::vector<uint8_t>{0, 0, 0, 0});
  EXPECT_EQ(none.num_rows(), 0);
  EXPECT_EQ(none.num_columns(), 3);
  // With no columns to filter, the row count must come from the mask alone: two kept entries, two
  // rows.
  EXPECT_EQ(filter(Frame::with_rows(3), std::vector<uint8_t>{1, 0, 1}).num_rows(), 2);
}

// Partitioning once must give the same two frames as filtering by the mask and by its negation.
// Any non-zero entry selects its row, and rows beyond the end of the mask count as not selected.
TEST(FrameSelect, PartitionGivesBothFiltersOfTheMask) {
  struct Case {
    std::vector<uint8_t> mask;
  } cases[] = {{{1, 1, 0, 1}}, {{0, 0, 0, 0}}, {{1, 1, 1, 1}}, {{0, 2}}, {{}}};
  for (const Case& c : cases) {
    // Starting from all ones puts rows the mask does not reach into the rest. For the mask {0, 2}
    // this gives {1, 0, 1, 1}: row 1 is selected and rows 0, 2 and 3 are left over.
    std::vector<uint8_t> negated(4, 1);
    for (size_t i = 0; i < c.mask.size(); ++i) negated[i] = c.mask[i] ? 0 : 1;
    const FramePartition p = partition(sample(), c.mask);
    const Frame selected = filter(sample(), c.mask);
    const Frame rest = filter(sample(), negated);
    ASSERT_EQ(p.selected.num_rows(), selected.num_rows());
    ASSERT_EQ(p.rest.num_rows(), rest.num_rows());
    ASSERT_EQ(p.selected.names(), sample().names());
    ASSERT_EQ(p.rest.names(), sample().names());
    for (size_t col = 0; col < 3; ++col) {
      EXPECT_EQ(texts_of(p.selected.column(col)), texts_of(selected.column(col))) << col;
      EXPECT_EQ(texts_of(p.rest.column(col)), texts_of(rest.column(col))) << col;
      EXPECT_EQ(p.rest.column(col).null_count(), rest.column(col).null_count()) << col;
    }
  }
  const FramePartition rows_only = partition(Frame::with_rows(3), std::vector<uint8_t>{1, 0, 1});
  EXPECT_EQ(rows_only.selected.num_rows(), 2);
  EXPECT_EQ(rows_only.rest.num_rows(), 1);
}

// Indices may repeat and come in any order; an index outside the column gives a null row instead
// of an error. Here {3, -1, 0, 0, 2} reads ids 4, null, 1, 1 and then the null stored in row 2.
TEST(FrameSelect, TakeWithMissingIndices) {
  const std::vector<int64_t> idx{3, -1, 0, 0, 2};
  Frame f = take(sample(), idx);
  EXPECT_EQ(texts_of(f.column(0)), (Texts{"4", std::nullopt, "1", "1", std::nullopt}));
  EXPECT_EQ(texts_of(f.column(1)), (Texts{"", std::nullopt, "a", "a", "ccc"}));
  EXPECT_EQ(texts_of(f.column(2)), (Texts{"true", std::nullopt, "true", "true", std::nullopt}));
  EXPECT_EQ(f.column(0).value<int64_t>(1), 0);  // null slots are zero
  Column empty = take(make_text_column({}), std::vector<int64_t>{});
  EXPECT_EQ(empty.length(), 0);
  Column nulls = take(make_text_column({"x"}), std::vector<int64_t>{-1, -1});
  EXPECT_EQ(nulls.null_count(), 2);
  EXPECT_EQ(take(Column::nulls(DataType::null(), 2), std::vector<int64_t>{1, 0, 1}).null_count(), 3);
  // The column has one row, so index 1 is already just past the end; it is treated like -7 and
  // 1000000.
  Column wild = take(make_int64_column({5}), std::vector<int64_t>{0, 1, -7, 1000000});
  EXPECT_EQ(texts_of(wild), (Texts{"5", std::nullopt, std::nullopt, std::nullopt}));
}

// Both ends are clamped to the frame: (3, 100) gives the one remaining row, and (10, 5) gives
// none. A negative start moves to row 0 without shortening the count, so (-5, 2) still returns two
// rows.
TEST(FrameSelect, SliceClamps) {
  Frame f = sample();
  EXPECT_EQ(texts_of(slice(f, 1, 2).column(1)), (Texts{std::nullopt, "ccc"}));
  EXPECT_EQ(slice(f, 1, 2).column(1).null_count(), 1);
  EXPECT_EQ(texts_of(slice(f, 3, 100).column(0)), (Texts{"4"}));
  // The source has a null, but not in this range, so the count has to be that of the slice and not
  // the source's.
  EXPECT_EQ(slice(f, 3, 100).column(0).null_count(), 0);
  EXPECT_EQ(slice(f, 10, 5).num_rows(), 0);
  EXPECT_EQ(slice(f, -5, 2).num_rows(), 2);
  // Unaligned bit offsets in booleans.
  ColumnBuilder b(DataType::boolean());
  for (int i = 0; i < 40; ++i) {
    if (i % 5 == 0) b.append_null();
    else b.append_bool(i % 3 == 0);
  }
  Column bools = b.finish();
  // Row 0 of the slice is bit 3 of the source, so validity and value bits both have to be read
  // across byte boundaries.
  Column s = slice(bools, 3, 30);
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(values_equal(s, i, bools, i + 3)) << i;
}

TEST(FrameSelect, SlicesShareTheBytesAndOutliveTheirSource) {
  Column ints, texts;
  {
    Frame f({"id", "name"}, {make_int64_column({1, 2, std::nullopt, 4, 5}),
                             make_text_column({"a", "bb", std::nullopt, "dddd", "e"})});
    Frame s = slice(f, 1, 3);
    // Skipping one int64 row moves the value pointer by 8 bytes; on the next line, skipping the
    // row "a" moves the text pointer by 1. Equal addresses prove that nothing was copied.
    EXPECT_EQ(s.column(0).value_bytes(), f.column(0).value_bytes() + 8);
    EXPECT_EQ(s.column(1).value_bytes(), f.column(1).value_bytes() + 1);
    // The text bytes are shared but the offsets are rebased to start at 0, so they have to be read
    // together with the slice's own value pointer.
    EXPECT_EQ(s.column(1).offsets()[0], 0);
    // A slice of a slice, and pieces joined again.
    Frame inner = slice(s, 1, 2);
    // Rows 1 and 2 of s are rows 2 and 3 of f, so the pieces join into the first four rows of f.
    auto joined = concat_by_name({slice(f, 0, 2), inner});
    ASSERT_TRUE(joined.ok());
    EXPECT_EQ(texts_of(joined->column(1)), (Texts{"a", "bb", std::nullopt, "dddd"}));
    // These columns outlive both frames, whose scope ends here; the buffers must stay alive
    // through the columns' shared ownership alone.
    ints = s.column(0);
    texts = inner.column(1);
  }
  EXPECT_EQ(texts_of(ints), (Texts{"2", std::nullopt, "4"}));
  EXPECT_EQ(ints.null_count(), 1);
  EXPECT_EQ(texts_of(texts), (Texts{std::nullopt, "dddd"}));
  // 29 bytes: one bitmap byte for two rows, the four bytes of "dddd", and three 8-byte offsets.
  // Only the sliced range counts, although the bytes are shared with the source.
  EXPECT_EQ(texts.estimated_size(), 1 + 4 + 3 * 8);  // its bitmap, text and offsets, not the source's
}

TEST(FrameSelect, ConcatColumns) {
  // The empty piece in the middle must add neither a row nor a stray offset.
  auto c = concat({make_text_column({"a", std::nullopt}), make_text_column({}), make_text_column({"bc"})});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(texts_of(*c), (Texts{"a", std::nullopt, "bc"}));
  EXPECT_EQ(c->null_count(), 1);
  auto b = concat({make_bool_column({true, std::nullopt, false}), make_bool_column({false, true})});
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(texts_of(*b), (Texts{"true", std::nullopt, "false", "false", "true"}));
  // Plain concat needs identical types and does no widening; the error names both types.
  auto bad = concat({make_text_column({"a"}), make_int64_column({1})});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "cannot concatenate columns of types text and int64");
  auto empty = concat({});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->length(), 0);
}

TEST(FrameSelect, ConcatAtUnalignedBitOffsets) {
  // Pieces of odd lengths put validity and boolean bits at every offset within a byte.
  std::vector<Column> parts;
  // The counter runs on from piece to piece, so the pattern does not restart with each one and a
  // misplaced piece shows up as a mismatch.
  int seed = 0;
  // The pieces start at rows 0, 3, 8, 15, 16, 16, 266, 275 and 339, which mixes aligned and
  // unaligned destinations. The zero-length piece makes two of them start at 16.
  for (int len : {3, 5, 7, 1, 0, 250, 9, 64, 13}) {
    ColumnBuilder b(DataType::boolean());
    for (int i = 0; i < len; ++i, ++seed) {
      if (seed % 7 == 3) b.append_null();
      else b.append_bool(seed % 3 != 0);
    }
    parts.push_back(b.finish());
  }
  // Other pieces have nulls, so the joined column needs a bitmap, and these three rows must be
  // marked valid in it even though their source has none.
  parts.push_back(make_bool_column({true, true, true}));  // a piece without validity
  auto joined = concat(parts);
  ASSERT_TRUE(joined.ok());
  int64_t row = 0;
  int64_t nulls = 0;
  for (const Column& p : parts) {
    for (int64_t i = 0; i < p.length(); ++i, ++row) {
      ASSERT_TRUE(values_equal(*joined, row, p, i)) << row;
    }
    nulls += p.null_count();
  }
  EXPECT_EQ(joined->length(), row);
  EXPECT_EQ(joined->null_count(), nulls);
  // There are 355 rows, so 300 rows from any offset up to 19 are never clamped, and every start
  // position within a byte is covered.
  for (int64_t off = 0; off < 20; ++off) {
    Column s = slice(*joined, off, 300);
    for (int64_t i = 0; i < s.length(); ++i) ASSERT_TRUE(values_equal(s, i, *joined, off + i));
  }
}

// Columns are matched by name and come out in order of first appearance: id and name from a, then
// extra from b. Rows of a frame that lacks a column become null. The int32 7 widens to int64, and
// the null-typed name column takes the text type.
TEST(FrameSelect, ConcatByNameFillsMissingColumnsAndUnifiesTypes) {
  ColumnBuilder i32(DataType::int32());
  i32.append_value<int32_t>(7);
  Frame a({"id", "name"}, {make_int64_column({1, 2}), make_text_column({"x", "y"})});
  Frame b({"extra", "id"}, {make_text_column({"e"}), i32.finish()});
  Frame c({"name"}, {Column::nulls(DataType::null(), 2)});
  auto r = concat_by_name({a, b, c});
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->names(), (std::vector<std::string>{"id", "name", "extra"}));
  EXPECT_EQ(r->num_rows(), 5);
  EXPECT_EQ(r->column(0).type(), DataType::int64());
  EXPECT_EQ(texts_of(r->column(0)), (Texts{"1", "2", "7", std::nullopt, std::nullopt}));
  EXPECT_EQ(r->column(1).type(), DataType::text());
  EXPECT_EQ(texts_of(r->column(1)), (Texts{"x", "y", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(texts_of(r->column(2)), (Texts{std::nullopt, std::nullopt, "e", std::nullopt, std::nullopt}));

  Frame t({"id"}, {make_text_column({"1"})});
  // Text and int64 have no common type, so this is an error naming the column, rather than a
  // conversion to text.
  auto clash = concat_by_name({a, t});
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error().display(), "column id has type int64 in one frame and text in another");

  auto rows_only = concat_by_name({Frame::with_rows(2), Frame::with_rows(3)});
  ASSERT_TRUE(rows_only.ok());
  EXPECT_EQ(rows_only->num_rows(), 5);
  EXPECT_EQ(concat_by_name({})->num_rows(), 0);
}

// A common type exists only where it can hold the values of both sides. uint8 and int8 need int16;
// int16 fits float32's 24-bit significand and int32 fits float64's 53 bits, but int64 does not. No
// listed integer holds both uint64 and int64.
TEST(FrameSelect, UnifyTypes) {
  EXPECT_EQ(unify_types(DataType::int8(), DataType::int64()), DataType::int64());
  EXPECT_EQ(unify_types(DataType::uint8(), DataType::int8()), DataType::int16());
  EXPECT_EQ(unify_types(DataType::uint32(), DataType::int64()), DataType::int64());
  EXPECT_EQ(unify_types(DataType::uint64(), DataType::int64()), std::nullopt);
  EXPECT_EQ(unify_types(DataType::float32(), DataType::float64()), DataType::float64());
  EXPECT_EQ(unify_types(DataType::int32(), DataType::float64()), DataType::float64());
  EXPECT_EQ(unify_types(DataType::int16(), DataType::float32()), DataType::float32());
  EXPECT_EQ(unify_types(DataType::int64(), DataType::float64()), std::nullopt);
  EXPECT_EQ(unify_types(DataType::null(), DataType::date()), DataType::date());
  EXPECT_EQ(unify_types(DataType::text(), DataType::date()), std::nullopt);
  // Datetimes of different units are not converted to one another, so they have no common type
  // either.
  EXPECT_EQ(unify_types(DataType::datetime(TimeUnit::Milli), DataType::datetime(TimeUnit::Micro)),
            std::nullopt);
}

// Unlike concat_by_name, this neither fills in missing columns nor matches them by name: a frame
// with other columns is rejected, and the error lists both sets of names.
TEST(FrameSelect, ConcatRowsNeedsTheSameColumns) {
  Frame a = sample();
  auto r = concat_rows({a, a});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->num_rows(), 8);
  auto bad = concat_rows({a, *a.select({"name", "id"})});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(),
            "cannot concatenate frames with different columns: [id, name, flag] and [name, id]");
}

TEST(FrameSelect, LargeTextTakeAcrossChunks) {
  const int64_t n = 200000;
  ColumnBuilder b(DataType::text(), n);
  for (int64_t i = 0; i < n; ++i) {
    if (i % 13 == 0) b.append_null();
    else b.append_text(std::string(size_t(i % 5), char('a' + i % 26)));
  }
  Column c = b.finish();
  std::vector<int64_t> idx;
  // Walks backwards in steps of 3, from row 199999 down to row 1, so the rows are gathered in an
  // order unlike the source's. The -1 added afterwards puts a null at the very end.
  for (int64_t i = n - 1; i >= 0; i -= 3) idx.push_back(i);
  idx.push_back(-1);
  Column t = take(c, idx);
  // The last index is left out because -1 names no source row to compare with; its null is checked
  // separately.
  for (size_t k = 0; k + 1 < idx.size(); ++k) ASSERT_TRUE(values_equal(t, int64_t(k), c, idx[k])) << k;
  EXPECT_TRUE(t.is_null(int64_t(idx.size()) - 1));
  std::vector<uint8_t> mask(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) mask[size_t(i)] = i % 2;
  Column f = filter(c, mask);
  EXPECT_EQ(f.length(), n / 2);
  // The mask keeps odd rows, so kept row k came from source row 2k + 1.
  for (int64_t k = 0; k < f.length(); ++k) ASSERT_TRUE(values_equal(f, k, c, 2 * k + 1)) << k;
  auto joined = concat({f, f, c});
  ASSERT_TRUE(joined.ok());
  // The copy of c follows two copies of f, so its offsets must be shifted by all the text before
  // it and still read back equal.
  EXPECT_TRUE(columns_equal(slice(*joined, 2 * f.length(), n), c));
}

// Every layout (validity, bit-packed booleans, fixed widths, text offsets, the null type) under
// masks of long kept runs, which filter copies run by run, and of short ones: the same columns,
// down to the buffers' bytes, as take() of the kept rows' indices.
TEST(FrameSelect, FilterEqualsTakeOfTheKeptRows) {
  const int64_t n = 1000;
  // Nulls fall at different strides (7, 11 and 5), so the columns' bitmaps differ, while small and
  // decs have no nulls and exercise the path without a bitmap.
  ColumnBuilder ints(DataType::int64(), n), small(DataType::int32(), n), flags(DataType::boolean(), n),
      names(DataType::text(), n), decs(DataType::decimal(20, 2), n);
  for (int64_t i = 0; i < n; ++i) {
    if (i % 7 == 3) ints.append_null();
    else ints.append_value<int64_t>(i * 31 - 500);
    small.append_value<int32_t>(int32_t(i));
    if (i % 11 == 5) flags.append_null();
    else flags.append_bool(i % 3 == 0);
    if (i % 5 == 1) names.append_null();
    else names.append_text(std::string(size_t(i % 4), char('a' + i % 26)));
    decs.append_value<int128>(int128(i) * 1000003);
  }
  const Frame f({"i", "s", "b", "t", "d", "z"}, {ints.finish(), small.finish(), flags.finish(), names.finish(),
                                                 decs.finish(), Column::nulls(DataType::null(), n)});
  struct Case {
    const char* name;
    std::function<bool(int64_t)> keep;
    size_t length;
  };
  // "odd runs" keeps 18 rows and drops 9 in turn, and also drops the first and last row. The short
  // mask leaves the last 123 rows unselected, and the long one has 40 entries beyond the frame
  // that must be ignored. "every null dropped" must leave the columns without a bitmap.
  const std::vector<Case> cases = {
      {"all", [](int64_t) { return true; }, size_t(n)},
      {"none", [](int64_t) { return false; }, size_t(n)},
      {"one in 97 dropped", [](int64_t i) { return i % 97 != 13; }, size_t(n)},
      {"odd runs", [](int64_t i) { return (i / 9) % 3 != 1 && i != 0 && i != n - 1; }, size_t(n)},
      {"alternate rows", [](int64_t i) { return i % 2 == 0; }, size_t(n)},
      {"short mask", [](int64_t i) { return i % 50 != 0; }, size_t(n - 123)},
      {"long mask", [](int64_t i) { return i % 50 != 0; }, size_t(n + 40)},
      {"every null dropped", [](int64_t i) { return i % 7 != 3 && i % 11 != 5 && i % 5 != 1; }, size_t(n)},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> mask(c.length);
    std::vector<int64_t> idx;
    for (size_t i = 0; i < mask.size(); ++i) {
      mask[i] = c.keep(int64_t(i)) ? 1 : 0;
      // Entries past the last row are skipped: take() would turn such an index into a null row,
      // while filter must not produce a row for it.
      if (mask[i] && int64_t(i) < n) idx.push_back(int64_t(i));
    }
    const Frame got = filter(f, mask);
    const Frame want = take(f, idx);
    ASSERT_EQ(got.num_rows(), int64_t(idx.size())) << c.name;
    // The runs of the mask: gathered, they are the filtered frame; counted, its estimated size.
    int64_t kept = 0;
    // mask_runs sees only the mask and not the frame, so the mask is cut to n entries first;
    // otherwise the long mask would give runs reaching past the last row.
    const std::vector<RowRun> runs = mask_runs(std::span(mask).first(std::min(mask.size(), size_t(n))), &kept);
    EXPECT_EQ(kept, got.num_rows()) << c.name;
    // The size is computed from the runs before anything is copied, and must match exactly what
    // the filtered frame reports.
    EXPECT_EQ(estimated_size_of_runs(f, runs), got.estimated_size()) << c.name;
    const Frame gathered = gather(f, runs);
    ASSERT_EQ(gathered.num_rows(), got.num_rows()) << c.name;
    for (size_t k = 0; k < f.num_columns(); ++k) {
      EXPECT_TRUE(columns_equal(gathered.column(k), want.column(k))) << c.name << " " << f.name(k);
    }
    for (size_t k = 0; k < f.num_columns(); ++k) {
      const Column& g = got.column(k);
      const Column& w = want.column(k);
      EXPECT_TRUE(columns_equal(g, w)) << c.name << " " << f.name(k);
      EXPECT_EQ(g.null_count(), w.null_count()) << c.name << " " << f.name(k);
      // Equal values are not enough: both paths must also agree on whether a bitmap is kept at
      // all.
      EXPECT_EQ(g.has_validity(), w.has_validity()) << c.name << " " << f.name(k);
      EXPECT_TRUE(columns_equal(filter(f.column(k), mask), w)) << c.name << " " << f.name(k);
      // Text and null columns have no fixed-width value bytes to compare, and an empty column has
      // none at all.
      if (g.type().is_variable_width() || g.type().id == TypeId::Null || g.length() == 0) continue;
      // Fixed widths: the same value bytes, null slots zero.
      const size_t bytes = g.type().id == TypeId::Boolean ? size_t(g.length()) / 8
                                                          : size_t(g.length()) * size_t(g.type().byte_width());
      EXPECT_EQ(std::memcmp(g.value_bytes(), w.value_bytes(), bytes), 0) << c.name << " " << f.name(k);
    }
  }
}

// Rows 0 and 1 are equal and must hash alike; row 2 differs in a value, and rows 3 and 4 each have
// a null in place of one.
TEST(FrameInspect, HashRows) {
  Frame f({"a", "b"}, {make_int64_column({1, 1, 2, std::nullopt, 1}),
                       make_text_column({"x", "x", "x", "x", std::nullopt})});
  auto h = hash_rows(f);
  ASSERT_TRUE(h.ok());
  ASSERT_EQ(h->size(), 5u);
  EXPECT_EQ((*h)[0], (*h)[1]);
  EXPECT_NE((*h)[0], (*h)[2]);
  EXPECT_NE((*h)[0], (*h)[3]);
  EXPECT_NE((*h)[0], (*h)[4]);
  // Hashing by column b alone makes rows 0, 2 and 3 equal, since they differ only in a.
  auto ha = hash_rows(f, {"b"});
  ASSERT_TRUE(ha.ok());
  EXPECT_EQ((*ha)[0], (*ha)[2]);
  EXPECT_EQ((*ha)[0], (*ha)[3]);
  EXPECT_NE((*ha)[0], (*ha)[4]);
  // Column order matters: (x, y) and (y, x) hash apart.
  Frame g({"p", "q"}, {make_text_column({"x", "y"}), make_text_column({"y", "x"})});
  auto hg = hash_rows(g);
  EXPECT_NE((*hg)[0], (*hg)[1]);
  // Equal floats hash equal.
  Frame fl({"v"}, {make_float64_column({0.0, -0.0, std::nan(""), -std::nan("")})});
  // 0.0 and -0.0 compare equal but differ in their bits, as do NaNs of opposite sign, so hashing
  // the raw bytes would separate them.
  auto hf = hash_rows(fl);
  EXPECT_EQ((*hf)[0], (*hf)[1]);
  EXPECT_EQ((*hf)[2], (*hf)[3]);
  auto bad = hash_rows(f, {"zz"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "column not found: zz");
  EXPECT_EQ(hash_rows(Frame::with_rows(0))->size(), 0u);
  // Hashes are equal for equal rows of frames built separately.
  EXPECT_EQ(*hash_rows(sample()), *hash_rows(sample()));
}

// For these comparisons NaN equals NaN and null equals null, unlike the floating-point ==
// operator. A null never equals a stored 0.0, even though null slots hold zero.
TEST(FrameInspect, Equality) {
  Column a = make_float64_column({1.0, std::nan(""), std::nullopt});
  Column b = make_float64_column({1.0, std::nan(""), std::nullopt});
  EXPECT_TRUE(columns_equal(a, b));
  EXPECT_FALSE(columns_equal(a, make_float64_column({1.0, std::nan(""), 0.0})));
  EXPECT_FALSE(columns_equal(a, make_int64_column({1, 2, std::nullopt})));
  EXPECT_TRUE(values_equal(a, 2, b, 2));
  EXPECT_FALSE(values_equal(a, 0, b, 2));
  // Both sides hold 1, but the types differ and no conversion is made, so they are unequal.
  EXPECT_FALSE(values_equal(a, 0, make_int64_column({1}), 0));
  // Here 1 marks a null, the opposite sense of a validity bit.
  EXPECT_EQ(null_mask(a), (std::vector<uint8_t>{0, 0, 1}));
  EXPECT_EQ(null_mask(make_int64_column({1})), (std::vector<uint8_t>{0}));
  // A null flag selects nothing, so it becomes 0 just like false.
  EXPECT_EQ(bool_mask(make_bool_column({true, false, std::nullopt, true})), (std::vector<uint8_t>{1, 0, 0, 1}));
  // A column that is not boolean gives zeros whatever its values; the integer 1 is not taken as
  // true.
  EXPECT_EQ(bool_mask(make_int64_column({1})), (std::vector<uint8_t>{0}));
}

}  // namespace
}  // namespace vayl::frame
