// Temporary: the storage layer's input records until engine/io/storage provides them.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
namespace vayl {
// The optional fields keep "not known" apart from a real value: an absent size differs from a size
// of 0.
struct InputFile {
  std::optional<std::uint64_t> size;
  std::string uri;
  std::string file_name;
  std::string stem;
  std::optional<std::string> last_modified;
  // Compares member by member, so two records with absent sizes match, while an absent size and a
  // size of 0 do not.
  bool operator==(const InputFile&) const = default;
};
struct LocalInputFile {
  InputFile file;
  std::filesystem::path local_path;
  bool downloaded = false;
};
struct LocalInputPaths { std::vector<std::filesystem::path> paths; bool from_pattern = false; };
}
#include "lib/base/result.h"
#include "engine/config/model.h"
#include <string_view>
namespace vayl {
inline Result<std::vector<std::string>> input_suffixes_for_format(std::string_view f) {
  if (f == "json") return std::vector<std::string>{".json", ".jsonl", ".ndjson", ".djson"};
  if (f == "fixed") return std::vector<std::string>{".txt", ".fw"};
  return Error::message("unsupported");
}
// Makes a glob that matches a suffix in either letter case by turning each letter into a
// two-letter class: ".fw" becomes "*.[fF][wW]". Characters that are not letters, such as the dot,
// are copied as they are.
inline std::string suffix_glob_pattern(std::string_view s) {
  std::string out = "*";
  for (char c : s) { if (std::isalpha((unsigned char)c)) { out += '['; out += char(std::tolower(c)); out += char(std::toupper(c)); out += ']'; } else out += c; }
  return out;
}
inline Result<std::vector<std::string>> input_glob_patterns_for_format(std::string_view f) {
  // An unsupported format returns its error here, before a pattern is built.
  VAYL_ASSIGN_OR_RETURN(auto s, input_suffixes_for_format(f));
  std::vector<std::string> out; for (auto& x : s) out.push_back(suffix_glob_pattern(x)); return out;
}
inline Result<LocalInputPaths> resolve_local_inputs(const std::filesystem::path&, std::string_view, const SourceConfig&, std::string_view, const std::vector<std::string>&) {
  return Error::message("stub");
}
}
