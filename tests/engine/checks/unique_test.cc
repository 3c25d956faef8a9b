#include "engine/checks/unique.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <unordered_map>

#include "engine/checks/pii.h"
#include "lib/base/temp_dir.h"
#include "lib/frame/compute.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

namespace vayl {
namespace {

using frame::Column;
using frame::Frame;

UniqueConstraint constraint(std::vector<std::string> columns, bool merge_key = false) {
  return UniqueConstraint(UniqueKeySpec{columns, columns, merge_key});
}

std::vector<uint64_t> flagged_rows(const RowErrorMap& map) {
  std::vector<uint64_t> rows;
  for (const auto& [row, errors] : map) rows.push_back(row);
  return rows;
}

Frame ids(std::vector<std::optional<int64_t>> values) { return Frame({"id"}, {frame::make_int64_column(values)}); }

TEST(ChecksUnique, CollectConstraints) {
  SchemaConfig s;
  EXPECT_TRUE(collect_unique_constraints(s).empty());
  ColumnConfig a;
  a.name = " a ";
  a.unique = true;
  ColumnConfig b;
  b.name = "b";
  b.unique = false;
  ColumnConfig blank;
  blank.name = "  ";
  blank.unique = true;
  s.columns = {a, b, blank};
  EXPECT_EQ(collect_unique_constraints(s), (std::vector<std::vector<std::string>>{{"a"}}));
  s.primary_key = std::vector<std::string>{"a"};
  EXPECT_EQ(collect_unique_constraints(s), (std::vector<std::vector<std::string>>{{"a"}}));
  // unique_keys replaces the flags; repeats and empty lists give nothing; primary key comes last.
  s.unique_keys = std::vector<std::vector<std::string>>{{"b", " c"}, {}, {"b", "c"}};
  s.primary_key = std::vector<std::string>{"id"};
  EXPECT_EQ(collect_unique_constraints(s), (std::vector<std::vector<std::string>>{{"b", "c"}, {"id"}}));
  s.primary_key = std::vector<std::string>{"b", "c"};
  EXPECT_EQ(collect_unique_constraints(s), (std::vector<std::vector<std::string>>{{"b", "c"}}));

  std::vector<UniqueConstraint> cs;
  cs.push_back(UniqueConstraint(UniqueKeySpec{{"B", "C"}, {"b", "c"}, false}));
  cs.push_back(UniqueConstraint(UniqueKeySpec{{"C", "D"}, {"c", "d"}, false}));
  EXPECT_EQ(unique_key_columns(cs), (std::vector<std::string>{"b", "c", "d"}));
}

TEST(ChecksUnique, DuplicatesWithinAndAcrossInputs) {
  std::vector<UniqueConstraint> cs;
  cs.push_back(constraint({"id"}, true));
  std::set<uint64_t> merge_rows;
  auto first = check_unique_constraints(cs, ids({1, 2, 1, 1, std::nullopt, std::nullopt}), merge_rows);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(flagged_rows(*first), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(first->at(2), (std::vector<RuleError>{{"unique", "id", "duplicate value"}}));
  EXPECT_EQ(merge_rows, (std::set<uint64_t>{2, 3}));
  EXPECT_EQ(cs[0].duplicates_count, 2u);
  EXPECT_EQ(cs[0].batch_duplicates_count, 2u);
  EXPECT_EQ(cs[0].target_duplicates_count, 0u);
  EXPECT_EQ(cs[0].seen_keys_count(), 2u);

  // A key of the first input repeated in the second: only the second input's row is flagged.
  auto second = check_unique_constraints(cs, ids({3, 2}), merge_rows);
  EXPECT_EQ(flagged_rows(*second), (std::vector<uint64_t>{1}));
  auto reports = unique_constraint_reports(cs, {});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].columns, (std::vector<std::string>{"id"}));
  EXPECT_EQ(reports[0].samples, (std::vector<DuplicateSample>{{{{"id", "1"}}, 2}, {{{"id", "2"}}, 1}}));
  EXPECT_EQ(reports[0].duplicates_count, 3u);
  EXPECT_EQ(reports[0].affected_rows_count, 3u);

  auto empty = check_unique_constraints(cs, Frame({"id"}, {frame::make_int64_column({})}), merge_rows);
  EXPECT_TRUE(empty->empty());
  auto missing = check_unique_constraints(cs, Frame({"other"}, {frame::make_int64_column({1})}), merge_rows);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display().rfind("unique constraint column id not found: ", 0), 0u);
}

