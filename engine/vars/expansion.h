// ${VAR} expansion inside variable values.
//
// resolve_variables merges three maps (later ones win on equal names) and replaces every ${NAME}
// reference in every value, recursively, with the fully expanded value of NAME. The text between
// "${" and the first following "}" is the reference, trimmed of Unicode white space; a "$" not
// followed by "{" stays; there is no escape; text produced by expansion is not scanned again.
// A name already resolved is returned at once; otherwise a chain of references may be at most
// kMaxExpansionDepth deep. Names are visited in sorted order, so which error is reported (and
// where a cycle's chain starts) is deterministic.
//
// An expanded value is bounded by kMaxExpandedValueBytes, so that references that double at every
// level cannot exhaust memory.
//
// All failures are Config errors with no entity and no rule; the first one ends the call.
// Threading: pure; the state of one call belongs to that call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "engine/vars/variable_map.h"
#include "lib/base/result.h"

namespace vayl {

inline constexpr int kMaxExpansionDepth = 32;
inline constexpr size_t kMaxExpandedValueBytes = size_t{1} << 20;

// The three sources in increasing precedence; the result holds every merged name with its
// expanded value.
Result<VariableMap> resolve_variables(const VariableMap& first, const VariableMap& second,
                                      const VariableMap& third);

// Expands one name. `resolved` is both memory and output; `chain` holds the names whose expansion
// is under way, outermost first (restored on success). Depth 0 for a name expanded on its own.
Result<std::string> expand_variable(const std::string& name, const VariableMap& merged,
                                    VariableMap& resolved, std::vector<std::string>& chain,
                                    int depth);

}  // namespace vayl
