// XmlTree: the element tree of one XML subtree (one captured element and everything inside it),
// as the streaming reader (xml_reader.h) hands it over.
//
// Nodes are stored in document order (preorder), so the subtree of node i is the index range
// [i + 1, end(i)). Only element and text nodes are kept: comments and processing instructions are
// dropped, CDATA sections and adjacent character data merge into one text node. Names are
// namespace-resolved: every element and attribute has a namespace URI (empty when it has none)
// and a local name (without prefix). The namespace declarations themselves are not attributes.
//
// Texts are UTF-8 and stay valid while the tree lives. Node 0 is the captured element.
//
// Threading: immutable once built; concurrent reads are fine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vayl::xml {

inline constexpr uint32_t kNoNode = UINT32_MAX;

class XmlTree {
 public:
  enum class Kind : uint8_t { Element, Text };

  struct Attribute {
    std::string_view ns;     // namespace URI; empty for unprefixed attributes
    std::string_view local;  // local name
    std::string_view value;  // normalised by the parser as the XML standard says
  };

  size_t size() const { return nodes_.size(); }
  Kind kind(uint32_t i) const { return nodes_[i].kind; }
  bool is_element(uint32_t i) const { return nodes_[i].kind == Kind::Element; }
  // Element: namespace URI and local name. Text: empty.
  std::string_view ns(uint32_t i) const { return view(nodes_[i].ns); }
  std::string_view local(uint32_t i) const { return view(nodes_[i].name); }
  // Text node: its characters. Element: empty.
  std::string_view text(uint32_t i) const { return view(nodes_[i].text); }
  // One past the last node of i's subtree.
  uint32_t end(uint32_t i) const { return nodes_[i].end; }
  uint32_t first_child(uint32_t i) const { return nodes_[i].first_child; }
  uint32_t next_sibling(uint32_t i) const { return nodes_[i].next_sibling; }
  // Element attributes in document order.
  size_t attribute_count(uint32_t i) const { return nodes_[i].attr_count; }
  Attribute attribute(uint32_t i, size_t k) const {
    const Attr& a = attrs_[nodes_[i].first_attr + k];
    return {view(a.ns), view(a.local), view(a.value)};
  }
  // The concatenation of every text node inside element i, in document order (XPath string value).
  std::string string_value(uint32_t i) const;

  // Approximate bytes held (texts plus node records).
  size_t bytes() const { return chars_.size() + nodes_.size() * sizeof(Node) + attrs_.size() * sizeof(Attr); }

  // ---- building (used by the reader) ----
  void clear();
  // Opens an element as the last child of the open element (or as node 0).
  void open_element(std::string_view ns, std::string_view local);
  void add_attribute(std::string_view ns, std::string_view local, std::string_view value);
  void append_text(std::string_view text);
  void close_element();
  // Elements open right now.
  size_t open_depth() const { return open_.size(); }

 private:
  struct Span {
    uint64_t offset = 0;
    uint32_t length = 0;
  };
  struct Node {
    Kind kind = Kind::Element;
    Span ns, name, text;
    uint32_t end = 0;
    uint32_t first_child = kNoNode;
    uint32_t next_sibling = kNoNode;
    uint32_t first_attr = 0;
    uint32_t attr_count = 0;
  };
  struct Attr {
    Span ns, local, value;
  };
  std::string_view view(Span s) const { return std::string_view(chars_).substr(s.offset, s.length); }
  Span store(std::string_view s);
  void link_child(uint32_t child);

  std::string chars_;
  std::vector<Node> nodes_;
  std::vector<Attr> attrs_;
  std::vector<uint32_t> open_;        // open elements, innermost last
  std::vector<uint32_t> last_child_;  // per open element, its last child so far
};

}  // namespace vayl::xml
