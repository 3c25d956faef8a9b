/*
 * Parses YAML text into one node tree per document, typing plain scalars as null, boolean,
 * integer, real or string. load_yaml_file reads the bytes and passes them to parse_yaml_text,
 * which checks encoding and size and then runs a Builder. The Builder pulls libfyaml events one at
 * a time: handle turns them into nodes and keeps a stack of open mappings and sequences, and emit
 * attaches each finished node to the innermost one or makes it the document's root. The first
 * failure ends the run, and documents finished before it are not returned. Nodes own copies of
 * their text, so the input buffer may go once parsing is over.
 */
#include "engine/config/yaml.h"

#include <libfyaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "lib/base/text.h"

namespace vayl {

const char* yaml_kind_name(YamlKind kind) {
  switch (kind) {
    case YamlKind::Real: return "real";
    case YamlKind::Integer: return "integer";
    case YamlKind::String: return "string";
    case YamlKind::Boolean: return "boolean";
    case YamlKind::Array: return "array";
    case YamlKind::Mapping: return "mapping";
    case YamlKind::Alias: return "alias";
    case YamlKind::Null: return "null";
    case YamlKind::BadValue: return "bad value";
  }
  return "unknown";
}

std::string YamlScanError::display() const {
  return fmt::format("{} at byte {}, line {}, column {}", problem_, offset_, line_, column_);
}

std::string YamlScanError::debug() const {
  return fmt::format("YamlScanError {{ problem: {}, offset: {}, line: {}, column: {} }}",
                     debug_quote(problem_), offset_, line_, column_);
}

namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

bool all_of(std::string_view s, bool (*pred)(char)) {
  // An empty text has no digits, so it must not count as a number: a lone "+" reaches this as ""
  // once type_integer has removed the sign.
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_null_word(std::string_view s) {
  // The empty text covers `key:` with nothing after it. The match is exact, so "Null" and "NULL"
  // stay strings.
  return s.empty() || s == "~" || s == "null";
}

std::optional<double> parse_real_text(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    // std::from_chars does not accept a leading '+', so either sign is removed here and a minus is
    // put back on the result.
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  // Compared with the whole text, not the unsigned body, so a signed "-.nan" is no number and ends
  // up a string.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  // [0-9]+(\.[0-9]*)? | \.[0-9]+ , then an optional exponent.
  size_t i = 0;
  size_t int_digits = 0;
  while (i < body.size() && is_dec(body[i])) ++i, ++int_digits;
  size_t frac_digits = 0;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_dec(body[i])) ++i, ++frac_digits;
  }
  // Rejects "." and ".e5", while "1." and ".5" pass with digits on one side of the point. The
  // shape is checked by hand because from_chars alone would also accept words such as "inf" and
  // "nan".
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && is_dec(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // Leftover characters mean the text is not a number: "1.2.3" stops at the second point and stays
  // a string.
  if (i != body.size()) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ptr != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    value = std::numeric_limits<double>::infinity();  // from_chars leaves the value unset
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Integer text of the core schema. Sets `node` to Integer, or to Real when the digits do not fit.
bool type_integer(std::string_view s, YamlNode& node) {
  std::string_view digits = s;
  int base = 10;
  bool negative = false;
  // The radix prefixes are tested before the sign, so "0x1F" is 31 but "-0x1F" is not an integer.
  // A leading zero alone has no meaning: "010" is decimal 10.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    base = s[1] == 'o' ? 8 : 16;
    digits = s.substr(2);
    if (!all_of(digits, base == 8 ? is_oct : is_hex)) return false;
  } else {
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    if (!all_of(digits, is_dec)) return false;
  }
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(INT64_MAX);
  // The negative range reaches one further than the positive one. For -9223372036854775808 the
  // magnitude is 2^63, which passes only through the extra 1; the negation is done on the unsigned
  // value because 2^63 has no positive signed counterpart.
  if (ec == std::errc() && ptr == digits.data() + digits.size() &&
      magnitude <= kMaxPositive + (negative ? 1 : 0)) {
    node.kind = YamlKind::Integer;
    node.integer = negative ? static_cast<std::int64_t>(0 - magnitude)
                            : static_cast<std::int64_t>(magnitude);
    return true;
  }
  // Too large for 64 bits: a real number.
  double value = 0;
  // Works from the digits in whichever base was found, so 9223372036854775808, one past the signed
  // limit, becomes a real of about 9.22e18.
  for (char c : digits) {
    int d = is_dec(c) ? c - '0' : (c >= 'a' ? c - 'a' + 10 : c - 'A' + 10);
    value = value * base + d;
  }
  node.kind = YamlKind::Real;
  node.real = negative ? -value : value;
  return true;
}

// Order matters: integers are tried before reals because the real pattern also matches plain
// digits, so "42" would otherwise become 42.0. Whatever fits nothing is a string, which includes
// "True", "yes" and "1.2.3".
void type_plain_scalar(YamlNode& node) {
  const std::string& s = node.text;
  if (s == "true" || s == "false") {
    node.kind = YamlKind::Boolean;
    node.boolean = s == "true";
    return;
  }
  if (is_null_word(s)) {
    node.kind = YamlKind::Null;
    return;
  }
  if (type_integer(s, node)) return;
  if (auto real = parse_real_text(s)) {
    node.kind = YamlKind::Real;
    node.real = *real;
    return;
  }
  node.kind = YamlKind::String;
}

// Applies a core tag; returns false when the tag is not a core scalar tag.
bool type_tagged_scalar(YamlNode& node, std::string_view tag) {
  // A scalar without a tag arrives here with an empty one and is turned away too, leaving its
  // typing to the caller.
  if (tag.substr(0, kCoreTagPrefix.size()) != kCoreTagPrefix) return false;
  std::string_view name = tag.substr(kCoreTagPrefix.size());
  const std::string& s = node.text;
  if (name == "str") {
    node.kind = YamlKind::String;
  } else if (name == "bool") {
    if (s == "true" || s == "false") {
      node.kind = YamlKind::Boolean;
      node.boolean = s == "true";
    } else {
      node.kind = YamlKind::BadValue;
    }
  } else if (name == "null") {
    node.kind = is_null_word(s) ? YamlKind::Null : YamlKind::BadValue;
  } else if (name == "int") {
    // type_integer also succeeds by producing a real when the digits do not fit, hence the second
    // test: an int tag on 99999999999999999999 gives a bad value, not a rounded number.
    if (!type_integer(s, node) || node.kind != YamlKind::Integer) node.kind = YamlKind::BadValue;
  } else if (name == "float") {
    // The probe keeps the integer typing away from the node, which has to end up Real: a float tag
    // on 3 gives 3.0. Integers are tried first since the real parser does not know the 0x and 0o
    // forms.
    YamlNode probe;
    if (type_integer(s, probe)) {
      node.kind = YamlKind::Real;
      node.real = probe.kind == YamlKind::Integer ? static_cast<double>(probe.integer) : probe.real;
    } else if (auto real = parse_real_text(s)) {
      node.kind = YamlKind::Real;
      node.real = *real;
    } else {
      node.kind = YamlKind::BadValue;
    }
  } else {
    return false;
  }
  return true;
}

// A text that identifies a key's value, so that equal keys (also "a" and 'a') compare equal.
void append_signature(const YamlNode& node, std::string& out) {
  switch (node.kind) {
    case YamlKind::Null: out += '~'; return;
    case YamlKind::Boolean: out += node.boolean ? "b1" : "b0"; return;
    case YamlKind::Integer: out += fmt::format("i{};", node.integer); return;
    case YamlKind::Real: out += fmt::format("r{};", node.real == 0 ? 0.0 : node.real); return;
    // The length keeps neighbouring texts apart inside a compound key: ["a", "b"] becomes
    // "[s1:as1:b]" and ["as1:b"] becomes "[s5:as1:b]". Without it, two different keys could share
    // a signature and be reported as duplicates.
    case YamlKind::String: out += fmt::format("s{}:", node.text.size()); out += node.text; return;
    case YamlKind::BadValue: out += fmt::format("x{}:", node.text.size()); out += node.text; return;
    case YamlKind::Alias: out += fmt::format("*{}:", node.text.size()); out += node.text; return;
    case YamlKind::Array:
      out += '[';
      for (const YamlNode& item : node.items) append_signature(item, out);
      out += ']';
      return;
    case YamlKind::Mapping:
      out += '{';
      for (const YamlEntry& e : node.entries) {
        append_signature(e.key, out);
        append_signature(e.value, out);
      }
      out += '}';
      return;
  }
}

// How a repeated key is named in its scan error: the scalar's text, cut after 100 bytes (at a
// character boundary) so that a huge key cannot flood the message.
// Key equality, consistent with append_signature (NaN equals NaN, -0 equals 0).
bool same_key(const YamlNode& a, const YamlNode& b) {
  // Kinds are never mixed, so the keys 1 and 1.0 are different, as they are in the signatures.
  // Both functions must change together, because Frame switches from one to the other as a mapping
  // grows.
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case YamlKind::Null: return true;
    case YamlKind::Boolean: return a.boolean == b.boolean;
    case YamlKind::Integer: return a.integer == b.integer;
    case YamlKind::Real: return a.real == b.real || (a.real != a.real && b.real != b.real);
    case YamlKind::String:
    case YamlKind::BadValue:
    case YamlKind::Alias: return a.text == b.text;
    case YamlKind::Array:
      if (a.items.size() != b.items.size()) return false;
      for (std::size_t i = 0; i < a.items.size(); ++i) {
        if (!same_key(a.items[i], b.items[i])) return false;
      }
      return true;
    case YamlKind::Mapping:
      if (a.entries.size() != b.entries.size()) return false;
      // Entries are compared by position, so two mapping keys with the same entries in another
      // order count as different; append_signature, which writes them in order, agrees.
      for (std::size_t i = 0; i < a.entries.size(); ++i) {
        if (!same_key(a.entries[i].key, b.entries[i].key) ||
            !same_key(a.entries[i].value, b.entries[i].value)) {
          return false;
        }
      }
      return true;
  }
  return false;
}

