// XmlSaxParser: a bounded, namespace-aware streaming XML parser over expat.
//
// Bytes are fed in chunks of any size; the handler receives element starts (namespace URI, local
// name and attributes), element ends and character data (CDATA included) as they are parsed.
// Names are resolved against the namespace declarations in scope; an undeclared prefix is a parse
// error. Comments and processing instructions are skipped.
//
// Safety: a document type declaration fails the parse (so no entity other than the five
// predefined ones and character references exists, and no external resource is ever read);
// element nesting deeper than XmlLimits::max_depth fails the parse. The handler may stop the parse
// with its own message at any event.
//
// read_xml_file streams a file through a parser in fixed-size chunks; with `require_utf8` it also
// checks that the bytes are UTF-8 (the encoding declaration of the document is then ignored).
//
// Threading: one parser per thread; a parser is used for one document.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vayl::xml {

struct XmlLimits {
  size_t max_depth = 1024;  // element nesting
  // Bytes one captured subtree may hold (xml_subtrees.h); unused by the parser itself.
  size_t max_subtree_bytes = size_t(1) << 30;
};

// Why a document could not be read: Read for the file system and bytes that are not UTF-8,
// Parse for everything the parser or a handler refused.
struct XmlFailure {
  enum class Kind { Read, Parse };
  Kind kind = Kind::Parse;
  std::string message;
};

// What a handler says after an event: nothing to go on, or the message that stops the parse.
using XmlStop = std::optional<std::string>;

struct XmlName {
  std::string_view ns;     // namespace URI; empty when the name has none
  std::string_view local;  // the name without its prefix
};

// The attributes of one element start, in document order. Valid only during the call.
class XmlAttributes {
 public:
  explicit XmlAttributes(const char** pairs) : pairs_(pairs) {}
  size_t size() const;
  XmlName name(size_t i) const;
  std::string_view value(size_t i) const { return pairs_[2 * i + 1]; }
  // The value of the attribute without namespace named `local`, or nullptr.
  const char* find(std::string_view local) const;

 private:
  const char** pairs_;
};

class XmlSaxHandler {
 public:
  virtual ~XmlSaxHandler() = default;
  virtual XmlStop start_element(XmlName name, const XmlAttributes& attributes) = 0;
  virtual XmlStop end_element(XmlName name) = 0;
  virtual XmlStop characters(std::string_view text) = 0;
};

class XmlSaxParser {
 public:
  // `force_utf8`: read the bytes as UTF-8 whatever the document declares.
  XmlSaxParser(XmlSaxHandler& handler, XmlLimits limits = {}, bool force_utf8 = false);
  ~XmlSaxParser();
  XmlSaxParser(const XmlSaxParser&) = delete;
  XmlSaxParser& operator=(const XmlSaxParser&) = delete;

  // Parses the next chunk; `last` marks the end of the document. A failure ends the parse: every
  // later call returns the same failure.
  std::optional<XmlFailure> feed(std::string_view chunk, bool last);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Streams the file at `path` through a parser with `handler`. Read failures name the system's
// reason ("No such file or directory") or "invalid UTF-8 at byte N" (with `require_utf8`).
std::optional<XmlFailure> read_xml_file(const std::filesystem::path& path, XmlSaxHandler& handler,
                                        XmlLimits limits = {}, bool require_utf8 = true);

// read_xml_file a chunk at a time, for a reader that acts between chunks (on the rows a chunk
// completed, say). The chunks, and so which failure a damaged document reports first, are those
// of read_xml_file. Not thread-safe; the handler is called on the thread calling step().
class XmlFileStream {
 public:
  static constexpr size_t kChunkBytes = size_t(1) << 20;

  XmlFileStream(XmlSaxHandler& handler, XmlLimits limits = {}, bool require_utf8 = true);
  ~XmlFileStream();
  XmlFileStream(const XmlFileStream&) = delete;
  XmlFileStream& operator=(const XmlFileStream&) = delete;

  // Opens the file; its failure as read_xml_file words it (the stream is then done).
  std::optional<XmlFailure> open(const std::filesystem::path& path);
  // Reads and parses the next chunk; a failure (as read_xml_file words it) ends the stream.
  std::optional<XmlFailure> step();
  // Whether the last chunk was parsed, or the stream failed (or was never opened).
  bool done() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The same over bytes in memory.
std::optional<XmlFailure> parse_xml_bytes(std::string_view bytes, XmlSaxHandler& handler, XmlLimits limits = {},
                                          bool require_utf8 = true);

}  // namespace vayl::xml
