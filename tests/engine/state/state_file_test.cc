// The state document: exact bytes, tolerant reading, v1 migration, identity checks, and the
// conditional read/write/delete on local files and through a storage client.
#include <gtest/gtest.h>

#include <simdjson.h>

#include <atomic>
#include <thread>

#include "engine/state/state_file.h"
#include "engine/io/storage/providers/local_client.h"
#include "tests/engine/state/state_test_util.h"

namespace vayl {
namespace {

using namespace testing_state;

// Pins down the state document from its bytes to its storage. golden_state and kGolden are the
// same state as a value and as text, and are compared in both directions; further tests feed the
// parser odd, broken and v1 documents. The storage tests start from at_local, which carries no
// version and so may only create, and then pass on the version returned by each read or write,
// since a stale one yields a conflict. The last test races a plain file reader against repeated
// writes.
EntityState golden_state() {
  EntityState s;
  s.entity = "orders";
  s.updated_at = "2024-06-01T10:00:00.5Z";
  // The fields are processed_at, size and mtime, in that order.
  s.files["local:///in/a.csv"] = EntityFileState{"2024-06-01T09:00:00Z", 100, "2024-05-01T08:30:00Z"};
  // Absent size and mtime must come out as explicit nulls, and the quotes in the key must be
  // escaped.
  s.files["local:///in/b \"q\".csv"] = EntityFileState{"2024-06-01T09:00:01Z", std::nullopt, std::nullopt};
  // Picks the awkward values on purpose: a backslash in the key, the largest 64-bit unsigned size,
  // which a signed or floating-point path would spoil, and an mtime with a newline and a control
  // byte.
  s.claims["s3://b/in/c\\d.csv"] = EntityFileClaim{"run-1", "2024-06-01T10:00:00Z",
                                                   "2024-06-01T11:00:00Z", 18446744073709551615ull,
                                                   std::string("t\n\x01")};
  return s;
}

// In this raw string the backslashes are literal bytes of the document. Key order, two-space
// indent and the lack of a final newline are all part of the comparison, so a change in the
// serializer's layout shows up here.
constexpr const char* kGolden = R"({
  "schema": "vayl.state.file-ingest.v2",
  "entity": "orders",
  "updated_at": "2024-06-01T10:00:00.5Z",
  "files": {
    "local:///in/a.csv": {
      "processed_at": "2024-06-01T09:00:00Z",
      "size": 100,
      "mtime": "2024-05-01T08:30:00Z"
    },
    "local:///in/b \"q\".csv": {
      "processed_at": "2024-06-01T09:00:01Z",
      "size": null,
      "mtime": null
    }
  },
  "claims": {
    "s3://b/in/c\\d.csv": {
      "run_id": "run-1",
      "acquired_at": "2024-06-01T10:00:00Z",
      "expires_at": "2024-06-01T11:00:00Z",
      "size": 18446744073709551615,
      "mtime": "t\n\u0001"
    }
  }
})";

TEST(StateFile, GoldenBytes) {
  EXPECT_EQ(serialize_entity_state(golden_state()).value(), kGolden);
  // An independent reader agrees with what we wrote, and we read it back unchanged.
  simdjson::dom::parser parser;
  // simdjson reads past the end of its input, so the text has to be copied into a padded buffer,
  // which must stay alive while the document is parsed.
  simdjson::padded_string json{std::string_view(kGolden)};
  simdjson::dom::element root;
  ASSERT_EQ(parser.parse(json).get(root), simdjson::SUCCESS);
  EXPECT_EQ(std::string_view(root["claims"]["s3://b/in/c\\d.csv"]["mtime"]), "t\n\x01");
  Result<EntityState> back = parse_entity_state(kGolden);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(*back, golden_state());
}

TEST(StateFile, EmptyMapsAndAbsentTime) {
  // Empty maps stay on one line as {} and an absent updated_at is written as null; no key is left
  // out.
  EXPECT_EQ(serialize_entity_state(empty_entity_state("e")).value(),
            "{\n  \"schema\": \"vayl.state.file-ingest.v2\",\n  \"entity\": \"e\",\n"
            "  \"updated_at\": null,\n  \"files\": {},\n  \"claims\": {}\n}");
}

