/*
 * Turns XML bytes into handler calls on top of expat, from memory or from a file read in chunks. A
 * file step reads one buffer, optionally checks it as UTF-8 and feeds it to the parser, whose
 * static callbacks find their Impl through expat's user data and forward elements and text to the
 * handler. A message returned by the handler, a refused declaration or excess depth is recorded as
 * the failure and halts expat; feed then hands that failure back. Read failures and bad UTF-8 are
 * reported with a different kind from parse failures.
 */
#include "lib/formats/xml/sax.h"

#include <expat.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/file.h"
#include "lib/base/text.h"

namespace vayl::xml {

namespace {

// Separates the namespace URI from the local name in the names expat reports. U+0001 cannot occur
// in an XML 1.0 document, so it never appears inside a URI or a name.
constexpr char kSeparator = '\x01';

// A name without a namespace arrives with no separator and gets an empty ns. Both views point into
// expat's string, so a handler must copy what it keeps beyond the callback.
XmlName split_name(const char* full) {
  std::string_view text(full);
  size_t sep = text.find(kSeparator);
  if (sep == std::string_view::npos) return {std::string_view(), text};
  return {text.substr(0, sep), text.substr(sep + 1)};
}

}  // namespace

size_t XmlAttributes::size() const {
  // expat passes name and value pointers alternately and ends the array with a null name, so
  // attribute i has its name at 2 * i and its value at 2 * i + 1.
  size_t n = 0;
  while (pairs_[2 * n] != nullptr) ++n;
  return n;
}

XmlName XmlAttributes::name(size_t i) const { return split_name(pairs_[2 * i]); }

const char* XmlAttributes::find(std::string_view local) const {
  for (size_t i = 0; pairs_[2 * i] != nullptr; ++i) {
    XmlName n = split_name(pairs_[2 * i]);
    // Only attributes without a namespace match: looking for "id" skips a prefixed r:id on the
    // same element.
    if (n.ns.empty() && n.local == local) return pairs_[2 * i + 1];
  }
  return nullptr;
}

struct XmlSaxParser::Impl {
  XML_Parser parser = nullptr;
  XmlSaxHandler* handler = nullptr;
  XmlLimits limits;
  size_t depth = 0;
  std::optional<XmlFailure> failure;

  void stop(std::string message) {
    // The first failure wins; a later stop does not replace its message.
    if (!failure) failure = XmlFailure{XmlFailure::Kind::Parse, std::move(message)};
    XML_StopParser(parser, XML_FALSE);
  }
  bool stopped() const { return failure.has_value(); }

  static void on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
    auto* self = static_cast<Impl*>(data);
    // expat may still deliver some callbacks after XML_StopParser, so each forwarding callback
    // checks this to keep the handler from being called again.
    if (self->stopped()) return;
    // The root element has depth 1. With max_depth 2, a third nested element raises depth to 3 and
    // fails before the handler sees it.
    if (++self->depth > self->limits.max_depth) {
      self->stop(fmt::format("element nesting deeper than {} levels", self->limits.max_depth));
      return;
    }
    XmlAttributes attributes(attrs);
    if (XmlStop stop = self->handler->start_element(split_name(name), attributes)) self->stop(std::move(*stop));
  }
  static void on_end(void* data, const XML_Char* name) {
    auto* self = static_cast<Impl*>(data);
    if (self->stopped()) return;
    --self->depth;
    if (XmlStop stop = self->handler->end_element(split_name(name))) self->stop(std::move(*stop));
  }
  static void on_text(void* data, const XML_Char* s, int len) {
    auto* self = static_cast<Impl*>(data);
    if (self->stopped()) return;
    if (XmlStop stop = self->handler->characters(std::string_view(s, size_t(len)))) self->stop(std::move(*stop));
  }
  static void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Impl*>(data)->stop("document type declarations are not allowed");
  }
  static void on_entity_decl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                             const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<Impl*>(data)->stop("entity declarations are not allowed");
  }
};

