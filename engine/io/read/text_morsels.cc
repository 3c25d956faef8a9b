/*
 * Converts one morsel's text frame as the whole read would, tests that conversion on an empty
 * frame, and cuts text into ranges that end on line breaks.
 */
#include "engine/io/read/text_morsels.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <variant>

#include "engine/io/read/read_output.h"

namespace vayl {

TextMorselFinalize text_morsel_finalize(const LocalInputFile& input, const std::vector<ColumnConfig>& declared,
                                        const std::optional<std::string>& strategy, bool keep_raw) {
  return [&input, &declared, &strategy, keep_raw](frame::Frame frame,
                                                  const StoredTemporals* temporals) -> Result<MorselRows> {
    VAYL_ASSIGN_OR_RETURN(ReadOutput out,
                          finalize_read_frame(input, std::move(frame), declared, strategy, keep_raw, temporals));
    // Relies on a successful finalize_read_frame holding the Read variant, since as_read gives
    // nullptr for Failed.
    ReadOutput::Read& r = *out.as_read();
    return MorselRows{std::move(r.raw), std::move(r.typed)};
  };
}

bool text_morsels_convert(const TextMorselFinalize& finalize, const FileTextFrame& empty) {
  const TextFrame* text = std::get_if<TextFrame>(&empty);
  return text != nullptr && finalize(text->frame, nullptr).ok();
}

size_t line_range_end(std::string_view text, size_t begin, uint64_t target) {
  const uint64_t step = std::max<uint64_t>(1, target);
  // Comparing the remaining length avoids overflow in begin + step. For "ab\ncd\n" with target 1,
  // begin 0 gives 3, and begin 3 gives 6.
  if (begin >= text.size() || text.size() - begin <= step) return text.size();
  const size_t from = begin + size_t(step);
  const void* hit = std::memchr(text.data() + from, '\n', text.size() - from);
  return hit == nullptr ? text.size() : size_t(static_cast<const char*>(hit) - text.data()) + 1;
}

}  // namespace vayl
