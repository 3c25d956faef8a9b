// The project's one JSON writer: a streaming `json::Writer` with a compact and a two-space pretty
// layout, the string and number routines it is made of (for code that assembles small JSON texts
// itself), and `json::Value`, a free-form value whose objects keep their keys in ascending byte
// order.
//
// Output rules, the same in both layouts:
// - strings: '"' and '\' escaped with a backslash; control characters by name or as \u00xx (lower-
//   case hex) as `ControlEscapes` says; every other character, '/' and non-ASCII included, as UTF-8.
//   Ill-formed UTF-8 in a text is written with each maximal ill-formed subsequence replaced by
//   U+FFFD, so the output is always valid JSON;
// - integers in decimal; a 64-bit float in the shortest decimal that reads back to the same value,
//   always with a '.' (2.0, 0.25, 1.0e+16); a float that is not finite is written as null.
// Pretty layout: each member and element on a line of its own, indented two spaces per level; a key
// followed by ": "; "," at the end of a line; the closing bracket on its own line at the opener's
// indentation; "{}" and "[]" for empty containers; no trailing newline. Compact: no white space.
//
// Threading: a Writer is used by one thread at a time; the free functions are pure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "lib/base/result.h"

namespace vayl::json {

enum class Layout { kCompact, kPretty };

// How control characters below 0x20 are written in strings.
enum class ControlEscapes {
  // \b \t \n \f \r by name, the others as \u00xx: the standard form of every document we write.
  kStandard,
  // Only \t \n \r by name; \b and \f as \u0008 and \u000c like the other control characters: the
  // form of texts stored inside data (row errors, nested values read from Parquet).
  kLineBreaksAndTab,
};

// Appends `text` escaped for use between the double quotes of a JSON string (no quotes added).
void append_escaped(std::string& out, std::string_view text,
                    ControlEscapes escapes = ControlEscapes::kStandard);
// Appends `text` as a JSON string, quotes included.
void append_string(std::string& out, std::string_view text,
                   ControlEscapes escapes = ControlEscapes::kStandard);
void append_int(std::string& out, std::int64_t v);
void append_uint(std::string& out, std::uint64_t v);
// Shortest round-trip digits, always with a '.'; null when `v` is not finite.
void append_float(std::string& out, double v);

// A free-form JSON value. Objects are ordered maps: their members serialise in ascending byte
// order of the keys, whatever order they were added in; setting a key again replaces its value.
class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;

  Value() = default;  // null
  Value(std::nullptr_t) {}  // NOLINT: implicit by design
  Value(bool b) : v_(b) {}  // NOLINT
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Value(I i) {  // NOLINT
    if constexpr (std::is_signed_v<I>) {
      v_ = static_cast<std::int64_t>(i);
    } else {
      v_ = static_cast<std::uint64_t>(i);
    }
  }
  Value(double d) : v_(d) {}  // NOLINT
  Value(std::string s) : v_(std::move(s)) {}  // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}  // NOLINT
  Value(Array a) : v_(std::move(a)) {}  // NOLINT
  Value(Object o) : v_(std::move(o)) {}  // NOLINT

  static Value object() { return Value(Object{}); }
  static Value array() { return Value(Array{}); }
  // An array of strings.
  static Value strings(const std::vector<std::string>& items);

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
  bool is_object() const { return std::holds_alternative<Object>(v_); }
  bool is_array() const { return std::holds_alternative<Array>(v_); }

  // REQUIRES: is_object(). Sets (or replaces) a member and returns *this.
  Value& set(std::string key, Value value);
  // REQUIRES: is_array(). Appends an element and returns *this.
  Value& push(Value value);

  // REQUIRES: the matching is_...() holds.
  const Object& as_object() const { return std::get<Object>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }

  // The JSON text of the value.
  std::string to_json(Layout layout = Layout::kCompact) const;

  bool operator==(const Value& other) const { return v_ == other.v_; }

 private:
  friend class Writer;
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> v_;
};

// Streams one JSON document into a text buffer (initial capacity 128 bytes).
//
//   json::Writer w(json::Layout::kPretty);
//   w.begin_object().key("name").string("vayl").key("tags").begin_array().end_array().end_object();
//   Result<std::string> text = std::move(w).finish();
//
// Inside an object every value follows a key(); inside an array values follow one another; at the
// top level exactly one value is written. Misuse (a value without a key, a key in an array, an
// unbalanced end, a second top-level value) does not crash: the writer stops writing and finish()
// returns the error. Not copyable.
class Writer {
 public:
  explicit Writer(Layout layout, ControlEscapes escapes = ControlEscapes::kStandard);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  Writer(Writer&&) = default;
  Writer& operator=(Writer&&) = default;

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // REQUIRES: inside an object, not directly after another key().
  Writer& key(std::string_view name);

  Writer& string(std::string_view text);
  Writer& int64(std::int64_t v);
  Writer& uint64(std::uint64_t v);
  Writer& float64(double v);  // null when not finite
  Writer& boolean(bool v);
  Writer& null();
  Writer& value(const Value& v);
  // An already rendered JSON value, inserted unchanged. REQUIRES: `json` is one valid JSON value.
  Writer& raw(std::string_view json);

  // Shorthands: the key, then the value; the *_or_null forms write null for an absent value, the
  // *_if forms write nothing at all for an absent value.
  Writer& field(std::string_view name, std::string_view text) { return key(name).string(text); }
  Writer& field_uint(std::string_view name, std::uint64_t v) { return key(name).uint64(v); }
  Writer& field_bool(std::string_view name, bool v) { return key(name).boolean(v); }
  Writer& field_or_null(std::string_view name, const std::optional<std::string>& text);
  Writer& field_uint_or_null(std::string_view name, std::optional<std::uint64_t> v);
  Writer& field_float_or_null(std::string_view name, std::optional<double> v);
  Writer& field_if(std::string_view name, const std::optional<std::string>& text);
  Writer& field_uint_if(std::string_view name, std::optional<std::uint64_t> v);
  Writer& field_int_if(std::string_view name, std::optional<std::int64_t> v);
  // An array of strings.
  Writer& strings(const std::vector<std::string>& items);

  // The document, or the first misuse. REQUIRES: called once; the writer is spent afterwards.
  Result<std::string> finish() &&;

 private:
  struct Level {
    bool object;
    bool has_items = false;
  };
  // Writes the separator and indentation before a value; false when a value is not allowed here.
  bool before_value();
  // One value that opens no container: written by `append` when a value is allowed here.
  template <class F>
  Writer& scalar(F&& append) {
    if (!before_value()) return *this;
    append();
    if (levels_.empty()) done_ = true;
    return *this;
  }
  void close(bool object);
  void newline_indent(size_t depth);
  void fail(const char* what);

  Layout layout_;
  ControlEscapes escapes_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
  bool done_ = false;  // the top-level value is complete
  const char* error_ = nullptr;
};

}  // namespace vayl::json