TEST(StateFile, ReadingCases) {
  struct Case {
    const char* name;
    std::string json;
    std::string error;  // "" when it parses
  };
  // Holds the two required root keys without braces, so each case can append its own keys before
  // closing the object.
  const std::string head = R"("schema": "vayl.state.file-ingest.v2", "entity": "e")";
  std::vector<Case> cases = {
      {"root only", "{" + head + "}", ""},
      {"unknown keys everywhere",
       "{" + head + R"(, "x": [1, {"y": null}], "files": {"u": {"processed_at": "t", "z": 1}},
        "claims": {"v": {"run_id": "r", "acquired_at": "a", "expires_at": "b", "q": {}}}})",
       ""},
      {"nulls", "{" + head + R"(, "updated_at": null, "files": {"u": {"processed_at": "t", "size": null, "mtime": null}}})", ""},
      {"empty file", "", "invalid state JSON"},
      {"not an object", "[]", "invalid type"},
      {"missing schema", R"({"entity": "e"})", "missing field `schema`"},
      {"missing entity", R"({"schema": "s"})", "missing field `entity`"},
      {"missing processed_at", "{" + head + R"(, "files": {"u": {"size": 1}}})", "missing field `processed_at`"},
      {"missing expires_at", "{" + head + R"(, "claims": {"u": {"run_id": "r", "acquired_at": "a"}}})",
       "missing field `expires_at`"},
      {"duplicate root key", "{" + head + R"(,
  "entity": "f"})", "duplicate field `entity` at line 2 column 3"},
      {"duplicate file key", "{" + head + R"(, "files": {"u": {"processed_at": "t", "processed_at": "t"}}})",
       "duplicate field `processed_at`"},
      {"negative size", "{" + head + R"(, "files": {"u": {"processed_at": "t", "size": -1}}})", "invalid type for `size`"},
      {"fractional size", "{" + head + R"(, "files": {"u": {"processed_at": "t", "size": 1.5}}})", "invalid type for `size`"},
      {"size past 64 bits", "{" + head + R"(, "files": {"u": {"processed_at": "t", "size": 18446744073709551616}}})",
       "invalid"},
      {"string size", "{" + head + R"(, "files": {"u": {"processed_at": "t", "size": "1"}}})", "invalid type for `size`"},
      {"trailing garbage", "{" + head + "} x", "invalid state JSON"},
  };
  for (const Case& c : cases) {
    Result<EntityState> r = parse_entity_state(c.json);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      // A substring match, so a case fixes the essential part of a message and not its prefix or
      // position.
      EXPECT_NE(r.error().display().find(c.error), std::string::npos)
          << c.name << ": " << r.error().display();
    }
  }
}

TEST(StateFile, UnknownKeysAreNotWrittenBack) {
  Result<EntityState> r = parse_entity_state(
      R"({"schema": "vayl.state.file-ingest.v2", "entity": "e", "extra": 1,
          "files": {"u": {"processed_at": "t", "more": true}}})");
  ASSERT_TRUE(r.ok());
  std::string out = serialize_entity_state(*r).value();
  // The parsed state has no place for unknown keys, so a read followed by a write drops them at
  // the root and inside records alike.
  EXPECT_EQ(out.find("extra"), std::string::npos);
  EXPECT_EQ(out.find("more"), std::string::npos);
  EXPECT_EQ(r->files.at("u").processed_at, "t");
}

TEST(StateFile, LaterUriWins) {
  Result<EntityState> r = parse_entity_state(
      R"({"schema": "vayl.state.file-ingest.v2", "entity": "e",
          "files": {"u": {"processed_at": "first"}, "u": {"processed_at": "second"}}})");
  ASSERT_TRUE(r.ok());
  // A repeated URI is data and the last entry wins, whereas a repeated field name such as
  // processed_at is an error in ReadingCases.
  EXPECT_EQ(r->files.at("u").processed_at, "second");
}

TEST(StateFile, V1IsMigrated) {
  Result<EntityState> r = parse_entity_state(
      R"({"schema": "vayl.state.file-ingest.v1", "entity": "e", "updated_at": "2020-01-01T00:00:00Z",
          "files": {"u": {"processed_at": "t", "size": 3}},
          "claims": {"v": {"run_id": "r", "acquired_at": "a", "expires_at": "b"}}})");
  ASSERT_TRUE(r.ok());
  // Migration happens during parsing, so callers already see the v2 schema.
  EXPECT_EQ(r->schema, kStateSchemaV2);
  // Claims of a v1 document are discarded even when well formed; file records and updated_at are
  // carried over.
  EXPECT_TRUE(r->claims.empty());
  EXPECT_EQ(r->updated_at, "2020-01-01T00:00:00Z");
  EXPECT_EQ(r->files.at("u").size, 3u);
}

