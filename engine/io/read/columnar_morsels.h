// Columnar morsels: a typed columnar file (Parquet, ORC) read in morsels of whole runs of its
// units (row groups, stripes), each run cast and projected exactly as read_projected_inputs
// (typed_frame.h) casts the whole file.
//
// A reader describes its open file as a ColumnarUnits: the number of units, the stored size of
// each (morsels take units until they hold about MorselOptions::target_bytes), a read of a run of
// units, and the FileReadError the whole-file read gives once a run failed (which need not be the
// run's own: the whole read may report another unit's failure first). A run that fails to read
// (a damaged page, stripe or block) makes the input unreadable, as in read_projected_inputs: the
// read ends with that FileReadError and the morsels delivered before it are the caller's to drop.
//
// The raw frame of a morsel is sparse (morsel_read.h): a column cast to a non-text type holds its
// text form only where the cast failed (raw present, typed null) and nulls elsewhere, a column
// typed as text is its typed form; so a typed file pays no text rendering of values that cast
// cleanly. Rows, columns, types and typed values are the whole read's.
//
// Threading: read_units runs on pool threads, several at once; the rest on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/io/read/file_read_error.h"
#include "engine/io/read/input_adapter.h"
#include "engine/io/read/morsel_read.h"
#include "engine/io/storage/ops/input_file.h"
#include "engine/config/model.h"
#include "lib/base/result.h"
#include "lib/frame/frame.h"

namespace vayl {

class ColumnarUnits {
 public:
  virtual ~ColumnarUnits() = default;
  virtual int count() const = 0;
  virtual uint64_t stored_bytes(int unit) const = 0;
  // The rows of units [first, last) with the `projection`'s columns (all without one); first ==
  // last gives the columns and no rows. The error is the reader's own.
  virtual Result<frame::Frame> read_units(int first, int last,
                                          const std::optional<std::vector<std::string>>& projection) const = 0;
  // The FileReadError the whole read records, knowing that the units before `first` read without
  // one and that a run from `first` failed with `failed` (the reader's own error).
  virtual FileReadError whole_read_error(int first, const std::optional<std::vector<std::string>>& projection,
                                         Error failed) const = 0;
};

// The morsels of one input whose column names are `names`. nullopt (nothing delivered) when the
// names cannot be typed or normalised: the caller leaves the input to the whole read, which
// reports a failed read before that.
Result<std::optional<std::optional<FileReadError>>> read_columnar_morsels(
    const LocalInputFile& input, const std::vector<ColumnConfig>& declared, const std::optional<std::string>& strategy,
    bool keep_raw, const std::vector<std::string>& names, const ColumnarUnits& units, const MorselOptions& options,
    const MorselConsumer& consumer);

// read_input_morsels of a columnar adapter: read_columnar_morsels, or when that leaves the input
// to the whole read, the default of InputAdapter (the whole read as one morsel).
Result<std::optional<FileReadError>> read_columnar_input_morsels(
    const InputAdapter& adapter, const SourceConfig& source, const LocalInputFile& input,
    const std::vector<ColumnConfig>& declared, const std::optional<std::string>& strategy, bool keep_raw,
    const std::optional<std::vector<std::string>>& input_columns, const std::vector<std::string>& names,
    const ColumnarUnits& units, const MorselOptions& options, const MorselConsumer& consumer);

}  // namespace vayl
