/*
 * Reads typed values out of parsed YAML mappings for the section readers and words their failures
 * as Config errors. Lookups go through map_get: the required readers turn its nullptr into a
 * missing-field error, while the optional readers go through present_value, which also treats a
 * null or bad value as nothing. No state is kept between calls, and keys are not ticked off as
 * they are read, so check_allowed_keys has to be called separately to reject unknown ones. Errors
 * met inside a list item are rewrapped by the wrap functions, which put the item's position in
 * front of the inner message.
 */
#include "engine/config/value_readers.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/core/core_error.h"
#include "lib/base/text.h"

namespace vayl {

std::string key_path(std::string_view section, std::string_view key) {
  return fmt::format("{}.{}", section, key);
}

// Trimming and folding together make "  OverWrite " compare equal to "overwrite"; letters outside
// ASCII keep their case.
std::string fold_config_word(std::string_view text) { return ascii_lower(trim_unicode(text)); }

// This is what catches a misspelled key: the optional readers would report it as absent and the
// setting would be silently dropped. Both tests run on one entry before the next, so for an
// unknown key followed by the key 1, the unknown field is the one reported.
Status check_allowed_keys(const YamlNode& mapping, std::string_view section, KeyTable keys) {
  for (const YamlEntry& entry : mapping.entries) {
    if (!entry.key.is_string()) return core_config(fmt::format("expected string key at {}", section));
    if (std::find(keys.begin(), keys.end(), std::string_view(entry.key.text)) == keys.end()) {
      return core_config(fmt::format("unknown field {}.{}", section, entry.key.text));
    }
  }
  return ok_status();
}

const YamlNode* map_get(const YamlNode& mapping, std::string_view key) {
  for (const YamlEntry& entry : mapping.entries) {
    // The kind test matters because a parsed integer key keeps its source text: the key 1 has the
    // text "1" and would otherwise match a lookup for "1". The first match wins; trees from
    // parse_yaml_text hold no repeated keys.
    if (entry.key.is_string() && entry.key.text == key) return &entry.value;
  }
  return nullptr;
}

Status expect_map(const YamlNode& node, std::string_view path) {
  if (node.is_mapping()) return ok_status();
  return core_config(fmt::format("expected map at {}", path));
}

Status expect_array(const YamlNode& node, std::string_view path) {
  if (node.is_array()) return ok_status();
  return core_config(fmt::format("expected array at {}", path));
}

Result<std::string> expect_string(const YamlNode& node, std::string_view path) {
  if (node.is_string()) return node.text;
  return core_config(fmt::format("expected string at {}", path));
}

Result<const YamlNode*> required_field(const YamlNode& mapping, std::string_view key,
                                       std::string_view section) {
  const YamlNode* value = map_get(mapping, key);
  // Only absence fails here. For `name:` with nothing after it the null node is returned, so
  // required_string goes on to report "expected string" rather than a missing field.
  if (value == nullptr) return core_config(fmt::format("missing required field {}.{}", section, key));
  return value;
}

Result<std::string> required_string(const YamlNode& mapping, std::string_view key,
                                    std::string_view section) {
  VAYL_ASSIGN_OR_RETURN(const YamlNode* value, required_field(mapping, key, section));
  if (value->is_string()) return value->text;  // the key path is only built for a message
  return expect_string(*value, key_path(section, key));
}

Result<const YamlNode*> required_array(const YamlNode& mapping, std::string_view key,
                                       std::string_view section) {
  VAYL_ASSIGN_OR_RETURN(const YamlNode* value, required_field(mapping, key, section));
  // Only the kind is checked: an empty sequence passes, so a caller that needs at least one item
  // has to test for that itself.
  VAYL_TRY(expect_array(*value, key_path(section, key)));
  return value;
}

namespace {

// The value node when present and neither null nor a bad value.
const YamlNode* present_value(const YamlNode& mapping, std::string_view key) {
  const YamlNode* value = map_get(mapping, key);
  // A key with nothing after it (`limit:`) parses as null and so reads the same as a key that was
  // left out.
  if (value == nullptr || value->is_null_or_bad()) return nullptr;
  return value;
}

}  // namespace

Result<std::optional<std::string>> optional_string(const YamlNode& mapping, std::string_view key,
                                                   std::string_view section) {
  const YamlNode* value = present_value(mapping, key);
  if (value == nullptr) return std::optional<std::string>();
  if (value->is_string()) return std::optional<std::string>(value->text);
  // The string case has returned already, so expect_string is bound to fail here; it is called for
  // its message, and take_error carries the error over to this function's result type.
  return expect_string(*value, key_path(section, key)).take_error();
}

Result<std::optional<bool>> optional_bool(const YamlNode& mapping, std::string_view key,
                                          std::string_view section) {
  const YamlNode* value = present_value(mapping, key);
  if (value == nullptr) return std::optional<bool>();
  if (value->kind != YamlKind::Boolean) {
    return core_config(fmt::format("expected boolean at {}.{}", section, key));
  }
  return std::optional<bool>(value->boolean);
}

Result<std::optional<std::uint64_t>> optional_u64(const YamlNode& mapping, std::string_view key,
                                                  std::string_view section) {
  const YamlNode* value = present_value(mapping, key);
  if (value == nullptr) return std::optional<std::uint64_t>();
  if (value->kind != YamlKind::Integer) {
    return core_config(fmt::format("expected integer at {}.{}", section, key));
  }
  // Must come before the cast, which would turn -1 into 18446744073709551615. The upper limit is
  // that of the signed field, 9223372036854775807; the YAML parser types larger whole numbers as
  // reals, so they fail the kind test above.
  if (value->integer < 0) {
    return core_config(fmt::format("expected positive integer at {}.{}", section, key));
  }
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(value->integer));
}

