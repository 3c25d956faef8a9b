// Command-line helper of the checks interoperability test (checks_interop_test.py):
//
//   checks_tool hash <accelerated|portable>
//       reads lines from standard input: first the key (hex digits, or "-" for plain SHA-256),
//       then one value per line (hex digits of its bytes, or "-" for null); masks them as one
//       text column with the hash strategy (so the column kernel, its chunks and its pairs of
//       values are what is checked) and prints one line per value: the 64 hexadecimal digits of
//       its digest, or "-" for null. "portable" forces the block function without the CPU's SHA
//       extensions.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "engine/checks/pii.h"
#include "lib/base/sha256.h"
#include "lib/frame/column.h"
#include "lib/frame/frame.h"

using namespace vayl;

namespace {

std::optional<std::string> from_hex(const std::string& line) {
  if (line == "-") return std::nullopt;
  std::string out;
  for (size_t i = 0; i + 1 < line.size(); i += 2) out.push_back(char(std::stoi(line.substr(i, 2), nullptr, 16)));
  return out;
}

int hash(bool accelerated) {
  sha256_use_accelerated(accelerated);
  std::string line;
  if (!std::getline(std::cin, line)) return 2;
  PiiColumnConfig config;
  config.name = "v";
  config.strategy = PiiStrategy::Hash;
  config.key = from_hex(line);
  std::vector<std::optional<std::string>> values;
  while (std::getline(std::cin, line)) values.push_back(from_hex(line));
  frame::Frame f({"v"}, {frame::make_text_column(values)});
  Status s = apply_pii_masking(f, {config}, {});
  if (!s.ok()) {
    std::cerr << s.error().display() << "\n";
    return 1;
  }
  const frame::Column& c = *f.find("v");
  std::string out;
  for (int64_t i = 0; i < c.length(); ++i) {
    out.append(c.is_null(i) ? std::string_view("-") : c.text(i));
    out.push_back('\n');
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "hash" && argc == 3) return hash(std::string(argv[2]) != "portable");
  std::cerr << "usage: checks_tool hash <accelerated|portable>\n";
  return 2;
}
