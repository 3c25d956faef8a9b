/*
 * Feeds literal and generated JSON to parse_document, ElementParser, array_separators and
 * parse_array_pieces, and checks what is accepted, what is read back and how refusals are worded.
 * Whole documents are reached through the root node, whose lookups return results that carry the
 * member path in their errors. ElementParser is held to the same numbers as the document walk. The
 * array tests first fix where separators are found in small texts, then read a large array piece
 * by piece and join the pieces in order.
 */
#include "lib/formats/json/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "lib/formats/json/array_split.h"
#include "lib/formats/json/element.h"

namespace vayl::json {
namespace {

// Wraps inner in depth copies of open and close, so the nesting equals depth exactly: 2 with "[",
// "1", "]" gives [[1]]. Depth 0 returns inner alone.
std::string nested(size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string out;
  for (size_t i = 0; i < depth; ++i) out += open;
  out += inner;
  for (size_t i = 0; i < depth; ++i) out += close;
  return out;
}

// What parse_document makes of whole documents: accepted (and the root's kind) or refused (and
// a piece of the message), under the default options unless a case says otherwise.
TEST(JsonReader, AcceptsAndRefusesDocuments) {
  struct Case {
    std::string name, text;
    ParseOptions options;
    std::string refused;  // empty: the document parses
    // Compared only when the case is expected to parse; refused cases leave it at the default.
    Kind kind = Kind::kObject;
  };
  ParseOptions first;
  first.duplicates = Duplicates::kFirst;
  ParseOptions shallow;
  shallow.max_depth = 2;
  // Four bytes admit "[12]" and refuse "[123]", so the bound itself is still allowed.
  ParseOptions small;
  small.max_bytes = 4;
  // Here the options are at fault, not the text: "[]" nests one level, yet a depth bound above
  // kMaxDepthLimit is refused.
  ParseOptions unbounded;
  unbounded.max_depth = kMaxDepthLimit + 1;
  const std::string too_deep = "too deep";
  // The pairs at 256 and 257 pin the default depth bound from both sides, and the empty arrays
  // show that an innermost container counts even with nothing in it. Scalars add no level:
  // {"a":[1]} fits a bound of two. Columns count from 1 and point at the repeated key. In the case
  // with many members each one takes six characters, so after the brace and 17 members the second
  // "h" starts at 1 + 17 * 6 + 1 = 104.
  const Case cases[] = {
      {"arrays at the bound", nested(256, "[", "1", "]"), {}, "", Kind::kArray},
      {"arrays one past it", nested(257, "[", "1", "]"), {}, too_deep},
      {"empty arrays at the bound", nested(256, "[", "", "]"), {}, "", Kind::kArray},
      {"empty arrays one past it", nested(257, "[", "", "]"), {}, too_deep},
      {"objects at the bound", nested(256, "{\"a\":", "null", "}"), {}, ""},
      {"objects one past it", nested(257, "{\"a\":", "null", "}"), {}, too_deep},
      {"a bound of two", R"({"a":[1]})", shallow, ""},
      {"past a bound of two", R"({"a":[[]]})", shallow, too_deep},
      {"duplicate refused", R"({"a":1,"a":2})", {}, "duplicate member `a` at line 1 column 8"},
      {"nested duplicate refused", "{\"x\": {\"y\": 1,\n \"y\": 2}}", {}, "duplicate member `x.y` at line 2 column 2"},
      {"duplicate in an array's object", R"([{"k":1},{"k":1,"j":0,"k":2}])", {}, "duplicate member `[1].k`"},
      {"duplicate after unescaping", R"({"a":1,"\u0061":2})", {}, "duplicate member `a`"},
      {"duplicate among many members", R"({"a":0,"b":0,"c":0,"d":0,"e":0,"f":0,"g":0,"h":0,"i":0,"j":0,"k":0,"l":0,"m":0,"n":0,"o":0,"p":0,"q":0,"h":1})", {}, "duplicate member `h` at line 1 column 104"},
      {"duplicate allowed", R"({"a":1,"a":2})", first, ""},
      {"same key in sibling objects", R"({"a":{"k":1},"b":{"k":1}})", {}, ""},
      {"int64 max", "9223372036854775807", {}, "", Kind::kInt64},
      {"int64 min", "-9223372036854775808", {}, "", Kind::kInt64},
      {"above int64", "9223372036854775808", {}, "", Kind::kUint64},
      {"uint64 max", "18446744073709551615", {}, "", Kind::kUint64},
      {"above uint64", "18446744073709551616", {}, "number"},
      {"below int64", "-9223372036854775809", {}, "number"},
      {"integral double", "1.0", {}, "", Kind::kDouble},
      {"beyond double", "1e400", {}, "number"},
      {"invalid UTF-8 in a string", "[\"a\xff\"]", {}, "UTF-8"},
      {"invalid UTF-8 outside strings", "[1]\xc3", {}, "UTF-8"},
      {"trailing value", "{} 1", {}, "structure"},
      {"two documents", "{}{}", {}, "structure"},
      {"trailing comma", "[1,]", {}, "structure"},
      {"empty input", "", {}, "Empty"},
      {"blanks only", " \n\t", {}, "Empty"},
      {"blanks around", " \n[1] \r\n", {}, "", Kind::kArray},
      {"at the size bound", "[12]", small, "", Kind::kArray},
      {"past the size bound", "[123]", small, "5 bytes is larger than the limit of 4 bytes"},
      {"a bound above the limit", "[]", unbounded, "above the reader's limit of 1024"},
  };
  for (const Case& c : cases) {
    Result<Document> doc = parse_document(c.text, c.options);
    if (c.refused.empty()) {
      ASSERT_TRUE(doc.ok()) << c.name << ": " << doc.error().display();
      EXPECT_EQ(doc->root().kind(), c.kind) << c.name;
    } else {
      ASSERT_FALSE(doc.ok()) << c.name;
      // A substring match, so a case may give only the part of the message it cares about, with or
      // without the position.
      EXPECT_NE(doc.error().display().find(c.refused), std::string::npos) << c.name << ": " << doc.error().display();
    }
  }
}

// Each integer here lies where a detour through double would change it or where signed and
// unsigned ranges part: 9223372036854775807 would round to 2^63. Reading as another type succeeds
// only when the value fits the requested one.
TEST(JsonReader, KeepsIntegersExactAndApart) {
  Result<Document> doc = parse_document(
      R"({"max": 9223372036854775807, "min": -9223372036854775808, "big": 18446744073709551615,
          "neg": -1, "half": 0.5, "whole": 2.0, "no": false})");
  ASSERT_TRUE(doc.ok()) << doc.error().display();
  const Node& root = doc->root();
  EXPECT_EQ(*root.member_int64("max"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(*root.member_int64("min"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(*root.member_uint64("big"), std::numeric_limits<std::uint64_t>::max());
  // A non-negative value of the signed kind can be read as unsigned; "big" shows that the other
  // direction fails above the int64 range.
  EXPECT_EQ(*root.member_uint64("max"), std::uint64_t(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(*root.member("half")->get().as_double(), 0.5);
  EXPECT_EQ(*root.member("neg")->get().as_double(), -1.0);
  EXPECT_EQ(*root.member_bool("no"), false);

  EXPECT_EQ(root.member_int64("big").error().display(), "member big: expected int64, got an integer above its range");
  // The spelling decides, not the value: 2.0 has a decimal point, so it is a double and is not
  // narrowed to an integer.
  EXPECT_EQ(root.member_int64("whole").error().display(), "member whole: expected int64, got number");
  EXPECT_EQ(root.member_uint64("neg").error().display(), "member neg: expected uint64, got a negative integer");
  EXPECT_EQ(root.member_uint64("half").error().display(), "member half: expected uint64, got number");
  EXPECT_EQ(root.member_bool("neg").error().display(), "member neg: expected boolean, got integer");
}

// Numbers read as the nearest double, as the C library and the in-place parser read them, also
// where the document walk's own conversion went wrong: long mantissas that round up to the next
// power of ten, exponents with many leading zeros, values below a double's range.
TEST(JsonReader, ReadsNumbersAsTheNearestDouble) {
  const char* numbers[] = {"0.99999999999999999999999",   "-0.99999999999999999999999E1", "1.99999999999999999999999",
                           "0.12345678901234567890123",   "99999999999999999999.9",       "1e0000000000000000000000001",
                           "1.5e-0000000000000000000000001", "4.9e-324",
                           "1e-400",                      "-1e-400",                      "-0.0",
                           "2.2250738585072011e-308",     "1.7976931348623157e308",       "0.1"};
  for (const char* number : numbers) {
    SCOPED_TRACE(number);
    // strtod is the reference. For 1e-400 it underflows to zero, so the parser must accept the
    // number and return zero instead of refusing it.
    const double expected = std::strtod(number, nullptr);
    // The same number is tried as the whole text, inside an array followed by a blank, and as a
    // member value, because what follows the last digit differs: end of input, a bracket or a
    // brace.
    for (const std::string& text : {std::string(number), "[" + std::string(number) + "] ", "{\"n\": " + std::string(number) + "}"}) {
      Result<Document> doc = parse_document(text);
      ASSERT_TRUE(doc.ok()) << doc.error().display();
      const Node& root = doc->root();
      const Node& value = root.is_array() ? root.elements()[0] : root.is_object() ? root.member("n")->get() : root;
      Result<double> got = value.as_double();
      ASSERT_TRUE(got.ok()) << got.error().display();
      EXPECT_EQ(*got, expected);
      // Zero and negative zero compare equal, so only the sign bit tells whether -0.0 and -1e-400
      // kept their sign.
      EXPECT_EQ(std::signbit(*got), std::signbit(expected));
    }
    // The second route to the same value: elements read straight from the parser, without building
    // a Document.
    ElementParser parser;
    Result<Element> element = parser.parse(number);
    ASSERT_TRUE(element.ok()) << element.error().display();
    EXPECT_EQ(element->number(), expected);
  }
}

TEST(JsonReader, NamesTheMemberPathInErrors) {
  const std::string text =
      "{\"schema\": {\"fields\": [{\"name\": \"a\"}, {\"name\": 7}]},\n"
      " \"write.format\": {\"a b\": [true, null]}}";
  Result<Document> doc = parse_document(text);
  ASSERT_TRUE(doc.ok()) << doc.error().display();
  const Node& root = doc->root();
  const Node& fields = root.member("schema")->get().member("fields")->get();
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(*fields.elements()[0].member_string("name"), "a");
  const Node& bad = fields.elements()[1].member("name")->get();
  EXPECT_EQ(bad.as_string().error().display(), "member schema.fields[1].name: expected string, got integer");
  EXPECT_EQ(bad.position().line, 1u);
  // No newline comes before the 7, so its offset in the text plus one is its column.
  EXPECT_EQ(bad.position().column, size_t(text.find("7") + 1));

  const Node& odd = root.member("write.format")->get().member("a b")->get();
  // Keys that would be ambiguous between dots are written in brackets and quotes; bare,
  // write.format would look like two nested members.
  EXPECT_EQ(odd.elements()[1].as_bool().error().display(),
            R"(member ["write.format"]["a b"][1]: expected boolean, got null)");
  EXPECT_EQ(odd.key_position().line, 2u);
  EXPECT_EQ(odd.key_position().column, 19u);

  // The missing member has no node of its own; the message joins the parent's path and the name
  // asked for.
  EXPECT_EQ(root.member("schema")->get().member("id").error().display(), "member schema.id: missing");
  EXPECT_EQ(root.member("x y").error().display(), R"(member ["x y"]: missing)");
  EXPECT_EQ(fields.member("name").error().display(), "member schema.fields: expected object, got array");
  EXPECT_EQ(root.as_array().error().display(), "document root: expected array, got object");
  // A caller can attach its own message to a node and still get the path in front of it.
  EXPECT_EQ(fields.elements()[0].error("unknown type").display(), "member schema.fields[0]: unknown type");
}

TEST(JsonReader, KeepsDocumentOrderStringsAndFirstOfRepeats) {
  ParseOptions options;
  options.duplicates = Duplicates::kFirst;
  Result<Document> parsed =
      parse_document(R"({"z": "caf\u00e9\n", "a": [], "m": {}, "z": 2, "": "\ud83d\ude00"})", options);
  ASSERT_TRUE(parsed.ok()) << parsed.error().display();
  Document doc = std::move(parsed).value();  // nodes stay where they are
  const Node& root = doc.root();
  std::vector<std::string> keys;
  for (const auto& [key, value] : root.members()) keys.emplace_back(key);
  // Allowing repeats does not drop them: both "z" members stay in document order. Only lookup by
  // name settles on the first, which is why "z" reads as the string below and not as 2.
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m", "z", ""}));
  EXPECT_EQ(*root.member_string("z"), "caf\xc3\xa9\n");
  // The escaped surrogate pair becomes one code point of four UTF-8 bytes. The empty string is an
  // ordinary member name.
  EXPECT_EQ(*root.member_string(""), "\xf0\x9f\x98\x80");
  EXPECT_EQ(root.find("a")->elements().size(), 0u);
  EXPECT_EQ(root.find("m")->members().size(), 0u);
  EXPECT_EQ(root.find("q"), nullptr);
  // Absence is a success holding nullopt, whereas a member that is present with the wrong kind is
  // still an error, as the next check shows.
  EXPECT_EQ(*root.optional_string("q"), std::nullopt);
  EXPECT_EQ(root.optional_int64("z").error().display(), "member z: expected int64, got string");
  // Serializing keeps the repeated member too, and writes non-ASCII text as raw UTF-8 while the
  // newline is escaped again.
  EXPECT_EQ(root.to_json(), "{\"z\":\"caf\xc3\xa9\\n\",\"a\":[],\"m\":{},\"z\":2,\"\":\"\xf0\x9f\x98\x80\"}");
  // Typed lookups bind to references.
  auto lookup = [&]() -> Result<std::size_t> {
    // The macro returns the error from the enclosing function, so it needs a lambda that itself
    // returns a Result.
    VAYL_ASSIGN_OR_RETURN(const Node& m, root.member("m"));
    VAYL_ASSIGN_OR_RETURN(Node::Members members, m.as_object());
    return members.size();
  };
  EXPECT_EQ(*lookup(), 0u);
}

TEST(JsonElementParser, BoundsDepthAndReadsInPlace) {
  ElementParser parser(3);
  // Both branches reach the bound of 3 exactly: array, array, array on the left and array, object,
  // array on the right.
  std::string text = "[[[1]],{\"k\":[\"v\"]}]";
  Result<Element> root = parser.parse(text);
  ASSERT_TRUE(root.ok()) << root.error().display();
  ASSERT_EQ(root->size(), 2u);
  EXPECT_EQ(root->at(1)->find("k")->at(0)->string(), "v");
  // An index past the end, and a key looked up on an array, give an empty optional instead of an
  // error message.
  EXPECT_FALSE(root->at(2).has_value());
  EXPECT_FALSE(root->find("k").has_value());
  EXPECT_FALSE(parser.parse("[[[[1]]]]").ok());
  EXPECT_FALSE(parser.parse("[[[[]]]]").ok());
  // The parser is reused: padded text parsed in place.
  PaddedBytes padded(7);
  std::memcpy(padded.data(), "{\"a\":1}", 7);
  // The two refused texts above must not spoil the parser for this parse. The size passed is 7,
  // the length of {"a":1} without its terminator.
  Result<Element> again = parser.parse(padded.data(), padded.size(), true);
  ASSERT_TRUE(again.ok());
  std::vector<std::string> keys;
  for (ElementMember m : again->members()) keys.emplace_back(m.key);
  EXPECT_EQ(keys, std::vector<std::string>{"a"});
  EXPECT_EQ(again->find("a")->int64(), 1);
}

// The separators of small arrays: strings, escapes and nesting followed.
TEST(JsonArrayPieces, FindsTheSeparatorsOfTheRootArray) {
  struct Case {
    std::string text;
    // Offsets of the opening bracket, each comma at the root level and the closing bracket;
    // nullopt when the text is not one closed root array. N elements give N + 1 offsets, but "[]"
    // gives two as well, so the count alone does not tell an empty array from one element.
    std::optional<std::vector<size_t>> seps;
  };
  const Case cases[] = {
      {"[1,2,3]", std::vector<size_t>{0, 2, 4, 6}},
      {" [ \"a,b]\" , [1,{\"c\":[2,3]}] ]\n", std::vector<size_t>{1, 10, 28}},
      {R"(["a\"],", "\\", 1])", std::vector<size_t>{0, 8, 14, 17}},
      {"[]", std::vector<size_t>{0, 1}},
      {"[1,[2]", std::nullopt},
      {"[1]]", std::nullopt},
      {"[\"open]", std::nullopt},
      {"{\"a\":1}", std::nullopt},
      {"[1] x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(array_separators(c.text), c.seps) << c.text;
}

// A large array read in pieces: every element reaches exactly one visit, in order, whatever
// strings (escaped quotes, brackets, backslashes across 64-byte blocks) lie on the cuts.
TEST(JsonArrayPieces, PiecesHoldWholeElementsInOrder) {
  std::string text = "[\n";
  const size_t count = 80000;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) text += ",\n";
    // Pad lengths run from 0 to 66 and repeat every 67 elements, which keeps moving the escapes
    // against 64-byte blocks.
    std::string pad(i % 67, 'x');
    // In the JSON text the string ends with an escaped backslash, an escaped quote and then ],[{
    // as plain characters. A scan that miscounts the backslashes would leave the string early and
    // take those characters for structure.
    text += "{\"i\":" + std::to_string(i) + ",\"s\":\"" + pad + "\\\\\\\"],[{" + "\",\"t\":[" + std::to_string(i % 3) + "]}";
  }
  text += "\n]";
  ASSERT_GT(text.size(), size_t(4) << 20);
  std::vector<std::vector<int64_t>> seen;
  std::vector<uint64_t> firsts;
  bool parsed = parse_array_pieces(
      text, kDefaultMaxDepth,
      [&](size_t n) {
        // The slots must exist before a visit indexes them by k. Each visit then writes only to
        // its own slots, so the outcome does not depend on the order of visits.
        seen.resize(n);
        firsts.resize(n);
      },
      [&](size_t k, uint64_t index, const Element& items) {
        firsts[k] = index;
        for (Element item : items.elements()) seen[k].push_back(item.find("i")->int64());
      });
  ASSERT_TRUE(parsed);
  // With a single piece nothing would have been cut, and the checks below would prove little.
  ASSERT_GT(seen.size(), 1u);
  std::vector<int64_t> all;
  for (size_t k = 0; k < seen.size(); ++k) {
    // The index given to a visit is the root position of its first element, which must equal the
    // number of elements in all earlier pieces.
    EXPECT_EQ(firsts[k], all.size()) << k;
    all.insert(all.end(), seen[k].begin(), seen[k].end());
  }
  ASSERT_EQ(all.size(), count);
  for (size_t i = 0; i < count; ++i) ASSERT_EQ(all[i], int64_t(i));

  // One bad element anywhere fails the whole read.
  std::string bad = text;
  // The 11 characters replaced are the element's opening up to its first comma; doubling that
  // comma breaks element 45000, well inside the text.
  bad.replace(bad.find("{\"i\":45000,"), 11, "{\"i\":45000,,");
  EXPECT_FALSE(parse_array_pieces(bad, kDefaultMaxDepth, [](size_t) {}, [](size_t, uint64_t, const Element&) {}));
}

TEST(JsonReaderBlanks, AScalarRootMayBeFollowedByAnyNumberOfBlanks) {
  // Runs from no blank at all to 200, which spans more than three 64-byte blocks.
  for (size_t n : {0u, 1u, 31u, 64u, 200u}) {
    for (char blank : {' ', '\r', '\n', '\t'}) {
      std::string text = "\n7" + std::string(n, blank);
      auto doc = parse_document(text, {});
      ASSERT_TRUE(doc.ok()) << n << ": " << doc.error().display();
      EXPECT_EQ(*doc->root().as_int64(), 7);
      auto quoted = parse_document("\"x\"" + std::string(n, blank), {});
      ASSERT_TRUE(quoted.ok()) << n;
      EXPECT_EQ(*quoted->root().as_string(), "x");
    }
  }
}

}  // namespace
}  // namespace vayl::json
