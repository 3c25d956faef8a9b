// The writers of the pipeline's output files. Each writes one file at a local path that the
// storage layer chose (write_output_to_target), creates what it needs and returns that path.
// Every file appears whole: it is written (or copied) under a temporary sibling name, which is
// removed when the write fails, and renamed over the destination.
//
// Threading: stateless; distinct calls may run on distinct threads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/checks/row_checks.h"
#include "lib/base/result.h"
#include "lib/frame/frame.h"

namespace vayl {

// Copies `source` over `destination` (replacing it), creating the destination's parent chain.
// Errors: the operating system's I/O error, unchanged.
Result<std::filesystem::path> copy_file_creating_dirs(const std::filesystem::path& source,
                                                      const std::filesystem::path& destination);

// Writes the rejected rows as CSV (comma separated, header line). Errors: the I/O error when the
// directories or the file cannot be created; Io "rejected csv write failed: {}" when writing fails.
Result<std::filesystem::path> write_rejected_csv(const frame::Frame& rows,
                                                 const std::filesystem::path& destination);

// Writes, in one whole-file write, the JSON array of {"row_index":N,"errors":E} for every row with
// an error text (N counted from 0 over all rows, E inserted unchanged: it is already JSON).
// Errors: the I/O error, unchanged.
Result<std::filesystem::path> write_row_errors_json(const std::filesystem::path& destination,
                                                    const std::vector<std::optional<std::string>>& errors);
// The same for the listed rows alone, N being each entry's row, in list order.
Result<std::filesystem::path> write_row_errors_json(const std::filesystem::path& destination,
                                                    const SparseRowErrors& errors);

}  // namespace vayl
