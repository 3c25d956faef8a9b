/*
 * Runs the xml input reader on small documents written to a temporary directory and compares the
 * cells, column names and errors that come back. A test builds its options with xml_source, reads
 * through read_xml_inputs or the adapter, and unpacks the result with raw_of or error_of. Failure
 * has two levels: the call itself can return an error, while a bad file leaves the call ok and
 * puts a FileReadError in that file's ReadOutput. The morsel tests read one document both whole
 * and in pieces, and require equal results.
 */
#include "engine/io/read/xml_reader.h"

#include <gtest/gtest.h>

#include "engine/io/read/source_formats.h"
#include "lib/formats/xml/sax.h"
#include "tests/engine/io/read/morsel_test_util.h"
#include "tests/engine/io/read/read_test_util.h"

namespace vayl {
namespace {

using testing_read::Cells;
using testing_read::cells;
using testing_read::col;
using testing_read::local_input;
using testing_read::TempDir;

// The input files are handed to the reader separately through local_input, so the path set here
// does not choose what the tests read.
SourceConfig xml_source(std::optional<std::string> row_tag, std::optional<std::string> ns = std::nullopt,
                        std::optional<std::string> value_tag = std::nullopt) {
  SourceConfig s;
  s.format = "xml";
  s.path = "in";
  s.options.row_tag = std::move(row_tag);
  s.options.namespace_name = std::move(ns);
  s.options.value_tag = std::move(value_tag);
  return s;
}

// Reads a single file and moves its output out of the result. A file that fails still passes the
// checks here, since its error travels inside the ReadOutput; raw_of and error_of tell the two
// apart.
ReadOutput read_one(const std::filesystem::path& path, const SourceConfig& source,
                    const std::vector<ColumnConfig>& declared) {
  auto out = read_xml_inputs(source, {local_input(path)}, declared, std::nullopt, true);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().display());
  EXPECT_EQ(out->size(), 1u);
  return std::move(out->front());
}

// Returns a copy of the frame, so it can be called on a temporary ReadOutput. The function returns
// a value, which rules out the ASSERT macros, so a failed file is recorded with ADD_FAILURE and an
// empty frame lets the test go on.
frame::Frame raw_of(const ReadOutput& out) {
  if (out.as_read() == nullptr) {
    ADD_FAILURE() << "file failed: " << out.as_failed()->error;
    return {};
  }
  return *out.as_read()->raw;
}

// The reverse of raw_of: here a file that was read is the test failure, and an empty error is
// returned.
FileReadError error_of(const ReadOutput& out) {
  if (out.as_failed() == nullptr) {
    ADD_FAILURE() << "file was read";
    return {};
  }
  return out.as_failed()->error;
}

TEST(XmlReader, SelectorsAttributesAndText) {
  TempDir dir;
  auto path = dir.write("r.xml", R"(<?xml version="1.0"?>
<records>
  <record type="a"><id>7</id><blank>   </blank><mixed> one <b>two</b> three </mixed><e empty=""/></record>
  <record type=" b "><id k="v"> 8 </id><nest><deep>x</deep></nest></record>
</records>)");
  // The third argument of col is the selector; without it the column's own name selects a child
  // element. A slash and a dot both separate steps, and @ in the last step picks an attribute.
  std::vector<ColumnConfig> declared = {
      col("id"),           col("kind", "string", "@type"), col("idattr", "string", "id/@missing"),
      col("absent"),       col("blank"),                   col("mixed"),
      col("k", "string", "id.@k"), col("deep", "string", "nest/deep"), col("empty", "string", "e/@empty")};
  ReadOutput out = read_one(path, xml_source("record"), declared);
  frame::Frame raw = raw_of(out);
  // Raw columns carry the selector, not the declared name: kind appears as @type and deep as
  // nest/deep.
  EXPECT_EQ(raw.names(), (std::vector<std::string>{"id", "@type", "id/@missing", "absent", "blank", "mixed", "id.@k",
                                                   "nest/deep", "e/@empty"}));
  EXPECT_EQ(cells(raw, "id"), (Cells{"7", "8"}));
  // Attribute values keep their spaces, so " b " stays as it is, while the element text " 8 " is
  // trimmed to 8.
  EXPECT_EQ(cells(raw, "@type"), (Cells{"a", " b "}));
  EXPECT_EQ(cells(raw, "id/@missing"), (Cells{std::nullopt, std::nullopt}));
  EXPECT_EQ(cells(raw, "absent"), (Cells{std::nullopt, std::nullopt}));
  // Text of spaces only reads as null, just as the missing blank element of the second row does.
  EXPECT_EQ(cells(raw, "blank"), (Cells{std::nullopt, std::nullopt}));
  // Text is gathered through child elements in document order: " one ", "two" and " three " join,
  // and only the outer spaces are trimmed.
  EXPECT_EQ(cells(raw, "mixed"), (Cells{"one two three", std::nullopt}));
  EXPECT_EQ(cells(raw, "id.@k"), (Cells{std::nullopt, "v"}));
  EXPECT_EQ(cells(raw, "nest/deep"), (Cells{std::nullopt, "x"}));
  // An attribute that is present but empty gives an empty string; null is kept for the second row,
  // which has no e element.
  EXPECT_EQ(cells(raw, "e/@empty"), (Cells{"", std::nullopt}));
}

TEST(XmlReader, TypedColumnsAndNormalisation) {
  TempDir dir;
  auto path = dir.write("r.xml", "<a><Row><Amount>1.5</Amount><Ok>TRUE</Ok></Row><Row><Amount>x</Amount></Row></a>");
  std::vector<ColumnConfig> declared = {col("amount", "float", "Amount"), col("ok", "bool", "Ok")};
  // The selectors match the document's own spelling, Amount and Ok. Normalisation then renames the
  // columns, which is why even the raw frame is asked for amount below.
  auto out = read_xml_inputs(xml_source("Row"), {local_input(path)}, declared, std::string("snake_case"), true);
  ASSERT_TRUE(out.ok()) << out.error().display();
  const auto* read = (*out)[0].as_read();
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->typed.names(), (std::vector<std::string>{"amount", "ok"}));
  EXPECT_EQ(read->typed.column(0).type(), frame::DataType::float64());
  // A value that does not convert becomes null in the typed frame and does not fail the file. The
  // raw frame still holds the x.
  EXPECT_EQ(cells(read->typed, "amount"), (Cells{"1.5", std::nullopt}));
  EXPECT_EQ(cells(read->typed, "ok"), (Cells{"true", std::nullopt}));
  EXPECT_EQ(cells(*read->raw, "amount"), (Cells{"1.5", "x"}));
}