std::string key_label(const YamlNode& key) {
  std::string label;
  switch (key.kind) {
    case YamlKind::Array: return "[...]";
    case YamlKind::Mapping: return "{...}";
    case YamlKind::Alias: label = "*" + key.text; break;
    case YamlKind::Null: label = key.text.empty() ? "~" : key.text; break;
    default: label = key.text; break;
  }
  constexpr std::size_t kMaxLabel = 100;
  if (label.size() <= kMaxLabel) return label;
  // Steps back from byte 100 while it is a UTF-8 continuation byte. If a three-byte character
  // starts at byte 99, the cut moves to 99 and the whole character is dropped instead of being
  // split.
  std::size_t cut = kMaxLabel;
  while (cut > 0 && (static_cast<unsigned char>(label[cut]) & 0xC0) == 0x80) --cut;
  return label.substr(0, cut) + "...";
}

// Byte offset of a 1-based line and column (columns counted in characters).
std::size_t offset_of(std::string_view text, int line, int column) {
  std::size_t pos = 0;
  for (int l = 1; l < line && pos < text.size(); ++pos) {
    if (text[pos] == '\n') ++l;
  }
  for (int c = 1; c < column && pos < text.size(); ++c) {
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return std::min(pos, text.size());
}

Error scan_error(std::string problem, std::size_t offset, int line, int column) {
  return Error(std::make_unique<YamlScanError>(std::move(problem), offset, line, column));
}

struct ParserDeleter {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};
struct DiagDeleter {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};

// Mappings up to this many entries look for a repeated key by comparing keys; larger ones keep a
// hash set of key signatures.
constexpr std::size_t kLinearKeyScan = 16;

// One open mapping or sequence. In a mapping, pending_key holds a key whose value has not arrived
// yet; keys stays null until the mapping outgrows the linear scan.
struct Frame {
  YamlNode node;
  std::optional<YamlNode> pending_key;
  std::unique_ptr<std::unordered_set<std::string>> keys;

  // True when `key` was not seen before in this mapping (and records it).
  bool add_key(const YamlNode& key) {
    if (!keys) {
      for (const YamlEntry& e : node.entries) {
        if (same_key(e.key, key)) return false;
      }
      // Up to here the entries themselves serve as the record, since emit stores the new key with
      // its value before the next key arrives. That is why nothing is inserted on this path.
      if (node.entries.size() < kLinearKeyScan) return true;
      keys = std::make_unique<std::unordered_set<std::string>>();
      // Runs once, when a key arrives and 16 entries are already stored. Those earlier keys have
      // to go into the set, or a later repeat of one of them would go unnoticed.
      for (const YamlEntry& e : node.entries) keys->insert(signature(e.key));
    }
    return keys->insert(signature(key)).second;
  }

  static std::string signature(const YamlNode& key) {
    std::string out;
    append_signature(key, out);
    return out;
  }
};

// Single use: documents, stack and position build up over one run and are never reset. It holds a
// view of the text, so the caller's buffer has to outlive run.
class Builder {
 public:
  explicit Builder(std::string_view text) : text_(text) {}

  Result<std::vector<YamlNode>> run() {
    fy_diag_cfg dcfg;
    fy_diag_cfg_default(&dcfg);
    dcfg.fp = nullptr;
    dcfg.output_fn = nullptr;
    dcfg.colorize = false;
    std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&dcfg));
    if (!diag) return Error::message("yaml reader could not be created");
    // With no output set, collected errors are the source of the message: reader_error goes
    // through them once parsing stops.
    fy_diag_set_collect_errors(diag.get(), true);

    fy_parse_cfg cfg{};
    cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2);
    cfg.diag = diag.get();
    // Declared after diag so that it is destroyed first; the parser uses diag through its
    // configuration.
    std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&cfg));
    if (!parser) return Error::message("yaml reader could not be created");
    if (fy_parser_set_string(parser.get(), text_.data(), text_.size()) != 0) {
      return Error::message("yaml reader could not be created");
    }

    for (;;) {
      fy_event* ev = fy_parser_parse(parser.get());
      if (ev == nullptr) break;
      Status st = handle(ev);
      // Freed before the status is looked at, so a failing event is released too. handle may not
      // keep pointers into the event, which is why it copies token texts into the nodes.
      fy_parser_event_free(parser.get(), ev);
      if (!st.ok()) return st.take_error();
    }
    // A stream that stops without its end event failed, whether or not the reader flagged it.
    if (fy_parser_get_stream_error(parser.get()) || !stream_ended_) return reader_error(diag.get());
    return std::move(docs_);
  }

 private:
  Status handle(fy_event* ev) {
    const fy_mark* mark = fy_event_start_mark(ev);
    // An event without a usable mark leaves the previous position in place. The marks count lines
    // and columns from 0, while messages and nodes count from 1.
    if (mark != nullptr && mark->line >= 0) {
      last_offset_ = mark->input_pos;
      last_line_ = mark->line + 1;
      last_column_ = mark->column + 1;
    }
    switch (ev->type) {
      case FYET_STREAM_END:
        stream_ended_ = true;
        return ok_status();
      case FYET_DOCUMENT_START:
        stack_.clear();
        root_.reset();
        return ok_status();
      case FYET_DOCUMENT_END:
        // A document without a root still adds a default node, so the result has one element per
        // document.
        docs_.push_back(root_ ? std::move(*root_) : YamlNode{});
        root_.reset();
        return ok_status();
      case FYET_MAPPING_START:
      case FYET_SEQUENCE_START: {
        // Limits how many containers can be open at once, and thereby the depth of the recursion
        // in same_key and append_signature, which walk compound keys.
        if (stack_.size() >= kMaxYamlDepth) {
          return scan_error(fmt::format("nesting deeper than {} levels", kMaxYamlDepth),
                            last_offset_, last_line_, last_column_);
        }
        Frame frame;
        frame.node.kind = ev->type == FYET_MAPPING_START ? YamlKind::Mapping : YamlKind::Array;
        // Placed at the start event, so the position of a container is where it opens rather than
        // where its end event was seen.
        place(frame.node);
        stack_.push_back(std::move(frame));
        return ok_status();
      }
      case FYET_MAPPING_END:
      case FYET_SEQUENCE_END: {
        if (stack_.empty()) return ok_status();
        YamlNode node = std::move(stack_.back().node);
        stack_.pop_back();
        // The frame is popped before emit, so the finished container is attached to its parent,
        // where it may be an item, a value or even a key.
        return emit(std::move(node));
      }
      case FYET_SCALAR: {
        YamlNode node;
        place(node);
        size_t len = 0;
        const char* t = fy_token_get_text(ev->scalar.value, &len);
        if (t != nullptr) node.text.assign(t, len);
        std::string tag;
        if (fy_token* tag_token = fy_event_get_tag_token(ev)) {
          size_t tlen = 0;
          const char* tt = fy_token_get_text(tag_token, &tlen);
          if (tt != nullptr) tag.assign(tt, tlen);
        }
        // A core tag decides before the style does, so a quoted "5" with an int tag is the integer
        // 5. With no such tag, quoted and block scalars are strings whatever they contain: '12'
        // and '' stay text, while a plain 12 is an integer.
        if (!type_tagged_scalar(node, tag)) {
          if (fy_token_scalar_style(ev->scalar.value) == FYSS_PLAIN) {
            type_plain_scalar(node);
          } else {
            node.kind = YamlKind::String;
          }
        }
        return emit(std::move(node));
      }
      case FYET_ALIAS: {
        YamlNode node;
        place(node);
        // An alias is kept as the name of its anchor and is not replaced by the anchored node, so
        // the tree never grows beyond what the text spells out.
        node.kind = YamlKind::Alias;
        size_t len = 0;
        const char* t = fy_token_get_text(ev->alias.anchor, &len);
        if (t != nullptr) node.text.assign(t, len);
        return emit(std::move(node));
      }
      default:
        return ok_status();
    }
  }

  void place(YamlNode& node) const {
    node.offset = last_offset_;
    node.line = last_line_;
    node.column = last_column_;
  }

  Status emit(YamlNode node) {
    if (stack_.empty()) {
      root_ = std::move(node);
      return ok_status();
    }
    Frame& top = stack_.back();
    if (top.node.kind == YamlKind::Array) {
      top.node.items.push_back(std::move(node));
      return ok_status();
    }
    // In a mapping, nodes arrive as key, value, key, value; an empty pending_key means this one is
    // a key.
    if (!top.pending_key) {
      // Checked before the value is read, and reported at the repeated key's own position.
      if (!top.add_key(node)) {
        return scan_error(fmt::format("key {} is duplicated in the mapping", key_label(node)),
                          node.offset, node.line, node.column);
      }
      top.pending_key = std::move(node);
      return ok_status();
    }
    top.node.entries.push_back(YamlEntry{std::move(*top.pending_key), std::move(node)});
    top.pending_key.reset();
    return ok_status();
  }

  Error reader_error(fy_diag* diag) const {
    void* it = nullptr;
    while (fy_diag_error* de = fy_diag_errors_iterate(diag, &it)) {
      // Skips entries below error level, such as warnings, so that the first real error is the one
      // reported.
      if (de->type < FYET_ERROR) continue;
      std::string problem = de->msg != nullptr ? de->msg : "invalid YAML";
      // An error without its own line or column takes that of the last event handled.
      int line = de->line > 0 ? de->line : last_line_;
      int column = de->column > 0 ? de->column : last_column_;
      std::size_t offset = offset_of(text_, line, column);
      // The token's mark gives the byte offset directly, so it replaces the one worked out from
      // line and column.
      if (de->fyt != nullptr) {
        if (const fy_mark* m = fy_token_start_mark(de->fyt)) {
          offset = m->input_pos;
        }
      }
      return scan_error(std::move(problem), offset, line, column);
    }
    return scan_error("invalid YAML", last_offset_, last_line_, last_column_);
  }

  std::string_view text_;
  std::vector<YamlNode> docs_;
  std::vector<Frame> stack_;
  std::optional<YamlNode> root_;
  bool stream_ended_ = false;
  std::size_t last_offset_ = 0;
  int last_line_ = 1;
  int last_column_ = 1;
};

}  // namespace

