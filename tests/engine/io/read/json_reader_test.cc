/*
 * Checks the JSON reader and its column probe against exact cells, error codes and messages, for a
 * root array and for ndjson. A test writes its document into a TempDir, builds a source with
 * json_source and reads it, usually through read_one, which expects the call itself to succeed and
 * hands back the output of the one file. Faults in a document are therefore looked for in that
 * output, not in the result of the call. The large-file tests take both the text and the expected
 * cells from big_json, and one of them changes a process-wide environment variable that it has to
 * unset again.
 */
#include "engine/io/read/json_reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include <functional>
#include <map>

#include "engine/io/read/source_formats.h"
#include "tests/engine/io/read/read_test_util.h"

namespace vayl {
namespace {

using testing_read::Cells;
using testing_read::cells;
using testing_read::col;
using testing_read::error_of;
using testing_read::local_input;
using testing_read::TempDir;
using testing_read::typed_of;

// Without a mode the option stays unset and the file is read as one root array. Under the default
// strict cast mode a selected object or array fails the file, so tests that read nested values
// pass coerce.
SourceConfig json_source(std::optional<std::string> mode = std::nullopt, std::string cast_mode = "strict") {
  SourceConfig s;
  s.format = "json";
  s.path = "in";
  s.options.json_mode = std::move(mode);
  s.cast_mode = std::move(cast_mode);
  return s;
}

// Reads one file; the single output.
ReadOutput read_one(const std::filesystem::path& path, const SourceConfig& source,
                    const std::vector<ColumnConfig>& declared, bool keep_raw = true) {
  // These are EXPECT checks because gtest's ASSERT macros return without a value and cannot stand
  // in a function that returns one.
  auto out = read_json_inputs(source, {local_input(path)}, declared, std::nullopt, keep_raw);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().display());
  EXPECT_EQ(out->size(), 1u);
  return std::move(out->front());
}

TEST(JsonReader, ScalarsNullsAndPaths) {
  TempDir dir;
  auto path = dir.write("rows.json", R"([
    {"a": true, "n": 1.5, "s": "x", "e": "", "z": null, "items": [{"id": 1}], "i": -7},
    {"a": false, "n": 2, "s": "caf\u00e9 \"q\"", "items": [], "i": 18446744073709551615}
  ])");
  std::vector<ColumnConfig> declared = {
      col("a"), col("n"), col("s"), col("e"), col("z"), col("missing"), col("id", "string", "items[0].id"),
      col("second", "string", "items[1].id"), col("flat", "string", "items.id"), col("root", "string", "[0]"),
      col("i")};
  ReadOutput out = read_one(path, json_source(), declared);
  const frame::Frame& typed = typed_of(out);
  // A column declared with a selector appears under the selector's text, so id is found as
  // items[0].id. The lookups below use these names, not the declared ones.
  EXPECT_EQ(typed.names(), (std::vector<std::string>{"a", "n", "s", "e", "z", "missing", "items[0].id",
                                                     "items[1].id", "items.id", "[0]", "i"}));
  EXPECT_EQ(cells(typed, "a"), (Cells{"true", "false"}));
  EXPECT_EQ(cells(typed, "n"), (Cells{"1.5", "2"}));
  EXPECT_EQ(cells(typed, "s"), (Cells{"x", "caf\xC3\xA9 \"q\""}));
  // An empty string is a value and stays an empty cell; the key left out of the second row is
  // null, like the explicit null of z.
  EXPECT_EQ(cells(typed, "e"), (Cells{"", std::nullopt}));
  EXPECT_EQ(cells(typed, "z"), (Cells{std::nullopt, std::nullopt}));
  EXPECT_EQ(cells(typed, "missing"), (Cells{std::nullopt, std::nullopt}));
  EXPECT_EQ(cells(typed, "items[0].id"), (Cells{"1", std::nullopt}));
  // A selector that does not fit the value gives null, not an error: here an index past the end of
  // the array, below a key looked up in an array and an index applied to the row object.
  EXPECT_EQ(cells(typed, "items[1].id"), (Cells{std::nullopt, std::nullopt}));
  EXPECT_EQ(cells(typed, "items.id"), (Cells{std::nullopt, std::nullopt}));
  EXPECT_EQ(cells(typed, "[0]"), (Cells{std::nullopt, std::nullopt}));
  // The second value is 2^64 - 1. It must come through digit for digit, which a detour over a
  // double would not give.
  EXPECT_EQ(cells(typed, "i"), (Cells{"-7", "18446744073709551615"}));
}

