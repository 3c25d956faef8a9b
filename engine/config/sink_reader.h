// Reader of an entity's `sink` section: write mode, accepted target, optional rejected target and
// optional archive.
//
// Message paths begin with sink (sink.write_mode, sink.accepted.format, sink.accepted.merge.scd2).
// The write mode is read first, then the rejected target, the archive, and last the accepted
// target, so their errors surface in that order. Every target record carries a copy of the sink's
// write mode. Which formats, modes, storages and catalogs go together is validation's business.
//
// Threading: pure functions.
#pragma once

#include <string_view>

#include "engine/config/model.h"
#include "engine/config/yaml.h"
#include "lib/base/result.h"

namespace vayl {

// `sink` (the key's value, null included).
Result<SinkConfig> parse_sink_config(const YamlNode& node);

// One target at `path` (sink.accepted or sink.rejected); `accepted` allows the accepted-only keys
// (options, merge, iceberg, delta, duckdb, partition_by, partition_spec).
Result<SinkTargetConfig> parse_sink_target(const YamlNode& node, std::string_view path, bool accepted,
                                           WriteMode write_mode);

// The blocks of the accepted target, each at the path given by the caller.
Result<SinkOptions> parse_sink_options(const YamlNode& node, std::string_view path);
Result<MergeConfig> parse_merge_config(const YamlNode& node, std::string_view path);
Result<IcebergSinkConfig> parse_iceberg_sink_config(const YamlNode& node, std::string_view path);
Result<DeltaSinkConfig> parse_delta_sink_config(const YamlNode& node, std::string_view path);
Result<DuckdbSinkConfig> parse_duckdb_sink_config(const YamlNode& node, std::string_view path);
Result<std::vector<PartitionSpecField>> parse_partition_spec(const YamlNode& node,
                                                             std::string_view path);

}  // namespace vayl
