// Rejected outputs of one input: the rejected rows (slice by slice) as a CSV part file through the
// rejected format's writer, and the errors file "{stem}_reject_errors.json" beside the rejected rows.
//
// The first rejected CSV of an entity run in write mode overwrite is written with overwrite (it
// clears the old CSV parts); every later one with append; other modes hand their own mode on.
//
// Threading: the entity's thread.
#pragma once

#include <string>

#include "engine/checks/row_checks.h"
#include "engine/io/storage/ops/input_file.h"
#include "engine/io/write/output_writers.h"
#include "engine/run/entity/entity_work.h"
#include "lib/base/result.h"
#include "lib/frame/frame.h"

namespace vayl {

// REQUIRES: the entity has a resolved rejected target. Returns the location written.
Result<std::string> write_reject_errors_file(EntityWork& work, const InputFile& input, const RowErrorsPieces& errors);

// REQUIRES: the entity has sink.rejected and a resolved rejected target. Returns the location.
Result<std::string> write_rejected_rows(EntityWork& work, const RejectedRows& rows);

}  // namespace vayl
