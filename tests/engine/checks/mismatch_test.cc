/*
 * Checks how an input whose columns differ from the declared ones is judged and then adjusted.
 * handle_schema_mismatch compares names under the entity's policy and returns an outcome with
 * flags, name lists and an optional warning or error. apply_schema_mismatch runs second and
 * carries that outcome out on the typed frame and, when one is given, the raw frame, using a
 * lookup that maps declared type words to frame types. A mismatch that rejects or aborts is still
 * a successful call, while a bad setting makes the call itself fail.
 */
#include "engine/checks/mismatch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/core/core_error.h"

namespace vayl {
namespace {

using frame::DataType;
using frame::Frame;
using frame::TypeId;
using Names = std::vector<std::string>;

// Text is the default type because the decision tests compare names; the type word starts to
// matter when a missing column has to be created.
ColumnPlan plan(std::string name, std::string type = "string") {
  ColumnPlan p;
  p.name = std::move(name);
  p.type = std::move(type);
  return p;
}

// With neither policy given, schema.mismatch keeps its default state, so those cases exercise the
// built-in behaviour: missing columns are filled and extra ones are dropped.
EntityConfig entity(Severity severity, std::optional<std::string> missing = std::nullopt,
                    std::optional<std::string> extra = std::nullopt) {
  EntityConfig e;
  e.name = "orders";
  e.policy.severity = severity;
  if (missing || extra) e.schema.mismatch = MismatchConfig{missing, extra};
  return e;
}

// Stands in for the type lookup that apply_schema_mismatch receives. Its error text has to reach
// the caller unchanged, which the unsupported "money" type checks below.
Result<DataType> test_dtype(std::string_view word) {
  if (word == "string") return DataType::text();
  if (word == "int64") return DataType::int64();
  if (word == "datetime") return DataType::datetime(frame::TimeUnit::Micro);
  return core_config(fmt::format("unsupported column type: {}", word));
}

const std::vector<ColumnPlan> kDeclared = {plan("id", "int64"), plan("b"), plan("c")};

TEST(ChecksMismatch, DecisionTable) {
  // Under warn severity a reject_file policy is downgraded: the file goes on, with this text as
  // the one warning.
  const std::string warn_text = "entity.name=orders schema mismatch requested reject_file but policy.severity=warn; continuing";
  struct Case {
    const char* label;
    Severity severity;
    std::optional<std::string> missing_policy, extra_policy;
    Names input;
    MismatchAction action;
    bool fill, drop, reject, abort;
    std::optional<std::string> warning;
    std::optional<std::string> error;
  };
  // The first case lists the declared names in another order and still counts as equal, so
  // position plays no part. The same reject_file policy rejects under Reject but aborts under
  // Abort. When columns are both filled and dropped, the action reported is FilledNulls and the
  // drop shows in its flag alone. In the last case reject_file has no effect because it covers
  // missing columns and none is missing, so Abort severity by itself does not stop a file.
  const Case cases[] = {
      {"equal", Severity::Reject, "reject_file", "reject_file", {"c", "id", "b"}, MismatchAction::None, false, false,
       false, false, std::nullopt, std::nullopt},
      {"fill under warn", Severity::Warn, "reject_file", std::nullopt, {"id"}, MismatchAction::FilledNulls, true,
       false, false, false, warn_text, std::nullopt},
      {"extra rejects", Severity::Reject, std::nullopt, "reject_file", {"id", "b", "c", "z"},
       MismatchAction::RejectedFile, false, false, true, false, std::nullopt,
       "entity.name=orders schema mismatch: missing=0 extra=1"},
      {"both abort", Severity::Abort, "reject_file", "reject_file", {"id", "z", "y"}, MismatchAction::Aborted, false,
       false, false, true, std::nullopt, "entity.name=orders schema mismatch: missing=2 extra=2"},
      {"extras ignored", Severity::Reject, std::nullopt, std::nullopt, {"id", "b", "c", "x", "y", "z"},
       MismatchAction::IgnoredExtras, false, true, false, false, std::nullopt, std::nullopt},
      {"fill and drop", Severity::Abort, std::nullopt, std::nullopt, {"id", "x"}, MismatchAction::FilledNulls, true,
       true, false, false, std::nullopt, std::nullopt},
      {"reject policy with nothing missing", Severity::Abort, "reject_file", "ignore", {"id", "b", "c", "x"},
       MismatchAction::IgnoredExtras, false, true, false, false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = handle_schema_mismatch(entity(c.severity, c.missing_policy, c.extra_policy), kDeclared, c.input);
    // Holds for the rejecting and aborting cases too, because those outcomes are data in the
    // result and not a failed call.
    ASSERT_TRUE(r.ok()) << c.label;
    EXPECT_EQ(r->mismatch_action, c.action) << c.label;
    EXPECT_EQ(r->fill_missing, c.fill) << c.label;
    EXPECT_EQ(r->drop_extra, c.drop) << c.label;
    EXPECT_EQ(r->reject_file, c.reject) << c.label;
    EXPECT_EQ(r->abort_file, c.abort) << c.label;
    EXPECT_EQ(r->warning, c.warning) << c.label;
    EXPECT_EQ(r->warnings, c.warning ? 1u : 0u) << c.label;
    EXPECT_EQ(r->error.has_value(), c.error.has_value()) << c.label;
    // The presence check above does not stop the test, so this guard keeps a missing error from
    // being dereferenced.
    if (r->error) {
      EXPECT_EQ(r->error->rule, "schema_mismatch");
      EXPECT_EQ(r->error->message, *c.error) << c.label;
    }
    EXPECT_EQ(r->errors, c.error ? 1u : 0u) << c.label;
    EXPECT_EQ(r->declared_columns_count, 3u);
    EXPECT_EQ(r->input_columns_count, c.input.size());
  }
  // Input order is z, y but the extras come back as y, z, so the lists are sorted. missing_to_fill
  // is populated even though the same input gives fill_missing false in the table, so code using
  // the outcome has to look at the flags and not just at the lists.
  auto both = handle_schema_mismatch(entity(Severity::Abort, "reject_file", "reject_file"), kDeclared, {"id", "z", "y"});
  EXPECT_EQ(both->missing_columns, (Names{"b", "c"}));
  EXPECT_EQ(both->extra_columns, (Names{"y", "z"}));
  EXPECT_EQ(both->missing_to_fill, (Names{"b", "c"}));
  EXPECT_EQ(mismatch_action_word(MismatchAction::Aborted), "aborted");
  EXPECT_EQ(mismatch_action_word(MismatchAction::FilledNulls), "filled_nulls");
}

TEST(ChecksMismatch, NormalisationOfInputNames) {
  EntityConfig e = entity(Severity::Reject);
  // Without normalize_columns the comparison is exact, so a difference in case makes one column
  // count as missing and extra at once: "name" would be filled with nulls and the real data in
  // "Name" dropped.
  auto exact = handle_schema_mismatch(e, {plan("name")}, {"Name"});
  EXPECT_EQ(exact->missing_to_fill, (Names{"name"}));
  EXPECT_EQ(exact->extra_to_drop, (Names{"Name"}));
  // The input name becomes order_date before the comparison, so nothing is missing or extra.
  e.schema.normalize_columns = NormalizeColumnsConfig{true, std::string("snake_case")};
  auto normalised = handle_schema_mismatch(e, {plan("order_date")}, {"Order Date"});
  EXPECT_EQ(normalised->mismatch_action, MismatchAction::None);
  // An unknown strategy fails the call even though the names already match, so the setting is
  // checked regardless of whether it would change anything.
  e.schema.normalize_columns->strategy = "kebab";
  auto bad = handle_schema_mismatch(e, {plan("a")}, {"a"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "unsupported normalize_columns.strategy: kebab");
}

TEST(ChecksMismatch, SixtyMissingNamesFilledInBothFrames) {
  std::vector<ColumnPlan> declared;
  // Names are declared from c59 down to c00, so finding c00 at the front below proves sorting and
  // not declaration order.
  for (int i = 0; i < 60; ++i) declared.push_back(plan(fmt::format("c{:02}", 59 - i)));
  declared.push_back(plan("ts", "datetime"));
  auto r = handle_schema_mismatch(entity(Severity::Warn), declared, {"ts", "extra"});
  ASSERT_TRUE(r.ok());
  // The reported list stops at 50 names, c00 to c49, while missing_to_fill keeps all 60. Filling
  // from the reported list would leave c50 to c59 out of the frame.
  ASSERT_EQ(r->missing_columns.size(), 50u);
  EXPECT_EQ(r->missing_columns.front(), "c00");
  EXPECT_EQ(r->missing_columns.back(), "c49");
  EXPECT_EQ(r->missing_to_fill.size(), 60u);

  Frame raw({"ts", "extra"}, {frame::make_text_column({"2024-01-01 00:00:00", "x"}), frame::make_text_column({"1", "2"})});
  Frame typed({"ts", "extra"}, {frame::Column::nulls(DataType::datetime(frame::TimeUnit::Micro), 2),
                                frame::make_int64_column({1, 2})});
  ASSERT_TRUE(apply_schema_mismatch(*r, declared, &raw, typed, test_dtype).ok());
  // Each frame starts with 2 columns, loses "extra" and gains 60, which makes 61.
  EXPECT_EQ(raw.num_columns(), 61u);
  EXPECT_EQ(typed.num_columns(), 61u);
  EXPECT_EQ(typed.index_of("extra"), std::nullopt);
  // The kept column ts stays at index 0 and the filled ones follow in sorted order.
  EXPECT_EQ(typed.name(1), "c00");
  EXPECT_EQ(typed.find("c59")->null_count(), 2);
  // A filled column is text in the raw frame whatever type it was declared with, since raw columns
  // hold input before conversion.
  EXPECT_EQ(raw.find("c59")->type().id, TypeId::Text);
}

TEST(ChecksMismatch, MissingDatetimeTypedAndRawText) {
  const std::vector<ColumnPlan> declared = {plan("id", "int64"), plan("ts", "datetime")};
  auto r = handle_schema_mismatch(entity(Severity::Reject), declared, {"id"});
  Frame raw({"id"}, {frame::make_text_column({"1", "2", "3"})});
  Frame typed({"id"}, {frame::make_int64_column({1, 2, 3})});
  // The new columns take their length from the frames, here 3 rows, as the outcome carries names
  // and no row count.
  ASSERT_TRUE(apply_schema_mismatch(*r, declared, &raw, typed, test_dtype).ok());
  EXPECT_EQ(typed.find("ts")->type(), DataType::datetime(frame::TimeUnit::Micro));
  EXPECT_EQ(typed.find("ts")->null_count(), 3);
  EXPECT_EQ(raw.find("ts")->type().id, TypeId::Text);
  EXPECT_EQ(raw.find("ts")->length(), 3);

  // An unsupported declared type word fails with the lookup's error; no raw frame is fine.
  Frame typed2({"id"}, {frame::make_int64_column({1})});
  // The outcome from above still lists ts as missing, so the fill looks up its type in the plans
  // passed here and meets "money".
  Status bad = apply_schema_mismatch(*r, {plan("id", "int64"), plan("ts", "money")}, nullptr, typed2, test_dtype);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "unsupported column type: money");

  // A rejecting outcome changes nothing.
  auto rejected = handle_schema_mismatch(entity(Severity::Reject, "reject_file"), declared, {"id", "zz"});
  // The extra column zz would be dropped by default, but the missing ts rejects the file, and that
  // takes precedence over both filling and dropping. The call still returns ok.
  Frame typed3({"id", "zz"}, {frame::make_int64_column({1}), frame::make_int64_column({2})});
  ASSERT_TRUE(apply_schema_mismatch(*rejected, declared, nullptr, typed3, test_dtype).ok());
  EXPECT_EQ(typed3.names(), (Names{"id", "zz"}));
}

}  // namespace
}  // namespace vayl
