// Key tables and typed value readers: the accepted kinds and each refusal's exact message.
#include "engine/config/value_readers.h"

#include <gtest/gtest.h>

#include "tests/engine/config/config_test_util.h"

namespace vayl {
namespace {

using testing_config::doc;
using testing_config::message_of;
using testing_config::ReaderCase;

// Entries are checked in document order and the first bad one ends the check, so `1: a` before
// `bogus: b` reports the integer key and never gets to the unknown name. Key names are compared
// with their case, which is why `Version` is unknown.
TEST(ConfigValueReaders, CheckAllowedKeys) {
  // There are two kinds of refusal: a key that is not a string (integer, list or null) names only
  // the section, while a string key outside the allowed list is named in full.
  const ReaderCase cases[] = {
      {"{}", ""},
      {"version: '1'\nentities: []\n", ""},
      {"Version: '1'\n", "unknown field root.Version"},
      {"1: a\nbogus: b\n", "expected string key at root"},   // first offending entry wins
      {"\"1\": a\n", "unknown field root.1"},                // quoted: a string key
      {"version: 1\nentity: x\nnope: 2\n", "unknown field root.entity"},
      {"? [a]\n: 1\n", "expected string key at root"},
      {"~: 1\n", "expected string key at root"},
  };
  for (const ReaderCase& c : cases) {
    YamlNode d = doc(c.yaml);
    EXPECT_EQ(message_of(check_allowed_keys(d, "root", {"version", "entities"})), c.message) << c.yaml;
  }
}

// The required and the optional reader differ on null: the first refuses it as a wrong type, the
// second returns nothing. Neither converts a number into text.
TEST(ConfigValueReaders, Strings) {
  // An absent key and an empty value get different messages: `other: x` is `missing required
  // field`, while `version:` is `expected string`.
  const ReaderCase required[] = {
      {"version: '0.1'\n", ""},
      {"version: 0.1\n", "expected string at root.version"},   // a real, not a text
      {"version:\n", "expected string at root.version"},       // empty value: not missing
      {"version: ~\n", "expected string at root.version"},
      {"version: true\n", "expected string at root.version"},
      {"version: 3\n", "expected string at root.version"},
      {"version: [a]\n", "expected string at root.version"},
      {"version: *a\n", "expected string at root.version"},    // aliases are not values
      {"other: x\n", "missing required field root.version"},
      {"version: ''\n", ""},                                    // an empty text is a text
  };
  for (const ReaderCase& c : required) {
    EXPECT_EQ(message_of(required_string(doc(c.yaml), "version", "root")), c.message) << c.yaml;
  }
  // The optional reader treats empty, null and bad values as absent.
  for (const char* absent : {"other: 1\n", "version:\n", "version: ~\n", "version: null\n",
                             "version: !!int nope\n"}) {
    // The result has two layers: `ok()` says nothing was refused, and the optional inside says
    // whether a value was found. The `!!int nope` row has a value that does not fit its tag, and
    // it too must come back as success with nothing inside.
    auto r = optional_string(doc(absent), "version", "root");
    ASSERT_TRUE(r.ok()) << absent;
    EXPECT_FALSE(r->has_value()) << absent;
  }
  // `value()` opens the Result and the star opens the optional. The temporary lives until the end
  // of the full expression, so the comparison may read from it.
  EXPECT_EQ(*optional_string(doc("version: \"x y\"\n"), "version", "root").value(), "x y");
  // Optional does not mean lenient: a proper integer is still an error, not an absent text.
  EXPECT_EQ(message_of(optional_string(doc("version: 2\n"), "version", "root")),
            "expected string at root.version");
}

TEST(ConfigValueReaders, BooleansAndIntegers) {
  struct Case {
    const char* yaml;
    const char* message;
  };
  // Only the plain words `true` and `false` are booleans. `yes` is read as text, a quoted `'true'`
  // stays a string, and 1 is not converted; an empty value counts as absent.
  const Case bools[] = {
      {"k: true\n", ""}, {"k: false\n", ""}, {"k:\n", ""},
      {"k: yes\n", "expected boolean at sec.k"}, {"k: 'true'\n", "expected boolean at sec.k"},
      {"k: 1\n", "expected boolean at sec.k"},
  };
  for (const Case& c : bools) {
    EXPECT_EQ(message_of(optional_bool(doc(c.yaml), "k", "sec")), c.message) << c.yaml;
  }
  EXPECT_EQ(*optional_bool(doc("k: false\n"), "k", "sec").value(), false);

  // A negative integer gets its own message; a value that is no integer at all gets the other.
  // 9223372036854775807 is the largest signed 64-bit value and passes, while 99999999999999999999
  // does not fit even in 64 unsigned bits and is refused as not being an integer, without a
  // separate overflow message.
  const Case ints[] = {
      {"k: 0\n", ""}, {"k: 42\n", ""}, {"k:\n", ""}, {"k: 9223372036854775807\n", ""},
      {"k: -1\n", "expected positive integer at sec.k"},
      {"k: 1.5\n", "expected integer at sec.k"},
      {"k: '5'\n", "expected integer at sec.k"},
      {"k: true\n", "expected integer at sec.k"},
      {"k: {a: 1}\n", "expected integer at sec.k"},
      {"k: 99999999999999999999\n", "expected integer at sec.k"},
  };
  for (const Case& c : ints) {
    EXPECT_EQ(message_of(optional_u64(doc(c.yaml), "k", "sec")), c.message) << c.yaml;
  }
  EXPECT_EQ(*optional_u64(doc("k: 0\n"), "k", "sec").value(), 0u);
  // Hexadecimal notation is understood: `0x10` is 1 * 16 + 0 = 16.
  EXPECT_EQ(*optional_u64(doc("k: 0x10\n"), "k", "sec").value(), 16u);
}

TEST(ConfigValueReaders, StringLists) {
  // A null list is absent, but a null inside a list is an error at its zero-based position: `[a,
  // b, ~]` fails at `tags[2]`.
  const ReaderCase cases[] = {
      {"tags: [a, b, a]\n", ""},
      {"tags: []\n", ""},
      {"tags:\n", ""},
      {"tags: a\n", "expected array at metadata.tags"},
      {"tags: [a, 3]\n", "expected string at metadata.tags[1]"},
      {"tags: [a, b, ~]\n", "expected string at metadata.tags[2]"},
  };
  for (const ReaderCase& c : cases) {
    EXPECT_EQ(message_of(optional_string_list(doc(c.yaml), "tags", "metadata")), c.message) << c.yaml;
  }
  auto dup = optional_string_list(doc("tags: [a, b, a]\n"), "tags", "metadata");
  // The first star opens the Result and the second the optional. Order and the repeated `a` are
  // kept, so removing duplicates is not this reader's job.
  EXPECT_EQ(**dup, (std::vector<std::string>{"a", "b", "a"}));
  auto empty = optional_string_list(doc("tags: []\n"), "tags", "metadata");
  ASSERT_TRUE(empty->has_value());  // an empty list is not nothing
  EXPECT_TRUE((*empty)->empty());
  EXPECT_FALSE(optional_string_list(doc("tags: ~\n"), "tags", "metadata")->has_value());
}

TEST(ConfigValueReaders, MapsArraysAndRequiredFields) {
  EXPECT_EQ(message_of(expect_map(doc("[1]"), "root")), "expected map at root");
  EXPECT_EQ(message_of(expect_array(doc("a: 1"), "domains")), "expected array at domains");
  // A present value of the wrong kind and an absent key must give different messages, as the next
  // check shows for the same field.
  EXPECT_EQ(message_of(required_array(doc("entities: {}\n"), "entities", "root")),
            "expected array at root.entities");
  EXPECT_EQ(message_of(required_array(doc("x: 1\n"), "entities", "root")),
            "missing required field root.entities");
  // map_get: a null value is present, an absent key is nothing, non-string keys never match.
  YamlNode d = doc("a:\n1: x\n");
  // ASSERT is needed here because the next line reads through the pointer, and an absent key
  // yields nullptr.
  ASSERT_NE(map_get(d, "a"), nullptr);
  EXPECT_EQ(map_get(d, "a")->kind, YamlKind::Null);
  // The document's key `1` is an integer in YAML, so looking up the text "1" does not find it.
  EXPECT_EQ(map_get(d, "1"), nullptr);
  EXPECT_EQ(map_get(d, "b"), nullptr);
  // The check is for presence only, so a null value passes. Refusing null is left to the typed
  // readers, which is how `version: ~` turns into a type error and not a missing field.
  auto field = required_field(d, "a", "root");
  ASSERT_TRUE(field.ok());
  EXPECT_EQ((*field)->kind, YamlKind::Null);
}

TEST(ConfigValueReaders, EnvVarsMap) {
  // A bad key and a bad value give the same message, and neither names the entry. Numbers are not
  // converted, so `PORT: 8080` must be quoted to pass.
  const ReaderCase cases[] = {
      {"vars: {PORT: '8080', HOST: db}\n", ""},
      {"vars: {}\n", ""},
      {"vars: {PORT: 8080}\n", "expected string at env.vars"},
      {"vars: {1: a}\n", "expected string at env.vars"},
      {"vars: {A: ~}\n", "expected string at env.vars"},
      {"vars: [a]\n", "expected map at env.vars"},
      {"vars:\n", "expected map at env.vars"},
  };
  for (const ReaderCase& c : cases) {
    YamlNode vars = testing_config::value_of(c.yaml, "vars");
    EXPECT_EQ(message_of(parse_env_vars_map(vars)), c.message) << c.yaml;
  }
  auto m = parse_env_vars_map(testing_config::value_of("vars: {PORT: '8080', HOST: db}\n", "vars"));
  EXPECT_EQ(m->at("PORT"), "8080");
  EXPECT_EQ(m->at("HOST"), "db");
}

TEST(ConfigValueReaders, StorageSpellings) {
  // A null `storage` counts as absent and so does not clash with `filesystem`. Two set values
  // clash even when they are equal, and a type error names the spelling that was used.
  const ReaderCase cases[] = {
      {"storage: lake\n", ""},
      {"filesystem: lake\n", ""},
      {"storage: ~\nfilesystem: lake\n", ""},
      {"storage: lake\nfilesystem: lake\n", "source.storage and source.filesystem are mutually exclusive"},
      {"filesystem: 3\n", "expected string at source.filesystem"},
  };
  for (const ReaderCase& c : cases) {
    EXPECT_EQ(message_of(read_storage_spelling(doc(c.yaml), "source")), c.message) << c.yaml;
  }
  // The caller gets just the value and cannot tell which of the two keys supplied it.
  EXPECT_EQ(*read_storage_spelling(doc("filesystem: lake\n"), "source").value(), "lake");
}

TEST(ConfigValueReaders, EntityHintsAndWrapping) {
  // The hint only decorates another error, so a name of the wrong kind, a missing name or a node
  // that is not a map gives nothing instead of a second error.
  EXPECT_EQ(entity_name_hint(doc("name: orders\n")), std::optional<std::string>("orders"));
  EXPECT_EQ(entity_name_hint(doc("name: 42\n")), std::nullopt);
  EXPECT_EQ(entity_name_hint(doc("[name]")), std::nullopt);
  EXPECT_EQ(entity_name_hint(doc("other: x\n")), std::nullopt);

  // Wrapping keeps only the inner display text, whatever the inner error was.
  Error wrapped = wrap_entity_error(2, std::string("orders"), core_storage("inner", "s3://b/k"));
  // The storage error's location is gone from the text and, as the checks below show, its kind
  // becomes Config. Code that needs the original kind has to look at the error before it is
  // wrapped.
  EXPECT_EQ(wrapped.display(), "entities[2] (entity.name=orders): inner");
  const CoreError* core = core_error_of(wrapped);
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(core->kind(), CoreErrorKind::Config);
  // Without a hint the whole parenthesis is dropped, not left empty.
  EXPECT_EQ(wrap_entity_error(0, std::nullopt, Error::message("x")).display(), "entities[0]: x");
  // Each wrap puts its prefix in front of the text so far, so the outermost index comes first.
  EXPECT_EQ(wrap_column_error(1, wrap_column_error(0, core_config("m"))).display(),
            "schema.columns[1]: schema.columns[0]: m");
}

TEST(ConfigValueReaders, FoldConfigWord) {
  EXPECT_EQ(fold_config_word("  MERGE_SCD2\t"), "merge_scd2");
  // The literal is split because a hex escape takes in as many hex digits as follow: `F` is one,
  // so joined to `\x80` it would become part of the escape.
  EXPECT_EQ(fold_config_word("\xe3\x80\x80" "File" "\xc2\xa0"), "file");  // Unicode blanks
  // The accented capital keeps its bytes, so two spellings that differ only in the case of such a
  // letter stay different words.
  EXPECT_EQ(fold_config_word("\xc3\x89t\xc3\xa9"), "\xc3\x89t\xc3\xa9");  // only ASCII folds
}

}  // namespace
}  // namespace vayl
