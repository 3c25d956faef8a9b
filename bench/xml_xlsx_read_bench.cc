// XML and XLSX inputs to typed frames (raw frame kept, as the pipeline reads): rows per second of
// read_xml_inputs and read_xlsx_inputs over generated files of 200000 rows and eight columns
// (XML with an attribute, a nested path and a namespace-free row tag; XLSX with shared strings,
// numbers, booleans and a date-styled column).
//
//   build-*/bench/xml_xlsx_read_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/io/read/read_output.h"
#include "engine/io/read/xlsx_reader.h"
#include "engine/io/read/xml_reader.h"

#include "bench/read_bench_util.h"

namespace {

// Both generators and both items-per-second figures use this count. Generated files are reused
// whenever they exist, so after a change here the old ones must be deleted, or the rates will be
// computed for a row count the files don't have.
constexpr int kRows = 200000;

using vayl::bench::bench_dir;
using vayl::bench::column;
using vayl::bench::input_at;

std::filesystem::path write_xml() {
  auto path = bench_dir() / "rows.xml";
  // Only existence is checked, not content, so an edit to the rows below takes effect only once
  // the old file is removed.
  if (std::filesystem::exists(path)) return path;
  std::mt19937_64 rng(7);
  std::ofstream out(path, std::ios::binary);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rows>\n";
  for (int i = 0; i < kRows; ++i) {
    // The month digit is 1 to 9 and the day is 10 to 18, so each date is valid and two-digit
    // padded, from 2024-01-10 to 2024-09-18. The kind attribute and the nested city are what the
    // "@kind" and "address/city" selectors of BM_XmlRead pick up.
    out << "  <row kind=\"" << ((rng() & 1) ? "a" : "b") << "\"><id>" << i << "</id><qty>" << rng() % 1000
        << "</qty><price>" << double(rng() % 100000) / 100 << "</price><active>" << ((rng() & 1) ? "true" : "false")
        << "</active><day>2024-0" << 1 + rng() % 9 << "-1" << rng() % 9 << "</day><name>customer " << rng() % 50000
        << "</name><address><city>Zurich</city><zip>80" << rng() % 100 << "</zip></address></row>\n";
  }
  out << "</rows>\n";
  return path;
}

// libzip reads the bytes only when the archive is closed: they are kept until then.
void add_part(zip_t* z, const char* name, std::string bytes) {
  // Each string has its own heap object because growing the vector may move its elements, and
  // moving a short string changes the address of its bytes, which libzip still points to.
  static std::vector<std::unique_ptr<std::string>> kept;
  kept.push_back(std::make_unique<std::string>(std::move(bytes)));
  // The final 0 tells libzip not to free the buffer, which stays owned by `kept`.
  zip_source_t* src = zip_source_buffer(z, kept.back()->data(), kept.back()->size(), 0);
  zip_file_add(z, name, src, ZIP_FL_OVERWRITE);
}

std::filesystem::path write_xlsx() {
  auto path = bench_dir() / "rows.xlsx";
  if (std::filesystem::exists(path)) return path;
  std::mt19937_64 rng(7);
  const std::string ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  std::string sheet = "<worksheet xmlns=\"" + ns + "\"><sheetData>";
  sheet += "<row r=\"1\">";
  const char* names[] = {"id", "qty", "price", "active", "day", "name", "city", "zip"};
  // Cells of type "s" hold an index into the shared strings, so 0 to 7 must match the order in
  // which `names` opens that table below.
  for (int c = 0; c < 8; ++c) sheet += "<c t=\"s\"><v>" + std::to_string(c) + "</v></c>";
  sheet += "</row>";
  for (int i = 0; i < kRows; ++i) {
    // Row numbers start at 2 because the header is row 1. Cells carry no reference of their own,
    // so their order alone gives the column. Customer names use shared strings 8 to 1007, just
    // after the eight headers. Style 1 turns the serials 45000 to 45399 into dates, from
    // 2023-03-15 to 2024-04-17.
    sheet += "<row r=\"" + std::to_string(i + 2) + "\"><c><v>" + std::to_string(i) + "</v></c><c><v>" +
             std::to_string(rng() % 1000) + "</v></c><c><v>" + std::to_string(double(rng() % 100000) / 100) +
             "</v></c><c t=\"b\"><v>" + std::to_string(rng() & 1) + "</v></c><c s=\"1\"><v>" +
             std::to_string(45000 + rng() % 400) + "</v></c><c t=\"s\"><v>" + std::to_string(8 + rng() % 1000) +
             "</v></c><c t=\"inlineStr\"><is><t>Zurich</t></is></c><c t=\"str\"><v>80" + std::to_string(rng() % 100) +
             "</v></c></row>";
  }
  sheet += "</sheetData></worksheet>";
  std::string sst = "<sst xmlns=\"" + ns + "\">";
  for (const char* n : names) sst += std::string("<si><t>") + n + "</t></si>";
  // The 1000 entries here must cover the range of `8 + rng() % 1000` in the sheet, or cells would
  // point past the table.
  for (int k = 0; k < 1000; ++k) sst += "<si><t>customer " + std::to_string(k) + "</t></si>";
  sst += "</sst>";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  add_part(z, "xl/workbook.xml",
           "<workbook xmlns=\"" + ns +
               "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
               "<sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>");
  // Resolves the rId1 used by the workbook's sheet element; the target is relative to the xl
  // directory.
  add_part(z, "xl/_rels/workbook.xml.rels",
           "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
           "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
           "worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>");
  add_part(z, "xl/worksheets/sheet1.xml", sheet);
  add_part(z, "xl/sharedStrings.xml", sst);
  // Cell styles are positions in this list: s="1" selects the second entry, whose format 14 is a
  // built-in date format.
  add_part(z, "xl/styles.xml", "<styleSheet xmlns=\"" + ns + "\"><cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/>"
                               "</cellXfs></styleSheet>");
  // The archive is compressed and written here, so this must come before the path is handed to a
  // reader.
  zip_close(z);
  return path;
}

// The input is generated before the timing loop, so only reading is measured. The zip element is
// left undeclared, while the other eight values are declared with their types.
void BM_XmlRead(benchmark::State& state) {
  auto input = input_at(write_xml());
  vayl::SourceConfig source;
  source.format = "xml";
  source.options.row_tag = "row";
  std::vector<vayl::ColumnConfig> declared = {
      column("id", "int"),        column("qty", "int32"),           column("price", "float"),
      column("active", "bool"),   column("day", "date"),            column("name", "string"),
      column("city", "string", "address/city"), column("kind", "string", "@kind")};
  for (auto _ : state) {
    auto out = vayl::read_xml_inputs(source, {input}, declared, std::nullopt, true);
    if (!out.ok() || !(*out)[0].is_read()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * int64_t(std::filesystem::file_size(input.local_path)));
}
BENCHMARK(BM_XmlRead)->Unit(benchmark::kMillisecond);

void BM_XlsxRead(benchmark::State& state) {
  auto input = input_at(write_xlsx());
  vayl::SourceConfig source;
  source.format = "xlsx";
  // Three of the sheet's eight columns are declared, so the typed part covers an integer, a float
  // and a boolean; the date-styled and string columns are not among them.
  std::vector<vayl::ColumnConfig> declared = {column("id", "int"), column("price", "float"), column("active", "bool")};
  for (auto _ : state) {
    auto out = vayl::read_xlsx_inputs(source, {input}, declared, std::nullopt, true);
    if (!out.ok()) {
      state.SkipWithError(out.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_XlsxRead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
