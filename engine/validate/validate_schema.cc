// Rules on an entity's `schema` section: columns against the source format, normalisation
// strategy, mismatch words, column types and selectors, keys and schema evolution.
#include <fmt/format.h>

#include "engine/core/core_error.h"
#include "engine/validate/validate_entity.h"
#include "engine/io/read/json_selector.h"
#include "engine/io/read/xml_selector.h"
#include "lib/base/text.h"

namespace vayl {
namespace {

// Compared with a plain greater-than and only for source.format=json, so exactly 1024 columns pass
// and 1025 are refused.
constexpr size_t kJsonSelectorLimit = 1024;

std::string trimmed(std::string_view text) { return std::string(trim_unicode(text)); }

// The comparison is exact, case included, and key checks pass entries they have already trimmed.
// Returns nullptr when no column matches. The pointer refers into e.schema.columns, so it holds
// only while that vector is unchanged.
const ColumnConfig* first_declared(const EntityConfig& e, const std::string& name) {
  for (const ColumnConfig& c : e.schema.columns) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Each entry is trimmed before it is tested, so the later tests and their messages work on the
// trimmed text. Within one entry the order is empty, duplicate, unknown column, nullable; the
// column lookup must come before the nullable test, which dereferences its result.
Status validate_primary_key(const EntityConfig& e, const std::vector<std::string>& pk) {
  if (pk.empty()) return core_config(fmt::format("entity.name={} schema.primary_key must not be empty", e.name));
  std::set<std::string> seen;
  for (size_t i = 0; i < pk.size(); ++i) {
    std::string entry = trimmed(pk[i]);
    if (entry.empty()) {
      return core_config(fmt::format("entity.name={} schema.primary_key[{}] must not be empty", e.name, i));
    }
    // Duplicates are found after trimming: with "id" at index 0 and " id " at index 1, the second
    // insert fails and the key is refused.
    if (!seen.insert(entry).second) {
      return core_config(fmt::format("entity.name={} schema.primary_key has duplicate column {}", e.name, entry));
    }
    const ColumnConfig* col = first_declared(e, entry);
    if (col == nullptr) {
      return core_config(
          fmt::format("entity.name={} schema.primary_key[{}]={} references unknown schema column", e.name, i, entry));
    }
    // An unset nullable counts as not nullable, so only an explicit true conflicts with being part
    // of the primary key.
    if (col->nullable.value_or(false)) {
      return core_config(
          fmt::format("entity.name={} schema.primary_key column {} cannot set nullable=true", e.name, entry));
    }
  }
  return ok_status();
}

// A column repeated inside one key is an error, but a whole key that repeats an earlier one only
// leads to a warning. The two cases therefore use separate sets: `seen` starts anew for each key,
// while `signatures` lives across all of them.
Status validate_unique_keys(const EntityConfig& e, const std::vector<std::vector<std::string>>& keys) {
  if (keys.empty()) return core_config(fmt::format("entity.name={} schema.unique_keys must not be empty", e.name));
  for (const ColumnConfig& c : e.schema.columns) {
    if (c.unique.value_or(false)) {
      emit_validation_warning(
          e, "schema_unique_keys_override",
          fmt::format("entity.name={} schema.unique_keys is set; schema.columns[].unique is ignored", e.name));
      // One column with unique=true is enough to warn about, so the loop stops and the event is
      // emitted at most once per entity.
      break;
    }
  }
  std::set<std::string> signatures;
  size_t duplicated = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::vector<std::string>& key = keys[i];
    if (key.empty()) {
      return core_config(fmt::format("entity.name={} schema.unique_keys[{}] must not be empty", e.name, i));
    }
    std::set<std::string> seen;
    std::string signature;
    for (size_t j = 0; j < key.size(); ++j) {
      std::string entry = trimmed(key[j]);
      if (entry.empty()) {
        return core_config(
            fmt::format("entity.name={} schema.unique_keys[{}][{}] must not be empty", e.name, i, j));
      }
      if (first_declared(e, entry) == nullptr) {
        return core_config(fmt::format(
            "entity.name={} schema.unique_keys[{}][{}]={} references unknown schema column", e.name, i, j, entry));
      }
      if (!seen.insert(entry).second) {
        return core_config(
            fmt::format("entity.name={} schema.unique_keys[{}] has duplicate column {}", e.name, i, entry));
      }
      // The separator keeps different keys apart: without it ["ab", "c"] and ["a", "bc"] would
      // both give "abc" and count as duplicates. Columns are joined in their written order, so
      // ["a", "b"] and ["b", "a"] have different signatures and both count as distinct.
      if (j > 0) signature += '\x1f';
      signature += entry;
    }
    // Counts the repeats and not the first occurrence, so three identical keys add 2.
    if (!signatures.insert(signature).second) ++duplicated;
  }
  // Reported after the loop, so one event carries the total, and a key refused along the way
  // returns before this warning is emitted.
  if (duplicated > 0) {
    emit_validation_warning(
        e, "schema_unique_keys_dedup",
        fmt::format("entity.name={} schema.unique_keys contains {} duplicated constraint(s); duplicates are ignored",
                    e.name, duplicated));
  }
  return ok_status();
}

}  // namespace

// Folds a configuration word for comparison: outer white space goes, '-' and '_' are dropped
// wherever they stand, and A to Z become lower case by adding 32. " Snake-Case " becomes
// "snakecase". Inner spaces and non-ASCII bytes are kept as they are.
std::string config_word_key(std::string_view text) {
  std::string out;
  for (char c : trim_unicode(text)) {
    if (c == '-' || c == '_') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  }
  return out;
}

// The input is folded by config_word_key before the lookup, so "Date_Time" finds "datetime". Table
// keys must be written in that folded form; one with a capital, '-' or '_' could never match. An
// unknown word gives nullopt, which validate_schema_rules turns into an error.
std::optional<std::string> canonical_column_type(std::string_view declared) {
  static const std::pair<const char*, const char*> table[] = {
      {"str", "string"},     {"text", "string"},      {"string", "string"},    {"int", "number"},
      {"int8", "number"},    {"int16", "number"},     {"int32", "number"},     {"int64", "number"},
      {"uint8", "number"},   {"uint16", "number"},    {"uint32", "number"},    {"uint64", "number"},
      {"integer", "number"}, {"long", "number"},      {"float", "number"},     {"float32", "number"},
      {"float64", "number"}, {"double", "number"},    {"decimal", "number"},   {"number", "number"},
      {"bool", "boolean"},   {"boolean", "boolean"},  {"date", "date"},        {"time", "time"},
      {"datetime", "datetime"}, {"timestamp", "datetime"},
  };
  std::string key = config_word_key(declared);
  for (const auto& [k, v] : table) {
    if (key == k) return std::string(v);
  }
  return std::nullopt;
}

// The first violation returns, so the order of the blocks decides which of several errors is
// reported. `major` and `minor` matter only to the schema evolution rule.
Status validate_schema_rules(const EntityConfig& e, std::uint64_t major, std::uint64_t minor) {
  const SchemaConfig& s = e.schema;
  const std::string& format = e.source.format;
  // Tested before the column loop, so an oversized list is refused without parsing a single
  // selector.
  if (format == "json" && s.columns.size() > kJsonSelectorLimit) {
    return core_config(fmt::format(
        "entity.name={} schema.columns has {} entries which exceeds the JSON selector limit of {}", e.name,
        s.columns.size(), kJsonSelectorLimit));
  }
  if (format == "fixed") {
    for (size_t i = 0; i < s.columns.size(); ++i) {
      // The presence test must come first, because the zero test below dereferences the optional.
      if (!s.columns[i].width) {
        return core_config(fmt::format(
            "entity.name={} schema.columns[{}].width is required for source.format=fixed", e.name, i));
      }
      if (*s.columns[i].width == 0) {
        return core_config(fmt::format("entity.name={} schema.columns[{}].width must be greater than 0", e.name, i));
      }
    }
  }
  // A block without a strategy passes. The comparison uses the folded word, so "camel_case",
  // "camelCase" and "Camel-Case" are all accepted, while the message quotes the text as written.
  if (s.normalize_columns && s.normalize_columns->strategy) {
    std::string key = config_word_key(*s.normalize_columns->strategy);
    if (key != "snakecase" && key != "lower" && key != "camelcase" && key != "none") {
      return core_config(fmt::format(
          "entity.name={} schema.normalize_columns.strategy={} is unsupported (allowed: snake_case, lower, "
          "camel_case, none)",
          e.name, *s.normalize_columns->strategy));
    }
  }
  // These words are compared exactly, unlike the strategy above: "Fill_Nulls" is refused.
  if (s.mismatch) {
    if (s.mismatch->missing_columns && *s.mismatch->missing_columns != "fill_nulls" &&
        *s.mismatch->missing_columns != "reject_file") {
      return core_config(fmt::format(
          "entity.name={} schema.mismatch.missing_columns={} is unsupported (allowed: reject_file, fill_nulls)",
          e.name, *s.mismatch->missing_columns));
    }
    if (s.mismatch->extra_columns && *s.mismatch->extra_columns != "ignore" &&
        *s.mismatch->extra_columns != "reject_file") {
      return core_config(fmt::format(
          "entity.name={} schema.mismatch.extra_columns={} is unsupported (allowed: reject_file, ignore)", e.name,
          *s.mismatch->extra_columns));
    }
  }
  for (size_t i = 0; i < s.columns.size(); ++i) {
    const ColumnConfig& c = s.columns[i];
    // Only the existence of a canonical type is tested here; the resulting word is discarded and
    // the configuration keeps the declared one.
    if (!canonical_column_type(c.type)) {
      return core_config(fmt::format(
          "entity.name={} schema.columns[{}].type={} is unsupported for column {} (allowed: string, number, "
          "boolean, datetime, date, time)",
          e.name, i, c.type, c.name));
    }
    if (format == "json" || format == "xml") {
      // Without a source the column name serves as the selector, so for json and xml the name
      // itself must then parse as one.
      const std::string& selector = c.source ? *c.source : c.name;
      std::optional<std::string> problem;
      // The two parsers report failure differently, one with a string alternative in a variant and
      // the other with an error Result. Both are reduced to `problem` so that one message serves
      // them.
      if (format == "json") {
        auto parsed = parse_json_selector(selector);
        if (auto* message = std::get_if<std::string>(&parsed)) problem = *message;
      } else {
        auto parsed = parse_xml_selector(selector);
        if (!parsed.ok()) problem = parsed.error().display();
      }
      if (problem) {
        return core_config(
            fmt::format("entity.name={} schema.columns[{}].source={} is invalid: {}", e.name, i, selector, *problem));
      }
    }
  }
  // Keys are checked after the columns, so a bad column type or selector is reported ahead of a
  // bad key.
  if (s.primary_key) VAYL_TRY(validate_primary_key(e, *s.primary_key));
  if (s.unique_keys) VAYL_TRY(validate_unique_keys(e, *s.unique_keys));
  if (s.schema_evolution) {
    // Refuses 0.0 and 0.1 only. Version 1.0 passes although its minor is below 2, because the
    // minor is compared only when the major is 0.
    if (major == 0 && minor < 2) {
      return core_config(
          fmt::format("entity.name={} schema.schema_evolution requires root.version >= \"0.2\"", e.name));
    }
    // Only the AddColumns mode is tied to delta; any other mode passes here with any sink format.
    if (s.schema_evolution->mode == SchemaEvolutionMode::AddColumns && e.sink.accepted.format != "delta") {
      return core_config(fmt::format(
          "entity.name={} schema.schema_evolution.mode={} requires sink.accepted.format=delta (Delta-only "
          "additive schema evolution in this phase)",
          e.name, "add_columns"));
    }
  }
  return ok_status();
}

}  // namespace vayl
