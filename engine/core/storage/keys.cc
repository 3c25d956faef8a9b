/*
 * Builds and edits slash-separated storage keys as plain text, without consulting any storage. The
 * joining functions trim outer slashes from the base, so one slash separates it from the name and
 * an empty base adds none. output_key and sibling_key also use is_file_like to decide whether the
 * base names a file or a folder.
 */
#include "engine/core/storage/keys.h"

#include <fmt/format.h>

namespace vayl {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

std::string_view last_component(std::string_view path) {
  while (!path.empty() && is_separator(path.back())) path.remove_suffix(1);
  size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace

std::string_view trim_slashes(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

bool is_file_like(std::string_view path) {
  std::string_view name = last_component(path);
  if (name == "." || name == "..") return false;
  size_t dot = name.rfind('.');
  // The dot must not come first: "data.csv" counts as a file, ".env" and "data" don't. Only the
  // text is examined, so "v1.2" counts too.
  return dot != std::string_view::npos && dot > 0;
}

std::string join_key(std::string_view base, std::string_view name) {
  std::string_view trimmed = trim_slashes(base);
  if (trimmed.empty()) return std::string(name);
  return fmt::format("{}/{}", trimmed, name);
}

std::string output_key(std::string_view base, std::string_view name) {
  std::string_view trimmed = trim_slashes(base);
  if (trimmed.empty()) return std::string(name);
  // A file-like base is already the full key and name is ignored: "/out/a.csv" gives "out/a.csv".
  if (is_file_like(trimmed)) return std::string(trimmed);
  return fmt::format("{}/{}", trimmed, name);
}

std::string sibling_key(std::string_view base, std::string_view name) {
  std::string_view trimmed = trim_slashes(base);
  std::string_view parent = trimmed;
  if (is_file_like(trimmed)) {
    size_t slash = trimmed.rfind('/');
    // Drops the file part: "out/a.csv" with "b.csv" gives "out/b.csv", while a bare "a.csv" leaves
    // no parent and gives "b.csv".
    parent = slash == std::string_view::npos ? std::string_view() : trimmed.substr(0, slash);
  }
  return join_key(parent, name);
}

std::string output_file_name(std::string_view stem, std::string_view suffix,
                             std::string_view extension) {
  while (extension.starts_with('.')) extension.remove_prefix(1);
  if (suffix.empty()) return fmt::format("{}.{}", stem, extension);
  return fmt::format("{}{}.{}", stem, suffix, extension);
}

std::string truncate_utf8(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // text[cut] is in range because text is longer than max_bytes here. For "aé", three bytes, and a
  // limit of 2, the cut steps back to 1 and the result is "a".
  size_t cut = max_bytes;
  // Step back over continuation bytes so that no character is split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

std::string normalize_slashes(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  // Trimming comes after the conversion so that outer backslashes go too: "\a\b\" becomes "a/b".
  return std::string(trim_slashes(out));
}

std::string join_path_parts(std::string_view a, std::string_view b) {
  a = trim_slashes(a);
  b = trim_slashes(b);
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return fmt::format("{}/{}", a, b);
}

}  // namespace vayl