TEST(XmlReader, ValueTagNestedRowsAndNamespaces) {
  TempDir dir;
  auto priced = dir.write("p.xml", "<l><item><price><v>3</v>ignored</price></item><item><price> 4 </price></item></l>");
  // The value tag is trimmed before use, so " v " finds the v element. The first price takes 3
  // from it and drops the text beside it; the second has no v and falls back to its own text, 4.
  frame::Frame raw = raw_of(read_one(priced, xml_source("item", std::nullopt, std::string(" v ")), {col("price")}));
  EXPECT_EQ(cells(raw, "price"), (Cells{"3", "4"}));

  auto nested = dir.write("n.xml", "<record><id>1</id><record><id>2</id></record></record>");
  raw = raw_of(read_one(nested, xml_source("record"), {col("id")}));
  // Rows come in the order of their start tags: the outer record ends last but is row one. Its id
  // is its own child, not the one of the inner record.
  EXPECT_EQ(cells(raw, "id"), (Cells{"1", "2"}));

  auto spaced = dir.write("s.xml", R"(<root xmlns:a="urn:a" xmlns:b="urn:b">
    <a:row a:attr="p" attr="q"><a:id>1</a:id><b:id>no</b:id><id>none</id></a:row>
    <b:row><b:id>2</b:id></b:row>
    <row><id>3</id></row>
    <x:row xmlns:x="urn:a"><x:id>4</x:id></x:row>
  </root>)");
  std::vector<ColumnConfig> declared = {col("id"), col("attr", "string", "@attr")};
  // The prefix in ns:row need not exist in the document. Only the local name and the namespace uri
  // count, so a:row and x:row match through urn:a, while b:row and the plain row do not.
  raw = raw_of(read_one(spaced, xml_source("ns:row", std::string("urn:a")), declared));
  EXPECT_EQ(cells(raw, "id"), (Cells{"1", "4"}));
  // The namespace binds elements but not attributes: @attr takes the unprefixed q, although
  // a:attr="p" stands before it.
  EXPECT_EQ(cells(raw, "@attr"), (Cells{"q", std::nullopt}));
  // Without a namespace every prefix matches, and the first child named id is taken.
  raw = raw_of(read_one(spaced, xml_source("row"), {col("id")}));
  EXPECT_EQ(cells(raw, "id"), (Cells{"1", "2", "3", "4"}));
}

