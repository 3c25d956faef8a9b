#include "engine/io/read/json_reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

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
  EXPECT_EQ(typed.names(), (std::vector<std::string>{"a", "n", "s", "e", "z", "missing", "items[0].id",
                                                     "items[1].id", "items.id", "[0]", "i"}));
  EXPECT_EQ(cells(typed, "a"), (Cells{"true", "false"}));
  EXPECT_EQ(cells(typed, "n"), (Cells{"1.5", "2"}));
  EXPECT_EQ(cells(typed, "s"), (Cells{"x", "caf\xC3\xA9 \"q\""}));
  EXPECT_EQ(cells(typed, "e"), (Cells{"", std::nullopt}));
  EXPECT_EQ(cells(typed, "z"), (Cells{std::nullopt, std::nullopt}));
  EXPECT_EQ(cells(typed, "missing"), (Cells{std::nullopt, std::nullopt}));
  EXPECT_EQ(cells(typed, "items[0].id"), (Cells{"1", std::nullopt}));
  EXPECT_EQ(cells(typed, "items[1].id"), (Cells{std::nullopt, std::nullopt}));
  EXPECT_EQ(cells(typed, "items.id"), (Cells{std::nullopt, std::nullopt}));
  EXPECT_EQ(cells(typed, "[0]"), (Cells{std::nullopt, std::nullopt}));
  EXPECT_EQ(cells(typed, "i"), (Cells{"-7", "18446744073709551615"}));
}

TEST(JsonReader, FloatTexts) {
  TempDir dir;
  auto path = dir.write("f.ndjson", "{\"v\": 1.0}\n{\"v\": 0.0}\n{\"v\": -2.50}\n{\"v\": 1e20}\n{\"v\": 1.5e-7}\n"
                                    "{\"v\": 0.1}\n{\"v\": 123456789.125}\n");
  ReadOutput out = read_one(path, json_source("ndjson"), {col("v")});
  EXPECT_EQ(cells(typed_of(out), "v"),
            (Cells{"1.0", "0.0", "-2.5", "1.0e+20", "1.5e-07", "0.1", "123456789.125"}));
}

TEST(JsonReader, NonScalarsOnlyUnderCoerce) {
  TempDir dir;
  auto path = dir.write("obj.json", R"([{"obj": {"b": 1, "a": [1, 2], "s": "t\n\"x\""}, "k": 1}])");
  ReadOutput coerced = read_one(path, json_source(std::nullopt, "coerce"), {col("obj")});
  EXPECT_EQ(cells(typed_of(coerced), "obj"), (Cells{R"({"a":[1,2],"b":1,"s":"t\n\"x\""})"}));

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
  EXPECT_EQ(error_of(read_one(scalar, json_source("ndjson"), {col("id")})),
            (FileReadError{"json_parse_error", "expected json object at line 2"}));
}

TEST(JsonReader, ShapesOfArrayFiles) {
  TempDir dir;
  auto empty = dir.write("empty.json", " [ ] ");
  ReadOutput out = read_one(empty, json_source(), {col("a"), col("b", "int")});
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
  for (size_t i = 1; i < 5; ++i) {
    FileReadError err = error_of((*out)[i]);
    EXPECT_EQ(err.code, "json_parse_error") << i;
    EXPECT_EQ((*out)[i].input().file_name, paths[i].filename().string());
  }
  EXPECT_EQ(error_of((*out)[1]).message.rfind("json parse error: ", 0), 0u);
  EXPECT_NE(error_of((*out)[2]).message.find("deep"), std::string::npos) << error_of((*out)[2]).message;
  EXPECT_EQ(error_of((*out)[3]).message,
            "failed to read json at " + paths[3].string() + ": invalid UTF-8 at byte 8");

  // Deep nesting under coerce stays bounded too.
  ReadOutput coerced = read_one(paths[2], json_source(std::nullopt, "coerce"), {col("a")});
  EXPECT_EQ(error_of(coerced).code, "json_parse_error");
}

