/*
 * Builds the complete list of new column names first and hands it to the frame in a single
 * rename_all call, so a collision found on the way leaves the frame untouched. When the list
 * equals the present names, that call is skipped.
 */
#include "engine/checks/frame_renames.h"

#include <fmt/format.h>

#include <unordered_map>

#include "engine/core/core_error.h"

namespace vayl {

Status normalize_frame_columns(frame::Frame& frame, std::string_view strategy) {
  std::vector<std::string> names;
  names.reserve(frame.num_columns());
  std::unordered_map<std::string, size_t> first_with;
  for (size_t i = 0; i < frame.num_columns(); ++i) {
    std::string normalized = normalize_column_name(frame.name(i), strategy);
    // emplace keeps the earlier index when the name is taken: "Order ID" followed by "order_id"
    // under snakecase is reported in that order.
    auto [it, inserted] = first_with.emplace(normalized, i);
    if (!inserted) {
      return core_config(fmt::format("normalized input column collision: {} and {} -> {}",
                                     frame.name(it->second), frame.name(i), normalized));
    }
    names.push_back(std::move(normalized));
  }
  if (names == frame.names()) return ok_status();
  Status renamed = frame.rename_all(std::move(names));
  if (!renamed.ok()) {
    return core_config(fmt::format("failed to normalize column names: {}", renamed.error().display()));
  }
  return ok_status();
}

Status rename_output_columns(frame::Frame& frame, const ColumnRenameMap& renames) {
  if (renames.empty()) return ok_status();
  std::vector<std::string> names = frame.names();
  bool changed = false;
  for (std::string& name : names) {
    // Each original name is looked up once, so a map of a to b and b to a swaps the two columns.
    auto it = renames.find(name);
    if (it != renames.end() && it->second != name) {
      name = it->second;
      changed = true;
    }
  }
  if (!changed) return ok_status();
  Status renamed = frame.rename_all(std::move(names));
  if (!renamed.ok()) {
    return core_config(fmt::format("failed to rename output columns: {}", renamed.error().display()));
  }
  return ok_status();
}

}  // namespace vayl
