// table_batches_to_frame: feeds the key columns read from an existing Delta or Iceberg table into
// the unique constraints' seed sets, batch by batch.
//
// The table readers hand over their record batches as frames (frames already use the columnar
// memory layout, so no conversion step is needed). Each batch's columns are renamed by `renames`
// (output name -> input-side name; an empty map keeps them) with rename_output_columns, then its
// keys are added with seed_unique_keys; the batch is dropped before the next one. An empty list
// does nothing. The first error ends the call.
//
// Threading: runs on the caller's thread; the constraints belong to one entity run.
#pragma once

#include <vector>

#include "engine/checks/column_names.h"
#include "engine/checks/unique.h"
#include "lib/base/result.h"
#include "lib/frame/frame.h"

namespace vayl {

Status table_batches_to_frame(std::vector<UniqueConstraint>& seed, std::vector<frame::Frame> batches,
                              const ColumnRenameMap& renames);

}  // namespace vayl
