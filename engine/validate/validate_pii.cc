// PII rules: refuse settings under which personal data would leave the engine unmasked, settings
// that masking would break, and incomplete masking settings.
#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "engine/checks/pii.h"
#include "engine/core/core_error.h"
#include "engine/validate/validate_entity.h"

namespace vayl {
namespace {

// The strategy's name as messages write it where it fills a placeholder.
const char* strategy_title(PiiStrategy s) {
  switch (s) {
    case PiiStrategy::Hash: return "Hash";
    case PiiStrategy::Drop: return "Drop";
    case PiiStrategy::Nullify: return "Nullify";
    case PiiStrategy::Redact: return "Redact";
    case PiiStrategy::Mask: return "Mask";
    case PiiStrategy::Tokenize: return "Tokenize";
  }
  // Reached only by a value outside the enumerators above.
  return "";
}

}  // namespace

// Judges the entity-wide settings first, then each PII column in turn. The entity-wide rules
// refuse routes by which the raw file is written out without masking, and they apply even when
// `columns` is empty. The column rules share lookups built once: declared columns by name,
// primary-key names and unique names.
Status validate_pii_rules(const EntityConfig& e, const std::vector<PiiColumnConfig>& columns) {
  const std::string& n = e.name;
  if (e.policy.severity == Severity::Abort) {
    return core_config(fmt::format(
        "entity.name={} pii: masking is not applied when policy.severity=abort because the raw file is written "
        "to sink.rejected without DataFrame processing",
        n));
  }
  if (e.sink.archive) {
    return core_config(fmt::format(
        "entity.name={} pii: sink.archive copies the original unmasked source file to the archive sink; remove "
        "sink.archive or disable pii masking",
        n));
  }
  if (e.schema.mismatch) {
    // Only the exact word reject_file is refused; a setting left unset does not match it.
    if (e.schema.mismatch->missing_columns == std::optional<std::string>("reject_file")) {
      return core_config(fmt::format(
          "entity.name={} pii: schema.mismatch.missing_columns=reject_file writes the raw unmasked file to "
          "sink.rejected before PII masking can be applied; use missing_columns=fill_nulls instead",
          n));
    }
    if (e.schema.mismatch->extra_columns == std::optional<std::string>("reject_file")) {
      return core_config(fmt::format(
          "entity.name={} pii: schema.mismatch.extra_columns=reject_file writes the raw unmasked file to "
          "sink.rejected before PII masking can be applied; use extra_columns=ignore instead",
          n));
    }
  }
  // The pointers refer into e.schema.columns, which outlives the map. Names match exactly, with no
  // trimming or case folding.
  std::map<std::string, const ColumnConfig*> declared;
  for (const ColumnConfig& c : e.schema.columns) declared[c.name] = &c;
  std::set<std::string> pk, unique;
  if (e.schema.primary_key) pk.insert(e.schema.primary_key->begin(), e.schema.primary_key->end());
  // Primary-key columns count as unique as well. A unique_keys list replaces the per-column unique
  // flags: with primary_key=[id] and unique_keys=[[a, b]], the set is a, b and id, and a column c
  // flagged unique is left out.
  unique = pk;
  if (e.schema.unique_keys) {
    for (const auto& key : *e.schema.unique_keys) unique.insert(key.begin(), key.end());
  } else {
    for (const ColumnConfig& c : e.schema.columns) {
      if (c.unique.value_or(false)) unique.insert(c.name);
    }
  }
  const WriteMode mode = e.sink.write_mode;
  const bool merge = mode == WriteMode::MergeScd1 || mode == WriteMode::MergeScd2;
  std::set<std::string> seen;
  for (const PiiColumnConfig& p : columns) {
    const std::string& c = p.name;
    const PiiStrategy s = p.strategy;
    if (!seen.insert(c).second) {
      return core_config(fmt::format("entity.name={} pii.columns: column name {} is duplicated", n, c));
    }
    auto it = declared.find(c);
    if (it == declared.end()) {
      return core_config(fmt::format(
          "entity.name={} pii.columns[name={}] is not declared in schema.columns", n, c));
    }
    const ColumnConfig& col = *it->second;
    // Refused ahead of the other strategy rules, so the checks below deal with the remaining five
    // strategies.
    if (s == PiiStrategy::Tokenize) {
      return core_config(fmt::format("entity.name={} pii.columns[name={}].strategy=tokenize is not yet supported", n, c));
    }
    if (s == PiiStrategy::Hash || s == PiiStrategy::Redact || s == PiiStrategy::Mask) {
      // Compares the canonical type, so another spelling that maps to string passes. A type with
      // no canonical form yields no value and is refused too.
      if (canonical_column_type(col.type) != std::optional<std::string>("string")) {
        return core_config(fmt::format(
            "entity.name={} pii.columns[name={}].strategy={} can only be applied to string columns (declared "
            "type={}); use strategy=nullify or strategy=drop instead",
            n, c, strategy_title(s), col.type));
      }
    }
    // Only an explicit nullable=false blocks nullify; a column that leaves nullable unset passes.
    if (s == PiiStrategy::Nullify && col.nullable == std::optional<bool>(false)) {
      return core_config(fmt::format(
          "entity.name={} pii.columns[name={}].strategy=nullify cannot be applied to a nullable=false column", n, c));
    }
    // The two primary-key rules stand before the unique-key rules because the unique set contains
    // the primary key. Placed after them, these more specific messages would never be reached.
    if (s == PiiStrategy::Drop && pk.count(c)) {
      return core_config(fmt::format(
          "entity.name={} pii.columns[name={}].strategy=drop cannot be applied to a primary_key column", n, c));
    }
    // Applies to the two merge modes. In other write modes a primary-key column goes on to the
    // unique-key rules, which refuse it for each strategy still possible there.
    if (pk.count(c) && merge) {
      return core_config(fmt::format(
          "entity.name={} pii.columns[name={}]: PII strategy cannot be applied to a primary_key column with "
          "write_mode={}: masking the merge key corrupts the merge predicate",
          n, c, write_mode_word(mode)));
    }
    // Redacting a unique column, for instance, would turn distinct values into equal ones. Hash is
    // absent from this list because it is refused for a different reason just below.
    if ((s == PiiStrategy::Drop || s == PiiStrategy::Nullify || s == PiiStrategy::Redact ||
         s == PiiStrategy::Mask) &&
        unique.count(c)) {
      return core_config(fmt::format(
          "entity.name={} pii.columns[name={}].strategy={} cannot be applied to a unique-key column: the "
          "strategy collapses or removes values, violating uniqueness constraints",
          n, c, strategy_title(s)));
    }
    if (s == PiiStrategy::Hash) {
      if (unique.count(c)) {
        return core_config(fmt::format(
            "entity.name={} pii.columns[name={}].strategy=hash cannot be applied to a unique-key column: "
            "uniqueness checks record raw values in the run report before masking, leaking unmasked PII",
            n, c));
      }
      // A missing key is no error: the warning goes straight to stderr, not through
      // emit_validation_warning, and a failed write is ignored. The doubled braces are format
      // escapes, so the text shows `${ENV_VAR}`.
      if (!p.key) {
        std::string line = fmt::format(
            "warn: entity.name={} pii.columns[name={}].strategy=hash has no key: unsalted SHA-256 is reversible "
            "for low-entropy identifiers (email, phone, ID); set `key:` to a secret value or `${{ENV_VAR}}` "
            "reference to use HMAC-SHA256\n",
            n, c);
        (void)std::fwrite(line.data(), 1, line.size(), stderr);
      }
    }
    // Of the accepted formats, parquet and duckdb get past this rule with a dropped column.
    if (s == PiiStrategy::Drop && (e.sink.accepted.format == "delta" || e.sink.accepted.format == "iceberg")) {
      return core_config(fmt::format(
          "entity.name={} pii.columns[name={}].strategy=drop is not supported with format={} because the sink "
          "enforces the full declared schema",
          n, c, e.sink.accepted.format));
    }
    if (s == PiiStrategy::Mask) {
      if (!p.mask_pattern) {
        return core_config(fmt::format("entity.name={} pii.columns[name={}].strategy=mask requires mask_pattern", n, c));
      }
      // One token of either kind is enough. A pattern of plain characters such as *** has neither
      // and is refused.
      if (!mask_last_count(*p.mask_pattern) && !mask_first_count(*p.mask_pattern)) {
        return core_config(fmt::format(
            "entity.name={} pii.columns[name={}].mask_pattern must contain at least one token ({{firstN}} or "
            "{{lastN}})",
            n, c));
      }
    }
  }
  return ok_status();
}

}  // namespace vayl
