// XmlAdapter: the InputAdapter of the source format "xml".
//
// Every element that matches source.options.row_tag (by xml_name_matches, with the configured
// namespace) is one row, in document order, also when it lies inside another row element or is
// the document element. Each declared column is read through its selector (xml_selector.h): its
// `source`, else its `name`, untrimmed; the selector text also names the output column. Element
// steps move to the first matching child element; a final attribute step takes the attribute
// without namespace of that local name, untrimmed (missing: null). An element's value is the text
// of its whole subtree (the XPath string value) trimmed of Unicode white space, null when empty;
// with a value_tag, the first element strictly inside it that matches the value tag stands for it.
//
// Files are streamed through the parser (lib/formats/xml): only one outermost row element's
// subtree is held at a time. Document type declarations, bytes that are not UTF-8 and nesting
// deeper than kXmlMaxDepth fail the file; so does a row element holding more than
// kXmlMaxRowBytes.
//
// Every failure concerning one file is that file's ReadOutput::Failed (codes xml_parse_error and
// xml_selector_invalid); the other files are still read. Only a failure of finalize_read_frame
// ends the call.
//
// Morsels (read_input_morsels): the document is streamed as the whole read streams it (the parse
// is serial, on the caller's thread), its rows cut into batches of about the morsel size of row
// subtrees, each cast on the pool. A document that fails anywhere, or has no row, ends the read
// with the whole read's failure after the morsels before it. Options or selectors that fail, and
// files that do not open, are read whole.
//
// Threading: stateless; call from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/io/read/input_adapter.h"
#include "lib/formats/xml/xml_tree.h"

namespace vayl {

inline constexpr size_t kXmlMaxDepth = 1024;
inline constexpr size_t kXmlMaxRowBytes = size_t(1) << 30;

// source.options of an xml source, trimmed; empty namespace and value tag count as unset.
struct XmlOptions {
  std::string row_tag;
  std::optional<std::string> namespace_name;
  std::optional<std::string> value_tag;
  bool operator==(const XmlOptions&) const = default;
};

// The options, or code xml_parse_error "source.options.row_tag is required for xml input" when
// the row tag is absent or blank.
std::variant<XmlOptions, FileReadError> xml_options(const SourceConfig& source);

// The one name rule for row tags, element steps and the value tag. `wanted` is cut after its
// first ':' (ns:item matches item whatever its prefix; a second ':' never matches); the rest must
// equal the local name byte for byte; with a namespace, the element's namespace URI must equal it.
bool xml_name_matches(std::string_view element_ns, std::string_view element_local, std::string_view wanted,
                      const std::optional<std::string>& namespace_name);
// The same for node `node` of a tree; text nodes never match.
bool xml_name_matches(const xml::XmlTree& tree, uint32_t node, std::string_view wanted,
                      const std::optional<std::string>& namespace_name);

// The one instance of the xml adapter (format name "xml").
const InputAdapter& xml_input_adapter();

// One ReadOutput per input, in input order; an error only when finalize_read_frame fails.
Result<std::vector<ReadOutput>> read_xml_inputs(const SourceConfig& source, const std::vector<LocalInputFile>& inputs,
                                                const std::vector<ColumnConfig>& declared,
                                                const std::optional<std::string>& strategy, bool keep_raw);

// The local names of the child elements of the first row element (only children in the
// namespace when one is set), each once, in ascending byte order; or code xml_parse_error. The
// whole document is parsed.
InputColumns read_xml_columns(const SourceConfig& source, const LocalInputFile& input);

}  // namespace vayl
