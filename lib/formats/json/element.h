// The fast path of JSON reading, for bulk data (input files, one document per line): a
// depth-bounded, reusable parser whose documents are read in place through `json::Element`, a
// view that costs no more than the parser's own element type. Nothing is copied: an Element is
// valid until its parser parses again or is destroyed.
//
// Documents that are read whole into owned values with member paths in their errors (metadata,
// state, service answers) use reader.h instead, which is built on this parser.
//
// What the parser accepts: RFC 8259 JSON in valid UTF-8, exactly one value with blanks around it;
// nesting of arrays and objects at most `max_depth` levels deep (max_depth itself reads); integers
// kept exactly as int64, or as uint64 above the int64 range; integers beyond 64 bits and numbers
// beyond double are errors. Repeated object members are all kept; find() sees the first.
//
// Threading: an ElementParser and its elements belong to one thread at a time; distinct parsers
// may be used at once. Elements are plain views, copied freely.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace vayl::json {

// The default nesting bound of arrays and objects.
inline constexpr size_t kDefaultMaxDepth = 256;

// Bytes that must be readable (of any value) after a text for it to be parsed in place.
inline constexpr size_t kPadding = simdjson::SIMDJSON_PADDING;

// What a JSON value is. Integers are kInt64 when they fit int64, else kUint64.
enum class Kind : char {
  kNull = 'n',
  kBool = 't',
  kInt64 = 'l',
  kUint64 = 'u',
  kDouble = 'd',
  kString = '"',
  kArray = '[',
  kObject = '{',
};

// The kind's name in messages: "null", "boolean", "integer", "number", "string", "array", "object".
std::string_view kind_name(Kind kind);

// A view of one value in a parsed document.
class Element {
 public:
  Element() = default;

