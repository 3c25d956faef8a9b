/*
 * Maps the configuration's enumerations to their words and back, supplies the default source
 * options and looks up entities by name. One word table per enumeration serves both directions:
 * word_of indexes the table by the enum value, and value_of searches it and casts the matching
 * position back. The public functions only bind an enumeration to its table, so the tables and the
 * enumerators in the header must change together.
 */
#include "engine/config/model.h"

#include <array>

namespace vayl {
namespace {

template <class E, size_t N>
std::string_view word_of(E value, const std::array<std::string_view, N>& words) {
  // The cast turns a negative value into a huge index, so one comparison rejects every value
  // outside the table and yields an empty view.
  auto i = static_cast<size_t>(value);
  return i < N ? words[i] : std::string_view();
}

template <class E, size_t N>
std::optional<E> value_of(std::string_view word, const std::array<std::string_view, N>& words) {
  // The position found is the enum value: "file" matches at index 2 and becomes
  // IncrementalMode::File.
  for (size_t i = 0; i < N; ++i) {
    if (words[i] == word) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Entries stand in the enumerators' numeric order. A new enumerator needs its word at the same
// position and a larger array size.
constexpr std::array<std::string_view, 4> kWriteModes = {"overwrite", "append", "merge_scd1",
                                                         "merge_scd2"};
constexpr std::array<std::string_view, 4> kIncrementalModes = {"none", "archive", "file", "row"};
constexpr std::array<std::string_view, 3> kSeverities = {"warn", "reject", "abort"};
constexpr std::array<std::string_view, 6> kPiiStrategies = {"hash",   "drop", "nullify",
                                                            "redact", "mask", "tokenize"};
constexpr std::array<std::string_view, 2> kEvolutionModes = {"strict", "add_columns"};
constexpr std::array<std::string_view, 3> kCatalogTypes = {"glue", "rest", "unity"};

}  // namespace

std::string_view write_mode_word(WriteMode v) { return word_of(v, kWriteModes); }
std::string_view incremental_mode_word(IncrementalMode v) { return word_of(v, kIncrementalModes); }
std::string_view severity_word(Severity v) { return word_of(v, kSeverities); }
std::string_view pii_strategy_word(PiiStrategy v) { return word_of(v, kPiiStrategies); }
std::string_view schema_evolution_mode_word(SchemaEvolutionMode v) {
  return word_of(v, kEvolutionModes);
}
std::string_view catalog_type_word(CatalogType v) { return word_of(v, kCatalogTypes); }

std::optional<WriteMode> write_mode_from_word(std::string_view w) {
  return value_of<WriteMode>(w, kWriteModes);
}
std::optional<IncrementalMode> incremental_mode_from_word(std::string_view w) {
  return value_of<IncrementalMode>(w, kIncrementalModes);
}
std::optional<Severity> severity_from_word(std::string_view w) {
  return value_of<Severity>(w, kSeverities);
}
std::optional<PiiStrategy> pii_strategy_from_word(std::string_view w) {
  return value_of<PiiStrategy>(w, kPiiStrategies);
}
std::optional<SchemaEvolutionMode> schema_evolution_mode_from_word(std::string_view w) {
  return value_of<SchemaEvolutionMode>(w, kEvolutionModes);
}
std::optional<CatalogType> catalog_type_from_word(std::string_view w) {
  return value_of<CatalogType>(w, kCatalogTypes);
}

SourceOptions default_source_options() { return SourceOptions{}; }

SourceOptions csv_options_for_format(std::string_view format) {
  SourceOptions options = default_source_options();
  if (format == "tsv") options.separator = std::string("\t");
  return options;
}

// Scans in document order, so the first of two equal names wins. The pointer refers into
// `entities` and dies when that vector reallocates or is destroyed.
const EntityConfig* RootConfig::find_entity(std::string_view entity_name) const {
  for (const EntityConfig& e : entities) {
    if (e.name == entity_name) return &e;
  }
  return nullptr;
}

}  // namespace vayl
