/*
 * Gives access to what a RunProfile holds through pointers into its variant, valid only while that
 * profile lives and keeps its value.
 */
#include "engine/config/load_options.h"

namespace vayl {

const VariableMap* RunProfile::variables() const {
  if (const auto* vars = std::get_if<VariableMap>(&value)) return vars;
  if (const auto* profile = std::get_if<EnvironmentProfile>(&value)) return &profile->variables;
  return nullptr;
}

const EnvironmentProfile* RunProfile::loaded() const {
  return std::get_if<EnvironmentProfile>(&value);
}

RunProfile RunProfile::with_caller_variables(EnvironmentProfile profile,
                                             const VariableMap& caller) {
  // Changes the by-value copy; entries the caller does not name stay.
  for (const auto& [k, v] : caller) profile.variables[k] = v;
  return RunProfile{std::move(profile)};
}

}  // namespace vayl
