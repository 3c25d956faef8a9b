/*
 * Checks how a run's configuration comes together from a configuration file, a profile and the
 * caller's variables. The load() helper first merges the variables and then loads the file with
 * the result, so a failure of either step comes back through one Result. The tests follow that
 * path through variable precedence, sections replaced by the profile, rendered templates, resolved
 * storage targets and the run id. Most of them read the fixtures under kDir, while
 * ConfigLoadRunFiles writes its own configurations into a temporary directory.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "engine/core/core_error.h"
#include "engine/config/loading.h"
#include "engine/profile/profile_reader.h"
#include "engine/profile/profile_validation.h"
#include "engine/vars/templates.h"

namespace vayl {
namespace {

namespace fs = std::filesystem;

const fs::path kDir = fs::path(VAYL_FIXTURES_DIR) / "profile";

// An error of another kind comes back as a marked text, so the comparison in the test fails and
// shows it instead of following a null pointer.
std::string message(const Error& e) {
  const CoreError* c = core_error_of(e);
  return c == nullptr ? "<not core: " + e.display() + ">" : c->message();
}

RunOptions dev_options(VariableMap caller = {{"BASE", "/caller"}}) {
  auto profile = parse_profile(kDir / "dev.yaml");
  EXPECT_TRUE(profile.ok()) << profile.error().display();
  EXPECT_TRUE(validate_profile(*profile).ok());
  RunOptions options;
  // The profile is moved out of its Result here, so `profile` must not be used after this line.
  options.profile = RunProfile::with_caller_variables(std::move(profile).value(), caller);
  return options;
}

Result<LoadedRunConfig> load(const fs::path& config, const RunOptions& options) {
  // Returns the error at once when merging fails; otherwise it declares `vars`, which the next
  // line hands on.
  VAYL_ASSIGN_OR_RETURN(VariableMap vars, merge_run_variables(config, options.profile));
  return load_root_config(config, local_config_base(config), options, std::move(vars));
}

TEST(ConfigLoadRun, VariablePrecedence) {
  // BASE is /caller and ROOT expands to /caller/dev, so OUT, written as ${ROOT}/out in the env
  // section, ends as /caller/dev/out.
  auto vars = merge_run_variables(kDir / "config.yaml", dev_options().profile);
  ASSERT_TRUE(vars.ok()) << vars.error().display();
  // Profile variables, the caller's over them, then env.file and env.vars on top; all expanded.
  EXPECT_EQ(*vars, (VariableMap{{"BASE", "/caller"},
                                {"ROOT", "/caller/dev"},
                                {"STAGE", "from-env-vars"},
                                {"OUT", "/caller/dev/out"},
                                {"LANDING", "/caller/dev/landing"}}));

  // Having no profile differs from having one with an empty variable map: none() gives an empty
  // result even though the file has env entries, while variables_only({}) below expands those
  // entries and fails on ${ROOT}.
  auto none = merge_run_variables(kDir / "config.yaml", RunProfile::none());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto only = merge_run_variables(kDir / "config.yaml", RunProfile::variables_only({{"ROOT", "/r"}}));
  ASSERT_TRUE(only.ok());
  EXPECT_EQ(only->at("LANDING"), "/r/landing");
  // An env entry that refers to a variable nobody defines fails the run's variables.
  auto missing = merge_run_variables(kDir / "config.yaml", RunProfile::variables_only({}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(message(missing.error()), "variable \"${ROOT}\" is referenced but not defined");
}

TEST(ConfigLoadRun, LoadsWithProfile) {
  const fs::path config = kDir / "config.yaml";
  auto loaded = load(config, dev_options());
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  const LoadedRunConfig& run = *loaded;

  EXPECT_EQ(run.config_path, config.lexically_normal().string());
  EXPECT_EQ(run.config_dir, kDir.lexically_normal().string());

  // The profile's storages and catalogs replaced the configuration's.
  EXPECT_TRUE(run.storage_resolver.has_storages_block());
  EXPECT_EQ(run.storage_resolver.default_storage(), "files");
  // The storage only_here belongs to the configuration. Its absence shows that the profile's
  // section replaces the whole block and is not merged into it; the catalog called replaced serves
  // the same purpose below.
  EXPECT_FALSE(find_storage_definition(run.storage_resolver, "only_here").has_value());
  EXPECT_EQ(run.catalogs.default_catalog(), "uc");
  EXPECT_EQ(run.catalogs.find("replaced"), nullptr);

  // Templates: the domain directory from the expanded profile variable; env entries as written.
  const EntityConfig& orders = run.config.entities.at(0);
  EXPECT_EQ(run.config.domains.at(0).resolved_incoming_dir, "/caller/dev/sales");
  EXPECT_EQ(orders.source.path, "/caller/dev/sales/orders.csv");
  // Templates insert an env entry unexpanded: OUT is ${ROOT}/out, so the path keeps the ${ROOT}
  // text although the merged variables hold the expanded form.
  EXPECT_EQ(orders.sink.accepted.path, "${ROOT}/out/orders");
  EXPECT_EQ(orders.sink.rejected->path, "rejected/from-env-vars");
  EXPECT_EQ(run.config.entities.at(1).source.path, "${ROOT}/landing/probe.csv");

  // Relative local paths resolve against the configuration's directory.
  const std::string report_dir = (kDir / "reports" / "from-env-vars").lexically_normal().string();
  EXPECT_EQ(run.report_base, report_dir);
  ASSERT_TRUE(run.report_target.has_value());
  ASSERT_TRUE(run.report_target->is_local());
  EXPECT_EQ(run.report_target->uri(), "local://" + report_dir);
  auto source = resolve_storage_target(run.storage_resolver, orders.name, "source.storage",
                                       orders.source.storage, orders.source.path);
  ASSERT_TRUE(source.ok());
  // An absolute path is left alone, while the relative rejected path below is joined to the
  // configuration's directory.
  EXPECT_EQ(source->local_path, fs::path("/caller/dev/sales/orders.csv"));
  auto rejected = resolve_storage_target(run.storage_resolver, orders.name, "sink.rejected.storage",
                                         orders.sink.rejected->storage, orders.sink.rejected->path);
  ASSERT_TRUE(rejected.ok());
  EXPECT_EQ(rejected->local_path, kDir / "rejected" / "from-env-vars");
  auto accepted = resolve_storage_target(run.storage_resolver, orders.name, "sink.accepted.storage",
                                         orders.sink.accepted.storage, orders.sink.accepted.path);
  ASSERT_TRUE(accepted.ok());
  // The storage adds the bucket and the raw prefix in front of the entity's path, and ${ROOT} is
  // still not expanded at this point.
  EXPECT_EQ(accepted->uri, "s3://dev-lake/raw/${ROOT}/out/orders");

  const EntityConfig& probe = run.config.entities.at(1);
  auto delta = resolve_delta_catalog(run.catalogs, probe, probe.sink.accepted);
  ASSERT_TRUE(delta.ok()) << delta.error().display();
  // The Result holds an optional: the * opens the first and the -> the second.
  EXPECT_EQ((*delta)->schema, "bronze");
  EXPECT_EQ((*delta)->table, "landing_probe");

  // Without a run id the id is the start time with every ':' replaced by '-'.
  std::string expected_id = run.started_at;
  // A start time such as 2026-01-02T03:04:05Z gives the id 2026-01-02T03-04-05Z.
  std::replace(expected_id.begin(), expected_id.end(), ':', '-');
  EXPECT_EQ(run.run_id, expected_id);
  EXPECT_EQ(run.started_at.back(), 'Z');
  EXPECT_FALSE(run.full_refresh);
}

TEST(ConfigLoadRun, ProfileSections) {
  // A record with variables only changes no section: the report storage "files" is then unknown.
  RunOptions vars_only;
  // The configuration's report names the storage files, which only the profile defines, so leaving
  // out the profile's sections makes that reference fail.
  vars_only.profile = RunProfile::variables_only({{"ROOT", "/r"}});
  auto loaded = load(kDir / "config.yaml", vars_only);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(message(loaded.error()), "report.storage references unknown storage files");

  // Without any variables the template step fails.
  auto plain = read_root_config(kDir / "config.yaml");
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(message(plain.error()), "domains.incoming_dir references unknown variable ROOT");

  // A profile without catalogs keeps the configuration's own.
  RunOptions options = dev_options();
  // Points into options.profile, so the reset below changes what the next load sees. get_if gives
  // null unless the variant holds an EnvironmentProfile, which dev_options puts there.
  auto* profile = std::get_if<EnvironmentProfile>(&options.profile.value);
  profile->catalogs.reset();
  auto kept = load(kDir / "config.yaml", options);
  ASSERT_TRUE(kept.ok()) << kept.error().display();
  EXPECT_NE(kept->catalogs.find("replaced"), nullptr);

  RootConfig c;
  c.lineage = LineageConfig{};
  c.lineage->url = "http://config";
  // An empty CatalogsConfig still counts as a given section and is laid over. The two nullopt
  // sections change nothing: storages stay unset and the lineage url survives.
  RootConfig laid = apply_profile_sections(c, CatalogsConfig{}, std::nullopt, std::nullopt);
  EXPECT_TRUE(laid.catalogs.has_value());
  EXPECT_FALSE(laid.storages.has_value());
  EXPECT_EQ(laid.lineage->url, "http://config");
}

TEST(ConfigLoadRun, RunIds) {
  const fs::path config = kDir / "config.yaml";
  RunOptions options = dev_options();
  options.full_refresh = true;
  options.run_id = "2026-01-02T03:04:05Z";  // ':' is kept unchanged
  auto loaded = load(config, options);
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  EXPECT_EQ(loaded->run_id, "2026-01-02T03:04:05Z");
  EXPECT_TRUE(loaded->full_refresh);

  // The drive rule looks at the beginning and takes either case, hence both C:x and z:. A colon
  // further in is fine, as the timestamp above shows.
  for (const char* bad : {"", ".", "..", "../up", "a/b", "a\\b", "C:x", "z:"}) {
    options.run_id = bad;
    auto refused = load(config, options);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(message(refused.error()),
              fmt::format("run_id={} must not be empty, \".\" or \"..\", must not begin with a "
                          "drive such as \"C:\" and must not contain '/', '\\' or NUL, as it "
                          "names files",
                          bad));
    EXPECT_TRUE(is_core_error(refused.error(), CoreErrorKind::Config));
  }
  // The length is needed: without it the string would end at the NUL and become the ordinary id
  // "a".
  options.run_id = std::string("a\0b", 3);
  EXPECT_FALSE(load(config, options).ok());
}

class ConfigLoadRunFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / ("vayl_load_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write_config(const std::string& entity_name, const std::string& report) {
    fs::path p = dir_ / "config.yaml";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the path is returned. The entity name is in single quotes, where YAML takes a
    // backslash literally. Each call overwrites the same config.yaml.
    std::ofstream(p) << "version: \"1\"\nreport:\n  path: " << report
                     << "\nentities:\n  - name: '" << entity_name
                     << "'\n    source: {format: csv, path: in}\n"
                        "    sink: {accepted: {format: parquet, path: out}}\n"
                        "    policy: {severity: warn}\n"
                        "    schema: {columns: [{name: id, type: int}]}\n";
    return p;
  }
  fs::path dir_;
};

TEST_F(ConfigLoadRunFiles, BareFileNameAndEntityNames) {
  write_config("orders", "out/reports");
  fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  auto loaded = load("config.yaml", RunOptions{});
  // The working directory belongs to the whole process. It is restored before the first ASSERT,
  // which could leave the test early and keep the process in a directory that TearDown removes.
  fs::current_path(cwd);
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  // A bare file name has no directory part, and the current directory stands in for it as ".".
  EXPECT_EQ(loaded->config_dir, ".");
  EXPECT_EQ(loaded->config_path, "config.yaml");
  EXPECT_EQ(loaded->report_base, "out/reports");
  EXPECT_EQ(loaded->storage_resolver.default_storage(), "local");

  for (const char* bad : {"..", "a/b", "x\\y"}) {
    fs::path config = write_config(bad, "r");
    auto refused = load(config, RunOptions{});
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(message(refused.error()),
              fmt::format("entity.name={} must not be empty, \".\" or \"..\", must not begin with "
                          "a drive such as \"C:\" and must not contain '/', '\\' or NUL, as it "
                          "names files",
                          bad));
  }
  // The report location may be an object store: its uri is the report base.
  std::ofstream(dir_ / "s3.yaml")
      << "version: \"1\"\nstorages:\n  default: lake\n  definitions:\n"
         "    - {name: lake, type: s3, bucket: b}\nreport: {path: runs}\nentities: []\n";
  auto s3 = load(dir_ / "s3.yaml", RunOptions{});
  ASSERT_TRUE(s3.ok()) << s3.error().display();
  EXPECT_EQ(s3->report_base, "s3://b/runs");
  EXPECT_FALSE(s3->report_target->is_local());
}

TEST(ConfigLoadRun, EnvVarsAreLenient) {
  // The two functions differ only in how they treat failure here: this one turns an unreadable
  // file into an empty map, while collect_config_env_vars returns the I/O error.
  EXPECT_TRUE(config_env_vars(kDir / "absent.yaml").empty());
  auto err = collect_config_env_vars(kDir / "absent.yaml");
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.error().is_io());
  // The entries come back as written, with ${ROOT} still in them; expanding them is left to
  // merge_run_variables.
  VariableMap vars = config_env_vars(kDir / "config.yaml");
  EXPECT_EQ(vars, (VariableMap{{"STAGE", "from-env-vars"},
                               {"OUT", "${ROOT}/out"},
                               {"LANDING", "${ROOT}/landing"}}));
}

}  // namespace
}  // namespace vayl
