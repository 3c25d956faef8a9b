// EnvironmentProfile: one environment described apart from the configuration: its variables, the
// storages, catalogs and lineage sections that replace the configuration's own, execution settings
// (a runner and orchestration) and validation settings.
//
// Read by parse_profile (profile_reader.h), checked by validate_profile (profile_validation.h).
// Plain values: copyable, comparable. Optional fields are empty when their key was absent.
// Threading: read-only once loaded; share freely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/config/model.h"
#include "engine/vars/variable_map.h"

namespace vayl {

struct ProfileMetadata {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> env;
  std::optional<std::vector<std::string>> tags;
  bool operator==(const ProfileMetadata&) const = default;
};

struct RunnerSecret {
  std::string name;
  std::string secret_name;
  std::string key;
  bool operator==(const RunnerSecret&) const = default;
};

struct RunnerResources {
  std::optional<std::string> cpu;
  std::optional<std::uint64_t> memory_mb;
  bool operator==(const RunnerResources&) const = default;
};

struct RunnerAuth {
  std::optional<std::string> service_principal_oauth_ref;
  bool operator==(const RunnerAuth&) const = default;
};

// `execution.runner`: the runner kind (type) and the settings of every kind; the kind's needs are
// checked by validate_profile, settings it does not need are kept.
struct RunnerConfig {
  std::string type;
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> args;
  std::optional<std::uint64_t> timeout_seconds;
  std::optional<std::uint64_t> ttl_seconds_after_finished;
  std::optional<std::uint64_t> poll_interval_seconds;
  std::optional<std::vector<RunnerSecret>> secrets;
  std::optional<std::string> image;
  std::optional<std::string> namespace_name;  // key `namespace`
  std::optional<std::string> service_account;
  std::optional<RunnerResources> resources;
  std::optional<VariableMap> env;
  std::optional<std::string> workspace_url;
  std::optional<std::string> existing_cluster_id;
  std::optional<std::string> config_uri;
  std::optional<std::string> python_file_uri;
  std::optional<std::string> job_name;
  std::optional<RunnerAuth> auth;
  std::optional<VariableMap> env_parameters;
  bool operator==(const RunnerConfig&) const = default;
};

struct OrchestrationConfig {
  std::optional<std::uint64_t> max_concurrent_entities;  // at least 1 when given
  std::optional<std::string> strategy;                   // "sequential" or "parallel"
  bool operator==(const OrchestrationConfig&) const = default;
};

struct ProfileExecution {
  RunnerConfig runner;
  std::optional<OrchestrationConfig> orchestration;
  bool operator==(const ProfileExecution&) const = default;
};

struct ProfileValidation {
  std::optional<bool> strict;
  bool operator==(const ProfileValidation&) const = default;
};

struct EnvironmentProfile {
  std::string api_version;  // key `apiVersion`, "vayl/v1"
  std::string kind;         // "EnvironmentProfile"
  ProfileMetadata metadata;
  std::optional<ProfileExecution> execution;
  VariableMap variables;  // empty when absent
  std::optional<CatalogsConfig> catalogs;
  std::optional<StoragesConfig> storages;
  std::optional<LineageConfig> lineage;
  std::optional<ProfileValidation> validation;
  bool operator==(const EnvironmentProfile&) const = default;
};

}  // namespace vayl