// A single prefix on the third argument is passed over, so p:item matches item, but a:b:item does
// not. Case counts. With a namespace the uri must be equal in full: urn:ab is not urn:a, and an
// element without a namespace does not match.
TEST(XmlReader, NameRule) {
  const std::optional<std::string> none;
  const std::optional<std::string> ns = std::string("urn:a");
  EXPECT_TRUE(xml_name_matches("", "item", "item", none));
  EXPECT_TRUE(xml_name_matches("urn:z", "item", "p:item", none));
  EXPECT_FALSE(xml_name_matches("", "item", "a:b:item", none));
  EXPECT_FALSE(xml_name_matches("", "Item", "item", none));
  EXPECT_TRUE(xml_name_matches("urn:a", "item", "item", ns));
  EXPECT_FALSE(xml_name_matches("", "item", "item", ns));
  EXPECT_FALSE(xml_name_matches("urn:ab", "item", "item", ns));
}

TEST(XmlReader, FileFailures) {
  TempDir dir;
  auto good = dir.write("good.xml", "<a><r><id>1</id></r></a>");
  struct Case {
    std::string doc;  // empty: the good file
    SourceConfig source;
    std::vector<ColumnConfig> declared;
    FileReadError error;
    bool others_read = true;  // the good files around it are read
  };
  // The cases write their documents to this one path, and the message for invalid UTF-8 quotes it.
  const std::string p = (dir.path() / "f.xml").string();
  // Lines and columns count from one and bytes from zero: <a><r> has six characters, so its end is
  // column 7, while the stray byte after <a> is byte 3. Faults in the document stay with that
  // file. Faults in the options or selectors fail the good files too, which is what
  // others_read=false records.
  const std::vector<Case> cases = {
      {"<a><x/></a>", xml_source("r"), {col("id")}, {"xml_parse_error", "row_tag=r produced no rows"}},
      {"<!DOCTYPE a [<!ENTITY e \"x\">]><a><r>&e;</r></a>", xml_source("r"), {col("id")},
       {"xml_parse_error", "xml parse error: document type declarations are not allowed"}},
      {"<a><r>", xml_source("r"), {col("id")},
       {"xml_parse_error", "xml parse error: no element found at line 1, column 7"}},
      {"<a>\xC3</a>", xml_source("r"), {col("id")},
       {"xml_parse_error", "failed to read xml at " + p + ": invalid UTF-8 at byte 3"}},
      {"", xml_source(" \t"), {col("id")}, {"xml_parse_error", "source.options.row_tag is required for xml input"}, false},
      {"", xml_source(std::nullopt), {col("id")},
       {"xml_parse_error", "source.options.row_tag is required for xml input"}, false},
      {"", xml_source("r"), {col("id"), col("other", "string", "id")},
       {"xml_selector_invalid", "duplicate xml selector source: id"}, false},
      {"", xml_source("r"), {col("x", "string", "@a/b")},
       {"xml_selector_invalid", "invalid selector @a/b: attribute selector must be final token"}, false},
      {"", xml_source("r"), {col("x", "string", "a/b@c")},
       {"xml_selector_invalid", "invalid selector a/b@c: invalid selector token: b@c"}, false},
      {"", xml_source("r"), {col("x", "string", "a//b")},
       {"xml_selector_invalid", "invalid selector a//b: selector contains empty token"}, false},
      // A damaged document is reported before a bad selector.
      {"<a><r></a>", xml_source("r"), {col("x", "string", "a//b")},
       {"xml_parse_error", "xml parse error: mismatched tag at line 1, column 9"}, false},
  };
  for (const Case& k : cases) {
    auto path = k.doc.empty() ? good : dir.write("f.xml", k.doc);
    // The failing file sits between two good ones, which are still read.
    auto out = read_xml_inputs(k.source, {local_input(good), local_input(path), local_input(good)}, k.declared,
                               std::nullopt, true);
    // The call is ok even when a file fails. Outputs keep the order of the inputs, so index 1 is
    // the file under test.
    ASSERT_TRUE(out.ok()) << out.error().display();
    ASSERT_EQ(out->size(), 3u);
    EXPECT_EQ(error_of((*out)[1]), k.error) << k.doc;
    // In the last case the neighbours are well formed, yet they fail as well because they share
    // the bad selector.
    EXPECT_EQ((*out)[0].is_read(), k.others_read) << k.doc;
    EXPECT_EQ((*out)[2].is_read(), k.others_read) << k.doc;
  }
  // A file that cannot be opened is also a failure of that file, not of the call.
  auto missing = read_xml_inputs(xml_source("r"), {local_input(dir.path() / "absent.xml")}, {col("id")},
                                 std::nullopt, true);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(error_of((*missing)[0]).message,
            "failed to read xml at " + (dir.path() / "absent.xml").string() + ": No such file or directory");
}