TEST(JsonReader, FloatTexts) {
  TempDir dir;
  auto path = dir.write("f.ndjson", "{\"v\": 1.0}\n{\"v\": 0.0}\n{\"v\": -2.50}\n{\"v\": 1e20}\n{\"v\": 1.5e-7}\n"
                                    "{\"v\": 0.1}\n{\"v\": 123456789.125}\n");
  ReadOutput out = read_one(path, json_source("ndjson"), {col("v")});
  // A float's text is written anew from its value, not copied from the file: -2.50 loses its last
  // zero, 1e20 gains a fraction and a signed exponent, and 1.5e-7 gets a two-digit exponent. A
  // whole float keeps its ".0", which sets it apart from an integer.
  EXPECT_EQ(cells(typed_of(out), "v"),
            (Cells{"1.0", "0.0", "-2.5", "1.0e+20", "1.5e-07", "0.1", "123456789.125"}));
}

TEST(JsonReader, NonScalarsOnlyUnderCoerce) {
  TempDir dir;
  auto path = dir.write("obj.json", R"([{"obj": {"b": 1, "a": [1, 2], "s": "t\n\"x\""}, "k": 1}])");
  ReadOutput coerced = read_one(path, json_source(std::nullopt, "coerce"), {col("obj")});
  // The compact text has its keys sorted and the blanks between tokens removed, so b, a, s in the
  // file come out as a, b, s. Escapes inside strings are written again.
  EXPECT_EQ(cells(typed_of(coerced), "obj"), (Cells{R"({"a":[1,2],"b":1,"s":"t\n\"x\""})"}));

  // Only the exact word coerce lets nested values through; another spelling or an unknown mode
  // behaves as strict.
  for (const char* mode : {"strict", "Coerce", "lenient"}) {
    ReadOutput out = read_one(path, json_source(std::nullopt, mode), {col("obj")});
    EXPECT_EQ(error_of(out),
              (FileReadError{"json_selector_non_scalar", "non-scalar value for selector obj at index 0"}))
        << mode;
  }
  // Of a repeated key the first occurrence counts, in selection and in the compact text.
  auto repeated = dir.write("rep.json", R"([{"k": 1, "o": {"z": 1, "z": 2}, "k": 2}])");
  ReadOutput rep = read_one(repeated, json_source(std::nullopt, "coerce"), {col("k"), col("o")});
  EXPECT_EQ(cells(typed_of(rep), "k"), (Cells{"1"}));
  EXPECT_EQ(cells(typed_of(rep), "o"), (Cells{R"({"z":1})"}));

  auto nd = dir.write("obj.ndjson", "\n{\"k\": 1}\n{\"obj\": [1]}\n");
  EXPECT_EQ(error_of(read_one(nd, json_source("ndjson"), {col("obj")})),
            (FileReadError{"json_selector_non_scalar", "non-scalar value for selector obj at line 3"}));
}

TEST(JsonReader, NdjsonLinesAndBlankLines) {
  TempDir dir;
  // Covers a CRLF ending, an empty line, a line of blanks and a last line without a line end;
  // three rows must remain.
  auto path = dir.write("rows.ndjson", "{\"id\": 1}\r\n\n   \n{\"id\": 2, \"x\": \"y\"}\n{\"id\": 3}");
  ReadOutput out = read_one(path, json_source("ndjson"), {col("id", "int"), col("x")});
  const frame::Frame& typed = typed_of(out);
  EXPECT_EQ(typed.column(0).type(), frame::DataType::int64());
  EXPECT_EQ(cells(typed, "id"), (Cells{"1", "2", "3"}));
  EXPECT_EQ(cells(typed, "x"), (Cells{std::nullopt, "y", std::nullopt}));
  EXPECT_EQ(cells(*out.as_read()->raw, "id"), (Cells{"1", "2", "3"}));

  auto bad = dir.write("bad.ndjson", "{\"id\": 1}\n\n{\"id\": \n{\"id\": 3}\n");
  FileReadError err = error_of(read_one(bad, json_source("ndjson"), {col("id")}));
  EXPECT_EQ(err.code, "json_parse_error");
  EXPECT_EQ(err.message.rfind("json parse error at line 3: ", 0), 0u) << err.message;

  auto scalar = dir.write("scalar.ndjson", "{\"id\": 1}\n[1]\n");
  // The line is valid JSON but no object, so it has the same code as a syntax error and a message
  // of its own.
  EXPECT_EQ(error_of(read_one(scalar, json_source("ndjson"), {col("id")})),
            (FileReadError{"json_parse_error", "expected json object at line 2"}));
}

