/*
 * Expands references between variables by depth-first recursion with a memo. resolve_variables
 * merges its maps and starts expand_variable for each name not yet done; that function scans a
 * value from left to right and calls itself for each placeholder. Two objects are shared through
 * the whole recursion: `resolved` collects finished values, and `chain` lists the names still
 * open, which is how a cycle is noticed.
 */
#include "engine/vars/expansion.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/core/core_error.h"
#include "lib/base/error.h"
#include "lib/base/text.h"

namespace vayl {

namespace {

std::string join_chain(const std::vector<std::string>& chain) {
  std::string out;
  for (const std::string& n : chain) {
    if (!out.empty()) out += " -> ";
    out += n;
  }
  return out;
}

Error too_long(const std::string& name) {
  return core_config(fmt::format("variable \"{}\": expanded value exceeds {} bytes", name,
                                 kMaxExpandedValueBytes));
}

}  // namespace

Result<std::string> expand_variable(const std::string& name, const VariableMap& merged,
                                    VariableMap& resolved, std::vector<std::string>& chain,
                                    int depth) {
  if (auto it = resolved.find(name); it != resolved.end()) return it->second;
  // The outermost name has depth 0, so depth 32 still passes and 33 is refused.
  if (depth > kMaxExpansionDepth) {
    return core_config(fmt::format(
        "variable expansion exceeded maximum depth ({}); check for deeply nested or circular "
        "references near \"${{{}}}\"",
        kMaxExpansionDepth, name));
  }
  // With a referring to b and b to a, the chain is [a, b] when a comes up again, and the message
  // reads "a -> b -> a".
  if (std::find(chain.begin(), chain.end(), name) != chain.end()) {
    return core_config(
        fmt::format("circular variable reference detected: {} -> {}", join_chain(chain), name));
  }
  auto def = merged.find(name);
  if (def == merged.end()) {
    return core_config(fmt::format("variable \"${{{}}}\" is referenced but not defined", name));
  }
  const std::string& value = def->second;

  // Pushed before the scan so that nested calls can see this name as open. Error returns below
  // leave it in place.
  chain.push_back(name);
  std::string out;
  std::string_view rest = value;
  while (true) {
    size_t open = rest.find("${");
    if (open == std::string_view::npos) {
      out.append(rest);
      break;
    }
    out.append(rest.substr(0, open));
    rest.remove_prefix(open + 2);
    size_t close = rest.find('}');
    if (close == std::string_view::npos) {
      return core_config(fmt::format("variable \"{}\": unclosed placeholder in value {}", name,
                                     debug_quote(value)));
    }
    std::string ref(trim_unicode(rest.substr(0, close)));
    if (ref.empty()) {
      return core_config(fmt::format("variable \"{}\": empty placeholder ${{}}", name));
    }
    VAYL_ASSIGN_OR_RETURN(std::string inner, expand_variable(ref, merged, resolved, chain, depth + 1));
    out += inner;
    // Tested after every insertion, so doubling references stop at the first level that passes the
    // limit.
    if (out.size() > kMaxExpandedValueBytes) return too_long(name);
    rest.remove_prefix(close + 1);
  }
  chain.pop_back();
  // Stored only once complete, so `resolved` never holds a partial value.
  resolved[name] = out;
  return out;
}

Result<VariableMap> resolve_variables(const VariableMap& first, const VariableMap& second,
                                      const VariableMap& third) {
  VariableMap merged = first;
  for (const auto& [k, v] : second) merged[k] = v;
  for (const auto& [k, v] : third) merged[k] = v;

  std::vector<std::string> names;
  names.reserve(merged.size());
  for (const auto& [k, v] : merged) names.push_back(k);
  std::sort(names.begin(), names.end());

  VariableMap resolved;
  std::vector<std::string> chain;
  for (const std::string& name : names) {
    if (resolved.count(name) != 0) continue;
    // Each name expanded from here starts with no open names.
    chain.clear();
    VAYL_ASSIGN_OR_RETURN(std::string ignored, expand_variable(name, merged, resolved, chain, 0));
    (void)ignored;
  }
  return resolved;
}

}  // namespace vayl
