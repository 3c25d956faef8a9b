// Command-line helper of the CSV interoperability test (csv_interop_test.py):
//
//   csv_tool dump <path> <delimiter> <columns> <chunk_bytes>
//       reads <path> (header row, '"' quoting, "" as the null marker) with lib/formats/csv and
//       prints every row as a JSON array. <columns> is "-" (every column text, names from the
//       header) or name:type,... with types int64, float64, date, datetime, bool, text.
//       Values print as: integers and floats in their text forms, dates as days since
//       1970-01-01, datetimes as milliseconds since the epoch, booleans true/false, texts as they
//       are; null as null. <chunk_bytes> 0 lets the reader choose its byte ranges.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "lib/formats/csv/reader.h"
#include "lib/frame/compute.h"

using namespace vayl;
using frame::DataType;
using frame::TypeId;

namespace {

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(char(c));
    } else if (c < 0x20) {
      out.append(fmt::format("\\u{:04x}", unsigned(c)));
    } else {
      out.push_back(char(c));
    }
  }
  out.push_back('"');
}

bool parse_columns(const std::string& spec, std::vector<csv::CsvField>* out) {
  if (spec == "-") return true;
  std::stringstream ss(spec);
  std::string item;
  while (std::getline(ss, item, ',')) {
    auto colon = item.find(':');
    if (colon == std::string::npos) return false;
    std::string name = item.substr(0, colon), type = item.substr(colon + 1);
    DataType t;
    if (type == "int64") t = DataType::int64();
    else if (type == "float64") t = DataType::float64();
    else if (type == "date") t = DataType::date();
    else if (type == "datetime") t = DataType::datetime(frame::TimeUnit::Milli);
    else if (type == "bool") t = DataType::boolean();
    else if (type == "text") t = DataType::text();
    else return false;
    out->push_back({name, t});
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 || std::string(argv[1]) != "dump") {
    std::cerr << "usage: csv_tool dump <path> <delimiter> <columns> <chunk_bytes>\n";
    return 2;
  }
  csv::CsvReadOptions o;
  std::string delim = argv[3];
  o.delimiter = delim == "\\t" ? '\t' : delim[0];
  o.null_values = {""};
  if (!parse_columns(argv[4], &o.schema)) {
    std::cerr << "bad column list\n";
    return 2;
  }
  o.chunk_bytes = std::atoll(argv[5]);
  auto f = csv::read_csv_file(argv[2], o);
  if (!f.ok()) {
    std::cerr << f.error().display() << "\n";
    return 1;
  }
  std::string line;
  for (int64_t r = 0; r < f->num_rows(); ++r) {
    line.assign(1, '[');
    for (size_t c = 0; c < f->num_columns(); ++c) {
      const auto& col = f->column(c);
      if (c) line.push_back(',');
      if (col.is_null(r)) {
        line.append("null");
        continue;
      }
      switch (col.type().id) {
        case TypeId::Date: append_json_string(line, std::to_string(col.value<int32_t>(r))); break;
        case TypeId::Datetime: append_json_string(line, std::to_string(col.value<int64_t>(r))); break;
        default: append_json_string(line, frame::value_to_text(col, r).value_or("")); break;
      }
    }
    line.append("]\n");
    std::fputs(line.c_str(), stdout);
  }
  return 0;
}