TEST(JsonReader, ShapesOfArrayFiles) {
  TempDir dir;
  auto empty = dir.write("empty.json", " [ ] ");
  ReadOutput out = read_one(empty, json_source(), {col("a"), col("b", "int")});
  // With no rows to infer anything from, the frame still has the declared columns.
  EXPECT_EQ(typed_of(out).names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(typed_of(out).num_rows(), 0);

  EXPECT_EQ(error_of(read_one(dir.write("obj.json", "{\"a\": 1}"), json_source(), {col("a")})),
            (FileReadError{"json_parse_error", "expected json array at root"}));
  EXPECT_EQ(error_of(read_one(dir.write("mixed.json", "[{\"a\": 1}, 2]"), json_source(), {col("a")})),
            (FileReadError{"json_parse_error", "expected json object at index 1"}));

  // No declared columns: a frame without columns.
  ReadOutput none = read_one(dir.write("two.json", "[{\"a\": 1}, {\"a\": 2}]"), json_source(), {});
  EXPECT_EQ(typed_of(none).num_columns(), 0u);
}

TEST(JsonReader, DamagedFilesFailAloneAndOthersAreRead) {
  TempDir dir;
  // The row object and the root array add two more levels to these brackets, so the document is
  // well over the limit.
  std::string deep(kJsonMaxDepth + 10, '[');
  deep = "[{\"a\": " + deep + std::string(kJsonMaxDepth + 10, ']') + "}]";
  std::vector<std::filesystem::path> paths = {
      dir.write("good1.json", "[{\"a\": \"1\"}]"),
      dir.write("truncated.json", "[{\"a\": \"1\"}, {\"a\": "),
      dir.write("deep.json", deep),
      dir.write("utf8.json", "[{\"a\": \"\xC3\x28\"}]"),
      dir.write("empty.json", ""),
      dir.write("good2.json", "[{\"a\": \"2\"}]"),
  };
  std::vector<LocalInputFile> inputs;
  for (const auto& p : paths) inputs.push_back(local_input(p));
  auto out = read_json_inputs(json_source(), inputs, {col("a")}, std::nullopt, true);
  ASSERT_TRUE(out.ok()) << out.error().display();
  ASSERT_EQ(out->size(), 6u);
  EXPECT_EQ(cells(typed_of((*out)[0]), "a"), (Cells{"1"}));
  EXPECT_EQ(cells(typed_of((*out)[5]), "a"), (Cells{"2"}));
  // Indexes 1 to 4 are the damaged files. The empty one is among them: in array mode no content is
  // a parse error, while an empty ndjson file reads as no rows.
  for (size_t i = 1; i < 5; ++i) {
    FileReadError err = error_of((*out)[i]);
    EXPECT_EQ(err.code, "json_parse_error") << i;
    EXPECT_EQ((*out)[i].input().file_name, paths[i].filename().string());
  }
  EXPECT_EQ(error_of((*out)[1]).message.rfind("json parse error: ", 0), 0u);
  EXPECT_NE(error_of((*out)[2]).message.find("deep"), std::string::npos) << error_of((*out)[2]).message;
  // The offset counts from 0. The text before the bad sequence, up to and including the opening
  // quote of the value, is 8 bytes long, so 0xC3 sits at byte 8. It announces a second byte that
  // 0x28 cannot be, and the report names the start of the sequence.
  EXPECT_EQ(error_of((*out)[3]).message,
            "failed to read json at " + paths[3].string() + ": invalid UTF-8 at byte 8");

  // Deep nesting under coerce stays bounded too.
  ReadOutput coerced = read_one(paths[2], json_source(std::nullopt, "coerce"), {col("a")});
  EXPECT_EQ(error_of(coerced).code, "json_parse_error");
}

// `levels` nested containers in one row object {"d": ...}; below it arrays or objects {"k": ...},
// the innermost one holding 7 or nothing.
std::string nested_row(size_t levels, bool objects, bool scalar_inside) {
  // The row object is level 1, so levels must be at least 1 and the loop adds the rest. Three
  // levels of arrays around a scalar give {"d":[[7]]}.
  std::string open = "{\"d\":", close = "}";
  for (size_t i = 1; i < levels; ++i) {
    open += objects ? "{\"k\":" : "[";
    close.insert(0, objects ? "}" : "]");
  }
  // The four characters cut off are the key with its quotes and colon. Arrays need no cut, as
  // their innermost brackets are already empty, unless there is one level and the row object
  // itself is the innermost.
  if (!scalar_inside) {
    // An empty innermost object: drop its key, keep its braces.
    if (objects || levels == 1) open.resize(open.size() - 4);
  }
  return open + (scalar_inside ? "7" : "") + close;
}

TEST(JsonReader, NestingDepthBoundaryInBothModes) {
  TempDir dir;
  struct Case {
    bool ndjson, objects, scalar_inside;
  };
  int n = 0;
  for (Case c : {Case{true, false, true}, Case{true, false, false}, Case{true, true, true}, Case{true, true, false},
                 Case{false, false, true}, Case{false, false, false}, Case{false, true, true}, Case{false, true, false}}) {
    // The limit itself must read and one level more must fail, whether the innermost container is
    // empty or holds a scalar. A depth count that looks only at scalars would miss the empty ones.
    for (size_t levels : {kJsonMaxDepth, kJsonMaxDepth + 1}) {
      // In array mode the root array is one of the levels.
      std::string doc = c.ndjson ? nested_row(levels, c.objects, c.scalar_inside) + "\n"
                                 : "[" + nested_row(levels - 1, c.objects, c.scalar_inside) + "]";
      auto path = dir.write("deep" + std::to_string(n++) + ".json", doc);
      // Under strict the nested value of d would fail as a non-scalar, and the read at the limit
      // could not succeed.
      SourceConfig source = json_source(c.ndjson ? std::optional<std::string>("ndjson") : std::nullopt, "coerce");
      std::string what = fmt::format("ndjson={} objects={} scalar={} levels={}", c.ndjson, c.objects,
                                     c.scalar_inside, levels);
      ReadOutput out = read_one(path, source, {col("d")});
      // The probe needs no more than the keys of the row, yet it has to draw the depth limit at
      // the same level as the read.
      InputColumns probe = read_json_columns(source, local_input(path));
      if (levels == kJsonMaxDepth) {
        ASSERT_TRUE(out.is_read()) << what << ": " << error_of(out).message;
        EXPECT_EQ(typed_of(out).num_rows(), 1) << what;
        EXPECT_TRUE(std::holds_alternative<std::vector<std::string>>(probe)) << what;
      } else {
        ASSERT_FALSE(out.is_read()) << what;
        EXPECT_NE(error_of(out).message.find("too deep"), std::string::npos) << what << ": " << error_of(out).message;
        EXPECT_TRUE(std::holds_alternative<FileReadError>(probe)) << what;
      }
    }
  }
}

TEST(JsonReader, LeadingByteOrderMarkIsSkipped) {
  TempDir dir;
  const std::string bom = "\xEF\xBB\xBF";
  for (bool ndjson : {false, true}) {
    SourceConfig source = json_source(ndjson ? std::optional<std::string>("ndjson") : std::nullopt);
    auto path = dir.write(ndjson ? "bom.ndjson" : "bom.json",
                          bom + (ndjson ? "{\"a\": 1}\n{\"a\": 2}\n" : "[{\"a\": 1}, {\"a\": 2}]"));
    EXPECT_EQ(cells(typed_of(read_one(path, source, {col("a")})), "a"), (Cells{"1", "2"})) << ndjson;
    EXPECT_EQ(std::get<std::vector<std::string>>(read_json_columns(source, local_input(path))),
              std::vector<std::string>{"a"});
    // Only one mark is skipped; a second is no JSON.
    auto twice = dir.write("bom2.json", bom + bom + "[{\"a\": 1}]");
    EXPECT_EQ(error_of(read_one(twice, json_source(), {col("a")})).code, "json_parse_error");
  }
}

TEST(JsonReader, SelectorAndModeFailuresFailEveryFile) {
  TempDir dir;
  auto a = dir.write("a.json", "[{\"a\": 1}]");
  auto b = dir.write("b.json", "[{\"a\": 2}]");
  // A column without a selector is looked up by its own name, so a and b both select a. The call
  // succeeds and each file carries the error, as with the mode and path failures below.
  auto dup = read_json_inputs(json_source(), {local_input(a), local_input(b)}, {col("a"), col("b", "string", "a")},
                              std::nullopt, true);
  ASSERT_TRUE(dup.ok());
  for (const ReadOutput& o : *dup) {
    EXPECT_EQ(error_of(o), (FileReadError{"json_selector_invalid", "duplicate json selector source: a"}));
  }
  // Mode names are case sensitive, so NDJSON is refused and not taken as ndjson.
  auto mode = read_json_inputs(json_source("NDJSON"), {local_input(a), local_input(b)}, {col("a")}, std::nullopt,
                               true);
  ASSERT_TRUE(mode.ok());
  for (const ReadOutput& o : *mode) {
    EXPECT_EQ(error_of(o), (FileReadError{"json_parse_error",
                                          "unsupported source.options.json_mode=NDJSON (allowed: array, ndjson)"}));
  }
  auto missing = read_json_inputs(json_source(), {local_input(dir.path() / "nope.json")}, {col("a")}, std::nullopt,
                                  true);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(error_of(missing->front()).message,
            "failed to read json at " + (dir.path() / "nope.json").string() + ": No such file or directory");
  auto directory = read_json_inputs(json_source(), {local_input(dir.path())}, {col("a")}, std::nullopt, true);
  ASSERT_TRUE(directory.ok());
  // Only the prefix is compared; the reason given for opening or reading a directory is left open.
  EXPECT_EQ(error_of(directory->front()).message.rfind("failed to read json at " + dir.path().string() + ": ", 0), 0u);
}

TEST(JsonReader, TypedConversionAndNormalisation) {
  TempDir dir;
  auto path = dir.write("t.json", R"([{"Order ID": "7", "Paid": "TRUE", "When": "2024-05-01 08:30:00", "n": 1}])");
  // Column plans as the pipeline hands them over: input-side names, selectors as written.
  std::vector<ColumnConfig> declared = {col("order_id", "int", "Order ID"), col("paid", "bool", "Paid"),
                                        col("when", "datetime", "When"), col("N", "int", "n")};
  // The strategy turns the key Order ID into order_id, which is how the frame's column meets its
  // declaration. The last argument asks for no raw frame, hence the empty raw below.
  auto out = read_json_inputs(json_source(), {local_input(path)}, declared, std::string("snake_case"), false);
  ASSERT_TRUE(out.ok()) << out.error().display();
  const ReadOutput::Read* read = out->front().as_read();
  ASSERT_NE(read, nullptr);
  EXPECT_FALSE(read->raw.has_value());
  EXPECT_EQ(read->typed.names(), (std::vector<std::string>{"order_id", "paid", "when", "n"}));
  EXPECT_EQ(cells(read->typed, "order_id"), (Cells{"7"}));
  EXPECT_EQ(read->typed.column(0).type(), frame::DataType::int64());
  EXPECT_EQ(cells(read->typed, "paid"), (Cells{"true"}));
  EXPECT_EQ(read->typed.column(1).type(), frame::DataType::boolean());
  EXPECT_EQ(cells(read->typed, "when"), (Cells{"2024-05-01 08:30:00"}));
  EXPECT_EQ(read->typed.column(2).type(), frame::DataType::datetime(frame::TimeUnit::Milli));
  // A column read through its source is typed like any other.
  EXPECT_EQ(read->typed.column(3).type(), frame::DataType::int64());
}

TEST(JsonReader, ColumnProbe) {
  TempDir dir;
  // std::get throws when the variant holds the other alternative, so an unexpected error or an
  // unexpected success fails the test at once.
  auto names = [](const InputColumns& c) { return std::get<std::vector<std::string>>(c); };
  auto error = [](const InputColumns& c) { return std::get<FileReadError>(c); };
  // The names are those of the first object, sorted and without repeats. The 5 after it does not
  // disturb the probe, though a read of such an array fails at index 1.
  EXPECT_EQ(names(read_json_columns(json_source(), local_input(dir.write("a.json", R"([{"b":1,"a":2,"b":3}, 5])")))),
            (std::vector<std::string>{"a", "b"}));
  // An empty array has no object to take names from and fails the probe, while reading the same
  // content gives a frame without rows.
  EXPECT_EQ(error(read_json_columns(json_source(), local_input(dir.write("e.json", "[]")))),
            (FileReadError{"json_parse_error", "json array is empty"}));
  EXPECT_EQ(error(read_json_columns(json_source(), local_input(dir.write("s.json", "[1]")))),
            (FileReadError{"json_parse_error", "expected json object at index 0"}));
  EXPECT_EQ(error(read_json_columns(json_source(), local_input(dir.write("o.json", "{}")))),
            (FileReadError{"json_parse_error", "expected json array at root"}));

  auto nd = json_source("ndjson");
  // A bad line before the first object is passed over; the probe stops at the first object.
  EXPECT_EQ(names(read_json_columns(nd, local_input(dir.write("a.ndjson", "\n{oops\n{\"z\":1,\"y\":2}\n\xFF\n")))),
            (std::vector<std::string>{"y", "z"}));
  // If no object turns up at all, the bad line that was passed over becomes the error, with its
  // own line number.
  FileReadError bad = error(read_json_columns(nd, local_input(dir.write("b.ndjson", "\n{oops\n  \n"))));
  EXPECT_EQ(bad.code, "json_parse_error");
  EXPECT_EQ(bad.message.rfind("json parse error at line 2: ", 0), 0u) << bad.message;
  auto empty = dir.write("empty.ndjson", "");
  EXPECT_EQ(error(read_json_columns(nd, local_input(empty))),
            (FileReadError{"json_parse_error", "no json objects found in " + empty.string()}));
  // Unlike a line that does not parse, a line holding another JSON value ends the probe, even with
  // an object on the next line.
  EXPECT_EQ(error(read_json_columns(nd, local_input(dir.write("n.ndjson", "[1]\n{\"a\":1}")))),
            (FileReadError{"json_parse_error", "expected json object at line 1"}));
  // Invalid UTF-8 ahead of the first object is not passed over either; in the file above it came
  // after that object and went unnoticed.
  EXPECT_EQ(error(read_json_columns(nd, local_input(dir.write("u.ndjson", "\xC3\x28\n")))).message.rfind(
                "failed to read json at ", 0),
            0u);
  // An empty ndjson file still reads as no rows.
  ReadOutput rows = read_one(empty, nd, {col("a")});
  EXPECT_EQ(typed_of(rows).num_rows(), 0);
}

// Files of several megabytes are read in pieces on the worker pool. Row i of these files has
// strings holding brackets, braces, commas, escaped quotes and backslashes (the escapes fall on
// every offset of a 64-byte block as the padding grows), a nested value and varied blanks between
// rows (in arrays also line feeds inside rows); the expected cells are built beside the text, not
// by the reader.
struct BigJson {
  std::string text;
  std::vector<uint64_t> line_of_row;  // ndjson: the line number of each row
  // Expected cells by column. A replaced row adds nothing here, so the vectors match the rows of
  // the file only when big_json is called without replacements.
  Cells id, s, p, n;
};

// Must stay large enough for the text to exceed 5 MiB, and above 50000, the highest row index the
// tests replace.
constexpr int kBigRows = 60000;

// `replace(i)` may give the text of row i instead of the usual object (its cells are then not kept).
BigJson big_json(bool ndjson, const std::function<std::optional<std::string>(int)>& replace = {}) {
  // The two tables are read with the same index: the string as escaped in the file, and what it
  // decodes to. The second entry holds four backslashes and an escaped quote in the file, which
  // become two backslashes and a quote.
  static const char* const kJson[] = {R"([{,}] \"q\", \\)", R"(a\\\\\"b)", "\xC3\xBC\xE2\x82\xAC \\u005d", "plain"};
  static const char* const kText[] = {R"([{,}] "q", \)", R"(a\\"b)", "\xC3\xBC\xE2\x82\xAC ]", "plain"};
  BigJson big;
  uint64_t line = 1;
  if (!ndjson) big.text = "[\n";
  for (int i = 0; i < kBigRows; ++i) {
    std::optional<std::string> row = replace ? replace(i) : std::nullopt;
    if (!row) {
      std::string pad(size_t(i % 67), 'x');
      // The value of p ends in an escaped backslash right before its closing quote, so a scan that
      // takes this quote for an escaped one runs on past the string. The "]" in n is a bracket
      // that must not close anything.
      row = fmt::format(R"({{"id": {}, "s": "{}", "p": "{}\\", "n": {{"a": [{}, {{"b": "]"}}]}}}})", i,
                        kJson[i % 4], pad, i);
      big.id.push_back(std::to_string(i));
      big.s.push_back(kText[i % 4]);
      big.p.push_back(pad + "\\");
      big.n.push_back(fmt::format(R"({{"a":[{},{{"b":"]"}}]}})", i));
    }
    if (ndjson) {
      if (i % 7 == 3) {
        big.text += "  \n";
        ++line;
      }
      big.line_of_row.push_back(line++);
      big.text += (i % 5 == 0 ? " " : "") + *row + (i % 3 == 0 ? "\r\n" : "\n");
    } else {
      // The comma goes before each row but the first, so none trails at the end. Where no line
      // feed follows it, neighbouring rows share a line.
      if (i > 0) big.text += i % 3 == 0 ? " ,\r\n" : ",";
      // Some rows spread over lines, so that a line may start deep inside a row.
      if (i % 5 == 1) {
        // The search starts at the key n because the strings before it can contain a comma and a
        // blank, and a raw line feed put there would be invalid JSON. Moving on by 3 lands behind
        // the inserted comma, so the same place is not matched again.
        for (size_t at = row->find(", \"n\": {"); at != std::string::npos && at < row->size(); at = row->find(", ", at + 3))
          row->replace(at, 2, ",\n  ");
      }
      big.text += *row;
    }
  }
  if (!ndjson) big.text += "\n]\n";
  return big;
}

