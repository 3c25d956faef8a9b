// The output columns of an entity: the declared columns as accepted rows carry them.
//
// A declared column with a `source` keeps its declared `name`; one without `source` takes its
// name as the entity's normalisation strategy rewrites it (column_names.h). Everything that needs
// the schema of the accepted rows rather than the input's (empty accepted frames, table sinks,
// merge columns, merge validation) takes it from here, so it always agrees with
// declared_rename_map and output_column_map.
//
// Pure and thread-safe; never fails. Collisions of output names are not detected here
// (output_column_map reports them).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/config/model.h"

namespace vayl {

// One column per declared column, in order: the output name, the declared type, width, nullable,
// unique and trim, and no `source`. `strategy` is a strategy key or a configuration word.
std::vector<ColumnConfig> output_columns(const std::vector<ColumnConfig>& columns,
                                         const std::optional<std::string>& strategy);

// The same list under the name configuration validation knows it by.
inline std::vector<ColumnConfig> normalize_column_names(const std::vector<ColumnConfig>& columns,
                                                        const std::optional<std::string>& strategy) {
  return output_columns(columns, strategy);
}

}  // namespace vayl
