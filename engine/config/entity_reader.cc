/*
 * Turns the YAML node of one entity into an EntityConfig, section by section. parse_entity_config
 * checks the node's shape and keys, reads the plain fields itself, and hands metadata, state and
 * source to the parsers here and the remaining sections to other readers. Every step can return
 * early, in which case the partly filled result is dropped. Source options are laid over defaults
 * that depend on the format, so the format has to be read before them.
 */
#include "engine/config/entity_reader.h"

#include <fmt/format.h>

#include "engine/core/core_error.h"
#include "engine/config/schema_reader.h"
#include "engine/config/sink_reader.h"
#include "engine/config/value_readers.h"

namespace vayl {
namespace {

// Passed to check_allowed_keys before any field is read, so a key added to parse_entity_config has
// to be listed here too.
const KeyTable kEntityKeys = {"name",   "metadata", "domain", "incremental_mode", "state",
                                  "source", "sink",     "policy", "schema",           "pii"};
const KeyTable kSourceKeys = {"format", "path", "storage", "filesystem", "options", "cast_mode"};
// The order matches the reads in parse_source_options, and with it the order of the recorded keys.
// Keep the two in step when adding an option.
const KeyTable kSourceOptionKeys = {"header",    "separator",  "encoding", "null_values",
                                        "recursive", "glob",       "json_mode", "sheet",
                                        "header_row", "data_row",  "row_tag",  "namespace",
                                        "value_tag"};

// Replaces `field` with the value read, keeping the default when the key yields nothing.
// True when the key yielded a value.
template <class T>
bool take(std::optional<T>& field, std::optional<T> value) {
  // Tests for presence, not truth: a flag given as false is stored and counts as given.
  if (!value) return false;
  field = std::move(value);
  return true;
}
// For fields that hold a plain value. Argument deduction separates the two overloads: an optional
// field gives conflicting types for T here, and a plain field does not match the one above.
template <class T>
bool take(T& field, std::optional<T> value) {
  if (!value) return false;
  field = std::move(*value);
  return true;
}

// Lays the given options over `options` and lists, in table order, the keys that yielded a value.
Status parse_source_options(const YamlNode& node, SourceOptions& options, std::vector<std::string>& given) {
  constexpr std::string_view kPath = "source.options";
  // The node has to be known as a mapping before its keys can be checked.
  VAYL_TRY(expect_map(node, kPath));
  VAYL_TRY(check_allowed_keys(node, kPath, kSourceOptionKeys));
  // Shared by the reads of each type. Every read assigns the variable before take looks at it, so
  // a value left over or moved from an earlier key cannot reach the next option.
  std::optional<bool> flag;
  std::optional<std::string> text;
  std::optional<std::uint64_t> number;
  // take runs while the arguments are evaluated, so an option is stored before its key is
  // recorded. A key without a value changes neither `options` nor `given`.
  auto note = [&given](const char* key, bool taken) {
    if (taken) given.emplace_back(key);
  };
  VAYL_ASSIGN_OR_RETURN(flag, optional_bool(node, "header", kPath));
  note("header", take(options.header, flag));
  VAYL_ASSIGN_OR_RETURN(text, optional_string(node, "separator", kPath));
  note("separator", take(options.separator, std::move(text)));
  VAYL_ASSIGN_OR_RETURN(text, optional_string(node, "encoding", kPath));
  note("encoding", take(options.encoding, std::move(text)));
  VAYL_ASSIGN_OR_RETURN(std::optional<std::vector<std::string>> nulls,
                        optional_string_list(node, "null_values", kPath));
  note("null_values", take(options.null_values, std::move(nulls)));
  VAYL_ASSIGN_OR_RETURN(flag, optional_bool(node, "recursive", kPath));
  note("recursive", take(options.recursive, flag));
  VAYL_ASSIGN_OR_RETURN(text, optional_string(node, "glob", kPath));
  note("glob", take(options.glob, std::move(text)));
  VAYL_ASSIGN_OR_RETURN(text, optional_string(node, "json_mode", kPath));
  note("json_mode", take(options.json_mode, std::move(text)));
  VAYL_ASSIGN_OR_RETURN(text, optional_string(node, "sheet", kPath));
  note("sheet", take(options.sheet, std::move(text)));
  VAYL_ASSIGN_OR_RETURN(number, optional_u64(node, "header_row", kPath));
  note("header_row", take(options.header_row, number));
  VAYL_ASSIGN_OR_RETURN(number, optional_u64(node, "data_row", kPath));
  note("data_row", take(options.data_row, number));
  VAYL_ASSIGN_OR_RETURN(text, optional_string(node, "row_tag", kPath));
  note("row_tag", take(options.row_tag, std::move(text)));
  VAYL_ASSIGN_OR_RETURN(text, optional_string(node, "namespace", kPath));
  note("namespace", take(options.namespace_name, std::move(text)));
  VAYL_ASSIGN_OR_RETURN(text, optional_string(node, "value_tag", kPath));
  note("value_tag", take(options.value_tag, std::move(text)));
  return ok_status();
}

// No key table is consulted, so a key other than the five read below is not refused here. The
// domain read here is separate from entity.domain, which is the one catalog resolution falls back
// to.
Result<EntityMetadata> parse_entity_metadata(const YamlNode& node) {
  constexpr std::string_view kPath = "entity.metadata";
  VAYL_TRY(expect_map(node, kPath));
  EntityMetadata out;
  VAYL_ASSIGN_OR_RETURN(out.data_product, optional_string(node, "data_product", kPath));
  VAYL_ASSIGN_OR_RETURN(out.domain, optional_string(node, "domain", kPath));
  VAYL_ASSIGN_OR_RETURN(out.owner, optional_string(node, "owner", kPath));
  VAYL_ASSIGN_OR_RETURN(out.description, optional_string(node, "description", kPath));
  VAYL_ASSIGN_OR_RETURN(out.tags, optional_string_list(node, "tags", kPath));
  return out;
}

}  // namespace

Result<IncrementalMode> parse_incremental_mode(std::string_view text) {
  // Folding serves the lookup only, so " Archive " matches archive.
  if (std::optional<IncrementalMode> mode = incremental_mode_from_word(fold_config_word(text))) {
    return *mode;
  }
  // The allowed words are written out by hand, so a mode added to incremental_mode_from_word has
  // to be added to this message as well.
  return core_config(fmt::format(
      "unsupported value at entity.incremental_mode: {} (allowed: none, archive, file, row)", text));
}

// An empty mapping is valid and leaves the path unset.
Result<EntityStateConfig> parse_entity_state_config(const YamlNode& node) {
  constexpr std::string_view kPath = "entity.state";
  VAYL_TRY(expect_map(node, kPath));
  VAYL_TRY(check_allowed_keys(node, kPath, {"path"}));
  EntityStateConfig out;
  VAYL_ASSIGN_OR_RETURN(out.path, optional_string(node, "path", kPath));
  return out;
}

Result<SourceConfig> parse_source_config(const YamlNode& node) {
  constexpr std::string_view kPath = "source";
  VAYL_TRY(expect_map(node, kPath));
  VAYL_TRY(check_allowed_keys(node, kPath, kSourceKeys));
  SourceConfig out;
  // Read first because the option defaults depend on it. A source lacking both format and path
  // therefore reports the format.
  VAYL_ASSIGN_OR_RETURN(out.format, required_string(node, "format", kPath));
  out.options = csv_options_for_format(out.format);
  if (const YamlNode* options = map_get(node, "options")) {
    // Set before parsing, so an options block that yields no value leaves an empty list, while a
    // source without the block leaves options_given unset.
    out.options_given.emplace();
    VAYL_TRY(parse_source_options(*options, out.options, *out.options_given));
  }
  VAYL_ASSIGN_OR_RETURN(out.storage, read_storage_spelling(node, kPath));
  VAYL_ASSIGN_OR_RETURN(out.path, required_string(node, "path", kPath));
  VAYL_ASSIGN_OR_RETURN(std::optional<std::string> cast_mode, optional_string(node, "cast_mode", kPath));
  // An absent key keeps the cast mode that SourceConfig starts with.
  if (cast_mode) out.cast_mode = std::move(*cast_mode);
  return out;
}

Result<EntityConfig> parse_entity_config(const YamlNode& node) {
  constexpr std::string_view kPath = "entity";
  VAYL_TRY(expect_map(node, kPath));
  VAYL_TRY(check_allowed_keys(node, kPath, kEntityKeys));
  EntityConfig out;
  VAYL_ASSIGN_OR_RETURN(out.name, required_string(node, "name", kPath));
  if (const YamlNode* v = map_get(node, "metadata")) {
    VAYL_ASSIGN_OR_RETURN(out.metadata, parse_entity_metadata(*v));
  }
  VAYL_ASSIGN_OR_RETURN(out.domain, optional_string(node, "domain", kPath));
  VAYL_ASSIGN_OR_RETURN(std::optional<std::string> mode,
                        optional_string(node, "incremental_mode", kPath));
  // An absent key keeps the initial mode of EntityConfig, so the parser never sees a missing text.
  if (mode) {
    VAYL_ASSIGN_OR_RETURN(out.incremental_mode, parse_incremental_mode(*mode));
  }
  if (const YamlNode* v = map_get(node, "state")) {
    VAYL_ASSIGN_OR_RETURN(out.state, parse_entity_state_config(*v));
  }
  // This section and the next three are mandatory. The pointers are dereferenced without a test,
  // relying on required_field to fail when the key is missing.
  VAYL_ASSIGN_OR_RETURN(const YamlNode* source, required_field(node, "source", kPath));
  VAYL_ASSIGN_OR_RETURN(out.source, parse_source_config(*source));
  VAYL_ASSIGN_OR_RETURN(const YamlNode* sink, required_field(node, "sink", kPath));
  VAYL_ASSIGN_OR_RETURN(out.sink, parse_sink_config(*sink));
  VAYL_ASSIGN_OR_RETURN(const YamlNode* policy, required_field(node, "policy", kPath));
  VAYL_ASSIGN_OR_RETURN(out.policy, parse_policy_config(*policy));
  VAYL_ASSIGN_OR_RETURN(const YamlNode* schema, required_field(node, "schema", kPath));
  VAYL_ASSIGN_OR_RETURN(out.schema, parse_schema_config(*schema));
  // Optional and read last, so an error in it shows only once the rest of the entity has parsed.
  if (const YamlNode* v = map_get(node, "pii")) {
    VAYL_ASSIGN_OR_RETURN(out.pii, parse_pii_config(*v));
  }
  return out;
}

}  // namespace vayl