// The column n is a nested object in the usual rows, so these columns read only under coerce; one
// fault case below uses strict for just that reason.
const std::vector<ColumnConfig> kBigColumns = {col("id", "int"), col("s"), col("p"), col("n")};

TEST(JsonReader, LargeFilesReadInPiecesKeepRowsInOrder) {
  TempDir dir;
  for (bool ndjson : {true, false}) {
    BigJson big = big_json(ndjson);
    // Guards the premise of the test: a smaller text might no longer be read in pieces.
    ASSERT_GT(big.text.size(), size_t(5) << 20);
    auto path = dir.write(ndjson ? "big.ndjson" : "big.json", big.text);
    SourceConfig source = json_source(ndjson ? std::optional<std::string>("ndjson") : std::nullopt, "coerce");
    ReadOutput out = read_one(path, source, kBigColumns);
    const frame::Frame& typed = typed_of(out);
    ASSERT_EQ(typed.num_rows(), kBigRows) << ndjson;
    EXPECT_EQ(cells(typed, "id"), big.id) << ndjson;
    EXPECT_EQ(cells(typed, "s"), big.s) << ndjson;
    EXPECT_EQ(cells(typed, "p"), big.p) << ndjson;
    EXPECT_EQ(cells(typed, "n"), big.n) << ndjson;
    EXPECT_EQ(std::get<std::vector<std::string>>(read_json_columns(source, local_input(path))),
              (std::vector<std::string>{"id", "n", "p", "s"}));
  }
}