TEST(ChecksUnique, SeededKeysCountAsTargetDuplicates) {
  std::vector<UniqueConstraint> cs;
  cs.push_back(constraint({"id"}));
  ASSERT_TRUE(seed_unique_keys(cs, ids({10, 11, std::nullopt})).ok());
  EXPECT_EQ(cs[0].target_keys_count(), 2u);
  EXPECT_TRUE(cs[0].in_target(CompositeKey({KeyValue::i64(10)})));
  std::set<uint64_t> merge_rows;
  auto r = check_unique_constraints(cs, ids({10, 5, 10, 5}), merge_rows);
  EXPECT_EQ(flagged_rows(*r), (std::vector<uint64_t>{0, 2, 3}));
  EXPECT_EQ(cs[0].target_duplicates_count, 2u);
  EXPECT_EQ(cs[0].batch_duplicates_count, 1u);
  EXPECT_TRUE(merge_rows.empty());
}

TEST(ChecksUnique, CompositeKeysAndNullParts) {
  std::vector<UniqueConstraint> cs;
  cs.push_back(constraint({"a", "b"}));
  cs.push_back(constraint({"a"}));
  Frame f({"a", "b"}, {frame::make_text_column({"x", "x", "x", "y"}), frame::make_int64_column({1, std::nullopt, 1, 1})});
  std::set<uint64_t> merge_rows;
  auto r = check_unique_constraints(cs, f, merge_rows);
  ASSERT_TRUE(r.ok());
  // Row 1 has a null part: neither flagged nor remembered by [a,b]; it repeats a under the second.
  EXPECT_EQ(flagged_rows(*r), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(r->at(1), (std::vector<RuleError>{{"unique", "a", "duplicate value"}}));
  EXPECT_EQ(r->at(2), (std::vector<RuleError>{{"unique", "[a,b]", "duplicate key"}, {"unique", "a", "duplicate value"}}));
  EXPECT_EQ(cs[0].seen_keys_count(), 2u);
  auto reports = unique_constraint_reports(cs, {});
  EXPECT_EQ(reports[0].samples, (std::vector<DuplicateSample>{{{{"a", "x"}, {"b", "1"}}, 1}}));
}

TEST(ChecksUnique, SampleOrderByCountThenDiagnosticText) {
  // Keys with counts 3, 3, 2, 2, 2, 1, 1 (each key appears count + 1 times).
  std::vector<std::optional<int64_t>> values;
  const std::pair<int64_t, int> keys[] = {{7, 3}, {-2, 3}, {30, 2}, {4, 2}, {5, 2}, {6, 1}, {1, 1}};
  for (const auto& [key, count] : keys) {
    for (int i = 0; i <= count; ++i) values.push_back(key);
  }
  std::vector<UniqueConstraint> cs;
  cs.push_back(constraint({"id"}));
  std::set<uint64_t> merge_rows;
  ASSERT_TRUE(check_unique_constraints(cs, ids(values), merge_rows).ok());
  auto reports = unique_constraint_reports(cs, {});
  std::vector<std::pair<std::string, uint64_t>> got;
  for (const DuplicateSample& s : reports[0].samples) got.emplace_back(s.values.at("id"), s.count);
  // Diagnostic texts compare as bytes: I64(-2) < I64(7); I64(30) < I64(4) < I64(5).
  EXPECT_EQ(got, (std::vector<std::pair<std::string, uint64_t>>{{"-2", 3}, {"7", 3}, {"30", 2}, {"4", 2}, {"5", 2}}));
  EXPECT_EQ(reports[0].duplicates_count, 14u);
}

TEST(ChecksUnique, KeyValuesAndTexts) {
  // 0.0 and -0.0 are different keys; a float32 and a float64 of one value are equal.
  std::vector<UniqueConstraint> cs;
  cs.push_back(constraint({"f"}));
  std::set<uint64_t> merge_rows;
  auto r = check_unique_constraints(cs, Frame({"f"}, {frame::make_float64_column({0.0, -0.0, 0.5})}), merge_rows);
  EXPECT_TRUE(r->empty());
  frame::ColumnBuilder f32(frame::DataType::float32());
  f32.append_value<float>(0.5f);
  f32.append_value<float>(0.1f);
  auto r32 = check_unique_constraints(cs, Frame({"f"}, {f32.finish()}), merge_rows);
  EXPECT_EQ(flagged_rows(*r32), (std::vector<uint64_t>{0}));

  // Dates are Other parts shown by their text form.
  frame::ColumnBuilder dates(frame::DataType::date());
  dates.append_value<int32_t>(19000);
  dates.append_value<int32_t>(19000);
  std::vector<UniqueConstraint> dc;
  dc.push_back(constraint({"d"}));
  ASSERT_TRUE(check_unique_constraints(dc, Frame({"d"}, {dates.finish()}), merge_rows).ok());
  auto dr = unique_constraint_reports(dc, {});
  EXPECT_EQ(dr[0].samples, (std::vector<DuplicateSample>{{{{"d", "2022-01-08"}}, 1}}));

  EXPECT_NE(CompositeKey({KeyValue::i64(5)}), CompositeKey({KeyValue::u64(5)}));
  EXPECT_EQ(CompositeKey({KeyValue::i64(-5), KeyValue::string("a\"b\n")}).diagnostic_text(),
            "CompositeKey([I64(-5), String(\"a\\\"b\\n\")])");
  EXPECT_EQ(CompositeKey({KeyValue::f64(1.0), KeyValue::boolean(true), KeyValue::other("2022-01-08")}).diagnostic_text(),
            "CompositeKey([F64(4607182418800017408), Bool(true), Other(\"2022-01-08\")])");
  const std::vector<KeyValue> parts = {KeyValue::u64(9), KeyValue::string(std::string(200, 'x')), KeyValue::f64(-0.0)};
  EXPECT_EQ(CompositeKey(parts).parts(), parts);

  struct TextCase {
    KeyValue value;
    const char* text;
  };
  const TextCase texts[] = {
      {KeyValue::boolean(false), "false"},
      {KeyValue::i64(-42), "-42"},
      {KeyValue::u64(18446744073709551615ull), "18446744073709551615"},
      {KeyValue::f64(1.0), "1"},
      {KeyValue::f64(0.5), "0.5"},
      {KeyValue::f64(1e20), "100000000000000000000"},
      {KeyValue::f64(0.1), "0.1"},
      {KeyValue::f64(std::nan("")), "NaN"},
      {KeyValue::f64(std::numeric_limits<double>::infinity()), "inf"},
      {KeyValue::f64(-std::numeric_limits<double>::infinity()), "-inf"},
      {KeyValue::string("as is"), "as is"},
  };
  for (const TextCase& t : texts) EXPECT_EQ(key_value_text(t.value), t.text);

  auto at = unique_key_at_row({frame::make_int64_column({1, std::nullopt})}, 1);
  ASSERT_TRUE(at.ok());
  EXPECT_FALSE(at->has_value());
  auto out_of_range = unique_key_at_row({frame::make_int64_column({1})}, 3);
  ASSERT_FALSE(out_of_range.ok());
  EXPECT_EQ(out_of_range.error().display().rfind("unique constraint read failed at row 3: ", 0), 0u);
}

// A unique key that is also a PII column never shows its clear value in a report sample.
TEST(ChecksUnique, SamplesOfPiiColumnsAreMasked) {
  std::vector<UniqueConstraint> cs;
  cs.push_back(constraint({"email", "name"}));
  cs.push_back(constraint({"ssn"}));
  Frame f({"email", "name", "ssn"},
          {frame::make_text_column({"a@x", "a@x"}), frame::make_text_column({"Alice", "Alice"}),
           frame::make_text_column({"123-45", "123-45"})});
  std::set<uint64_t> merge_rows;
  ASSERT_TRUE(check_unique_constraints(cs, f, merge_rows).ok());
  PiiColumnConfig email;
  email.name = "email";
  email.strategy = PiiStrategy::Hash;
  PiiColumnConfig name;
  name.name = "name";
  name.strategy = PiiStrategy::Mask;
  name.mask_pattern = "{first1}***";
  PiiColumnConfig ssn;
  ssn.name = "ssn";
  ssn.strategy = PiiStrategy::Nullify;
  auto reports = unique_constraint_reports(cs, {email, name, ssn});
  EXPECT_EQ(reports[0].samples,
            (std::vector<DuplicateSample>{{{{"email", *pii_hash_hex(std::string_view("a@x"), std::nullopt)}, {"name", "A***"}}, 1}}));
  EXPECT_EQ(reports[1].samples, (std::vector<DuplicateSample>{{{{"ssn", "[REDACTED]"}}, 1}}));

  // A hashed float key shows the digest that masking writes for that value (of its text "2.0").
  std::vector<UniqueConstraint> fc;
  fc.push_back(constraint({"score"}));
  Frame scores({"score"}, {frame::make_float64_column({2.0, 2.0})});
  ASSERT_TRUE(check_unique_constraints(fc, scores, merge_rows).ok());
  PiiColumnConfig score;
  score.name = "score";
  score.strategy = PiiStrategy::Hash;
  Frame masked = scores;
  ASSERT_TRUE(apply_pii_masking(masked, {score}, {}).ok());
  auto float_reports = unique_constraint_reports(fc, {score});
  EXPECT_EQ(float_reports[0].samples,
            (std::vector<DuplicateSample>{{{{"score", std::string(masked.column(0).text(0))}}, 1}}));
  EXPECT_EQ(unique_constraint_reports(fc, {})[0].samples, (std::vector<DuplicateSample>{{{{"score", "2"}}, 1}}));
}

// ---- against a row-by-row reference ----

// The unique check as the rules read, one row after the other with one ordered map of keys (each
// key taken by unique_key_at_row): flagged rows per constraint in row order and each repeated
// key's count.
struct ReferenceConstraint {
  std::unordered_map<std::string, bool> seen;  // key bytes -> from the seed
  std::map<std::string, uint64_t> repeats;
  uint64_t batch = 0;
  uint64_t target = 0;
};

void reference_seed(ReferenceConstraint& ref, const std::vector<Column>& series, int64_t rows) {
  for (int64_t i = 0; i < rows; ++i) {
    auto key = *unique_key_at_row(series, uint64_t(i));
    if (key) ref.seen[key->bytes()] = true;
  }
}

std::vector<uint64_t> reference_check(ReferenceConstraint& ref, const std::vector<Column>& series, int64_t rows) {
  std::vector<uint64_t> flagged;
  for (int64_t i = 0; i < rows; ++i) {
    auto key = *unique_key_at_row(series, uint64_t(i));
    if (!key) continue;
    auto [it, inserted] = ref.seen.emplace(key->bytes(), false);
    if (inserted) continue;
    flagged.push_back(uint64_t(i));
    ++ref.repeats[key->bytes()];
    (it->second ? ref.target : ref.batch) += 1;
  }
  return flagged;
}

// Key columns with many repeats and nulls: a small-range integer, a text, a date (an Other part)
// and a float32 that the seed holds as float64 (equal when the widened values are equal), with
// 0.0 and -0.0 among the floats.
Frame random_keys(std::mt19937_64& rng, int64_t rows, bool seed_types) {
  frame::ColumnBuilder a(frame::DataType::int64(), rows), t(frame::DataType::text(), rows),
      d(frame::DataType::of(frame::TypeId::Date), rows),
      f(seed_types ? frame::DataType::float64() : frame::DataType::float32(), rows);
  const float floats[] = {0.0f, -0.0f, 1.5f, 0.1f, 3e38f, -2.25f};
  for (int64_t i = 0; i < rows; ++i) {
    const uint64_t r = rng();
    if (r % 29 == 0) {
      a.append_null();
    } else {
      a.append_value<int64_t>(int64_t((r >> 8) % 5000) - 2500);
    }
    if (r % 31 == 1) {
      t.append_null();
    } else {
      t.append_text(std::string(size_t(r >> 20) % 4, 'k') + std::to_string((r >> 24) % 300));
    }
    if (r % 37 == 2) {
      d.append_null();
    } else {
      d.append_value<int32_t>(int32_t((r >> 32) % 20000));
    }
    float v = floats[(r >> 40) % 6];  // kept as it is in a quarter of the rows (-0.0 included)
    if ((r >> 44) % 4 != 0) v += float((r >> 46) % 50);
    if (r % 41 == 3) {
      f.append_null();
    } else if (seed_types) {
      f.append_value<double>(double(v));
    } else {
      f.append_value<float>(v);
    }
  }
  return Frame({"a", "t", "d", "f"}, {a.finish(), t.finish(), d.finish(), f.finish()});
}

// Seeds a fresh set of constraints over `keys` with `seed_rows` rows, checks inputs of the given
// sizes one after the other, and compares everything against the reference.
void expect_reference_results(const std::vector<std::vector<std::string>>& keys, int64_t seed_rows,
                              const std::vector<int64_t>& input_rows, uint64_t salt) {
  std::vector<UniqueConstraint> cs;
  std::vector<ReferenceConstraint> refs(keys.size());
  for (size_t k = 0; k < keys.size(); ++k) cs.push_back(constraint(keys[k], k == 0));
  std::mt19937_64 rng(salt);
  const Frame seed = random_keys(rng, seed_rows, true);
  ASSERT_TRUE(seed_unique_keys(cs, seed).ok());
  for (size_t k = 0; k < keys.size(); ++k) {
    reference_seed(refs[k], *unique_key_series(seed, keys[k]), seed.num_rows());
    EXPECT_EQ(cs[k].target_keys_count(), refs[k].seen.size()) << k;
  }
  for (int64_t rows : input_rows) {
    const Frame input = random_keys(rng, rows, false);
    std::set<uint64_t> merge_rows;
    auto map = check_unique_constraints(cs, input, merge_rows);
    ASSERT_TRUE(map.ok());
    std::map<uint64_t, std::vector<RuleError>> expected;
    for (size_t k = 0; k < keys.size(); ++k) {
      const RuleError error{"unique", keys[k].size() == 1 ? keys[k][0] : fmt::format("[{}]", fmt::join(keys[k], ",")),
                            keys[k].size() == 1 ? "duplicate value" : "duplicate key"};
      const std::vector<uint64_t> flagged = reference_check(refs[k], *unique_key_series(input, keys[k]), rows);
      for (uint64_t row : flagged) expected[row].push_back(error);
      if (k == 0) {
        EXPECT_EQ(merge_rows, std::set<uint64_t>(flagged.begin(), flagged.end()));
      }
    }
    EXPECT_TRUE(*map == expected) << "rows " << rows;
    for (size_t k = 0; k < keys.size(); ++k) {
      EXPECT_EQ(cs[k].batch_duplicates_count, refs[k].batch) << k;
      EXPECT_EQ(cs[k].target_duplicates_count, refs[k].target) << k;
      EXPECT_EQ(cs[k].seen_keys_count(), refs[k].seen.size()) << k;
      std::map<std::string, uint64_t> repeats;
      for (const auto& [key, count] : cs[k].duplicate_keys()) repeats[key.bytes()] = count;
      EXPECT_TRUE(repeats == refs[k].repeats) << k;
    }
  }
  // The report samples follow from the same counts.
  const auto reports = unique_constraint_reports(cs, {});
  for (size_t k = 0; k < keys.size(); ++k) {
    std::vector<std::pair<uint64_t, std::string>> order;
    for (const auto& [bytes, count] : refs[k].repeats) {
      order.emplace_back(count, CompositeKey::from_bytes(bytes).diagnostic_text());
    }
    std::sort(order.begin(), order.end(), [](const auto& x, const auto& y) {
      return x.first != y.first ? x.first > y.first : x.second < y.second;
    });
    ASSERT_EQ(reports[k].samples.size(), std::min<size_t>(5, order.size()));
    for (size_t s = 0; s < reports[k].samples.size(); ++s) EXPECT_EQ(reports[k].samples[s].count, order[s].first);
  }
}

// Single and composite keys of every part kind, a seed, then an input of one row and one of a
// few worker chunks.
TEST(ChecksUnique, MatchesRowByRowReferenceOnRandomInputs) {
  expect_reference_results({{"a"}, {"a", "t"}, {"d", "t"}, {"f"}, {"t", "f", "a"}}, 3000, {1, 150'000}, 19);
}

// More rows than one scan window: keys first met in one window repeat in the next.
TEST(ChecksUnique, MatchesRowByRowReferenceAcrossScanWindows) {
  expect_reference_results({{"t", "d"}}, 10, {1'100'000}, 23);
}

// An input undone with rollback_to_mark leaves no trace: a twin that never saw it gives the same
// flags, counts, duplicate keys and samples on what follows. The undone input repeats keys of the
// seed and of the first input, repeats its own keys and grows the tables.
TEST(ChecksUnique, RollbackToMarkForgetsTheInputsSinceTheMark) {
  const std::vector<std::vector<std::string>> keys = {{"a"}, {"d", "t"}, {"t", "f", "a"}};
  std::vector<UniqueConstraint> kept, twin;
  for (size_t k = 0; k < keys.size(); ++k) {
    kept.push_back(constraint(keys[k], k == 0));
    twin.push_back(constraint(keys[k], k == 0));
  }
  std::mt19937_64 rng(31);
  const Frame seed = random_keys(rng, 2000, true);
  const Frame first = random_keys(rng, 5000, false);
  const Frame undone = random_keys(rng, 150'000, false);
  const Frame undone_too = random_keys(rng, 7, false);
  const Frame last = random_keys(rng, 40'000, false);
  std::set<uint64_t> merge_rows;
  for (auto* cs : {&kept, &twin}) {
    ASSERT_TRUE(seed_unique_keys(*cs, seed).ok());
    ASSERT_TRUE(check_unique_constraints(*cs, first, merge_rows).ok());
  }
  rollback_unique_constraints(kept);  // no mark yet: nothing happens
  mark_unique_constraints(kept);
  ASSERT_TRUE(check_unique_constraints(kept, undone, merge_rows).ok());
  ASSERT_TRUE(check_unique_constraints(kept, undone_too, merge_rows).ok());
  ASSERT_GT(kept[0].duplicates_count, twin[0].duplicates_count);
  rollback_unique_constraints(kept);
  rollback_unique_constraints(kept);  // the mark stays: a second rollback changes nothing

  std::set<uint64_t> kept_rows, twin_rows;
  auto kept_map = check_unique_constraints(kept, last, kept_rows);
  auto twin_map = check_unique_constraints(twin, last, twin_rows);
  ASSERT_TRUE(kept_map.ok() && twin_map.ok());
  EXPECT_FALSE(twin_map->empty());
  EXPECT_TRUE(*kept_map == *twin_map);
  EXPECT_EQ(kept_rows, twin_rows);
  for (size_t k = 0; k < keys.size(); ++k) {
    EXPECT_EQ(kept[k].seen_keys_count(), twin[k].seen_keys_count()) << k;
    EXPECT_EQ(kept[k].target_keys_count(), twin[k].target_keys_count()) << k;
    EXPECT_EQ(kept[k].duplicates_count, twin[k].duplicates_count) << k;
    EXPECT_EQ(kept[k].batch_duplicates_count, twin[k].batch_duplicates_count) << k;
    EXPECT_EQ(kept[k].target_duplicates_count, twin[k].target_duplicates_count) << k;
    std::map<std::string, uint64_t> a, b;
    for (const auto& [key, count] : kept[k].duplicate_keys()) a[key.bytes()] = count;
    for (const auto& [key, count] : twin[k].duplicate_keys()) b[key.bytes()] = count;
    EXPECT_TRUE(a == b) << k;
  }
  EXPECT_EQ(unique_constraint_reports(kept, {}), unique_constraint_reports(twin, {}));
}

// An input checked in pieces, in row order, flags the same rows (offset by each piece's first
// row) as the whole input checked at once.
TEST(ChecksUnique, PiecesInRowOrderFlagTheRowsOfTheWhole) {
  std::mt19937_64 rng(37);
  const Frame input = random_keys(rng, 20'000, false);
  std::vector<UniqueConstraint> whole, pieces;
  whole.push_back(constraint({"a"}, true));
  pieces.push_back(constraint({"a"}, true));
  std::set<uint64_t> whole_rows, piece_rows;
  auto expected = check_unique_constraints(whole, input, whole_rows);
  ASSERT_TRUE(expected.ok());
  RowErrorMap joined;
  int64_t at = 0;
  for (const int64_t size : {int64_t(1), int64_t(999), int64_t(7000), int64_t(12'000)}) {
    const int64_t n = std::min(size, input.num_rows() - at);
    std::set<uint64_t> rows;
    auto map = check_unique_constraints(pieces, frame::slice(input, at, n), rows);
    ASSERT_TRUE(map.ok());
    for (auto& [row, errors] : *map) joined[row + uint64_t(at)] = errors;
    for (uint64_t row : rows) piece_rows.insert(row + uint64_t(at));
    at += n;
  }
  ASSERT_EQ(at, input.num_rows());
  EXPECT_TRUE(joined == *expected);
  EXPECT_EQ(piece_rows, whole_rows);
  EXPECT_EQ(unique_constraint_reports(pieces, {}), unique_constraint_reports(whole, {}));
}

// ---- remembered keys beyond the memory budget ----

// Keys with many distinct values and repeats: an integer, a text and a composite of both, with
// nulls. The integers of rows from `wide_from` on are spread a million apart, beyond what a
// constraint holds as bits.
Frame spill_keys(std::mt19937_64& rng, int64_t rows, int64_t wide_from = std::numeric_limits<int64_t>::max()) {
  frame::ColumnBuilder n(frame::DataType::int64(), rows), s(frame::DataType::text(), rows);
  for (int64_t i = 0; i < rows; ++i) {
    const uint64_t r = rng();
    if (r % 53 == 0) {
      n.append_null();
    } else {
      n.append_value<int64_t>(int64_t((r >> 8) % 60'000) * (i >= wide_from ? 1'000'003 : 1) - 1000);
    }
    if (r % 59 == 1) {
      s.append_null();
    } else {
      s.append_text("k" + std::string(size_t(r >> 40) % 3, '-') + std::to_string((r >> 20) % 40'000));
    }
  }
  return Frame({"n", "s"}, {n.finish(), s.finish()});
}

// Every observable of two constraint lists, compared.
void expect_same_state(const std::vector<UniqueConstraint>& spilled, const std::vector<UniqueConstraint>& held,
                       const std::string& where) {
  for (size_t k = 0; k < held.size(); ++k) {
    EXPECT_EQ(spilled[k].seen_keys_count(), held[k].seen_keys_count()) << where << " " << k;
    EXPECT_EQ(spilled[k].target_keys_count(), held[k].target_keys_count()) << where << " " << k;
    EXPECT_EQ(spilled[k].duplicates_count, held[k].duplicates_count) << where << " " << k;
    EXPECT_EQ(spilled[k].batch_duplicates_count, held[k].batch_duplicates_count) << where << " " << k;
    EXPECT_EQ(spilled[k].target_duplicates_count, held[k].target_duplicates_count) << where << " " << k;
    std::map<std::string, uint64_t> a, b;
    for (const auto& [key, count] : spilled[k].duplicate_keys()) a[key.bytes()] = count;
    for (const auto& [key, count] : held[k].duplicate_keys()) b[key.bytes()] = count;
    EXPECT_TRUE(a == b) << where << " " << k;
  }
  EXPECT_EQ(unique_constraint_reports(spilled, {}), unique_constraint_reports(held, {})) << where;
}

// Under a budget so small that a few thousand keys (or every scan window) spill, with merges of
// runs, a seed before and after checks, marks and rollbacks before and after spills, the
// constraints answer exactly as with every key in memory: same flagged rows, merge rows, counts,
// duplicate keys, seeded keys and samples. The held integer key "n" is kept as bits (its values
// span one page) until, in the last case, the input after a mark turns wide part-way: its keys
// then move into the general store between two pieces, and the rollback still undoes them.
TEST(ChecksUnique, SpilledKeysAnswerAsKeysInMemory) {
  struct Case {
    size_t budget;
    std::vector<std::vector<std::string>> keys;
    bool wide = false;     // every integer wide
    int switch_call = -1;  // the check call from which the integers turn wide (part-way)
  };
  const Case cases[] = {
      {1, {{"n"}, {"s"}}},                     // every window spills what it found
      {128 << 10, {{"n"}, {"n", "s"}}, true},  // a spill every two thousand keys or so
      {512 << 10, {{"s", "n"}, {"s"}}},
      {1, {{"n"}, {"n", "s"}}, false, 2},
  };
  for (const Case& c : cases) {
    auto dir = TempDir::create("vayl-spill-test-");
    ASSERT_TRUE(dir.ok());
    std::vector<UniqueConstraint> spilled, held;
    for (size_t k = 0; k < c.keys.size(); ++k) {
      spilled.push_back(UniqueConstraint(UniqueKeySpec{c.keys[k], c.keys[k], k == 0}, {c.budget, dir->path()}));
      held.push_back(constraint(c.keys[k], k == 0));
    }
    std::mt19937_64 rng(c.budget + 41);
    const std::string label = "budget " + std::to_string(c.budget);
    int call = 0;
    auto wide_from = [&](int64_t rows) -> int64_t {
      if (c.wide || (c.switch_call >= 0 && call > c.switch_call)) return 0;
      return call == c.switch_call ? rows / 2 : std::numeric_limits<int64_t>::max();
    };
    auto seed = [&](int64_t rows) {
      const Frame f = spill_keys(rng, rows, c.wide ? 0 : std::numeric_limits<int64_t>::max());
      ASSERT_TRUE(seed_unique_keys(spilled, f).ok());
      ASSERT_TRUE(seed_unique_keys(held, f).ok());
      expect_same_state(spilled, held, label + " seed");
    };
    // One input checked in pieces of the given sizes.
    auto check = [&](int64_t rows, std::vector<int64_t> pieces) {
      const Frame input = spill_keys(rng, rows, wide_from(rows));
      const bool narrow = wide_from(rows) >= rows;
      ++call;
      int64_t at = 0;
      for (size_t i = 0; at < rows; ++i) {
        const int64_t n = std::min(pieces[i % pieces.size()], rows - at);
        const Frame piece = frame::slice(input, at, n);
        std::set<uint64_t> a_rows, b_rows;
        auto a = check_unique_constraints(spilled, piece, a_rows);
        auto b = check_unique_constraints(held, piece, b_rows);
        ASSERT_TRUE(a.ok()) << a.error().display();
        ASSERT_TRUE(b.ok());
        EXPECT_TRUE(*a == *b) << label << " rows " << rows << " at " << at;
        EXPECT_EQ(a_rows, b_rows) << label << " at " << at;
        at += n;
      }
      expect_same_state(spilled, held, label + " input of " + std::to_string(rows));
      EXPECT_EQ(held[0].dense(), narrow && c.keys[0] == std::vector<std::string>{"n"}) << label << " call " << call;
    };
    auto mark = [&] {
      mark_unique_constraints(spilled);
      mark_unique_constraints(held);
    };
    auto rollback = [&] {
      rollback_unique_constraints(spilled);
      rollback_unique_constraints(held);
      expect_same_state(spilled, held, label + " rollback");
    };
    seed(3000);
    check(12'000, {5000, 1, 777});
    seed(4000);  // seeded keys that were spilled unflagged
    check(9000, {20'000});
    mark();
    check(25'000, {3000, 11'000});  // spills after the mark
    rollback();
    rollback();  // the mark stays
    check(8000, {2500});
    mark();
    check(40, {40});  // nothing spilled since the mark (under the larger budgets)
    rollback();
    check(30'000, {30'000});
    mark();
    check(20'000, {4000});
    rollback();
    check(10'000, {10'000});
    EXPECT_GT(spilled[0].keys().spills(), 5u) << label;
    EXPECT_FALSE(spilled[0].dense()) << label;
    spilled.clear();
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_empty(dir->path(), ec)) << label << ": run files left behind";
  }
}

// A spill that cannot be written is the constraint's Run error naming the file, and leaves no
// file behind: a directory that does not exist, and (POSIX) a write past the file-size limit.
TEST(ChecksUnique, FailedSpillIsARunErrorNamingTheFile) {
  auto dir = TempDir::create("vayl-spill-test-");
  ASSERT_TRUE(dir.ok());
  std::mt19937_64 rng(43);
  const Frame input = spill_keys(rng, 40'000);
  std::set<uint64_t> rows;
  {
    std::vector<UniqueConstraint> cs;
    cs.push_back(UniqueConstraint(UniqueKeySpec{{"n"}, {"n"}, false}, {1, dir->path() / "absent"}));
    auto map = check_unique_constraints(cs, input, rows);
    ASSERT_FALSE(map.ok());
    EXPECT_EQ(map.error().display(), "unique constraint spill failed: failed to create " +
                                         (dir->path() / "absent" / "vayl-keys-XXXXXX").string() +
                                         ": No such file or directory");
  }
#ifndef _WIN32
  {
    std::vector<UniqueConstraint> cs;
    cs.push_back(UniqueConstraint(UniqueKeySpec{{"s"}, {"s"}, false}, {1, dir->path()}));
    struct rlimit before {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit small = before;
    small.rlim_cur = 1000;
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto map = check_unique_constraints(cs, input, rows);
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(map.ok());
    const std::string text = map.error().display();
    EXPECT_EQ(text.rfind("unique constraint spill failed: failed to write " + (dir->path() / "vayl-keys-").string(), 0),
              0u)
        << text;
    EXPECT_NE(text.find("File too large"), std::string::npos) << text;
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_empty(dir->path(), ec)) << "a failed run file was left behind";
  }
#endif
}

}  // namespace
}  // namespace vayl