TEST(XmlReader, ColumnProbe) {
  TempDir dir;
  auto path = dir.write("p.xml", R"(<a xmlns:n="urn:n"><x><r><q/></r></x><r id="1"><b/><a>t<deep/></a><b/><n:c/></r><r><z/></r></a>)");
  auto names = read_xml_columns(xml_source("r"), local_input(path));
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(names));
  // The first matching row in document order decides, at whatever depth: the r inside x has only
  // q, and the later rows add nothing. Index 0 of the variant holds the names and index 1 the
  // error.
  EXPECT_EQ(std::get<0>(names), (std::vector<std::string>{"q"}));

  auto second = dir.write("q.xml", R"(<a xmlns:n="urn:n"><r id="1"><b/><a>t<deep/></a><b/><n:c/></r></a>)");
  names = read_xml_columns(xml_source("r"), local_input(second));
  // Names come sorted, without prefix and without repeats: b occurs twice and n:c is listed as c.
  // The id attribute and the nested deep element are not columns.
  EXPECT_EQ(std::get<0>(names), (std::vector<std::string>{"a", "b", "c"}));
  names = read_xml_columns(xml_source("r", std::string("urn:n")), local_input(second));
  // The r elements have no namespace here, so asking for urn:n finds no row and the probe reports
  // an error instead of an empty list.
  EXPECT_EQ(std::get<1>(names), (FileReadError{"xml_parse_error", "row_tag=r not found in xml"}));

  auto spaced = dir.write("s.xml", R"(<n:r xmlns:n="urn:n"><n:b/><a/></n:r>)");
  names = read_xml_columns(xml_source("r", std::string("urn:n")), local_input(spaced));
  // The namespace filters the children as well as the row: n:b is listed as b, and the plain a is
  // left out.
  EXPECT_EQ(std::get<0>(names), (std::vector<std::string>{"b"}));

  auto broken = dir.write("b.xml", "<a><r><b/></r><oops></a>");
  // The first row is complete before the damage, but the probe still fails, so names from a broken
  // document are not passed on.
  names = read_xml_columns(xml_source("r"), local_input(broken));
  ASSERT_TRUE(std::holds_alternative<FileReadError>(names));
  // A search from position 0 that returns 0 means the message starts with this text; the line and
  // column after it are not pinned.
  EXPECT_EQ(std::get<1>(names).message.rfind("xml parse error: mismatched tag", 0), 0u);
}

TEST(XmlReader, AdapterSlots) {
  const InputAdapter& adapter = xml_input_adapter();
  EXPECT_EQ(adapter.format_name(), "xml");
  auto looked_up = lookup_source_format("xml");
  ASSERT_TRUE(looked_up.ok());
  // Pointers are compared: the lookup must hand out the one shared adapter, not an equal copy.
  EXPECT_EQ(*looked_up, &adapter);
  EXPECT_FALSE(lookup_source_format("XML").ok());
  auto suffixes = adapter.default_suffixes();
  ASSERT_TRUE(suffixes.ok());
  EXPECT_EQ(*suffixes, (std::vector<std::string>{".xml"}));
  TempDir dir;
  auto path = dir.write("r.xml", "<a><r><id>1</id></r></a>");
  // The column list in the last argument does not change an xml read: id is still read and
  // converted as declared.
  auto out = adapter.read_inputs_with_columns(xml_source("r"), {local_input(path)}, {col("id", "int")}, std::nullopt,
                                              true, std::vector<std::string>{"ignored"});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(cells((*out)[0].as_read()->typed, "id"), (Cells{"1"}));
}