// `levels` nested containers in one row object {"d": ...}; below it arrays or objects {"k": ...},
// the innermost one holding 7 or nothing.
std::string nested_row(size_t levels, bool objects, bool scalar_inside) {
  std::string open = "{\"d\":", close = "}";
  for (size_t i = 1; i < levels; ++i) {
    open += objects ? "{\"k\":" : "[";
    close.insert(0, objects ? "}" : "]");
  }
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
    for (size_t levels : {kJsonMaxDepth, kJsonMaxDepth + 1}) {
      // In array mode the root array is one of the levels.
      std::string doc = c.ndjson ? nested_row(levels, c.objects, c.scalar_inside) + "\n"
                                 : "[" + nested_row(levels - 1, c.objects, c.scalar_inside) + "]";
      auto path = dir.write("deep" + std::to_string(n++) + ".json", doc);
      SourceConfig source = json_source(c.ndjson ? std::optional<std::string>("ndjson") : std::nullopt, "coerce");
      std::string what = fmt::format("ndjson={} objects={} scalar={} levels={}", c.ndjson, c.objects,
                                     c.scalar_inside, levels);
      ReadOutput out = read_one(path, source, {col("d")});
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
  auto dup = read_json_inputs(json_source(), {local_input(a), local_input(b)}, {col("a"), col("b", "string", "a")},
                              std::nullopt, true);
  ASSERT_TRUE(dup.ok());
  for (const ReadOutput& o : *dup) {
    EXPECT_EQ(error_of(o), (FileReadError{"json_selector_invalid", "duplicate json selector source: a"}));
  }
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
  EXPECT_EQ(error_of(directory->front()).message.rfind("failed to read json at " + dir.path().string() + ": ", 0), 0u);
}

TEST(JsonReader, TypedConversionAndNormalisation) {
  TempDir dir;
  auto path = dir.write("t.json", R"([{"Order ID": "7", "Paid": "TRUE", "When": "2024-05-01 08:30:00", "n": 1}])");
  // Column plans as the pipeline hands them over: input-side names, selectors as written.
  std::vector<ColumnConfig> declared = {col("order_id", "int", "Order ID"), col("paid", "bool", "Paid"),
                                        col("when", "datetime", "When"), col("N", "int", "n")};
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
  // A declared name that is not the normalised selector types nothing.
  EXPECT_EQ(read->typed.column(3).type(), frame::DataType::text());
}

TEST(JsonReader, ColumnProbe) {
  TempDir dir;
  auto names = [](const InputColumns& c) { return std::get<std::vector<std::string>>(c); };
  auto error = [](const InputColumns& c) { return std::get<FileReadError>(c); };
  EXPECT_EQ(names(read_json_columns(json_source(), local_input(dir.write("a.json", R"([{"b":1,"a":2,"b":3}, 5])")))),
            (std::vector<std::string>{"a", "b"}));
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
  FileReadError bad = error(read_json_columns(nd, local_input(dir.write("b.ndjson", "\n{oops\n  \n"))));
  EXPECT_EQ(bad.code, "json_parse_error");
  EXPECT_EQ(bad.message.rfind("json parse error at line 2: ", 0), 0u) << bad.message;
  auto empty = dir.write("empty.ndjson", "");
  EXPECT_EQ(error(read_json_columns(nd, local_input(empty))),
            (FileReadError{"json_parse_error", "no json objects found in " + empty.string()}));
  EXPECT_EQ(error(read_json_columns(nd, local_input(dir.write("n.ndjson", "[1]\n{\"a\":1}")))),
            (FileReadError{"json_parse_error", "expected json object at line 1"}));
  EXPECT_EQ(error(read_json_columns(nd, local_input(dir.write("u.ndjson", "\xC3\x28\n")))).message.rfind(
                "failed to read json at ", 0),
            0u);
  // An empty ndjson file still reads as no rows.
  ReadOutput rows = read_one(empty, nd, {col("a")});
  EXPECT_EQ(typed_of(rows).num_rows(), 0);
}

TEST(JsonReader, AdapterSlotsAndLookup) {
  auto adapter = lookup_source_format("json");
  ASSERT_TRUE(adapter.ok());
  EXPECT_EQ(*adapter, &json_input_adapter());
  EXPECT_EQ((*adapter)->format_name(), "json");
  auto suffixes = (*adapter)->default_suffixes();
  ASSERT_TRUE(suffixes.ok());
  EXPECT_EQ(*suffixes, (std::vector<std::string>{".json", ".jsonl", ".ndjson", ".djson"}));
  auto globs = (*adapter)->default_globs();
  ASSERT_TRUE(globs.ok());
  EXPECT_EQ(globs->front(), "*.[jJ][sS][oO][nN]");
}

}  // namespace
}  // namespace vayl
