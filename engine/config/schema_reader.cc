/*
 * Turns the policy, schema and pii nodes of an entity into typed records by checking the node
 * kind, then the keys, then the values. parse_schema_config hands its optional blocks to the
 * private readers above it, and both column lists go through read_wrapped_items, which runs a
 * per-item reader and puts the item's index in front of its error. The macros return at the first
 * failure, so the order of the reads decides which of several mistakes the user sees. Nothing is
 * kept between calls; the key tables are constants.
 */
#include "engine/config/schema_reader.h"

#include <fmt/format.h>

#include "engine/core/core_error.h"
#include "engine/config/value_readers.h"

namespace vayl {
namespace {

// Handed to check_allowed_keys before a value is read, so a new key in parse_schema_config needs
// an entry here too.
const KeyTable kSchemaKeys = {"normalize_columns", "mismatch",    "schema_evolution",
                                  "primary_key",       "unique_keys", "columns"};
const KeyTable kColumnKeys = {"name", "source", "type", "nullable", "unique", "width", "trim"};
const KeyTable kPiiColumnKeys = {"name", "strategy", "mask_pattern", "redact_value", "key"};

// The strategy is stored as written; unlike the evolution mode, it is not matched against a word
// list here.
Result<NormalizeColumnsConfig> parse_normalize_columns(const YamlNode& node) {
  constexpr std::string_view kPath = "schema.normalize_columns";
  VAYL_TRY(expect_map(node, kPath));
  VAYL_TRY(check_allowed_keys(node, kPath, {"enabled", "strategy"}));
  NormalizeColumnsConfig out;
  VAYL_ASSIGN_OR_RETURN(out.enabled, optional_bool(node, "enabled", kPath));
  VAYL_ASSIGN_OR_RETURN(out.strategy, optional_string(node, "strategy", kPath));
  return out;
}

// Both settings stay optional strings, so an absent one can still be told from a written one, and
// neither word is checked at this stage.
Result<MismatchConfig> parse_mismatch(const YamlNode& node) {
  constexpr std::string_view kPath = "schema.mismatch";
  VAYL_TRY(expect_map(node, kPath));
  VAYL_TRY(check_allowed_keys(node, kPath, {"missing_columns", "extra_columns"}));
  MismatchConfig out;
  VAYL_ASSIGN_OR_RETURN(out.missing_columns, optional_string(node, "missing_columns", kPath));
  VAYL_ASSIGN_OR_RETURN(out.extra_columns, optional_string(node, "extra_columns", kPath));
  return out;
}

Result<SchemaEvolutionConfig> parse_schema_evolution(const YamlNode& node) {
  constexpr std::string_view kPath = "schema.schema_evolution";
  VAYL_TRY(expect_map(node, kPath));
  VAYL_TRY(check_allowed_keys(node, kPath, {"mode", "on_incompatible"}));
  SchemaEvolutionConfig out;
  VAYL_ASSIGN_OR_RETURN(std::optional<std::string> mode, optional_string(node, "mode", kPath));
  // An absent mode keeps the default of SchemaEvolutionConfig. A written one is folded before
  // matching, so Add_Columns is accepted as add_columns, while the error quotes the text as the
  // user wrote it.
  if (mode) {
    std::optional<SchemaEvolutionMode> m = schema_evolution_mode_from_word(fold_config_word(*mode));
    if (!m) {
      return core_config(fmt::format(
          "unsupported value at {}: {} (allowed: strict, add_columns)", key_path(kPath, "mode"), *mode));
    }
    out.mode = *m;
  }
  VAYL_ASSIGN_OR_RETURN(std::optional<std::string> on_incompatible,
                        optional_string(node, "on_incompatible", kPath));
  // The value is checked and then dropped: fail is the single accepted word, so out is not given
  // it.
  if (on_incompatible) VAYL_TRY(check_on_incompatible(*on_incompatible));
  return out;
}

// Reads a list of column lists, keeping order and repeats. The path grows with the nesting: the
// first column of the second key is reported at schema.unique_keys[1][0].
Result<std::vector<std::vector<std::string>>> parse_unique_keys(const YamlNode& node) {
  constexpr std::string_view kPath = "schema.unique_keys";
  VAYL_TRY(expect_array(node, kPath));
  std::vector<std::vector<std::string>> out;
  out.reserve(node.items.size());
  for (std::size_t i = 0; i < node.items.size(); ++i) {
    const YamlNode& key = node.items[i];
    std::string key_path_i = fmt::format("{}[{}]", kPath, i);
    VAYL_TRY(expect_array(key, key_path_i));
    std::vector<std::string> columns;
    columns.reserve(key.items.size());
    for (std::size_t j = 0; j < key.items.size(); ++j) {
      VAYL_ASSIGN_OR_RETURN(std::string column,
                            expect_string(key.items[j], fmt::format("{}[{}]", key_path_i, j)));
      columns.push_back(std::move(column));
    }
    out.push_back(std::move(columns));
  }
  return out;
}

// The path has no index because an item reader does not know its position; read_wrapped_items adds
// it, so an error in the third column begins with schema.columns[2]. The type is required but kept
// as text, not interpreted.
Result<ColumnConfig> parse_column(const YamlNode& node) {
  constexpr std::string_view kPath = "schema.columns";
  VAYL_TRY(expect_map(node, kPath));
  VAYL_TRY(check_allowed_keys(node, kPath, kColumnKeys));
  ColumnConfig out;
  VAYL_ASSIGN_OR_RETURN(out.name, required_string(node, "name", kPath));
  VAYL_ASSIGN_OR_RETURN(out.source, optional_string(node, "source", kPath));
  VAYL_ASSIGN_OR_RETURN(out.type, required_string(node, "type", kPath));
  VAYL_ASSIGN_OR_RETURN(out.nullable, optional_bool(node, "nullable", kPath));
  VAYL_ASSIGN_OR_RETURN(out.unique, optional_bool(node, "unique", kPath));
  VAYL_ASSIGN_OR_RETURN(out.width, optional_u64(node, "width", kPath));
  VAYL_ASSIGN_OR_RETURN(out.trim, optional_bool(node, "trim", kPath));
  return out;
}

Result<PiiColumnConfig> parse_pii_column(const YamlNode& node) {
  constexpr std::string_view kPath = "pii.columns";
  VAYL_TRY(expect_map(node, kPath));
  VAYL_TRY(check_allowed_keys(node, kPath, kPiiColumnKeys));
  PiiColumnConfig out;
  // Read before the strategy because the strategy error names the column.
  VAYL_ASSIGN_OR_RETURN(out.name, required_string(node, "name", kPath));
  VAYL_ASSIGN_OR_RETURN(std::string strategy, required_string(node, "strategy", kPath));
  std::string folded = fold_config_word(strategy);
  std::optional<PiiStrategy> s = pii_strategy_from_word(folded);
  if (!s) {
    // Shows the folded word, not the original: Scramble on column email is reported as
    // pii.columns[name=email].strategy=scramble.
    return core_config(fmt::format(
        "pii.columns[name={}].strategy={} is unsupported (allowed: hash, drop, nullify, redact, mask)",
        out.name, folded));
  }
  out.strategy = *s;
  VAYL_ASSIGN_OR_RETURN(out.mask_pattern, optional_string(node, "mask_pattern", kPath));
  VAYL_ASSIGN_OR_RETURN(out.redact_value, optional_string(node, "redact_value", kPath));
  VAYL_ASSIGN_OR_RETURN(out.key, optional_string(node, "key", kPath));
  return out;
}

}  // namespace

// Folding serves the comparison alone: FAIL passes, and a refused text appears in the message as
// it was given.
Status check_on_incompatible(std::string_view text) {
  if (fold_config_word(text) == "fail") return ok_status();
  return core_config(fmt::format(
      "unsupported value at schema.schema_evolution.on_incompatible: {} (allowed: fail)", text));
}

Result<PolicyConfig> parse_policy_config(const YamlNode& node) {
  constexpr std::string_view kPath = "policy";
  VAYL_TRY(expect_map(node, kPath));
  VAYL_TRY(check_allowed_keys(node, kPath, {"severity"}));
  VAYL_ASSIGN_OR_RETURN(std::string severity, required_string(node, "severity", kPath));
  // The word goes in unfolded, so Reject is refused here, although the evolution mode accepts such
  // casing.
  std::optional<Severity> s = severity_from_word(severity);
  if (!s) {
    return core_config(fmt::format(
        "policy.severity={} is unsupported (allowed: warn, reject, abort)", severity));
  }
  PolicyConfig out;
  out.severity = *s;
  return out;
}

Result<SchemaConfig> parse_schema_config(const YamlNode& node) {
  constexpr std::string_view kPath = "schema";
  VAYL_TRY(expect_map(node, kPath));
  VAYL_TRY(check_allowed_keys(node, kPath, kSchemaKeys));
  SchemaConfig out;
  // In these three blocks a key with a null value still goes to its reader; only an absent key
  // leaves the field as SchemaConfig initialises it.
  if (const YamlNode* v = map_get(node, "normalize_columns")) {
    VAYL_ASSIGN_OR_RETURN(out.normalize_columns, parse_normalize_columns(*v));
  }
  if (const YamlNode* v = map_get(node, "mismatch")) {
    VAYL_ASSIGN_OR_RETURN(out.mismatch, parse_mismatch(*v));
  }
  if (const YamlNode* v = map_get(node, "schema_evolution")) {
    VAYL_ASSIGN_OR_RETURN(out.schema_evolution, parse_schema_evolution(*v));
  }
  VAYL_ASSIGN_OR_RETURN(out.primary_key, optional_string_list(node, "primary_key", kPath));
  // An explicit null counts as absent here. Without the kind test it would be handed to
  // expect_array instead of leaving out.unique_keys untouched.
  if (const YamlNode* v = map_get(node, "unique_keys"); v != nullptr && v->kind != YamlKind::Null) {
    VAYL_ASSIGN_OR_RETURN(out.unique_keys, parse_unique_keys(*v));
  }
  // Read last, so a missing columns list is reported only when the other blocks have passed.
  VAYL_ASSIGN_OR_RETURN(const YamlNode* columns, required_array(node, "columns", kPath));
  // Items are wrapped as wrap_column_error does: "schema.columns[{}]: {}".
  VAYL_ASSIGN_OR_RETURN(out.columns,
                        read_wrapped_items<ColumnConfig>(*columns, "schema.columns", parse_column));
  return out;
}

// The list itself is required, and the first bad item ends the reading with its index in front, as
// for the schema columns.
Result<PiiConfig> parse_pii_config(const YamlNode& node) {
  constexpr std::string_view kPath = "pii";
  VAYL_TRY(expect_map(node, kPath));
  VAYL_TRY(check_allowed_keys(node, kPath, {"columns"}));
  VAYL_ASSIGN_OR_RETURN(const YamlNode* columns, required_array(node, "columns", kPath));
  PiiConfig out;
  VAYL_ASSIGN_OR_RETURN(out.columns,
                        read_wrapped_items<PiiColumnConfig>(*columns, "pii.columns", parse_pii_column));
  return out;
}

}  // namespace vayl