XmlSaxParser::XmlSaxParser(XmlSaxHandler& handler, XmlLimits limits, bool force_utf8) : impl_(new Impl) {
  impl_->handler = &handler;
  impl_->limits = limits;
  // A given encoding overrides the one in the document's XML declaration; with nullptr expat
  // determines it from the document.
  impl_->parser = XML_ParserCreateNS(force_utf8 ? "UTF-8" : nullptr, kSeparator);
  if (impl_->parser == nullptr) {
    impl_->failure = XmlFailure{XmlFailure::Kind::Parse, "out of memory"};
    return;
  }
  XML_SetUserData(impl_->parser, impl_.get());
  XML_SetElementHandler(impl_->parser, &Impl::on_start, &Impl::on_end);
  XML_SetCharacterDataHandler(impl_->parser, &Impl::on_text);
  XML_SetStartDoctypeDeclHandler(impl_->parser, &Impl::on_doctype);
  XML_SetEntityDeclHandler(impl_->parser, &Impl::on_entity_decl);
  XML_SetParamEntityParsing(impl_->parser, XML_PARAM_ENTITY_PARSING_NEVER);
}

XmlSaxParser::~XmlSaxParser() {
  if (impl_->parser != nullptr) XML_ParserFree(impl_->parser);
}

std::optional<XmlFailure> XmlSaxParser::feed(std::string_view chunk, bool last) {
  // A failure is final: later calls return the same one without touching expat, which also covers
  // a parser that could not be created.
  if (impl_->failure) return impl_->failure;
  // expat takes int lengths: feed large chunks in pieces.
  constexpr size_t kPiece = size_t(1) << 30;
  // The body runs at least once, so an empty chunk with last set still reaches expat and lets it
  // report an unfinished document.
  do {
    size_t n = chunk.size() < kPiece ? chunk.size() : kPiece;
    // Only the piece that exhausts the chunk may be final: a last chunk of 2.5 GiB goes in as 1, 1
    // and 0.5 GiB, and just the third ends the document.
    bool final_piece = last && n == chunk.size();
    XML_Status status = XML_Parse(impl_->parser, chunk.data(), int(n), final_piece ? XML_TRUE : XML_FALSE);
    // Tested before the status, because a stopped parser also returns an error status and expat's
    // generic abort text would hide the recorded message.
    if (impl_->failure) return impl_->failure;
    if (status != XML_STATUS_OK) {
      XML_Error code = XML_GetErrorCode(impl_->parser);
      // expat counts columns from 0 and lines from 1, hence the + 1 on the column alone.
      impl_->failure = XmlFailure{
          XmlFailure::Kind::Parse,
          fmt::format("{} at line {}, column {}", XML_ErrorString(code),
                      static_cast<unsigned long long>(XML_GetCurrentLineNumber(impl_->parser)),
                      static_cast<unsigned long long>(XML_GetCurrentColumnNumber(impl_->parser)) + 1)};
      return impl_->failure;
    }
    chunk.remove_prefix(n);
  } while (!chunk.empty());
  return std::nullopt;
}

namespace {

// Checks UTF-8 across chunk boundaries: an incomplete sequence at a chunk's end waits for the
// next chunk.
class Utf8Stream {
 public:
  // The part of `carry_ + chunk` that can be fed now, or nothing on bad bytes (offset in bad_at).
  std::optional<std::string_view> take(std::string_view chunk, bool last) {
    std::string_view text = chunk;
    if (!carry_.empty()) {
      carry_.append(chunk);
      // The joined text moves out of carry_ because the returned view may point into it while
      // carry_ takes the new remainder. That view holds until the next take, or as long as the
      // caller's chunk when nothing was carried.
      joined_.swap(carry_);
      carry_.clear();
      text = joined_;
    }
    size_t valid = utf8_valid_prefix(text);
    size_t rest = text.size() - valid;
    // A UTF-8 sequence has at most 4 bytes, so an incomplete one leaves at most 3; a longer rest,
    // or any rest at the end of input, is an error. After "ab" and the byte E2, one byte is
    // carried and offset_ is 2; if 82 AC follows, all three pass and offset_ becomes 5.
    if (rest != 0 && (last || rest >= 4)) {
      bad_at = offset_ + valid;
      return std::nullopt;
    }
    carry_.assign(text.substr(valid));
    offset_ += valid;
    return text.substr(0, valid);
  }
  uint64_t bad_at = 0;