TEST(StateFile, IdentityCheck) {
  // Returns the error text, or an empty string when the identity is accepted, and checks on the
  // way that a failure is a Config error naming the entity only in its message.
  auto check = [](const std::string& schema, const std::string& entity) {
    EntityState s;
    s.schema = schema;
    s.entity = entity;
    Result<EntityState> r = check_state_identity("orders", s);
    if (r.ok()) return std::string();
    const CoreError* core = core_error_of(r.error());
    EXPECT_TRUE(core != nullptr && core->kind() == CoreErrorKind::Config &&
                !core->entity().has_value());
    return r.error().display();
  };
  EXPECT_EQ(check("vayl.state.file-ingest.v2", "orders"), "");
  // Both schema versions pass here, although parsing has already turned v1 into v2 by the time a
  // state is loaded.
  EXPECT_EQ(check("vayl.state.file-ingest.v1", "orders"), "");
  EXPECT_EQ(check("vayl.state.file-ingest.v3", "orders"),
            "entity.name=orders state schema mismatch: expected vayl.state.file-ingest.v1 or "
            "vayl.state.file-ingest.v2, got vayl.state.file-ingest.v3");
  // Entity names are compared exactly, so a difference in case alone is a mismatch.
  EXPECT_EQ(check("vayl.state.file-ingest.v2", "Orders"),
            "entity.name=orders state entity mismatch: expected orders, got Orders");
}

// The trailing nullopt and false are the version and the exists flag: a state nobody has stored
// yet. Writing it can only create the file, and deleting it succeeds only if there is no file.
LoadedEntityState at_local(const std::filesystem::path& path, EntityState state) {
  return LoadedEntityState{std::move(state),
                           StateLocation{StateLocation::Local{path, "local://" + path.string()}},
                           std::nullopt, false};
}

TEST(StateFile, LocalReadWriteDeleteUnderVersions) {
  TempDir dir;
  StorageResolver resolver = local_resolver(dir.path());
  StorageClientCache cache;
  // The directory "s" does not exist yet, so the read must cope with a missing parent and the
  // first write must create it.
  std::filesystem::path path = dir.path() / "s" / "state.json";
  LoadedEntityState fresh = at_local(path, empty_entity_state("orders"));

  Result<LoadedEntityState> absent = read_entity_state(cache, resolver, "orders", fresh.location);
  // A missing file is no error: the result is an empty state for the entity, with no version.
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->exists);
  EXPECT_FALSE(absent->version.has_value());
  EXPECT_EQ(absent->state, empty_entity_state("orders"));

  StateWriteOutcome first = write_entity_state(cache, resolver, fresh);
  ASSERT_TRUE(std::holds_alternative<StateWritten>(first));
  // Create-only a second time: someone created the file meanwhile.
  EXPECT_TRUE(std::holds_alternative<StateConflict>(write_entity_state(cache, resolver, fresh)));
  EXPECT_EQ(read_text(path).back(), '}');

  Result<LoadedEntityState> read = read_entity_state(cache, resolver, "orders", fresh.location);
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->exists);
  // The version a write returns equals the one a later read reports, so a writer can go on to its
  // next conditional step without reading again.
  EXPECT_EQ(read->version, std::get<StateWritten>(first).version);

  // The copy keeps the version of the read, which is what allows the next write to replace the
  // file.
  LoadedEntityState changed = *read;
  changed.state.updated_at = "x";
  StateWriteOutcome second = write_entity_state(cache, resolver, changed);
  ASSERT_TRUE(std::holds_alternative<StateWritten>(second));
  // The version of the first read is stale now, for writes and deletes alike.
  EXPECT_TRUE(std::holds_alternative<StateConflict>(write_entity_state(cache, resolver, *read)));
  EXPECT_TRUE(std::holds_alternative<StateConflict>(delete_entity_state(cache, resolver, *read)));
  // No version: nothing is removed while a file exists.
  EXPECT_TRUE(std::holds_alternative<StateConflict>(delete_entity_state(cache, resolver, fresh)));
  // Moves on to the version of the second write; with the one from the read, this delete would
  // conflict as above.
  changed.version = std::get<StateWritten>(second).version;
  EXPECT_TRUE(std::holds_alternative<StateDeleted>(delete_entity_state(cache, resolver, changed)));
  EXPECT_FALSE(std::filesystem::exists(path));
  // Deleting without a version when nothing is there counts as done, so repeating a delete is
  // harmless.
  EXPECT_TRUE(std::holds_alternative<StateDeleted>(delete_entity_state(cache, resolver, fresh)));
}