// The column probe of a large array reads it in windows of the morsel size: every window size
// gives the probe of one window.
TEST(JsonReader, LargeArrayProbesInWindowsOfAnySize) {
  TempDir dir;
  // The text is captured by value because the returned function outlives the argument.
  auto row = [](int at, std::string text) {
    return [at, text](int i) { return i == at ? std::optional<std::string>(text) : std::nullopt; };
  };
  const std::vector<std::pair<std::string, std::string>> files = {
      {"ok.json", big_json(false).text},
      {"scalar_first.json", big_json(false, row(0, "7")).text},
      {"late_parse_fault.json", big_json(false, row(50000, "{\"id\" 1}")).text},
      {"late_bad_utf8.json", big_json(false, row(50000, "\"\xFF\"")).text},
      {"content_after_root.json", big_json(false).text + "{}"},
      {"blank_array.json", "[" + std::string(size_t(5) << 20, ' ') + "]"},
  };
  for (const auto& [name, text] : files) {
    auto path = dir.write(name, text);
    ::unsetenv("VAYL_MORSEL_BYTES");
    // The reference result is taken with the variable unset, that is with the default window size.
    const InputColumns whole = read_json_columns(json_source(), local_input(path));
    // A window of 1 byte is shorter than a row, so rows are certain to cross window bounds. The
    // variable holds for the whole process and is unset after the loop to keep later tests on the
    // default.
    for (const char* window : {"1", "100000", "1000000"}) {
      ::setenv("VAYL_MORSEL_BYTES", window, 1);
      EXPECT_EQ(read_json_columns(json_source(), local_input(path)), whole) << name << " window " << window;
    }
    ::unsetenv("VAYL_MORSEL_BYTES");
    // Pins which files must fail, since equal but wrong results would pass the comparison above.
    // The array of blanks counts as a failure because it has no element.
    EXPECT_EQ(std::holds_alternative<FileReadError>(whole), name != "ok.json") << name;
  }
}

