/*
 * Checks one entity against its rules in a fixed order and stops at the first violation.
 * validate_entity_config drives the sequence: source settings, incremental mode, accepted and
 * rejected sinks, archive, schema and finally PII. Storage settings are first resolved to concrete
 * names and checked against the storage index, so the rules that depend on them work with a known
 * name. The indexes come from root validation and are only read here.
 */
#include "engine/validate/validate_entity.h"

#include <fmt/format.h>

#include "engine/core/core_error.h"
#include "engine/io/read/source_formats.h"
#include "engine/io/write/rejected_format.h"
#include "engine/io/write/sink_adapter.h"
#include "engine/core/events.h"
#include "lib/base/text.h"

namespace vayl {
namespace {

bool blank(std::string_view text) { return trim_unicode(text).empty(); }

// Looks only at the options of the entity's own format; a format other than xml, json or xlsx
// passes even when such options are set.
Status validate_source_options(const EntityConfig& e) {
  const std::string& format = e.source.format;
  const SourceOptions& o = e.source.options;
  const std::string& n = e.name;
  if (format == "xml") {
    // row_tag is the one mandatory option for xml; the two below may be left out but must not be
    // blank once given.
    if (!o.row_tag || blank(*o.row_tag)) {
      return core_config(fmt::format("entity.name={} source.options.row_tag is required for xml input", n));
    }
    if (o.namespace_name && blank(*o.namespace_name)) {
      return core_config(fmt::format("entity.name={} source.options.namespace must not be empty", n));
    }
    if (o.value_tag && blank(*o.value_tag)) {
      return core_config(fmt::format("entity.name={} source.options.value_tag must not be empty", n));
    }
  } else if (format == "json") {
    // An absent mode is judged as array and passes. The match is exact, so ARRAY is refused.
    std::string mode = o.json_mode.value_or("array");
    if (mode != "array" && mode != "ndjson") {
      return core_config(fmt::format(
          "entity.name={} source.options.json_mode={} is unsupported (allowed: array, ndjson)", n, mode));
    }
  } else if (format == "xlsx") {
    if (o.sheet && blank(*o.sheet)) {
      return core_config(fmt::format("entity.name={} source.options.sheet must not be empty", n));
    }
    // Rows count from 1, and 1 is the default. With header_row unset, data_row=2 passes and
    // data_row=1 is refused, because data has to start below the header.
    std::uint64_t header = o.header_row.value_or(1);
    if (header == 0) {
      return core_config(fmt::format("entity.name={} source.options.header_row must be greater than 0", n));
    }
    // header + 1 cannot overflow usefully: a header row of UINT64_MAX has no data row after it.
    bool data_ok = o.data_row ? *o.data_row > header : header != UINT64_MAX;
    if (!data_ok) {
      return core_config(fmt::format(
          "entity.name={} source.options.data_row must be greater than source.options.header_row", n));
    }
  }
  return ok_status();
}

// Keeps the mode and the archive sink consistent: archive mode needs the sink, file and row modes
// exclude it, and an archive with no mode only draws a warning. Without an archive, the other
// modes all pass.
Status validate_incremental(const EntityConfig& e) {
  const bool archive = e.sink.archive.has_value();
  if (e.incremental_mode == IncrementalMode::Archive && !archive) {
    return core_config(fmt::format("entity.name={} incremental_mode=archive requires sink.archive", e.name));
  }
  if (archive && (e.incremental_mode == IncrementalMode::File || e.incremental_mode == IncrementalMode::Row)) {
    return core_config(fmt::format(
        "entity.name={} sink.archive conflicts with incremental_mode={}; use incremental_mode=archive "
        "or remove sink.archive",
        e.name, incremental_mode_word(e.incremental_mode)));
  }
  if (archive && e.incremental_mode == IncrementalMode::None) {
    emit_validation_warning(
        e, "incremental_archive_legacy",
        fmt::format("entity.name={} sink.archive without incremental_mode is deprecated; treating it "
                    "as incremental_mode=archive for backward compatibility",
                    e.name));
  }
  return ok_status();
}

// Asks the format's sink adapter which storage types it supports and compares them with the type
// behind the resolved name. An unknown storage or format passes here because
// validate_entity_config runs the rules for both beforehand, and those give the fitting message.
Status validate_accepted_on_storage(const EntityConfig& e, const StorageIndex& storages,
                                    const std::string& accepted_storage) {
  if (is_motherduck_target(e)) return ok_status();
  std::optional<std::string> type = storage_type_of(storages, accepted_storage);
  if (!type) return ok_status();
  Result<const AcceptedSinkAdapter*> adapter = accepted_sink_adapter(e.sink.accepted.format);
  if (!adapter.ok()) return ok_status();
  const auto& supported = adapter.value()->supported_storage_types();
  for (const std::string& s : supported) {
    if (s == *type) return ok_status();
  }
  return core_config(fmt::format(
      "entity.name={} sink.accepted.format={} is not supported on {} storage (supported: {})", e.name,
      e.sink.accepted.format, *type, fmt::join(supported, ", ")));
}

}  // namespace

void emit_validation_warning(const EntityConfig& entity, const std::string& code,
                             const std::string& message) {
  emit_log_event("warn", "validate", entity.name, std::nullopt, code, message);
}

Status validate_source_format(const std::string& entity_name, const std::string& format) {
  if (is_source_format_name(format)) return ok_status();
  return core_config(fmt::format("entity.name={} {}={} is unsupported", entity_name, "source.format", format));
}

// The accepted names are fixed in this condition, while source and rejected formats are looked up
// elsewhere. A new accepted format is refused until it is added here, whatever adapter exists for
// it.
Status validate_accepted_format(const std::string& entity_name, const std::string& format) {
  if (format == "delta" || format == "duckdb" || format == "parquet" || format == "iceberg") {
    return ok_status();
  }
  return core_config(
      fmt::format("entity.name={} {}={} is unsupported", entity_name, "sink.accepted.format", format));
}

// The lookup itself is the test, so a name is valid exactly when it can be looked up. The lookup's
// own error is dropped for one that names the entity.
Status validate_rejected_format(const std::string& entity_name, const std::string& format) {
  if (lookup_rejected_format(format).ok()) return ok_status();
  return core_config(
      fmt::format("entity.name={} {}={} is unsupported", entity_name, "sink.rejected.format", format));
}

// Options of formats other than parquet pass unread. Each option may be absent, but a given
// compression must match a listed name exactly and a given size must be at least 1.
Status validate_sink_options(const std::string& n, const std::string& format,
                             const std::optional<SinkOptions>& options) {
  if (format != "parquet" || !options) return ok_status();
  if (options->compression) {
    const std::string& c = *options->compression;
    if (c != "snappy" && c != "gzip" && c != "zstd" && c != "uncompressed") {
      return core_config(fmt::format(
          "entity.name={} sink.accepted.options.compression={} is unsupported (allowed: snappy, gzip, "
          "zstd, uncompressed)",
          n, c));
    }
  }
  if (options->row_group_size && *options->row_group_size == 0) {
    return core_config(fmt::format("entity.name={} sink.accepted.options.row_group_size must be greater than 0", n));
  }
  if (options->max_size_per_file && *options->max_size_per_file == 0) {
    return core_config(
        fmt::format("entity.name={} sink.accepted.options.max_size_per_file must be greater than 0", n));
  }
  return ok_status();
}

// The order decides which error is reported when several rules are broken. Later steps also lean
// on earlier ones, so a rule moved up may meet a storage or format that has not been checked yet.
Status validate_entity_config(const EntityConfig& e, std::uint64_t major, std::uint64_t minor,
                              const StorageIndex& storages, const CatalogIndex& catalogs) {
  const std::string& n = e.name;
  VAYL_TRY(validate_source_format(n, e.source.format));
  if (e.source.cast_mode != "strict" && e.source.cast_mode != "coerce") {
    return core_config(fmt::format("entity.name={} source.cast_mode={} is unsupported (allowed: strict, coerce)",
                                   n, e.source.cast_mode));
  }
  std::string source_storage = entity_storage_name(storages, e, "source.storage", e.source.storage);
  VAYL_TRY(check_storage_reference(storages, e, "source.storage", source_storage));
  VAYL_TRY(validate_source_options(e));
  if (e.state && e.state->path && blank(*e.state->path)) {
    return core_config(fmt::format("entity.name={} entity.state.path must not be empty", n));
  }
  VAYL_TRY(validate_incremental(e));
  VAYL_TRY(validate_accepted_format(n, e.sink.accepted.format));
  VAYL_TRY(validate_sink_options(n, e.sink.accepted.format, e.sink.accepted.options));
  // Severity reject makes the rejected sink mandatory. Under other severities it is optional, yet
  // its format and storage are still checked when it is present.
  if (e.policy.severity == Severity::Reject && !e.sink.rejected) {
    return core_config(fmt::format("entity.name={} sink.rejected is required when policy.severity=reject", n));
  }
  if (e.sink.rejected) VAYL_TRY(validate_rejected_format(n, e.sink.rejected->format));
  std::string accepted_storage =
      entity_storage_name(storages, e, "sink.accepted.storage", e.sink.accepted.storage);
  VAYL_TRY(check_storage_reference(storages, e, "sink.accepted.storage", accepted_storage));
  VAYL_TRY(validate_duckdb_target(e, storages, accepted_storage));
  VAYL_TRY(validate_accepted_on_storage(e, storages, accepted_storage));
  VAYL_TRY(validate_iceberg_target(e, storages, catalogs, accepted_storage));
  VAYL_TRY(validate_delta_target(e, storages, catalogs, accepted_storage));
  VAYL_TRY(validate_partitioning(e));
  VAYL_TRY(validate_merge_rules(e));
  if (e.sink.rejected) {
    std::string rejected_storage =
        entity_storage_name(storages, e, "sink.rejected.storage", e.sink.rejected->storage);
    VAYL_TRY(check_storage_reference(storages, e, "sink.rejected.storage", rejected_storage));
  }
  if (e.sink.archive) {
    // Leaving archive.storage out means the source storage. The comparison uses the resolved name:
    // with source.storage unset and a default of lake, archive.storage=lake passes and any other
    // name is refused.
    if (e.sink.archive->storage && *e.sink.archive->storage != source_storage) {
      return core_config(
          fmt::format("entity.name={} sink.archive.storage must match source.storage ({})", n, source_storage));
    }
    VAYL_TRY(check_storage_reference(storages, e, "sink.archive.storage",
                                     e.sink.archive->storage.value_or(source_storage)));
  }
  // Runs before the PII rules, which read the declared columns, their types and the keys.
  VAYL_TRY(validate_schema_rules(e, major, minor));
  if (e.pii) VAYL_TRY(validate_pii_rules(e, e.pii->columns));
  return ok_status();
}

}  // namespace vayl