Result<std::vector<YamlNode>> parse_yaml_text(std::string_view text) {
  // Both checks fail as io errors without a position, unlike syntax problems, which come back as a
  // YamlScanError. Later code counts characters by their UTF-8 lead bytes and relies on valid
  // encoding.
  if (!utf8_valid(text)) return Error::io(std::make_error_code(std::errc::illegal_byte_sequence));
  if (text.size() > kMaxYamlBytes) return Error::io(std::make_error_code(std::errc::file_too_large));
  return Builder(text).run();
}

Result<std::vector<YamlNode>> load_yaml_file(const std::filesystem::path& path) {
  // Cleared so that an error code left by an earlier call is not reported for this file; if the
  // open fails without setting one, EIO stands in.
  errno = 0;
#ifdef _WIN32
  std::FILE* f = _wfopen(path.c_str(), L"rb");
#else
  std::FILE* f = std::fopen(path.c_str(), "rb");
#endif
  if (f == nullptr) return Error::io(errno != 0 ? errno : EIO);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(f, &std::fclose);
  std::string bytes;
  char buf[65536];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    bytes.append(buf, n);
    // Tested after each chunk, so an oversized file is given up at most one 64 KiB buffer past the
    // limit instead of being read whole.
    if (bytes.size() > kMaxYamlBytes) {
      return Error::io(std::make_error_code(std::errc::file_too_large));
    }
    // A short read means end of file or an error, and ferror tells them apart. A file of exactly
    // 65536 bytes takes a second round that reads 0 bytes.
    if (n < sizeof buf) {
      if (std::ferror(f)) return Error::io(errno != 0 ? errno : EIO);
      break;
    }
  }
  return parse_yaml_text(bytes);
}

}  // namespace vayl