TEST(XmlReader, ShopExportFixture) {
  LocalInputFile input = local_input(testing_read::fixture("xml/orders.xml"));
  // The order rows must lie in this namespace, and so must their children, while @id and @status
  // are plain attributes. The value tag applies to all the element columns at once.
  SourceConfig source = xml_source("order", std::string("urn:shop:orders"), std::string("value"));
  std::vector<ColumnConfig> declared = {col("id", "int", "@id"),          col("status", "string", "@status"),
                                        col("name", "string", "customer.name"), col("total", "float"),
                                        col("currency", "string", "total/@currency"), col("note"),
                                        col("flag", "string", "flag")};
  auto out = read_xml_inputs(source, {input}, declared, std::nullopt, true);
  ASSERT_TRUE(out.ok()) << out.error().display();
  const ReadOutput::Read* read = (*out)[0].as_read();
  ASSERT_NE(read, nullptr) << (*out)[0].as_failed()->error;
  const frame::Frame& typed = read->typed;
  EXPECT_EQ(cells(typed, "@id"), (Cells{"1001", "1002"}));
  EXPECT_EQ(cells(typed, "@status"), (Cells{"paid", std::nullopt}));
  // The bytes C3 BC are one character in UTF-8, and the ampersand arrives decoded, not as an
  // entity.
  EXPECT_EQ(cells(typed, "customer.name"), (Cells{"Ana M\xC3\xBCller", "Bo & Co"}));
  EXPECT_EQ(cells(typed, "total"), (Cells{"19.9", "7.0"}));
  EXPECT_EQ(cells(typed, "total/@currency"), (Cells{"EUR", "CHF"}));
  EXPECT_EQ(cells(typed, "note"), (Cells{"leave at <door>", std::nullopt}));
  EXPECT_EQ(cells(typed, "flag"), (Cells{std::nullopt, std::nullopt}));  // another namespace

  auto names = read_xml_columns(source, input);
  // The probe lists child elements only, so the row's attributes are missing, and so is flag
  // because of its namespace.
  EXPECT_EQ(std::get<0>(names), (std::vector<std::string>{"customer", "note", "total"}));
}

TEST(XmlReader, NoDeclaredColumnsCountsRows) {
  TempDir dir;
  auto path = dir.write("r.xml", "<a><r/><r/><r/></a>");
  ReadOutput out = read_one(path, xml_source("r"), {});
  ASSERT_NE(out.as_read(), nullptr);
  // With no columns there is no cell to count, so the number of rows has to be carried on its own.
  EXPECT_EQ(out.as_read()->typed.num_rows(), 3);
  EXPECT_EQ(out.as_read()->typed.num_columns(), 0u);
}

// Rows of every shape the reader reads: attributes, nested elements, value tags, comments, CDATA,
// a row nested in a row, namespaced rows.
std::string xml_rows(int n) {
  std::string out = "<?xml version=\"1.0\"?>\n<root xmlns:p=\"urn:p\">\n";
  for (int i = 0; i < n; ++i) {
    const std::string id = std::to_string(i);
    // With row tag r and no namespace, a round of four adds five rows, since case 2 holds a row
    // inside a row: i=2 gives the ids 2 and 20. The r in the comment and the one in CDATA must not
    // count as rows.
    switch (i % 4) {
      case 0: out += "  <r kind=\"a\"><id>" + id + "</id><name> caf\xC3\xA9 </name></r>\n"; break;
      case 1: out += "  <!-- <r><id>x</id></r> --><p:r kind=\"b\"><id><v>" + id + "</v></id></p:r>\n"; break;
      case 2: out += "  <r><id>" + id + "</id><name><![CDATA[<r>]]></name><r><id>" + id + "0</id></r></r>\n"; break;
      case 3: out += "  <other><r kind=\"\"><name/></r></other>\n"; break;
    }
  }
  // The closing tag and its newline are 8 bytes. The morsel test cuts exactly these off to damage
  // the end, so a change here must be made there too.
  return out + "</root>\n";
}

