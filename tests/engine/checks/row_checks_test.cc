/*
 * Checks the row-level rules for required values and failed conversions, and how their results
 * become per-row error text. run_expr_checks compares the raw text frame with the typed one and
 * yields a pass mask and a count for each check, plus a combined accept mask. Violations found
 * elsewhere, such as duplicates, arrive in a RowErrorMap; and_mask merges them into the accept
 * mask, and collect_row_errors joins both sources into one text per row. row_errors_frame then
 * turns those texts into a frame. In the masks 1 means the row passes.
 */
#include "engine/checks/row_checks.h"

#include <gtest/gtest.h>

#include "engine/core/core_error.h"
#include "lib/frame/compute.h"

namespace vayl {
namespace {

using frame::Column;
using frame::Frame;
using Texts = std::vector<std::optional<std::string>>;

ColumnPlan plan(std::string name, std::string type) {
  ColumnPlan p;
  p.name = std::move(name);
  p.type = std::move(type);
  return p;
}

// A raw/typed pair: id (int64, required), amount (float64), email (string, required).
//   row 0: all fine
//   row 1: id "x" does not convert, email null
//   row 2: id null in the input, amount "abc" does not convert
//   row 3: amount null in the input
struct Pair {
  // The two frames have to line up row by row, because a conversion error is recognised by text in
  // raw and a null at the same place in typed.
  Frame raw;
  Frame typed;
};
Pair sample_pair() {
  Frame raw({"id", "amount", "email"}, {frame::make_text_column({"1", "x", std::nullopt, "4"}),
                                        frame::make_text_column({"1.5", "2", "abc", std::nullopt}),
                                        frame::make_text_column({"a@x", std::nullopt, "c@x", "d@x"})});
  Frame typed({"id", "amount", "email"}, {frame::make_int64_column({1, std::nullopt, std::nullopt, 4}),
                                          frame::make_float64_column({1.5, 2.0, std::nullopt, std::nullopt}),
                                          frame::make_text_column({"a@x", std::nullopt, "c@x", "d@x"})});
  return {raw, typed};
}

// The type words differ in case on purpose, so the checks have to accept spellings such as
// "Float64" and "String".
const std::vector<ColumnPlan> kDeclared = {plan("id", "int64"), plan("amount", "Float64"), plan("email", "String")};

TEST(ChecksRowChecks, TextTypeWords) {
  // Case, underscores and hyphens are ignored, so "S-T-R" is read as "str". A leading space is not
  // stripped, and "varchar" is not a known text word.
  for (const char* t : {"String", "TEXT", "str", "st_ring", "S-T-R"}) EXPECT_TRUE(is_text_type(t)) << t;
  for (const char* t : {"utf8", "varchar", "int64", " string"}) EXPECT_FALSE(is_text_type(t)) << t;
}

TEST(ChecksRowChecks, CountsOverRawTypedPair) {
  Pair p = sample_pair();
  auto nulls = required_null_counts(p.typed, {"id", "email", "amount"});
  ASSERT_TRUE(nulls.ok());
  // Nulls are counted in the typed frame, so id has 2: the failed "x" in row 1 and the input null
  // in row 2. The entries follow the order of the requested names.
  EXPECT_EQ(*nulls, (ColumnCounts{{"id", 2}, {"email", 1}, {"amount", 2}}));
  auto casts = cast_error_columns(p.raw, p.typed, kDeclared);
  ASSERT_TRUE(casts.ok());
  // The null id in row 2 and the null amount in row 3 are absent from raw too, so they are missing
  // values and not conversion errors. email has none and gets no entry.
  EXPECT_EQ(*casts, (ColumnCounts{{"id", 1}, {"amount", 1}}));

  auto missing = required_null_counts(p.typed, {"nope"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display().rfind("required column nope not found: ", 0), 0u);
  EXPECT_TRUE(is_core_error(missing.error(), CoreErrorKind::Run));

  Frame empty_raw({"id"}, {frame::make_text_column({})});
  Frame empty_typed({"id"}, {frame::make_int64_column({})});
  // With no rows both functions return an empty list and not an entry with a count of zero.
  EXPECT_TRUE(required_null_counts(empty_typed, {"id"})->empty());
  EXPECT_TRUE(cast_error_columns(empty_raw, empty_typed, {plan("id", "int64")})->empty());

  // Raw columns must be text, since the check asks whether there was text that failed to convert.
  Frame bad_raw({"id"}, {frame::make_int64_column({1})});
  Frame one_typed({"id"}, {frame::make_int64_column({1})});
  auto not_text = cast_error_columns(bad_raw, one_typed, {plan("id", "int64")});
  ASSERT_FALSE(not_text.ok());
  EXPECT_EQ(not_text.error().display().rfind("raw column id is not utf8: ", 0), 0u);
  // The raw frame has a row but no columns, so the lookup of id fails and not a row count.
  auto no_raw = cast_error_columns(Frame::with_rows(1), one_typed, {plan("id", "int64")});
  ASSERT_FALSE(no_raw.ok());
  EXPECT_EQ(no_raw.error().display().rfind("raw column id not found: ", 0), 0u);
}

TEST(ChecksRowChecks, ExprChecksMasksCountsAndRowErrors) {
  Pair p = sample_pair();
  // The last argument turns on the conversion checks, which need the raw frame.
  auto outcome = run_expr_checks(p.typed, &p.raw, {"id", "email"}, kDeclared, true);
  ASSERT_TRUE(outcome.ok()) << outcome.error().display();
  // Required-value checks come first in the requested order, then conversion checks in declared
  // order. The same order decides how a row's messages are listed.
  EXPECT_EQ(outcome->error_counts,
            (ColumnCounts{{"_e_nn_id", 2}, {"_e_nn_email", 1}, {"_e_cast_id", 1}, {"_e_cast_amount", 1}}));
  ASSERT_EQ(outcome->error_masks.size(), 4u);
  EXPECT_EQ(outcome->error_masks[0].first, "_e_nn_id");
  EXPECT_EQ(frame::bool_mask(outcome->error_masks[0].second), (std::vector<uint8_t>{1, 0, 0, 1}));
  EXPECT_EQ(frame::bool_mask(outcome->error_masks[2].second), (std::vector<uint8_t>{1, 0, 1, 1}));
  EXPECT_EQ(frame::bool_mask(outcome->error_masks[3].second), (std::vector<uint8_t>{1, 1, 0, 1}));
  // A row is accepted when all four masks hold 1 for it. Row 1 fails on id and email, row 2 on id
  // and amount.
  EXPECT_EQ(frame::bool_mask(outcome->accept), (std::vector<uint8_t>{1, 0, 0, 1}));

  // A unique violation on rows 1 and 3 comes after the error columns' errors.
  RowErrorMap map;
  push_row_error(map, 3, {"unique", "email", "duplicate value"});
  push_row_error(map, 1, {"unique", "email", "duplicate value"});
  push_row_error(map, 9, {"unique", "email", "duplicate value"});  // beyond the rows: ignored
  std::vector<uint8_t> accept = frame::bool_mask(outcome->accept);
  // The map marks rows 1 and 3, which gives 1,0,1,0. Combined with 1,0,0,1 from the checks, row 0
  // alone remains.
  and_mask(accept, accept_reject_masks(accept_mask(4, map)).accept);
  EXPECT_EQ(accept, (std::vector<uint8_t>{1, 0, 0, 0}));
  auto formatter = std::move(error_formatter_for("json", std::nullopt)).value();
  // Rows without an error yield nullopt. Row 1 collects two missing values, then its conversion
  // error, then the duplicate from the map.
  PerRowErrors errors = collect_row_errors(4, bool_column(accept), outcome->error_masks, map, *formatter);
  EXPECT_EQ(errors, (PerRowErrors{
                        std::nullopt,
                        R"([{"rule":"not_null","column":"id","message":"required value missing"},)"
                        R"({"rule":"not_null","column":"email","message":"required value missing"},)"
                        R"({"rule":"cast_error","column":"id","message":"invalid value for target type"},)"
                        R"({"rule":"unique","column":"email","message":"duplicate value"}])",
                        R"([{"rule":"not_null","column":"id","message":"required value missing"},)"
                        R"({"rule":"cast_error","column":"amount","message":"invalid value for target type"}])",
                        R"([{"rule":"unique","column":"email","message":"duplicate value"}])",
                    }));

  // With false, just the rows that have errors are kept. The index column holds their original
  // positions 1, 2 and 3, which is what ties an error back to its input row.
  Frame rejected = row_errors_frame(errors, false);
  ASSERT_EQ(rejected.names(), (std::vector<std::string>{"__vayl_row_index", "__vayl_errors"}));
  ASSERT_EQ(rejected.num_rows(), 3);
  EXPECT_EQ(rejected.column(0).type().id, frame::TypeId::UInt64);
  EXPECT_EQ(rejected.column(0).value<uint64_t>(0), 1u);
  EXPECT_EQ(rejected.column(0).value<uint64_t>(2), 3u);
  EXPECT_EQ(rejected.column(1).text(2), *errors[3]);
}

TEST(ChecksRowChecks, ExprChecksWithoutChecksOrWithOnlyCasts) {
  Pair p = sample_pair();
  // The raw frame may be null here because the conversion checks are off. With no checks at all,
  // each row is accepted.
  auto none = run_expr_checks(p.typed, nullptr, {}, kDeclared, false);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->error_masks.empty());
  EXPECT_TRUE(none->error_counts.empty());
  EXPECT_EQ(frame::bool_mask(none->accept), (std::vector<uint8_t>{1, 1, 1, 1}));

  // Abort under cast errors: only cast errors are listed.
  auto casts = run_expr_checks(p.typed, &p.raw, {}, kDeclared, true);
  ASSERT_TRUE(casts.ok());
  EXPECT_EQ(casts->error_counts, (ColumnCounts{{"_e_cast_id", 1}, {"_e_cast_amount", 1}}));
  // Rows 1 and 2 fail through "x" and "abc". The null email in row 1 plays no part, as no column
  // is required.
  EXPECT_EQ(frame::bool_mask(casts->accept), (std::vector<uint8_t>{1, 0, 0, 1}));

  auto missing = run_expr_checks(p.typed, &p.raw, {"nope"}, kDeclared, false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display().rfind("run_expr_checks: not_null evaluation failed: ", 0), 0u);
  // The typed frame passed as raw merely has no column "ghost", which is enough to reach the
  // lookup error.
  auto no_raw = run_expr_checks(p.typed, &p.typed, {}, {plan("ghost", "int64")}, true);
  ASSERT_FALSE(no_raw.ok());
  EXPECT_EQ(no_raw.error().display().rfind("run_expr_checks: raw column 'ghost' not found: ", 0), 0u);
}

TEST(ChecksRowChecks, MasksAndErrorsFrameShapes) {
  RowErrorMap map;
  // Row 7 lies beyond the five rows asked for, so it must neither change the mask nor write past
  // its end.
  push_row_error(map, 7, {"unique", "id", "duplicate value"});
  EXPECT_EQ(accept_mask(5, map), (std::vector<uint8_t>{1, 1, 1, 1, 1}));
  AcceptRejectMasks masks = accept_reject_masks({1, 0, 1});
  EXPECT_EQ(frame::bool_mask(masks.accept), (std::vector<uint8_t>{1, 0, 1}));
  EXPECT_EQ(frame::bool_mask(masks.reject), (std::vector<uint8_t>{0, 1, 0}));

  // With true, rows without errors are kept as well and get "[]", an empty JSON list, so the
  // output has one line per input row.
  Frame all = row_errors_frame({std::nullopt, std::string("[x]"), std::nullopt}, true);
  ASSERT_EQ(all.num_rows(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(all.column(0).value<uint64_t>(i), uint64_t(i));
  EXPECT_EQ(all.column(1).text(0), "[]");
  EXPECT_EQ(all.column(1).text(1), "[x]");
  EXPECT_EQ(all.column(1).text(2), "[]");
  EXPECT_EQ(row_errors_frame({}, true).num_rows(), 0);

  // Zero rows with checks on: empty masks and counts of zero.
  Frame raw({"id"}, {frame::make_text_column({})});
  Frame typed({"id"}, {frame::make_int64_column({})});
  auto empty = run_expr_checks(typed, &raw, {"id"}, {plan("id", "int64")}, true);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->accept.length(), 0);
  // Unlike the counting functions above, run_expr_checks keeps an entry for each check even when
  // its count is zero.
  EXPECT_EQ(empty->error_counts, (ColumnCounts{{"_e_nn_id", 0}, {"_e_cast_id", 0}}));
}

}  // namespace
}  // namespace vayl