TEST(StateFile, ReadErrorsAndV1OnDisk) {
  TempDir dir;
  StorageResolver resolver = local_resolver(dir.path());
  StorageClientCache cache;
  std::filesystem::path path = dir.path() / "state.json";
  LoadedEntityState at = at_local(path, empty_entity_state("orders"));

  // The file exists but has no content, which must not be confused with the missing file that
  // yields an empty state.
  write_text(path, "");
  Result<LoadedEntityState> empty = read_entity_state(cache, resolver, "orders", at.location);
  ASSERT_FALSE(empty.ok());  // a zero-byte file is no absent file
  EXPECT_NE(empty.error().display().find("invalid state JSON"), std::string::npos);

  // The document parses, so the failure comes from the identity check that the read applies
  // afterwards.
  write_text(path, R"({"schema": "vayl.state.file-ingest.v2", "entity": "ORDERS"})");
  Result<LoadedEntityState> foreign = read_entity_state(cache, resolver, "orders", at.location);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().display(),
            "entity.name=orders state entity mismatch: expected orders, got ORDERS");

  // Includes a claim so that the rewritten file can show it was dropped.
  const std::string v1 =
      R"({"schema": "vayl.state.file-ingest.v1", "entity": "orders", "updated_at": "u",)"
      R"( "files": {"a": {"processed_at": "p"}}, "claims": {"b": {"run_id": "r", "acquired_at": "a", "expires_at": "e"}}})";
  write_text(path, v1);
  Result<LoadedEntityState> old = read_entity_state(cache, resolver, "orders", at.location);
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(read_text(path), v1);  // reading changes nothing on disk
  // The version returned by the read belongs to the v1 bytes on disk, so this conditional write
  // replaces them and completes the migration.
  ASSERT_TRUE(std::holds_alternative<StateWritten>(write_entity_state(cache, resolver, *old)));
  std::string stored = read_text(path);
  EXPECT_NE(stored.find("\"vayl.state.file-ingest.v2\""), std::string::npos);
  EXPECT_NE(stored.find("\"claims\": {}"), std::string::npos);
}

// A reader never sees half a state file: readers racing a writer that rewrites a large state
// over and over always parse a whole document.
TEST(StateFile, ReadersNeverSeeHalfAFile) {
  TempDir dir;
  StorageResolver resolver = local_resolver(dir.path());
  std::filesystem::path path = dir.path() / "state.json";
  LoadedEntityState loaded = at_local(path, empty_entity_state("orders"));
  // Three thousand records make the file large, so a write done in place would leave a wide window
  // for a partial read.
  for (int i = 0; i < 3000; ++i) {
    loaded.state.files["local:///in/file-" + std::to_string(i) + ".csv"] =
        EntityFileState{"2024-06-01T09:00:00Z", static_cast<std::uint64_t>(i), std::nullopt};
  }
  StorageClientCache cache;
  // Creates the file before the reader starts; every later write replaces an existing one.
  ASSERT_TRUE(std::holds_alternative<StateWritten>(write_entity_state(cache, resolver, loaded)));
  std::atomic<bool> done{false};
  // The reader only counts, and the main thread checks the totals after the join.
  std::atomic<int> bad{0}, reads{0};
  std::thread reader([&] {
    LocalStorageClient client;
    while (!done.load()) {
      // Raw bytes through a plain file read, outside the lock: what any other program would see.
      std::string bytes = read_text(path);
      if (!bytes.empty() && !parse_entity_state(bytes).ok()) ++bad;
      ++reads;
    }
  });
  for (int round = 0; round < 40; ++round) {
    // Each round needs the current version, because the previous round's write has made the older
    // one stale.
    Result<LoadedEntityState> current = read_entity_state(cache, resolver, "orders", loaded.location);
    ASSERT_TRUE(current.ok());
    current->state.updated_at = std::to_string(round);
    ASSERT_TRUE(std::holds_alternative<StateWritten>(write_entity_state(cache, resolver, *current)));
  }
  // Must come before the join, as the reader loops until it sees this flag.
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  // Without at least one read, a zero count of bad documents would prove nothing.
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace vayl