TEST(JsonReader, LargeFilesFailAtTheFirstFaultInFileOrder) {
  TempDir dir;
  // The root array and the row object come on top, which puts this two levels over the limit. The
  // deepest row further down has two brackets fewer and lands exactly on it.
  std::string deep = "{\"d\": " + std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']') + "}";
  struct Case {
    std::string what;
    bool ndjson;
    std::map<int, std::string> rows;  // row index -> its text instead of the usual object
    std::string cast_mode;
    std::string tail;                 // appended to the file
    // A function, because the line number of a row is known only once big_json has built the text.
    std::function<std::string(const BigJson&)> expected;
    bool prefix_only = false;         // the message only starts with `expected`
  };
  // The modes rank two faults differently. In ndjson the object fault at row 30001 comes before
  // the parse fault at row 45001 and is reported. In an array a parse fault at row 50000 wins over
  // the number at row 30000, since the document has to parse as a whole.
  std::vector<Case> cases = {
      {"ndjson object fault before a parse fault", true, {{30001, "[1]"}, {45001, "{\"id\": "}}, "coerce", "",
       [](const BigJson& b) { return fmt::format("expected json object at line {}", b.line_of_row[30001]); }},
      {"ndjson parse fault late", true, {{45001, "{\"id\": "}}, "coerce", "",
       [](const BigJson& b) { return fmt::format("json parse error at line {}: ", b.line_of_row[45001]); }, true},
      {"ndjson non-scalar under strict", true, {}, "strict", "",
       [](const BigJson& b) { return fmt::format("non-scalar value for selector n at line {}", b.line_of_row[0]); }},
      {"array object fault late", false, {{30000, "2"}}, "coerce", "",
       [](const BigJson&) { return std::string("expected json object at index 30000"); }},
      {"array parse fault after an object fault", false, {{30000, "2"}, {50000, "{\"id\" 1}"}}, "coerce", "",
       [](const BigJson&) { return std::string("json parse error: "); }, true},
      {"array too deep late", false, {{50000, deep}}, "coerce", "",
       [](const BigJson&) { return std::string("json parse error: "); }, true},
      {"array content after the root", false, {}, "coerce", "{}",
       [](const BigJson&) { return std::string("json parse error: "); }, true},
      {"array missing comma", false, {{40000, "{} {}"}}, "coerce", "",
       [](const BigJson&) { return std::string("json parse error: "); }, true},
  };
  for (const Case& c : cases) {
    // Gives the text of the rows listed in the case and nothing for the others, which then keep
    // the usual object.
    BigJson big = big_json(c.ndjson, [&](int i) -> std::optional<std::string> {
      auto it = c.rows.find(i);
      if (it == c.rows.end()) return std::nullopt;
      return it->second;
    });
    auto path = dir.write("fault.json", big.text + c.tail);
    SourceConfig source = json_source(c.ndjson ? std::optional<std::string>("ndjson") : std::nullopt, c.cast_mode);
    FileReadError err = error_of(read_one(path, source, kBigColumns));
    // The single strict case meets the nested n in its first row; the coerce cases all end in the
    // parse error code.
    EXPECT_EQ(err.code, c.cast_mode == "strict" ? "json_selector_non_scalar" : "json_parse_error") << c.what;
    if (c.prefix_only) EXPECT_EQ(err.message.rfind(c.expected(big), 0), 0u) << c.what << ": " << err.message;
    else EXPECT_EQ(err.message, c.expected(big)) << c.what;
    // The column probe of an array checks the whole document too.
    if (!c.ndjson && c.prefix_only) {
      // The array case with only a number at index 30000 is left out: it is valid JSON, and the
      // probe asks for an object only at the first element.
      InputColumns probe = read_json_columns(source, local_input(path));
      ASSERT_TRUE(std::holds_alternative<FileReadError>(probe)) << c.what;
      EXPECT_EQ(std::get<FileReadError>(probe).message, err.message) << c.what;
    }
  }
  BigJson scalar_first = big_json(false, [](int i) { return i == 0 ? std::optional<std::string>("7") : std::nullopt; });
  EXPECT_EQ(std::get<FileReadError>(read_json_columns(json_source(), local_input(dir.write("s.json", scalar_first.text)))),
            (FileReadError{"json_parse_error", "expected json object at index 0"}));

  // Exactly the deepest nesting allowed still reads in a large array.
  std::string deepest = "{\"d\": " + std::string(kJsonMaxDepth - 2, '[') + std::string(kJsonMaxDepth - 2, ']') + "}";
  BigJson big = big_json(false, [&](int i) { return i == 50000 ? std::optional<std::string>(deepest) : std::nullopt; });
  ReadOutput read = read_one(dir.write("deepest.json", big.text), json_source(std::nullopt, "coerce"),
                             {col("id", "int"), col("d")});
  // Only the row count is checked. The replaced row has no id and the usual rows have no d, so
  // both columns contain nulls.
  ASSERT_EQ(typed_of(read).num_rows(), kBigRows);

  // Invalid UTF-8 far into the file is found at its byte, with a multi-byte character before it.
  for (bool ndjson : {true, false}) {
    std::string text = big_json(ndjson).text;
    // Starts 1000 bytes before the end, so the fault lies far behind the first pieces of the file.
    size_t at = text.size() - 1000;
    while (text[at] != '"') ++at;
    // The first two bytes are a valid character at at + 1 and at + 2. The byte 0xE2 at at + 3
    // opens a three-byte sequence that 0x28 breaks, so with the quote at 100 the report names byte
    // 103. The message must be this one whatever the inserted bytes do to the JSON around them.
    text.insert(at + 1, "\xC3\xA9\xE2\x28\xA1");
    auto path = dir.write("utf8.json", text);
    SourceConfig source = json_source(ndjson ? std::optional<std::string>("ndjson") : std::nullopt, "coerce");
    EXPECT_EQ(error_of(read_one(path, source, kBigColumns)).message,
              fmt::format("failed to read json at {}: invalid UTF-8 at byte {}", path.string(), at + 3));
  }
}

TEST(JsonReader, AdapterSlotsAndLookup) {
  auto adapter = lookup_source_format("json");
  ASSERT_TRUE(adapter.ok());
  // Compares addresses: the lookup must return the very object json_input_adapter gives, not
  // another adapter of the same format.
  EXPECT_EQ(*adapter, &json_input_adapter());
  EXPECT_EQ((*adapter)->format_name(), "json");
  auto suffixes = (*adapter)->default_suffixes();
  ASSERT_TRUE(suffixes.ok());
  EXPECT_EQ(*suffixes, (std::vector<std::string>{".json", ".jsonl", ".ndjson", ".djson"}));
  auto globs = (*adapter)->default_globs();
  ASSERT_TRUE(globs.ok());
  // Each letter is a class of both cases, so names such as orders.JSON match as well.
  EXPECT_EQ(globs->front(), "*.[jJ][sS][oO][nN]");
}

}  // namespace
}  // namespace vayl
