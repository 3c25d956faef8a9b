/*
 * Copies the declared columns and changes just their name and source to describe accepted rows.
 */
#include "engine/checks/output_columns.h"

#include "engine/checks/column_names.h"

namespace vayl {

std::vector<ColumnConfig> output_columns(const std::vector<ColumnConfig>& columns,
                                         const std::optional<std::string>& strategy) {
  std::vector<ColumnConfig> out;
  out.reserve(columns.size());
  for (const ColumnConfig& column : columns) {
    ColumnConfig o = column;
    if (!column.source && strategy) o.name = normalize_column_name(column.name, *strategy);
    // Without a source, column_selector falls back to the name, so it now yields the output name.
    o.source.reset();
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace vayl
