// Streaming capture of XML subtrees: the document is parsed once, in chunks, and every element
// that the visitor chooses to capture is built into an XmlTree with everything inside it and
// handed over when it ends; the tree is then dropped. Memory stays bounded by the largest
// captured subtree (XmlLimits::max_subtree_bytes), not by the size of the document.
//
// Elements inside a captured subtree are part of that subtree and are not offered for capture
// themselves; a visitor that wants nested matches finds them in the tree.
//
// Threading: one call per thread; the visitor is called on the calling thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "lib/formats/xml/sax.h"
#include "lib/formats/xml/xml_tree.h"

namespace vayl::xml {

class XmlSubtreeVisitor {
 public:
  virtual ~XmlSubtreeVisitor() = default;
  // Called for every element start outside a captured subtree: true captures it.
  virtual bool capture(XmlName name) = 0;
  // A captured subtree, complete; node 0 is the captured element. A message stops the parse.
  virtual XmlStop subtree(const XmlTree& tree) = 0;
};

// The SAX handler that builds the captured subtrees, for a reader that drives the parse itself
// (an XmlFileStream, say). A subtree larger than XmlLimits::max_subtree_bytes stops the parse.
class XmlSubtreeHandler final : public XmlSaxHandler {
 public:
  XmlSubtreeHandler(XmlSubtreeVisitor& visitor, XmlLimits limits) : visitor_(visitor), limits_(limits) {}
  XmlStop start_element(XmlName name, const XmlAttributes& attributes) override;
  XmlStop end_element(XmlName name) override;
  XmlStop characters(std::string_view text) override;

 private:
  XmlStop check_size() const;

  XmlSubtreeVisitor& visitor_;
  XmlLimits limits_;
  XmlTree tree_;
};

// Parses the whole file (all of it, also after the last capture, so that a damaged end is still
// reported); UTF-8 is required.
std::optional<XmlFailure> read_xml_subtrees(const std::filesystem::path& path, XmlSubtreeVisitor& visitor,
                                            XmlLimits limits = {});
std::optional<XmlFailure> parse_xml_subtrees(std::string_view bytes, XmlSubtreeVisitor& visitor,
                                             XmlLimits limits = {});

}  // namespace vayl::xml
