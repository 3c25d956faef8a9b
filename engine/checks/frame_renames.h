// Renaming the columns of a frame: normalising every input column name, and giving columns their
// output names (or, for seeds read from an existing target, their input-side names back).
//
// Both functions change the frame in place and leave it unchanged when they fail. They run on
// the caller's thread. Failures are Config CoreErrors without entity and rule.
#pragma once

#include <string_view>

#include "engine/checks/column_names.h"
#include "lib/base/result.h"
#include "lib/frame/frame.h"

namespace vayl {

// Renames every column to normalize_column_name(name, strategy), keeping the order. Two columns
// that normalise alike fail with "normalized input column collision: {} and {} -> {}" (earlier
// name as read, later name as read, common name), the first such pair in column order; a refusal
// of the frame fails with "failed to normalize column names: {}".
Status normalize_frame_columns(frame::Frame& frame, std::string_view strategy);

// Each column whose name is a key of `renames` takes the mapped name; the others keep theirs; the
// order stays. An empty map, or keys naming no column, change nothing. A refusal of the frame
// (two columns ending with one name) fails with "failed to rename output columns: {}".
Status rename_output_columns(frame::Frame& frame, const ColumnRenameMap& renames);

}  // namespace vayl