  Kind kind() const { return static_cast<Kind>(e_.type()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_object() const { return kind() == Kind::kObject; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_integer() const { return kind() == Kind::kInt64 || kind() == Kind::kUint64; }
  bool is_number() const { return is_integer() || kind() == Kind::kDouble; }

  // REQUIRES: the matching kind (number(): any number, integers converted).
  std::string_view string() const { return e_.get_string().value_unsafe(); }
  bool boolean() const { return e_.get_bool().value_unsafe(); }
  std::int64_t int64() const { return e_.get_int64().value_unsafe(); }
  std::uint64_t uint64() const { return e_.get_uint64().value_unsafe(); }
  double number() const {
    switch (kind()) {
      case Kind::kInt64: return double(int64());
      case Kind::kUint64: return double(uint64());
      default: return e_.get_double().value_unsafe();
    }
  }

  // The members of an object in document order, repeated keys included.
  // REQUIRES: is_object().
  class Members;
  Members members() const;
  // The elements of an array in document order. REQUIRES: is_array().
  class Elements;
  Elements elements() const;
  // Calls f(key, value) for each member of an object in document order, repeated keys included:
  // members() without an ElementMember per member, for the loops of bulk reads.
  // REQUIRES: is_object().
  template <class F>
  void for_each_member(F&& f) const {
    for (simdjson::dom::key_value_pair kv : simdjson::dom::object(e_)) f(kv.key, Element(kv.value));
  }

  // The value of the first member named `key`; nothing when absent or when this is no object.
  std::optional<Element> find(std::string_view key) const {
    if (!is_object()) return std::nullopt;
    simdjson::dom::element found;
    if (simdjson::dom::object(e_).at_key(key).get(found) != simdjson::SUCCESS) return std::nullopt;
    return Element(found);
  }
  // The `index`-th element of an array; nothing when out of range or when this is no array.
  std::optional<Element> at(size_t index) const {
    if (!is_array()) return std::nullopt;
    simdjson::dom::array array(e_);
    if (index >= array.size()) return std::nullopt;
    simdjson::dom::element found;
    if (array.at(index).get(found) != simdjson::SUCCESS) return std::nullopt;
    return Element(found);
  }
  // The value as compact JSON text: no blanks, members in document order (repeats included),
  // strings escaped minimally, numbers as the parser read them.
  std::string to_json() const { return simdjson::to_string(e_); }

  // Members of an object, elements of an array, else 0.
  size_t size() const {
    if (is_array()) return simdjson::dom::array(e_).size();
    if (is_object()) return simdjson::dom::object(e_).size();
    return 0;
  }

 private:
  friend class ElementParser;
  friend class Elements;
  friend class Members;
  explicit Element(simdjson::dom::element e) : e_(e) {}
  simdjson::dom::element e_;
};

// One member of an object: its unescaped key and its value.
struct ElementMember {
  std::string_view key;
  Element value;
};

class Element::Elements {
 public:
  class iterator {
   public:
    explicit iterator(simdjson::dom::array::iterator it) : it_(it) {}
    Element operator*() const { return Element(*it_); }
    iterator& operator++() {
      ++it_;
      return *this;
    }
    bool operator!=(const iterator& other) const { return it_ != other.it_; }

   private:
    simdjson::dom::array::iterator it_;
  };
  iterator begin() const { return iterator(a_.begin()); }
  iterator end() const { return iterator(a_.end()); }
  size_t size() const { return a_.size(); }

 private:
  friend class Element;
  explicit Elements(simdjson::dom::array a) : a_(a) {}
  simdjson::dom::array a_;
};

class Element::Members {
 public:
  class iterator {
   public:
    explicit iterator(simdjson::dom::object::iterator it) : it_(it) {}
    ElementMember operator*() const { return {it_.key(), Element(it_.value())}; }
    iterator& operator++() {
      ++it_;
      return *this;
    }
    bool operator!=(const iterator& other) const { return it_ != other.it_; }

   private:
    simdjson::dom::object::iterator it_;
  };
  iterator begin() const { return iterator(o_.begin()); }
  iterator end() const { return iterator(o_.end()); }
  size_t size() const { return o_.size(); }

 private:
  friend class Element;
  explicit Members(simdjson::dom::object o) : o_(o) {}
  simdjson::dom::object o_;
};

inline Element::Members Element::members() const { return Members(simdjson::dom::object(e_)); }
inline Element::Elements Element::elements() const { return Elements(simdjson::dom::array(e_)); }

// A text followed by kPadding readable bytes, so that it is parsed in place. Movable, not
// copyable; the padding is zeroed.
class PaddedBytes {
 public:
  PaddedBytes() = default;
  // `size` bytes (uninitialised) plus the padding; data() is null when memory ran out.
  explicit PaddedBytes(size_t size);
  char* data() { return bytes_.get(); }
  const char* data() const { return bytes_.get(); }
  size_t size() const { return size_; }
  std::string_view view() const { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<char[]> bytes_;
  size_t size_ = 0;
};

// Parses one document after another; the elements of a document stay valid until the next parse.
// Not copyable; movable.
class ElementParser {
 public:
  explicit ElementParser(size_t max_depth = kDefaultMaxDepth) : max_depth_(max_depth) {}
  ElementParser(ElementParser&&) noexcept = default;
  ElementParser& operator=(ElementParser&&) noexcept = default;

  // False when the parser's first buffers cannot be allocated. Parsing calls it when needed.
  bool init();

  // Parses `len` bytes at `data`. `padded`: kPadding readable bytes follow them (else the text is
  // copied first). The error's text is the parser's description of what is wrong, nothing added
  // (for example "The JSON document was too deep (too many nested objects and arrays)").
  Result<Element> parse(const char* data, size_t len, bool padded);
  Result<Element> parse(std::string_view text) { return parse(text.data(), text.size(), false); }

  size_t max_depth() const { return max_depth_; }

 private:
  // simdjson's depth limit also counts the level of the scalars inside the innermost container,
  // so the everyday parser (limit max_depth) refuses a document whose max_depth-th container
  // holds a value. Only such a refusal goes to a second parser allowing one level more, whose
  // document is then measured by its containers alone.
  size_t max_depth_;
  std::unique_ptr<simdjson::dom::parser> strict_;
  std::unique_ptr<simdjson::dom::parser> lenient_;
};

}  // namespace vayl::json
