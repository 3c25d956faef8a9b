// RunOptions: what a caller asks of one run, and RunProfile, the profile selection inside it.
//
// The profile selection is one of three shapes: none (no profile, no profile variables); variables
// only (the caller's profile variables and nothing else of a profile); a loaded EnvironmentProfile
// whose variables already have the caller's profile variables laid over them (with_caller_variables).
// A run reads the variables of either of the last two, and the storages, catalogs and lineage
// sections of a loaded profile.
//
// Plain values, owned by one call. Threading: none of its own.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/profile/profile.h"
#include "engine/vars/variable_map.h"

namespace vayl {

struct RunProfile {
  std::variant<std::monostate, VariableMap, EnvironmentProfile> value;

  bool is_none() const { return std::holds_alternative<std::monostate>(value); }
  // The profile's variables (a loaded profile's, or the caller's alone), or nullptr for none.
  const VariableMap* variables() const;
  // The loaded profile, or nullptr.
  const EnvironmentProfile* loaded() const;

  static RunProfile none() { return RunProfile{}; }
  static RunProfile variables_only(VariableMap vars) { return RunProfile{std::move(vars)}; }
  // A loaded profile with `caller` laid over its variables (the caller's entry wins).
  static RunProfile with_caller_variables(EnvironmentProfile profile, const VariableMap& caller);
};

struct RunOptions {
  RunProfile profile;
  std::vector<std::string> entities;  // empty means all; duplicates are harmless
  std::optional<std::string> run_id;  // absent: the loader makes one from the start time
  bool dry_run = false;
  bool full_refresh = false;
};

}  // namespace vayl
