// VariableMap: the name -> text map that variables and templates travel in.
//
// Names are compared exactly (case-sensitive); values are used verbatim. A plain value type.
#pragma once

#include <string>
#include <unordered_map>

namespace vayl {

using VariableMap = std::unordered_map<std::string, std::string>;

}  // namespace vayl
