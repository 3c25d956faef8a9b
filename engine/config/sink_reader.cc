/*
 * Turns an entity's sink node into a SinkConfig. parse_sink_config settles the write mode first
 * and passes it to parse_sink_target for the rejected and accepted targets, so both records hold
 * the same mode. parse_sink_target serves both kinds: a rejected target ends after format and
 * path, while an accepted one goes on through the block readers, each given its own path for
 * messages. The format has to be known before the duckdb block is judged, and that block before
 * the path, because a duckdb connection makes the path optional.
 */
#include "engine/config/sink_reader.h"

#include <fmt/format.h>

#include "engine/core/core_error.h"
#include "engine/config/value_readers.h"
#include "lib/base/text.h"

namespace vayl {
namespace {

const KeyTable kSinkKeys = {"write_mode", "accepted", "rejected", "archive"};
// The accepted target's keys. A block added to parse_sink_target has to be listed here as well, or
// the key check comes before its reader.
const KeyTable kAcceptedKeys = {"format", "path",    "storage", "filesystem",
                                    "options", "merge",  "iceberg", "delta",
                                    "duckdb", "partition_by", "partition_spec"};
// The shorter list is what keeps accepted-only blocks such as merge or options out of a rejected
// target; the code after the early return never sees them.
const KeyTable kRejectedKeys = {"format", "path", "storage", "filesystem"};

std::string sub_path(std::string_view path, std::string_view key) { return key_path(path, key); }

// Nothing for an absent value or one that is blank after trimming; the text as written otherwise.
std::optional<std::string> drop_blank(std::optional<std::string> text) {
  // Trimming is only a test: a text of spaces becomes nothing, but a value with spaces around it
  // is returned with them.
  if (text && trim_unicode(*text).empty()) return std::nullopt;
  return text;
}

Result<ArchiveConfig> parse_archive_config(const YamlNode& node) {
  constexpr std::string_view kPath = "sink.archive";
  VAYL_TRY(expect_map(node, kPath));
  VAYL_TRY(check_allowed_keys(node, kPath, {"path", "storage"}));
  ArchiveConfig out;
  VAYL_ASSIGN_OR_RETURN(std::optional<std::string> path, optional_string(node, "path", kPath));
  // The path is optional in the document but a plain string in the record, so an absent one keeps
  // the initial value of ArchiveConfig.
  if (path) out.path = std::move(*path);
  VAYL_ASSIGN_OR_RETURN(out.storage, optional_string(node, "storage", kPath));
  return out;
}

}  // namespace

// The two sizes are optional unsigned numbers; no range or relation between them is checked here.
Result<SinkOptions> parse_sink_options(const YamlNode& node, std::string_view path) {
  VAYL_TRY(expect_map(node, path));
  VAYL_TRY(check_allowed_keys(node, path, {"compression", "row_group_size", "max_size_per_file"}));
  SinkOptions out;
  VAYL_ASSIGN_OR_RETURN(out.compression, optional_string(node, "compression", path));
  VAYL_ASSIGN_OR_RETURN(out.row_group_size, optional_u64(node, "row_group_size", path));
  VAYL_ASSIGN_OR_RETURN(out.max_size_per_file, optional_u64(node, "max_size_per_file", path));
  return out;
}

Result<MergeConfig> parse_merge_config(const YamlNode& node, std::string_view path) {
  VAYL_TRY(expect_map(node, path));
  VAYL_TRY(check_allowed_keys(node, path, {"ignore_columns", "compare_columns", "scd2"}));
  MergeConfig out;
  // Read ahead of the column lists, so an error inside scd2 is reported before one in
  // ignore_columns or compare_columns.
  if (const YamlNode* scd2 = map_get(node, "scd2")) {
    std::string scd2_path = sub_path(path, "scd2");
    VAYL_TRY(expect_map(*scd2, scd2_path));
    VAYL_TRY(check_allowed_keys(*scd2, scd2_path,
                                {"current_flag_column", "valid_from_column", "valid_to_column"}));
    Scd2Config s;
    VAYL_ASSIGN_OR_RETURN(s.current_flag_column,
                          optional_string(*scd2, "current_flag_column", scd2_path));
    VAYL_ASSIGN_OR_RETURN(s.valid_from_column, optional_string(*scd2, "valid_from_column", scd2_path));
    VAYL_ASSIGN_OR_RETURN(s.valid_to_column, optional_string(*scd2, "valid_to_column", scd2_path));
    // Assigned whenever the key is present, so an empty scd2 map yields a set but empty record,
    // which differs from an absent block.
    out.scd2 = std::move(s);
  }
  VAYL_ASSIGN_OR_RETURN(out.ignore_columns, optional_string_list(node, "ignore_columns", path));
  VAYL_ASSIGN_OR_RETURN(out.compare_columns, optional_string_list(node, "compare_columns", path));
  return out;
}

// All four values are optional here, so an empty map gives a record with nothing set. The
// namespace key lands in namespace_name because namespace is a reserved word in C++.
Result<IcebergSinkConfig> parse_iceberg_sink_config(const YamlNode& node, std::string_view path) {
  VAYL_TRY(expect_map(node, path));
  VAYL_TRY(check_allowed_keys(node, path, {"catalog", "namespace", "table", "location"}));
  IcebergSinkConfig out;
  VAYL_ASSIGN_OR_RETURN(out.catalog, optional_string(node, "catalog", path));
  VAYL_ASSIGN_OR_RETURN(out.namespace_name, optional_string(node, "namespace", path));
  VAYL_ASSIGN_OR_RETURN(out.table, optional_string(node, "table", path));
  VAYL_ASSIGN_OR_RETURN(out.location, optional_string(node, "location", path));
  return out;
}

// As with iceberg, no value is required at this point, not even the table.
Result<DeltaSinkConfig> parse_delta_sink_config(const YamlNode& node, std::string_view path) {
  VAYL_TRY(expect_map(node, path));
  VAYL_TRY(check_allowed_keys(node, path, {"catalog", "schema", "table"}));
  DeltaSinkConfig out;
  VAYL_ASSIGN_OR_RETURN(out.catalog, optional_string(node, "catalog", path));
  VAYL_ASSIGN_OR_RETURN(out.schema, optional_string(node, "schema", path));
  VAYL_ASSIGN_OR_RETURN(out.table, optional_string(node, "table", path));
  return out;
}

Result<DuckdbSinkConfig> parse_duckdb_sink_config(const YamlNode& node, std::string_view path) {
  VAYL_TRY(expect_map(node, path));
  VAYL_TRY(check_allowed_keys(node, path, {"table", "schema", "connection", "token"}));
  DuckdbSinkConfig out;
  // The table is the one required value of this block.
  VAYL_ASSIGN_OR_RETURN(out.table, required_string(node, "table", path));
  VAYL_ASSIGN_OR_RETURN(out.schema, optional_string(node, "schema", path));
  VAYL_ASSIGN_OR_RETURN(std::optional<std::string> connection,
                        optional_string(node, "connection", path));
  // A blank connection must count as absent, because parse_sink_target drops the need for a path
  // as soon as a connection is set.
  out.connection = drop_blank(std::move(connection));
  VAYL_ASSIGN_OR_RETURN(std::optional<std::string> token, optional_string(node, "token", path));
  out.token = drop_blank(std::move(token));
  return out;
}

// Keeps the fields in document order, without looking for repeated columns. Each item gets an
// indexed path, so a missing column in the second one is reported under
// sink.accepted.partition_spec[1].
Result<std::vector<PartitionSpecField>> parse_partition_spec(const YamlNode& node,
                                                             std::string_view path) {
  VAYL_TRY(expect_array(node, path));
  std::vector<PartitionSpecField> out;
  out.reserve(node.items.size());
  for (std::size_t i = 0; i < node.items.size(); ++i) {
    const YamlNode& item = node.items[i];
    std::string item_path = fmt::format("{}[{}]", path, i);
    VAYL_TRY(expect_map(item, item_path));
    VAYL_TRY(check_allowed_keys(item, item_path, {"column", "transform"}));
    PartitionSpecField field;
    VAYL_ASSIGN_OR_RETURN(field.column, required_string(item, "column", item_path));
    VAYL_ASSIGN_OR_RETURN(std::optional<std::string> transform,
                          optional_string(item, "transform", item_path));
    // Without a transform the field keeps the default that PartitionSpecField gives it.
    if (transform) field.transform = std::move(*transform);
    out.push_back(std::move(field));
  }
  return out;
}

Result<SinkTargetConfig> parse_sink_target(const YamlNode& node, std::string_view path, bool accepted,
                                           WriteMode write_mode) {
  VAYL_TRY(expect_map(node, path));
  VAYL_TRY(check_allowed_keys(node, path, accepted ? kAcceptedKeys : kRejectedKeys));
  SinkTargetConfig out;
  out.write_mode = write_mode;
  // Read before the two kinds part, so a bad storage is reported ahead of a missing format for
  // both.
  VAYL_ASSIGN_OR_RETURN(out.storage, read_storage_spelling(node, path));
  // A rejected target needs both format and path, and returns here with its accepted-only fields
  // untouched.
  if (!accepted) {
    VAYL_ASSIGN_OR_RETURN(out.format, required_string(node, "format", path));
    VAYL_ASSIGN_OR_RETURN(out.path, required_string(node, "path", path));
    return out;
  }
  if (const YamlNode* v = map_get(node, "options")) {
    VAYL_ASSIGN_OR_RETURN(out.options, parse_sink_options(*v, sub_path(path, "options")));
  }
  if (const YamlNode* v = map_get(node, "merge")) {
    VAYL_ASSIGN_OR_RETURN(out.merge, parse_merge_config(*v, sub_path(path, "merge")));
  }
  VAYL_ASSIGN_OR_RETURN(out.partition_by, optional_string_list(node, "partition_by", path));
  if (const YamlNode* v = map_get(node, "iceberg")) {
    VAYL_ASSIGN_OR_RETURN(out.iceberg, parse_iceberg_sink_config(*v, sub_path(path, "iceberg")));
  }
  if (const YamlNode* v = map_get(node, "delta")) {
    VAYL_ASSIGN_OR_RETURN(out.delta, parse_delta_sink_config(*v, sub_path(path, "delta")));
  }
  // Read after the blocks above, so their errors come before a missing format, but before duckdb,
  // whose check depends on it.
  VAYL_ASSIGN_OR_RETURN(out.format, required_string(node, "format", path));
  // The comparison is exact, without folding: DuckDB is not taken for duckdb.
  const bool is_duckdb = out.format == "duckdb";
  if (const YamlNode* v = map_get(node, "duckdb")) {
    // A duckdb block on another format is refused before its contents are read. The reverse,
    // format duckdb without the block, passes here and then needs a path.
    if (!is_duckdb) {
      return core_config(fmt::format("{}.duckdb is only valid when format is \"duckdb\" (found format={})",
                                     path, debug_quote(out.format)));
    }
    VAYL_ASSIGN_OR_RETURN(out.duckdb, parse_duckdb_sink_config(*v, sub_path(path, "duckdb")));
  }
  if (const YamlNode* v = map_get(node, "partition_spec")) {
    VAYL_ASSIGN_OR_RETURN(out.partition_spec, parse_partition_spec(*v, sub_path(path, "partition_spec")));
  }
  // With a connection, the path may be missing. For example, format duckdb with a connection and
  // no path gives an empty out.path, while the same target with a blank connection fails in the
  // required_string branch.
  if (is_duckdb && out.duckdb && out.duckdb->connection) {
    VAYL_ASSIGN_OR_RETURN(std::optional<std::string> p, optional_string(node, "path", path));
    out.path = p ? std::move(*p) : std::string();
  } else {
    VAYL_ASSIGN_OR_RETURN(out.path, required_string(node, "path", path));
  }
  return out;
}

Result<SinkConfig> parse_sink_config(const YamlNode& node) {
  constexpr std::string_view kPath = "sink";
  VAYL_TRY(expect_map(node, kPath));
  VAYL_TRY(check_allowed_keys(node, kPath, kSinkKeys));
  SinkConfig out;
  VAYL_ASSIGN_OR_RETURN(std::optional<std::string> mode, optional_string(node, "write_mode", kPath));
  if (mode) {
    std::optional<WriteMode> m = write_mode_from_word(fold_config_word(*mode));
    if (!m) {
      return core_config(fmt::format(
          "unsupported value at sink.write_mode: {} (allowed: overwrite, append, merge_scd1, merge_scd2)",
          *mode));
    }
    // Has to be set before the targets are read, since they receive it by value; a later change
    // would not reach them. Without the key, they get the default of SinkConfig.
    out.write_mode = *m;
  }
  if (const YamlNode* v = map_get(node, "rejected")) {
    VAYL_ASSIGN_OR_RETURN(out.rejected, parse_sink_target(*v, "sink.rejected", false, out.write_mode));
  }
  if (const YamlNode* v = map_get(node, "archive")) {
    VAYL_ASSIGN_OR_RETURN(out.archive, parse_archive_config(*v));
  }
  // The accepted target is required but read last, so an error in rejected or archive hides its
  // absence.
  VAYL_ASSIGN_OR_RETURN(const YamlNode* accepted, required_field(node, "accepted", kPath));
  VAYL_ASSIGN_OR_RETURN(out.accepted, parse_sink_target(*accepted, "sink.accepted", true, out.write_mode));
  return out;
}

}  // namespace vayl