TEST(XmlReader, MorselsOfEverySizeGiveTheWholeRead) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string bytes;
    // Whether the whole read with row tag r and no namespace gives an error.
    bool fails = false;
  };
  const std::string rows = xml_rows(30);
  // Cutting the last 8 bytes leaves root open. Then a wrong end tag, nothing at all, or the byte
  // FF, which cannot occur in UTF-8, comes after rows that were already readable, so an error can
  // surface late in a split read.
  const std::vector<Case> cases = {
      {"rows.xml", rows},
      // Failures after the rows: the whole read's FileReadError.
      {"late_parse_error.xml", rows.substr(0, rows.size() - 8) + "</r></root>", true},
      {"unclosed.xml", rows.substr(0, rows.size() - 8), true},
      {"late_bad_utf8.xml", rows.substr(0, rows.size() - 8) + "\xFF</root>", true},
      {"no_rows.xml", "<root><x/></root>", true},
  };
  const std::vector<ColumnConfig> declared = {col("id", "int"), col("name"), col("kind", "string", "@kind")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir.write(c.name, c.bytes);
    const size_t most = testing_read::expect_morsels_match_whole(xml_input_adapter(), xml_source("r"), path, declared);
    // Equal results alone would also hold if both ways failed on a good document, so the outcome
    // of the whole read is pinned separately.
    EXPECT_EQ(testing_read::whole_read(xml_input_adapter(), xml_source("r"), local_input(path), declared,
                                       std::nullopt, true, std::nullopt)
                  .error.has_value(),
              c.fails);
    if (!c.fails) {
      EXPECT_GT(most, 5u);
    }
    // Under urn:p only the p:r rows match, and their ids sit inside v, so this run also covers
    // splits where most row elements are skipped.
    testing_read::expect_morsels_match_whole(xml_input_adapter(), xml_source("r", std::string("urn:p"), "v"), path,
                                             declared);
  }
  auto path = dir.write("rows.xml", rows);
  testing_read::expect_morsels_match_whole(xml_input_adapter(), xml_source("r"), path, declared, std::string("upper"),
                                           false);
  // Without declared columns the pieces still have to add up to the same number of rows.
  testing_read::expect_morsels_match_whole(xml_input_adapter(), xml_source("r"), path, {});
  // Bad options and selectors, and files that do not open, are the whole read's.
  testing_read::expect_morsels_match_whole(xml_input_adapter(), xml_source(" "), path, declared);
  testing_read::expect_morsels_match_whole(xml_input_adapter(), xml_source("r"), path, {col("x", "string", "a//b")});
  testing_read::expect_morsels_match_whole(xml_input_adapter(), xml_source("r"), dir.path() / "absent.xml", declared);
}

// A document of several parser chunks: invalid UTF-8 in a later chunk after a parse error in an
// earlier one, and the reverse.
TEST(XmlReader, MorselsOfLargeDocumentsFailAsTheWholeRead) {
  TempDir dir;
  std::string rows = xml_rows(60000);
  // The damage goes in at one quarter and three quarters of the text. They lie half a document
  // apart, so more than three chunks guarantees that they fall into different chunks.
  ASSERT_GT(rows.size(), 3 * xml::XmlFileStream::kChunkBytes);
  const std::vector<ColumnConfig> declared = {col("id", "int"), col("name")};
  // The C3 byte starts a two-byte character that is never completed here, and </x> closes an
  // element that was not opened.
  std::string parse_then_utf8 = rows;
  parse_then_utf8.insert(rows.size() / 4, "</x>");
  parse_then_utf8.insert(rows.size() / 4 * 3, "\xC3");
  std::string utf8_then_parse = rows;
  // The later position is filled first, so the earlier one does not shift. In the block above the
  // second insert lands four bytes early, which does not matter at this distance.
  utf8_then_parse.insert(rows.size() / 4 * 3, "</x>");
  utf8_then_parse.insert(rows.size() / 4, "\xC3");
  for (const std::string& bytes : {rows, parse_then_utf8, utf8_then_parse}) {
    auto path = dir.write("large.xml", bytes);
    const auto whole = testing_read::whole_read(xml_input_adapter(), xml_source("r"), local_input(path), declared,
                                                std::nullopt, true, std::nullopt);
    // Only the undamaged text may be read, which keeps the comparisons below from passing on
    // shared failures.
    EXPECT_EQ(whole.error.has_value(), bytes != rows);
    // 100 << 10 is 102400 bytes, giving many small pieces, next to the default size. Neither may
    // change which of the two errors is reported.
    for (uint64_t target : {uint64_t(100) << 10, kDefaultMorselBytes}) {
      MorselOptions options;
      options.target_bytes = target;
      const auto got = testing_read::morsel_read(xml_input_adapter(), xml_source("r"), local_input(path), declared,
                                                 std::nullopt, true, options, std::nullopt);
      EXPECT_EQ(got.error, whole.error);
      EXPECT_EQ(got.typed, whole.typed);
      EXPECT_EQ(got.raw, whole.raw);
    }
  }
}

}  // namespace
}  // namespace vayl