Result<std::optional<std::vector<std::string>>> optional_string_list(const YamlNode& mapping,
                                                                     std::string_view key,
                                                                     std::string_view section) {
  using List = std::optional<std::vector<std::string>>;
  const YamlNode* value = present_value(mapping, key);
  if (value == nullptr) return List();
  std::string path = key_path(section, key);
  VAYL_TRY(expect_array(*value, path));
  std::vector<std::string> out;
  out.reserve(value->items.size());
  for (std::size_t i = 0; i < value->items.size(); ++i) {
    const YamlNode& item = value->items[i];
    // Positions count from 0: in section source, `keys: [id, 7]` fails with "expected string at
    // source.keys[1]". A null item fails as well, although a null in place of the whole list
    // counts as absent.
    if (!item.is_string()) return expect_string(item, fmt::format("{}[{}]", path, i)).take_error();
    out.push_back(item.text);
  }
  return List(std::move(out));
}

Result<std::optional<std::string>> read_storage_spelling(const YamlNode& mapping,
                                                         std::string_view section) {
  VAYL_ASSIGN_OR_RETURN(std::optional<std::string> storage,
                        optional_string(mapping, "storage", section));
  VAYL_ASSIGN_OR_RETURN(std::optional<std::string> filesystem,
                        optional_string(mapping, "filesystem", section));
  if (storage && filesystem) {
    return core_config(fmt::format("{0}.storage and {0}.filesystem are mutually exclusive", section));
  }
  // With `storage: null` and `filesystem: raw` the result is "raw", since a null reads as absent
  // and does not trip the exclusion above. When neither is given, the empty filesystem value is
  // returned.
  return storage ? std::move(storage) : std::move(filesystem);
}

Result<std::unordered_map<std::string, std::string>> parse_env_vars_map(const YamlNode& node) {
  constexpr std::string_view kPath = "env.vars";
  VAYL_TRY(expect_map(node, kPath));
  std::unordered_map<std::string, std::string> out;
  out.reserve(node.entries.size());
  for (const YamlEntry& entry : node.entries) {
    VAYL_ASSIGN_OR_RETURN(std::string name, expect_string(entry.key, kPath));
    // Values are not converted, so `PORT: 8080` fails and has to be written `PORT: "8080"`. The
    // message names env.vars but not the variable.
    VAYL_ASSIGN_OR_RETURN(std::string value, expect_string(entry.value, kPath));
    out.insert_or_assign(std::move(name), std::move(value));
  }
  return out;
}

// Works on the raw node and never fails, so a name can still be found for wrap_entity_error when
// the entity itself could not be read.
std::optional<std::string> entity_name_hint(const YamlNode& node) {
  if (!node.is_mapping()) return std::nullopt;
  const YamlNode* name = map_get(node, "name");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  return name->text;
}

Error wrap_entity_error(std::size_t index, const std::optional<std::string>& name, Error inner) {
  if (name) {
    // The inner error is flattened to its display text, so its own type does not survive. Index 2
    // named orders gives "entities[2] (entity.name=orders): " followed by that text.
    return core_config(fmt::format("entities[{}] (entity.name={}): {}", index, *name, inner.display()));
  }
  return core_config(fmt::format("entities[{}]: {}", index, inner.display()));
}

Error wrap_item_error(std::string_view list_path, std::size_t index, const Error& inner) {
  return core_config(fmt::format("{}[{}]: {}", list_path, index, inner.display()));
}

Error wrap_column_error(std::size_t index, Error inner) {
  // Wraps nest: passing this result to wrap_entity_error gives "entities[0]: schema.columns[3]:
  // ...", outermost position first.
  return wrap_item_error("schema.columns", index, inner);
}

}  // namespace vayl