 private:
  std::string carry_;
  std::string joined_;
  uint64_t offset_ = 0;
};

std::optional<XmlFailure> read_failure(std::string message) {
  return XmlFailure{XmlFailure::Kind::Read, std::move(message)};
}

}  // namespace

struct XmlFileStream::State {
  // The parser is initialised before the require_utf8 member, so it must take the parameter of
  // that name, as it does here.
  State(XmlSaxHandler& handler, XmlLimits limits, bool require_utf8)
      : parser(handler, limits, require_utf8), require_utf8(require_utf8) {}
  XmlSaxParser parser;
  const bool require_utf8;
  Utf8Stream utf8;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file{nullptr, &std::fclose};
  std::vector<char> buffer;
  // True until open succeeds, so a step without a file does nothing.
  bool done = true;
};

XmlFileStream::XmlFileStream(XmlSaxHandler& handler, XmlLimits limits, bool require_utf8)
    : state_(new State(handler, limits, require_utf8)) {}

XmlFileStream::~XmlFileStream() = default;

std::optional<XmlFailure> XmlFileStream::open(const std::filesystem::path& path) {
  std::FILE* f = open_file(path, "rb");
  if (f == nullptr) {
    state_->done = true;
    return read_failure(Error::io(errno).display());
  }
  state_->file.reset(f);
  state_->buffer.resize(kChunkBytes);
  state_->done = false;
  return std::nullopt;
}

bool XmlFileStream::done() const { return state_->done; }

std::optional<XmlFailure> XmlFileStream::step() {
  State& st = *state_;
  if (st.done) return std::nullopt;
  // Any failure ends the stream.
  st.done = true;
  size_t got = std::fread(st.buffer.data(), 1, st.buffer.size(), st.file.get());
  if (got < st.buffer.size() && std::ferror(st.file.get())) return read_failure(Error::io(errno).display());
  // A short read without an error means end of file. A file whose size is an exact multiple of the
  // buffer needs one more step, which reads 0 bytes and feeds the empty last chunk.
  bool last = got < st.buffer.size();
  std::string_view chunk(st.buffer.data(), got);
  if (st.require_utf8) {
    std::optional<std::string_view> good = st.utf8.take(chunk, last);
    if (!good) return read_failure(fmt::format("invalid UTF-8 at byte {}", st.utf8.bad_at));
    chunk = *good;
  }
  if (auto failure = st.parser.feed(chunk, last)) return failure;
  // Reached only on success: cleared again while data remains, left set after the last chunk.
  st.done = last;
  return std::nullopt;
}

std::optional<XmlFailure> read_xml_file(const std::filesystem::path& path, XmlSaxHandler& handler, XmlLimits limits,
                                        bool require_utf8) {
  XmlFileStream stream(handler, limits, require_utf8);
  if (auto failure = stream.open(path)) return failure;
  while (!stream.done()) {
    if (auto failure = stream.step()) return failure;
  }
  return std::nullopt;
}

std::optional<XmlFailure> parse_xml_bytes(std::string_view bytes, XmlSaxHandler& handler, XmlLimits limits,
                                          bool require_utf8) {
  // The whole input is checked before parsing, so bad bytes anywhere mean the handler is not
  // called at all; the file stream instead may have delivered earlier chunks.
  if (require_utf8) {
    size_t valid = utf8_valid_prefix(bytes);
    if (valid != bytes.size()) return read_failure(fmt::format("invalid UTF-8 at byte {}", valid));
  }
  XmlSaxParser parser(handler, limits, require_utf8);
  return parser.feed(bytes, true);
}

}  // namespace vayl::xml
