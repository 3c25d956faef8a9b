// Helpers for the configuration reader tests: parse a YAML snippet and run one reader over it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "engine/core/core_error.h"
#include "engine/config/yaml.h"

namespace vayl::testing_config {

// The single document of `yaml` (a failure of the test when it does not parse to one document).
inline YamlNode doc(const std::string& yaml) {
  auto docs = parse_yaml_text(yaml);
  if (!docs.ok()) {
    ADD_FAILURE() << "YAML did not parse: " << docs.error().display() << "\n" << yaml;
    return YamlNode{};
  }
  if (docs->size() != 1) {
    ADD_FAILURE() << "expected one document in:\n" << yaml;
    return YamlNode{};
  }
  return std::move((*docs)[0]);
}

// The value of key `key` in the document `yaml` (for readers that take a key's value node).
inline YamlNode value_of(const std::string& yaml, const std::string& key) {
  YamlNode d = doc(yaml);
  for (YamlEntry& e : d.entries) {
    if (e.key.text == key) return std::move(e.value);
  }
  ADD_FAILURE() << "no key " << key << " in:\n" << yaml;
  return YamlNode{};
}

// The message of a failed result, "" for a success. Every reader failure must be a Config error
// without entity and rule.
template <class R>
std::string message_of(const R& result) {
  if (result.ok()) return "";
  const CoreError* core = core_error_of(result.error());
  EXPECT_NE(core, nullptr) << result.error().display();
  if (core != nullptr) {
    EXPECT_EQ(core->kind(), CoreErrorKind::Config);
    EXPECT_FALSE(core->entity().has_value());
    EXPECT_FALSE(core->rule().has_value());
  }
  return result.error().display();
}

// One row of a table of reader cases: a YAML snippet and the message it must fail with ("" when it
// must be accepted).
struct ReaderCase {
  const char* yaml;
  const char* message;
};

}  // namespace vayl::testing_config
