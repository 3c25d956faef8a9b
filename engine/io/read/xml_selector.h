// XML selectors: the path from a row element to a column's value, written as element names
// separated by "." or "/", optionally ending in "@attribute" (for example `customer.name`,
// `item/@id`).
//
// Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace vayl {

struct XmlSelectorToken {
  enum class Kind { Element, Attribute };
  Kind kind;
  std::string name;
  bool operator==(const XmlSelectorToken&) const = default;
};

// The tokens of a selector, or a plain message error ("selector is empty", "selector contains
// empty token", "attribute selector must be final token", "attribute selector is empty",
// "invalid selector token: {piece}").
Result<std::vector<XmlSelectorToken>> parse_xml_selector(std::string_view text);

}  // namespace vayl
