/*
 * Checks how {{name}} placeholders in a configuration are filled in, and where the variables for
 * them come from. Most tests build a RootConfig in memory, pass it to apply_config_templates,
 * which rewrites it in place, and then compare either the fields or the error text. The last test
 * instead hands a file path to collect_config_env_vars, which tolerates many of the faults that
 * the first function reports. The fixture gives each test its own directory, and relative env file
 * names are resolved against it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/core/core_error.h"
#include "engine/config/model.h"
#include "engine/config/yaml.h"
#include "engine/vars/templates.h"

namespace vayl {
namespace {

namespace fs = std::filesystem;

class ConfigApplyTemplates : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests that run at the same time in separate
    // processes from sharing files.
    dir_ = fs::temp_directory_path() /
           ("vayl_templates_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before the code under test opens it. An existing file is truncated, which lets the
  // case tables reuse one name.
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }

  // The accepted path holds no placeholder, so a failure seen with this entity comes from its
  // source path or its domain.
  static EntityConfig entity(std::string name, std::string source_path) {
    EntityConfig e;
    e.name = std::move(name);
    e.source.path = std::move(source_path);
    e.sink.accepted.path = "out";
    return e;
  }

  // The message of a failed templating, or "<ok>".
  std::string error_of(RootConfig& config, const VariableMap& vars = {}) {
    Status st = apply_config_templates(config, dir_, vars);
    if (st.ok()) return "<ok>";
    const CoreError* e = core_error_of(st.error());
    // A marker is returned rather than a null pointer followed, so an error of another type shows
    // up as a readable mismatch in the caller's comparison.
    if (e == nullptr) return "<not core: " + st.error().display() + ">";
    // EXPECT is needed here because the ASSERT macros only work in functions returning void. The
    // entity field stays unset even for entity errors, whose name appears only in the message
    // text.
    EXPECT_EQ(e->kind(), CoreErrorKind::Config);
    EXPECT_FALSE(e->entity().has_value());
    return e->message();
  }

  fs::path dir_;
};

TEST_F(ConfigApplyTemplates, RendersTheFixedFieldsInOrder) {
  RootConfig c;
  c.env = EnvConfig{};
  // root comes from env.vars while host, key and bucket come from the caller, so the one pass
  // needs both sources.
  c.env->vars = {{"root", "/data"}};
  c.domains = {DomainConfig{"sales", "{{root}}/sales", std::nullopt}};
  c.report = ReportConfig{};
  c.report->path = "{{root}}/reports";
  // No source defines not_rendered or kept, so rendering either field would fail the whole call
  // instead of passing unnoticed.
  c.report->storage = "{{not_rendered}}";
  c.lineage = LineageConfig{};
  c.lineage->url = "http://{{host}}";
  c.lineage->api_key = "{{key}}";
  c.lineage->namespace_name = "{{kept}}";
  StorageDefinition lake;
  lake.name = "lake";
  lake.type = "s3";
  lake.bucket = "{{bucket}}";
  lake.prefix = "{{root}}";
  c.storages = StoragesConfig{std::nullopt, {lake}};
  // This takes two steps: the domain's "{{root}}/sales" becomes "/data/sales", which then serves
  // as domain.incoming_dir and gives "/data/sales/orders". Domains must therefore be rendered
  // before entities.
  EntityConfig orders = entity("orders", "{{domain.incoming_dir}}/orders");
  orders.domain = "sales";
  orders.sink.rejected = SinkTargetConfig{};
  orders.sink.rejected->path = "{{root}}/rej";
  orders.sink.archive = ArchiveConfig{"{{root}}/arc", std::nullopt};
  orders.state = EntityStateConfig{"{{root}}/state"};
  c.entities = {orders};

  Status st = apply_config_templates(c, dir_, {{"host", "h"}, {"key", "k"}, {"bucket", "b"}});
  ASSERT_TRUE(st.ok()) << st.error().display();
  EXPECT_EQ(c.domains[0].incoming_dir, "{{root}}/sales");  // kept as written
  EXPECT_EQ(c.domains[0].resolved_incoming_dir, "/data/sales");
  EXPECT_EQ(c.report->path, "/data/reports");
  EXPECT_EQ(c.report->storage, "{{not_rendered}}");
  EXPECT_EQ(c.lineage->url, "http://h");
  EXPECT_EQ(c.lineage->api_key, "k");
  EXPECT_EQ(c.lineage->namespace_name, "{{kept}}");
  EXPECT_EQ(c.storages->definitions[0].bucket, "b");
  EXPECT_EQ(c.storages->definitions[0].prefix, "/data");
  const EntityConfig& e = c.entities[0];
  EXPECT_EQ(e.source.path, "/data/sales/orders");
  EXPECT_EQ(e.sink.accepted.path, "out");
  EXPECT_EQ(e.sink.rejected->path, "/data/rej");
  EXPECT_EQ(e.sink.archive->path, "/data/arc");
  EXPECT_EQ(e.state->path, "{{root}}/state");  // state paths are not templated
}

TEST_F(ConfigApplyTemplates, VariableSourcesLaterWins) {
  write("env.yaml", "both: file\nfile_only: file\nall: file\n");
  RootConfig c;
  // The names overlap so that each precedence step shows: "both" is set by caller and file, and
  // the file wins; "all" is set in all three places, and env.vars wins.
  c.env = EnvConfig{"env.yaml", {{"all", "vars"}}};
  c.report = ReportConfig{};
  c.report->path = "{{caller_only}}|{{both}}|{{file_only}}|{{all}}";
  VariableMap caller{{"caller_only", "caller"}, {"both", "caller"}, {"all", "caller"}};
  ASSERT_EQ(error_of(c, caller), "<ok>");
  EXPECT_EQ(c.report->path, "caller|file|file|vars");
}

TEST_F(ConfigApplyTemplates, EnvFile) {
  struct Case {
    const char* text;
    std::string want;
  };
  const std::string joined = (dir_ / "env.yaml").string();
  // A file without any document is an error, but an empty map is valid and adds no variables. Keys
  // and values must both be YAML strings, so the unquoted 5432, the key 1 and the null are
  // refused.
  const Case cases[] = {
      {"# only comments\n", "env file " + joined + " is empty"},
      {"{}\n", "<ok>"},
      {"a: x\n---\nb: 5\n", "<ok>"},  // later documents are ignored
      {"- a\n", "expected map at env.file"},
      {"port: 5432\n", "expected string at env.file"},
      {"1: x\n", "expected string at env.file"},
      {"k: ~\n", "expected string at env.file"},
  };
  for (const Case& c : cases) {
    write("env.yaml", c.text);
    RootConfig config;
    // The directory sub is never created, and the expected message shows the path without
    // "./sub/..", so the path is normalized as text before use.
    config.env = EnvConfig{"./sub/../env.yaml", {}};
    EXPECT_EQ(error_of(config), c.want) << c.text;
  }

  // The raw status is inspected from here on, because these two failures are told apart by error
  // type and not by message.
  RootConfig missing;
  missing.env = EnvConfig{"absent.yaml", {}};
  Status st = apply_config_templates(missing, dir_, {});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is_io());
  write("env.yaml", "a: 'x\n");
  RootConfig broken;
  broken.env = EnvConfig{"env.yaml", {}};
  st = apply_config_templates(broken, dir_, {});
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().as<YamlScanError>(), nullptr);
}

TEST_F(ConfigApplyTemplates, Errors) {
  {
    RootConfig c;
    c.domains = {DomainConfig{"sales", "/a", std::nullopt},
                 DomainConfig{"sales", "{{x}}", std::nullopt}};
    // The repeated domain's directory is rendered before the duplicate check.
    EXPECT_EQ(error_of(c), "domains.incoming_dir references unknown variable x");
    // With the placeholder gone both directories render, so the same repeated name now reaches the
    // duplicate check.
    c.domains[1].incoming_dir = "/b";
    EXPECT_EQ(error_of(c), "duplicate domain name sales");
  }
  {
    RootConfig c;
    c.entities = {entity("orders", "plain")};
    c.entities[0].domain = "sales";
    EXPECT_EQ(error_of(c), "entity.name=orders references unknown domain sales");
  }
  {
    RootConfig c;
    // The entity has no domain, so domain.incoming_dir is an ordinary unknown name unless the
    // caller supplies it.
    c.entities = {entity("orders", "{{domain.incoming_dir}}")};
    EXPECT_EQ(error_of(c),
              "entity.name=orders entities.source.path references unknown variable "
              "domain.incoming_dir");
    // The second call works on the same config: the failed one left the placeholder in
    // source.path, so it can still be rendered.
    ASSERT_EQ(error_of(c, {{"domain.incoming_dir", "/given"}}), "<ok>");
    EXPECT_EQ(c.entities[0].source.path, "/given");
  }
  {
    RootConfig c;
    StorageDefinition lake;
    lake.name = "lake";
    lake.type = "s3";
    lake.bucket = "{{bucket}}";
    c.storages = StoragesConfig{"lake", {lake}};
    EXPECT_EQ(error_of(c), "storages.definitions.lake.bucket references unknown variable bucket");
  }
  {
    RootConfig c;
    c.report = ReportConfig{};
    c.report->path = "{{base}}";
    EXPECT_EQ(error_of(c), "report.path references unknown variable base");
  }
}

TEST_F(ConfigApplyTemplates, CollectEnvVarsIsLenient) {
  struct Case {
    const char* config;
    const char* env_file;  // written as env.yaml when not null
    VariableMap want;
  };
  const Case cases[] = {
      // The env file is missing: env.vars alone.
      {"env: {file: absent.yaml, vars: {a: va}}\n", nullptr, {{"a", "va"}}},
      // env.vars holds a number: the env file alone.
      {"env: {file: env.yaml, vars: {a: 5}}\n", "f: vf\n", {{"f", "vf"}}},
      // Non-string entries of the env file are skipped one by one; env.vars wins on equal names.
      {"env: {file: env.yaml, vars: {f: vars}}\n", "f: vf\nn: 5\n7: x\ng: vg\n",
       {{"f", "vars"}, {"g", "vg"}}},
      {"env: {file: env.yaml}\n", "- list\n", {}},
      {"env: {file: env.yaml}\n", "a: 'broken\n", {}},
      {"env: {file: 5, vars: {a: x}}\n", nullptr, {{"a", "x"}}},
      {"env: [1]\n", nullptr, {}},
      {"version: '1'\n", nullptr, {}},
      {"- a\n", nullptr, {}},
      {"", nullptr, {}},
      // The rest of the file is not looked at.
      {"env: {vars: {a: x}, other: 1}\nentities: {broken: [\n", nullptr, {}},
      {"env: {vars: {a: x}, other: 1}\nentities: 5\n", nullptr, {{"a", "x"}}},
  };
  for (const Case& c : cases) {
    write("config.yaml", c.config);
    // Removes the previous case's file, so that rows with a null env_file really run without one.
    // Removing a file that does not exist is not an error.
    fs::remove(dir_ / "env.yaml");
    if (c.env_file != nullptr) write("env.yaml", c.env_file);
    auto vars = collect_config_env_vars(dir_ / "config.yaml");
    // The table has no column for an expected failure, so this row is recognized by its text and
    // its want value goes unused.
    if (std::string(c.config).find("broken: [") != std::string::npos) {
      // Not YAML at all: the reader's scan error.
      ASSERT_FALSE(vars.ok());
      EXPECT_NE(vars.error().as<YamlScanError>(), nullptr);
      continue;
    }
    ASSERT_TRUE(vars.ok()) << c.config << vars.error().display();
    EXPECT_EQ(*vars, c.want) << c.config;
  }
  // Leniency covers the env file but not the configuration file itself, whose absence is reported
  // as an I/O error.
  auto missing = collect_config_env_vars(dir_ / "none.yaml");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is_io());
}

}  // namespace
}  // namespace vayl
