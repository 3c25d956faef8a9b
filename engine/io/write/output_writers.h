// The writers of the pipeline's output files. Each writes one file at a local path that the
// storage layer chose (write_output_to_target), creates what it needs and returns that path.
// Every file appears whole: it is written (or copied) under a temporary sibling name, which is
// removed when the write fails, and renamed over the destination. The rejected rows and the errors
// file are written in slices (kRejectedSliceRows rows, or entries, at a time), so that no more
// than one slice's text is held at once; the file is the same as one written at once.
//
// Threading: stateless; distinct calls may run on distinct threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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

// The rows (or errors entries) rendered into text at once by the writers below.
inline constexpr int64_t kRejectedSliceRows = 65536;

// The rejected rows of one input, handed to a writer slice by slice: a whole frame (borrowed, cut
// into slices of kRejectedSliceRows rows) or a source that makes each slice when asked, so that
// the rows are never all held at once. Every slice has the same columns in the same order; a
// source gives at least one slice (it may have no rows), and absent after the last.
class RejectedRows {
 public:
  using Source = std::function<Result<std::optional<frame::Frame>>()>;
  // NOLINTNEXTLINE(google-explicit-constructor): a frame is the common case. Borrowed: `whole`
  // must outlive this value.
  RejectedRows(const frame::Frame& whole) : whole_(&whole) {}
  explicit RejectedRows(Source source) : source_(std::move(source)) {}

  // Calls `each` on every slice in order; the first error (of the source or of `each`) ends it.
  Status for_each_slice(const std::function<Status(const frame::Frame&)>& each) const;

 private:
  const frame::Frame* whole_ = nullptr;
  Source source_;
};

// Writes the rejected rows as CSV (comma separated, one header line, from the first slice).
// Errors: the I/O error when the directories or the file cannot be created; Io "rejected csv write
// failed: {}" when writing fails; the rows' source errors unchanged. No file is left on an error.
Result<std::filesystem::path> write_rejected_csv(const RejectedRows& rows,
                                                 const std::filesystem::path& destination);

// Writes, synced to disk before it is renamed into place, the JSON array of {"row_index":N,"errors":E} for every row with
// an error text (N counted from 0 over all rows, E inserted unchanged: it is already JSON).
// Errors: the I/O error, unchanged.
Result<std::filesystem::path> write_row_errors_json(const std::filesystem::path& destination,
                                                    const std::vector<std::optional<std::string>>& errors);
// The same for the listed rows alone, N being each entry's row, in list order.
Result<std::filesystem::path> write_row_errors_json(const std::filesystem::path& destination,
                                                    const SparseRowErrors& errors);

// The errors entries of an input's rows with violations, handed over piece by piece in row order:
// calls `each` on every piece, a frame of `__vayl_row_index` (uint64) and `__vayl_errors` (text)
// as row_errors_frame gives them; the first error (of reading the pieces or of `each`) ends it.
using RowErrorsPieces = std::function<Status(const std::function<Status(const frame::Frame&)>& each)>;
// The same for the entries of `pieces`, N being each entry's row. Errors: those of the pieces,
// unchanged; a piece without those two columns is "row errors piece lacks {column}".
Result<std::filesystem::path> write_row_errors_json(const std::filesystem::path& destination,
                                                    const RowErrorsPieces& pieces);

}  // namespace vayl
