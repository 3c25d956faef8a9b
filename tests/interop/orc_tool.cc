// Command-line helper of the ORC interoperability tests (orc_interop_test.py):
//
//   orc_tool dump <path> [col,col,...]
//       reads <path> with our reader (all columns, or those named) and prints every row as a JSON
//       object of the frame's text forms (null stays null; nested columns are their text)
//   orc_tool types <path>
//       prints the frame type of every column, one per line
//   orc_tool stripes <path>
//       prints the number of stripes and of rows
#include <iostream>
#include <sstream>
#include <string>

#include "lib/formats/json/writer.h"
#include "lib/formats/orc/reader.h"
#include "lib/frame/compute.h"

using namespace vayl;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: orc_tool dump|types|stripes <path> [columns]\n";
    return 2;
  }
  std::string cmd = argv[1];
  auto reader = orc::OrcReader::open(std::string(argv[2]));
  if (!reader.ok()) {
    std::cerr << reader.error().display() << "\n";
    return 1;
  }
  if (cmd == "stripes") {
    std::cout << (*reader)->num_stripes() << " " << (*reader)->num_rows() << "\n";
    return 0;
  }
  std::optional<std::vector<std::string>> columns;
  if (argc > 3) {
    columns.emplace();
    std::stringstream ss(argv[3]);
    for (std::string c; std::getline(ss, c, ',');) columns->push_back(c);
  }
  auto frame = (*reader)->read(columns);
  if (!frame.ok()) {
    std::cerr << frame.error().display() << "\n";
    return 1;
  }
  if (cmd == "types") {
    for (size_t c = 0; c < frame->num_columns(); ++c) std::cout << frame->name(c) << " " << frame->column(c).type().to_string() << "\n";
    return 0;
  }
  std::string line;
  for (int64_t r = 0; r < frame->num_rows(); ++r) {
    line = "{";
    for (size_t c = 0; c < frame->num_columns(); ++c) {
      if (c) line += ", ";
      json::append_string(line, frame->name(c));
      line += ": ";
      std::optional<std::string> v = frame::value_to_text(frame->column(c), r);
      if (v) {
        json::append_string(line, *v);
      } else {
        line += "null";
      }
    }
    line += "}\n";
    std::cout << line;
  }
  return 0;
}
