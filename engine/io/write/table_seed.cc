#include "engine/io/write/table_seed.h"

#include <utility>

#include "engine/checks/frame_renames.h"

namespace vayl {

Status table_batches_to_frame(std::vector<UniqueConstraint>& seed, std::vector<frame::Frame> batches,
                              const ColumnRenameMap& renames) {
  for (frame::Frame& batch : batches) {
    frame::Frame current = std::move(batch);
    VAYL_TRY(rename_output_columns(current, renames));
    VAYL_TRY(seed_unique_keys(seed, current));
  }
  return ok_status();
}

}  // namespace vayl
