// XmlAnswer: the element texts of a small XML answer of an AWS service (S3 listings and errors,
// STS credentials), flattened for lookup.
//
// Every element that holds text and no child becomes a Leaf with its path of local names below
// the root ("Contents/Key") and the index of the root's child it sits in, so repeated records
// (one Contents per object) stay apart. Parsing goes through the bounded expat reader: no DTD,
// no external entity.
//
// Thread-safe once built.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vayl::aws {

struct XmlLeaf {
  std::string path;   // local names below the root, joined by '/'
  std::string text;
  size_t record = 0;  // which child of the root holds it (0-based)
};

struct XmlAnswer {
  std::string root;   // local name of the root element
  std::vector<XmlLeaf> leaves;
  // The text of the first leaf at `path`, or nothing.
  std::optional<std::string> find(std::string_view path) const;
};

// Nothing when the bytes are not a well-formed document.
std::optional<XmlAnswer> parse_xml_answer(std::string_view bytes);

}  // namespace vayl::aws
