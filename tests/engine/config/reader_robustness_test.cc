// Damaged configurations: truncations and byte substitutions of the complete fixture must each end
// in a configuration or an error with a message, never in a crash (run under the sanitizers in CI).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/config/root_reader.h"
#include "engine/config/yaml.h"

namespace vayl {
namespace {

std::string fixture_text() {
  std::ifstream in(std::filesystem::path(VAYL_FIXTURES_DIR) / "config" / "full" / "config.yaml",
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads `text` as the root reader would, up to the template step.
void read_all_the_way(const std::string& text, size_t& ok, size_t& failed) {
  auto docs = parse_yaml_text(text);
  if (!docs.ok()) {
    EXPECT_FALSE(docs.error().display().empty());
    ++failed;
    return;
  }
  for (const YamlNode& d : *docs) {
    auto config = parse_root_document(d);
    if (config.ok()) {
      ++ok;
    } else {
      EXPECT_FALSE(config.error().display().empty());
      ++failed;
    }
  }
}

TEST(ConfigReaderRobustness, TruncationsAndSubstitutionsNeverCrash) {
  const std::string text = fixture_text();
  ASSERT_GT(text.size(), 1000u);
  size_t ok = 0;
  size_t failed = 0;
  for (size_t cut = 0; cut < text.size(); cut += 7) read_all_the_way(text.substr(0, cut), ok, failed);

  const char replacements[] = {':', '[', '{', '}', ']', '\n', ' ', '&', '*', '!', '"', '\'',
                               '-', '|', '>', '?', '#', '\t', '%', '@', ',', '\\', '\0', '~'};
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < 1500; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::string mutated = text;
    size_t edits = 1 + state % 3;
    for (size_t e = 0; e < edits; ++e) {
      size_t pos = (state >> (8 * e)) % mutated.size();
      mutated[pos] = replacements[(state >> (20 + 5 * e)) % sizeof replacements];
    }
    read_all_the_way(mutated, ok, failed);
  }
  // Both outcomes occur: the table of damages is not all harmless, nor all fatal.
  EXPECT_GT(ok, 0u);
  EXPECT_GT(failed, 0u);
}

}  // namespace
}  // namespace vayl
