// The building blocks of every configuration section reader: key tables, typed value readers and
// the naming of list items in messages.
//
// A reader receives a section path (root, storages.definitions, source.options ...); the key path
// of a key is "{section}.{key}". Every failure is a CoreError of kind Config, entity and rule
// absent, with one of these messages:
//   "expected map at {}"  "expected array at {}"  "expected string at {}"
//   "expected string key at {}"  "unknown field {}.{}"  "missing required field {}.{}"
//   "expected boolean at {}.{}"  "expected integer at {}.{}"  "expected positive integer at {}.{}"
// Typed reading of one key decides in this order: absent; null or bad value (absent for the
// optional readers, passed on by required_field); the expected kind; anything else fails.
//
// Threading: pure functions. Returned node pointers point into the caller's tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/config/yaml.h"
#include "lib/base/result.h"

namespace vayl {

// An ordered list of allowed keys, compared exactly (case-sensitive).
using KeyTable = std::initializer_list<std::string_view>;

// Walks the entries in document order; the first key that is not a string fails with
// "expected string key at {section}", the first string key outside `keys` with
// "unknown field {section}.{key}". Values are not looked at. REQUIRES: mapping.is_mapping().
Status check_allowed_keys(const YamlNode& mapping, std::string_view section, KeyTable keys);

// The value of the string key `key`, or nullptr when absent (a null value gives the null node).
// Returns nullptr for a node that is not a mapping.
const YamlNode* map_get(const YamlNode& mapping, std::string_view key);

// OK when the node is a mapping / a sequence, else "expected map at {path}" /
// "expected array at {path}".
Status expect_map(const YamlNode& node, std::string_view path);
Status expect_array(const YamlNode& node, std::string_view path);

// A copy of the text of a String node, else "expected string at {path}" (integers, reals,
// booleans and nulls fail too).
Result<std::string> expect_string(const YamlNode& node, std::string_view path);

// The value node (null included), else "missing required field {section}.{key}".
Result<const YamlNode*> required_field(const YamlNode& mapping, std::string_view key,
                                       std::string_view section);
// required_field, then expect_string / expect_array at the key path.
Result<std::string> required_string(const YamlNode& mapping, std::string_view key,
                                    std::string_view section);
Result<const YamlNode*> required_array(const YamlNode& mapping, std::string_view key,
                                       std::string_view section);

// Nothing when absent, null or bad value; otherwise the typed value or the kind's message.
Result<std::optional<std::string>> optional_string(const YamlNode& mapping, std::string_view key,
                                                   std::string_view section);
Result<std::optional<bool>> optional_bool(const YamlNode& mapping, std::string_view key,
                                          std::string_view section);
// Zero and above; a negative integer fails with "expected positive integer at {}.{}", any other
// kind (a real, a text of digits, a boolean) with "expected integer at {}.{}".
Result<std::optional<std::uint64_t>> optional_u64(const YamlNode& mapping, std::string_view key,
                                                  std::string_view section);
// A sequence of strings, in document order with duplicates; items are named "{key path}[{i}]".
// An empty sequence gives an empty list (not nothing).
Result<std::optional<std::vector<std::string>>> optional_string_list(const YamlNode& mapping,
                                                                     std::string_view key,
                                                                     std::string_view section);

// Reads `storage`, then `filesystem` (another spelling of it), with optional_string at `section`;
// when both give a text: "{section}.storage and {section}.filesystem are mutually exclusive".
Result<std::optional<std::string>> read_storage_spelling(const YamlNode& mapping,
                                                         std::string_view section);

// The `env.vars` block: a mapping whose keys and values are all strings; failures name env.vars.
Result<std::unordered_map<std::string, std::string>> parse_env_vars_map(const YamlNode& node);

// The text of the node's `name` key when the node is a mapping and that value is a string.
std::optional<std::string> entity_name_hint(const YamlNode& node);

// A new Config error for item `index` of `entities`: "entities[{}]: {}" or, with a known name,
// "entities[{}] (entity.name={}): {}" (the inner error's display text last).
Error wrap_entity_error(std::size_t index, const std::optional<std::string>& name, Error inner);
// A new Config error "schema.columns[{}]: {}".
Error wrap_column_error(std::size_t index, Error inner);
// A new Config error "{list_path}[{index}]: {inner}", the shape of every wrapped list item.
Error wrap_item_error(std::string_view list_path, std::size_t index, const Error& inner);

// `text` trimmed of Unicode white space with its ASCII letters lower-cased: how the readers prepare
// the words they match loosely (write modes, incremental modes, evolution modes, PII strategies).
std::string fold_config_word(std::string_view text);

// Reads every item of the sequence `array` with `read_item` (item node -> Result<T>), in order;
// the first failure becomes wrap_item_error(list_path, index, failure).
template <class T, class ReadItem>
Result<std::vector<T>> read_wrapped_items(const YamlNode& array, std::string_view list_path,
                                          ReadItem read_item) {
  std::vector<T> out;
  out.reserve(array.items.size());
  for (std::size_t i = 0; i < array.items.size(); ++i) {
    Result<T> item = read_item(array.items[i]);
    if (!item.ok()) return wrap_item_error(list_path, i, item.error());
    out.push_back(std::move(item).value());
  }
  return out;
}

// "{section}.{key}".
std::string key_path(std::string_view section, std::string_view key);

}  // namespace vayl
