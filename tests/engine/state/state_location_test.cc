// Where the state file goes: the default location worked out from the source path, a configured
// path, and the local/remote classification.
#include <gtest/gtest.h>

#include "engine/state/state_location.h"
#include "tests/engine/state/state_test_util.h"

namespace vayl {
namespace {

using namespace testing_state;
namespace fs = std::filesystem;

TEST(StateLocation, DefaultPathExamples) {
  TempDir dir;
  fs::create_directories(dir.path() / "in" / "orders");
  write_text(dir.path() / "in" / "orders.CSV", "a\n");
  write_text(dir.path() / "root-file.csv", "a\n");
  fs::create_directories(dir.path() / "orders.csv.d");
  enum class Where { Missing, Dir, File, ObjectStore };
  struct Case {
    std::string source_path;
    Where where;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"in/orders/*.csv", Where::Missing, "in/orders/.vayl/state/orders/state.json"},
      {"in/orders_*.csv", Where::Missing, "in/.vayl/state/orders/state.json"},
      {"*.csv", Where::Missing, ".vayl/state/orders/state.json"},
      {"in/orders/", Where::Dir, "in/orders/.vayl/state/orders/state.json"},
      {"in/orders.CSV", Where::File, "in/.vayl/state/orders/state.json"},
      {"in/orders.CSV", Where::Missing, "in/.vayl/state/orders/state.json"},
      {"orders.csv", Where::Missing, ".vayl/state/orders/state.json"},
      {"data/2024", Where::Missing, "data/2024/.vayl/state/orders/state.json"},
      {".", Where::Dir, ".vayl/state/orders/state.json"},
      {"", Where::Missing, ".vayl/state/orders/state.json"},
      {"raw/orders.csv", Where::ObjectStore, "raw/.vayl/state/orders/state.json"},
      {"raw/", Where::ObjectStore, "raw/.vayl/state/orders/state.json"},
      {"/orders.csv", Where::File, ".vayl/state/orders/state.json"},
      // Trailing separators of either kind change nothing; only separators is the default.
      {"in/orders//\\", Where::Dir, "in/orders/.vayl/state/orders/state.json"},
      {"///", Where::Missing, ".vayl/state/orders/state.json"},
      // '[' makes a pattern before any existence test; an existing directory named like a file
      // is still a directory.
      {"in/[ab]/x.csv", Where::Dir, "in/.vayl/state/orders/state.json"},
      {"in/orders.csv.d", Where::Dir, "in/orders.csv.d/.vayl/state/orders/state.json"},
      {"in\\orders\\x.csv", Where::Missing, "in\\orders/.vayl/state/orders/state.json"},
  };
  for (const Case& c : cases) {
    EntityConfig e = file_entity("orders", c.source_path);
    fs::path local;
    switch (c.where) {
      case Where::Dir: local = dir.path() / "in" / "orders"; break;
      case Where::File: local = dir.path() / "root-file.csv"; break;
      case Where::Missing: local = dir.path() / "no-such-path"; break;
      case Where::ObjectStore: break;
    }
    EXPECT_EQ(default_state_path_text(e, local), c.expected) << "source.path=" << c.source_path;
  }
}

TEST(StateLocation, ResolvedLocally) {
  TempDir dir;
  StorageResolver resolver = local_resolver(dir.path());
  fs::create_directories(dir.path() / "in");

  EntityConfig e = file_entity("orders", "in");
  Result<ResolvedLocation> def = resolve_state_location(resolver, e);
  ASSERT_TRUE(def.ok()) << def.error().display();
  EXPECT_EQ(def->storage, "local");
  EXPECT_EQ(*def->local_path, dir.path() / "in" / ".vayl" / "state" / "orders" / "state.json");
  EXPECT_EQ(def->uri, "local://" + def->local_path->string());

  // An entity name with a separator nests directories.
  e.name = "sales/orders";
  EXPECT_EQ(*resolve_state_location(resolver, e)->local_path,
            dir.path() / "in" / ".vayl" / "state" / "sales" / "orders" / "state.json");

  // A configured relative path goes under the configuration's directory, whatever the source.
  e.name = "orders";
  e.state = EntityStateConfig{std::string("st/o.json")};
  EXPECT_EQ(*resolve_state_location(resolver, e)->local_path, dir.path() / "st" / "o.json");
  // A state section without a path is the default.
  e.state = EntityStateConfig{};
  EXPECT_EQ(*resolve_state_location(resolver, e)->local_path,
            dir.path() / "in" / ".vayl" / "state" / "orders" / "state.json");

  // A remote state path with a local source: refused by the local storage, with its label.
  e.state = EntityStateConfig{std::string("s3://b/state.json")};
  Result<ResolvedLocation> remote = resolve_state_location(resolver, e);
  ASSERT_FALSE(remote.ok());
  EXPECT_EQ(remote.error().display(),
            "entity.name=orders entity.state.path must be a local path (got s3://b/state.json)");
}

TEST(StateLocation, ObjectStoreAndClassification) {
  StorageResolver resolver = s3_resolver();
  EntityConfig e = file_entity("orders", "raw/orders.csv");
  Result<ResolvedLocation> loc = resolve_state_location(resolver, e);
  ASSERT_TRUE(loc.ok()) << loc.error().display();
  EXPECT_EQ(loc->uri, "s3://b/raw/.vayl/state/orders/state.json");
  Result<StateLocation> kind = state_target_kind(*loc);
  ASSERT_TRUE(kind.ok());
  EXPECT_EQ(kind->value, (StateLocation{StateLocation::Remote{"lake", loc->uri}}.value));

  Result<StateLocation> odd = state_target_kind(ResolvedLocation{"x", "ftp://h/state.json", std::nullopt});
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().display(), "state path is neither local nor supported remote: ftp://h/state.json");
}

TEST(StateLocation, ParentText) {
  EXPECT_EQ(parent_text("a/b\\c"), "a/b");
  EXPECT_EQ(parent_text("/a"), "/");
  EXPECT_EQ(parent_text("a"), "");
}

}  // namespace
}  // namespace vayl
