// Pieces shared by the morsel reads of the readers that build text columns (json, fixed width,
// xml): the whole read's conversion of one morsel's text frame, and the cut of an input's bytes
// into line ranges of about the morsel size.
//
// Threading: pure functions; a TextMorselFinalize may be called from several pool threads at once
// (it only reads what it holds by reference, which must outlive it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config/model.h"
#include "engine/io/read/morsel_read.h"
#include "engine/io/read/typed_frame.h"
#include "engine/io/storage/ops/input_file.h"

namespace vayl {

// The raw and typed frames of one morsel's text frame, as finalize_read_frame makes them for the
// whole read (stored temporals, when given, are of the morsel's rows).
using TextMorselFinalize = std::function<Result<MorselRows>(frame::Frame, const StoredTemporals*)>;

// finalize_read_frame with these arguments. They are held by reference: they must outlive the
// returned function.
TextMorselFinalize text_morsel_finalize(const LocalInputFile& input, const std::vector<ColumnConfig>& declared,
                                        const std::optional<std::string>& strategy, bool keep_raw);

// Whether a text frame of no rows with the reader's columns converts. When it does not, the
// conversion's error would end every morsel read, even of an input the whole read reports as a
// bad file first; such inputs are left to the whole read.
bool text_morsels_convert(const TextMorselFinalize& finalize, const FileTextFrame& empty);

// The end of the line range that starts at `begin`: just after the first '\n' at or after
// begin + target (target at least 1), or text.size() when there is none.
size_t line_range_end(std::string_view text, size_t begin, uint64_t target);

}  // namespace vayl
