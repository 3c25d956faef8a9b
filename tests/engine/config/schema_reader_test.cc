// Policy, schema and PII section readers.
#include "engine/config/schema_reader.h"

#include <gtest/gtest.h>

#include "tests/engine/config/config_test_util.h"

namespace vayl {
namespace {

using testing_config::message_of;
using testing_config::ReaderCase;
using testing_config::value_of;

// Severity is matched as written, with no trimming or case folding: `Warn` and `'reject '` both
// fail, whereas schema_evolution.mode and the PII strategy accept stray blanks and capitals. The
// refused word is echoed raw, which is why the second message has two spaces after `reject`. A
// null severity counts as present, so it gives a type error, and only an absent key is reported as
// missing.
TEST(ConfigPolicyReader, SeverityWordsAreExact) {
  // Each row pairs a whole YAML document with the exact error text it must give; an empty text
  // means the reader accepts it.
  const ReaderCase cases[] = {
      {"policy: {severity: warn}\n", ""},
      {"policy: {severity: reject}\n", ""},
      {"policy: {severity: abort}\n", ""},
      {"policy: {severity: Warn}\n", "policy.severity=Warn is unsupported (allowed: warn, reject, abort)"},
      {"policy: {severity: 'reject '}\n",
       "policy.severity=reject  is unsupported (allowed: warn, reject, abort)"},
      {"policy: {severity: ~}\n", "expected string at policy.severity"},
      {"policy: {}\n", "missing required field policy.severity"},
      {"policy: {severity: warn, mode: x}\n", "unknown field policy.mode"},
      {"policy:\n", "expected map at policy"},
      {"policy: [warn]\n", "expected map at policy"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run shows every failing row, and the
  // streamed YAML tells which row it was.
  for (const ReaderCase& c : cases) {
    EXPECT_EQ(message_of(parse_policy_config(value_of(c.yaml, "policy"))), c.message) << c.yaml;
  }
  // An empty message only proves that a word was accepted, so this ties `abort` to its enum value.
  EXPECT_EQ(parse_policy_config(value_of("policy: {severity: abort}\n", "policy"))->severity,
            Severity::Abort);
}

// Where a row holds two faults, the expected text fixes which one is found first. `{mode: x,
// on_incompatible: y}` must report mode, so swapping the two reads in the reader would fail here.
TEST(ConfigSchemaReader, Refusals) {
  // Null is treated differently by kind of field: a null `normalize_columns` block is refused,
  // while a null `unique_keys` list is accepted like an absent one. Key lists report both
  // positions, counted from zero: in `[[a], [b, 1]]` the integer is item 1 of list 1, giving
  // `unique_keys[1][1]`, while `[a, b]` already fails at `[0]` because `a` is not a list. `'FAIL
  // '` passes because evolution words are trimmed and lowercased before they are compared.
  const ReaderCase cases[] = {
      {"schema: {columns: []}\n", ""},
      {"schema: {}\n", "missing required field schema.columns"},
      {"schema:\n", "expected map at schema"},
      {"schema: {columns: {a: 1}}\n", "expected array at schema.columns"},
      {"schema: {columns: [], extra: 1}\n", "unknown field schema.extra"},
      // columns is read last: a bad block before it wins over the missing list.
      {"schema: {mismatch: 3}\n", "expected map at schema.mismatch"},
      {"schema: {mismatch: {missing_columns: x, other: y}}\n", "unknown field schema.mismatch.other"},
      {"schema: {normalize_columns: ~, columns: []}\n", "expected map at schema.normalize_columns"},
      {"schema: {normalize_columns: {enabled: yes}, columns: []}\n",
       "expected boolean at schema.normalize_columns.enabled"},
      {"schema: {normalize_columns: {strategy: Snake-Case}, columns: []}\n", ""},
      {"schema: {schema_evolution: {mode: merge}, columns: []}\n",
       "unsupported value at schema.schema_evolution.mode: merge (allowed: strict, add_columns)"},
      {"schema: {schema_evolution: {mode: ''}, columns: []}\n",
       "unsupported value at schema.schema_evolution.mode:  (allowed: strict, add_columns)"},
      {"schema: {schema_evolution: {on_incompatible: ignore}, columns: []}\n",
       "unsupported value at schema.schema_evolution.on_incompatible: ignore (allowed: fail)"},
      {"schema: {schema_evolution: {on_incompatible: 'FAIL '}, columns: []}\n", ""},
      {"schema: {schema_evolution: {mode: x, on_incompatible: y}, columns: []}\n",
       "unsupported value at schema.schema_evolution.mode: x (allowed: strict, add_columns)"},
      {"schema: {schema_evolution: {strategy: x}, columns: []}\n",
       "unknown field schema.schema_evolution.strategy"},
      {"schema: {primary_key: id, columns: []}\n", "expected array at schema.primary_key"},
      {"schema: {primary_key: [id, b, 3], columns: []}\n", "expected string at schema.primary_key[2]"},
      {"schema: {unique_keys: ~, columns: []}\n", ""},
      {"schema: {unique_keys: [], columns: []}\n", ""},
      {"schema: {unique_keys: [[]], columns: []}\n", ""},
      {"schema: {unique_keys: x, columns: []}\n", "expected array at schema.unique_keys"},
      {"schema: {unique_keys: [a, b], columns: []}\n", "expected array at schema.unique_keys[0]"},
      {"schema: {unique_keys: [[a], [b, 1]], columns: []}\n",
       "expected string at schema.unique_keys[1][1]"},
  };
  for (const ReaderCase& c : cases) {
    EXPECT_EQ(message_of(parse_schema_config(value_of(c.yaml, "schema"))), c.message) << c.yaml;
  }
}

// The index stands only in the prefix, while the inner path stays `schema.columns` without one.
// For the third column `{name: c}` the inner error is `missing required field
// schema.columns.type`, and wrapping puts `schema.columns[2]: ` before it. An index added to the
// inner path as well would break each refusal row.
TEST(ConfigSchemaReader, ColumnsAreWrappedByIndex) {
  // Despite the wording `expected positive integer`, a width of 0 is accepted and only the
  // negative one is refused. The column type is free text at this stage, so `x` passes, but the
  // integer 5 does not. A quoted `'no'` is a string and is not converted to a boolean.
  const ReaderCase cases[] = {
      {"schema: {columns: [{name: a, type: string}, {name: b, type: int}, {name: c}]}\n",
       "schema.columns[2]: missing required field schema.columns.type"},
      {"schema: {columns: [{type: string}]}\n",
       "schema.columns[0]: missing required field schema.columns.name"},
      {"schema: {columns: [a]}\n", "schema.columns[0]: expected map at schema.columns"},
      {"schema: {columns: [{name: a, type: x, colour: red}]}\n",
       "schema.columns[0]: unknown field schema.columns.colour"},
      {"schema: {columns: [{name: a, type: x, width: -3}]}\n",
       "schema.columns[0]: expected positive integer at schema.columns.width"},
      {"schema: {columns: [{name: a, type: x, nullable: 'no'}]}\n",
       "schema.columns[0]: expected boolean at schema.columns.nullable"},
      {"schema: {columns: [{name: a, type: 5}]}\n",
       "schema.columns[0]: expected string at schema.columns.type"},
      {"schema: {columns: [{name: a, type: x, width: 0}]}\n", ""},
  };
  for (const ReaderCase& c : cases) {
    EXPECT_EQ(message_of(parse_schema_config(value_of(c.yaml, "schema"))), c.message) << c.yaml;
  }
}

// The first document sets each block and, across its two columns, each column key, so a value
// dropped or stored in the wrong field shows up in a comparison below.
TEST(ConfigSchemaReader, ReadsEveryField) {
  // The quotes around ` ADD_COLUMNS ` matter: YAML would strip the blanks from a plain scalar, and
  // the trimming would then go untested.
  auto s = parse_schema_config(value_of(R"(
schema:
  normalize_columns: {enabled: true, strategy: snake_case}
  mismatch: {missing_columns: fill_null, extra_columns: ignore}
  schema_evolution: {mode: ' ADD_COLUMNS ', on_incompatible: fail}
  primary_key: [id]
  unique_keys: [[email], [first, last]]
  columns:
    - {name: id, type: int64, nullable: false, unique: true}
    - {name: email, source: contact.email, type: Utf8, trim: true, width: 12}
)", "schema"));
  // ASSERT stops the test before the lines below read through a result that holds an error, and
  // prints that error's text.
  ASSERT_TRUE(s.ok()) << s.error().display();
  // The strategy is kept as text, unlike the evolution mode two lines down, which becomes an enum
  // value.
  EXPECT_EQ(s->normalize_columns, (NormalizeColumnsConfig{true, "snake_case"}));
  EXPECT_EQ(s->mismatch, (MismatchConfig{"fill_null", "ignore"}));
  EXPECT_EQ(s->schema_evolution->mode, SchemaEvolutionMode::AddColumns);
  EXPECT_EQ(s->primary_key, (std::vector<std::string>{"id"}));
  // Grouping and order survive: `[first, last]` stays one key of two columns and is not flattened
  // into the list beside it.
  EXPECT_EQ(s->unique_keys, (std::vector<std::vector<std::string>>{{"email"}, {"first", "last"}}));
  ASSERT_EQ(s->columns.size(), 2u);
  // The initializer is positional: name, source, type, nullable, unique, width, trim. Reordering
  // the struct's fields would silently change what these values mean where the types still fit.
  EXPECT_EQ(s->columns[0], (ColumnConfig{"id", std::nullopt, "int64", false, true, std::nullopt,
                                         std::nullopt}));
  // Width comes before trim here although the YAML writes trim first. The type keeps its capital,
  // as `Utf8` is neither folded nor mapped.
  EXPECT_EQ(s->columns[1], (ColumnConfig{"email", "contact.email", "Utf8", std::nullopt,
                                         std::nullopt, 12u, true}));

  // Nothing is defaulted: absent blocks and flags stay absent; an on_incompatible-only block is strict.
  auto bare = parse_schema_config(value_of(
      "schema: {schema_evolution: {on_incompatible: fail}, columns: [{name: a, type: b}]}\n",
      "schema"));
  ASSERT_TRUE(bare.ok());
  // The optionals are tested for presence, not content, so one block that the reader filled in by
  // itself would make the whole expression true.
  EXPECT_FALSE(bare->normalize_columns || bare->mismatch || bare->primary_key || bare->unique_keys);
  EXPECT_EQ(bare->schema_evolution->mode, SchemaEvolutionMode::Strict);
  // These hold optional booleans, so a stored `false` would count as present and fail the check. A
  // reader that filled in `false` for a missing flag would be caught here.
  EXPECT_FALSE(bare->columns[0].nullable || bare->columns[0].unique || bare->columns[0].trim);
}

// The strategy word is trimmed and lowercased before it is matched, and the message shows the
// folded form: `Encrypt` is reported as `encrypt`, and a blank strategy leaves nothing after the
// equals sign.
TEST(ConfigPiiReader, StrategiesAndRefusals) {
  // An unsupported strategy is located twice, by index in the prefix and by column name in the
  // path: `pii.columns[1]: pii.columns[name=b]`. In that same row column `a` uses hash without a
  // key, and since the error comes from index 1, the reader does not demand a key.
  const ReaderCase cases[] = {
      {"pii: {columns: [{name: email, strategy: hash, key: '${PII_KEY}'}]}\n", ""},
      {"pii: {columns: [{name: a, strategy: tokenize}]}\n", ""},  // validation refuses it later
      {"pii:\n", "expected map at pii"},
      {"pii: {}\n", "missing required field pii.columns"},
      {"pii: {columns: x}\n", "expected array at pii.columns"},
      {"pii: {columns: [], salt: x}\n", "unknown field pii.salt"},
      {"pii: {columns: [{name: a, strategy: hash}, {name: b, strategy: Encrypt}]}\n",
       "pii.columns[1]: pii.columns[name=b].strategy=encrypt is unsupported (allowed: hash, drop, "
       "nullify, redact, mask)"},
      {"pii: {columns: [{name: b, strategy: '  '}]}\n",
       "pii.columns[0]: pii.columns[name=b].strategy= is unsupported (allowed: hash, drop, nullify, "
       "redact, mask)"},
      {"pii: {columns: [{strategy: hash}]}\n", "pii.columns[0]: missing required field pii.columns.name"},
      {"pii: {columns: [{name: a}]}\n", "pii.columns[0]: missing required field pii.columns.strategy"},
      {"pii: {columns: [{name: a, strategy: mask, mask_pattern: 4}]}\n",
       "pii.columns[0]: expected string at pii.columns.mask_pattern"},
      {"pii: {columns: [{name: a, strategy: mask, pattern: x}]}\n",
       "pii.columns[0]: unknown field pii.columns.pattern"},
      {"pii: {columns: [7]}\n", "pii.columns[0]: expected map at pii.columns"},
  };
  for (const ReaderCase& c : cases) {
    EXPECT_EQ(message_of(parse_pii_config(value_of(c.yaml, "pii"))), c.message) << c.yaml;
  }
  // Quoting is needed in this fixture: a bare `***` would start a YAML alias and a bare `[x]`
  // would be a list, so neither would arrive as text.
  auto p = parse_pii_config(value_of(R"(
pii:
  columns:
    - {name: a, strategy: ' Mask ', mask_pattern: '***'}
    - {name: b, strategy: REDACT, redact_value: '[x]'}
    - {name: c, strategy: nullify}
    - {name: d, strategy: drop}
    - {name: e, strategy: hash, key: k}
)", "pii"));
  ASSERT_TRUE(p.ok()) << p.error().display();
  ASSERT_EQ(p->columns.size(), 5u);
  // ` Mask ` and, below, `REDACT` reach their enum values only through the trimming and folding;
  // the other three strategies are written in their plain form.
  EXPECT_EQ(p->columns[0].strategy, PiiStrategy::Mask);
  EXPECT_EQ(p->columns[0].mask_pattern, "***");
  EXPECT_EQ(p->columns[1].strategy, PiiStrategy::Redact);
  EXPECT_EQ(p->columns[1].redact_value, "[x]");
  EXPECT_EQ(p->columns[2].strategy, PiiStrategy::Nullify);
  EXPECT_EQ(p->columns[3].strategy, PiiStrategy::Drop);
  EXPECT_EQ(p->columns[4].key, "k");
}

}  // namespace
}  // namespace vayl
