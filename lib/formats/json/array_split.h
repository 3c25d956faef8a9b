// The parallel splitter of large JSON arrays: a document whose root is an array is cut between
// its elements into pieces of whole elements, and each piece is parsed as an array of its own on
// the shared worker pool (lib/base/parallel.h). The cut points are found by a scan of strings
// and nesting in stretches that start at line feeds; they are trusted only once every piece
// parses and holds exactly the elements between its cuts, so the pieces are the document however
// the cuts were found. A text that does not split cleanly is left to a whole-document parse.
//
// A reader that cuts a large array into runs of elements (morsels) scans it front to back with an
// ArraySeparatorScan and parses each run with parse_array_elements.
//
// Threading: the functions may be called from any thread; they run their pieces on the pool. An
// ArraySeparatorScan is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lib/formats/json/element.h"

namespace vayl::json {

// The bytes per piece of a text of `size` bytes: a few pieces per worker, within bounds (at
// least 1 MiB, at most `most`) that keep the per-piece overhead small and the memory modest.
size_t piece_bytes(size_t size, size_t most = size_t(8) << 20);

// Array pieces are parsed whole into a document of several times their size: smaller pieces.
inline constexpr size_t kArrayPieceMost = size_t(2) << 20;

// Where a root array's elements are separated: the offset of its '[', of each comma between its
// elements, and of its ']'; element i lies between separators i and i+1. Nothing when the text is
// not shaped as blanks, '[', ..., ']', blanks, or does not split cleanly (a string left open, a
// bracket closed too early or never). Only a parse of the elements confirms the separators.
std::optional<std::vector<size_t>> array_separators(std::string_view text);

// The separator scan of a root array front to back, a stretch at a time, so that a reader cuts
// the array into runs of elements without first scanning (and touching) all of it. Stretches
// start at line feeds: JSON has none inside a string. The separators found are those of
// array_separators, and as there only trusted once the elements between them parse.
class ArraySeparatorScan {
 public:
  // Begins the scan of `text`, which must outlive it; false when the text is not shaped as
  // blanks, '[', ..., ']', blanks.
  bool start(std::string_view text);
  // The offsets of the root array's '[' and ']'. REQUIRES: start() gave true.
  size_t open() const { return open_; }
  size_t close() const { return close_; }
  // Scans on from where the last call stopped to just after the first line feed at least
  // `at_least` bytes further (or to the ']' when there is none), its stretches on the pool, and
  // appends to `out` the commas between elements found there, then the ']' once it is reached.
  // False when the text does not split cleanly (as array_separators); the scan is then over.
  bool scan(size_t at_least, std::vector<size_t>& out);
  // Whether the ']' was reached (or the scan failed).
  bool done() const { return finished_; }

 private:
  std::string_view text_;
  size_t open_ = 0;
  size_t close_ = 0;
  size_t pos_ = 0;  // where the next stretch starts
  int64_t depth_ = 0;
  size_t step_ = 0;
  bool finished_ = true;
  bool failed_ = false;
};

// The elements between separators seps.front() and seps.back() of a root array (seps: consecutive
// separators, as array_separators gives them), read as parse_array_pieces reads a whole array:
// runs of whole elements parsed on the pool, each handed to `visit(piece, index of its first
// element counted from the range's first, the piece's array)`. False when any piece fails to parse
// or holds other than the elements between its separators (the caller drops the visits).
bool parse_array_elements(std::string_view all, std::span<const size_t> seps, size_t max_depth,
                          const std::function<void(size_t)>& start,
                          const std::function<void(size_t, uint64_t, const Element&)>& visit);

// The array `all` read in pieces: each piece is a run of whole elements (about
// piece_bytes(all.size(), kArrayPieceMost) bytes), copied between '[' and ']' into a padded
// buffer and parsed as one array with nesting bounded by `max_depth`, then handed to
// `visit(piece, index of its first element, the piece's array)` on the worker that parsed it; the
// array is valid during the call only. The number of pieces is given to `start` before any visit.
// False when the text does not split or any piece fails to parse: a whole-document parse then
// decides and words the message (visits may have happened; their results are to be dropped).
bool parse_array_pieces(std::string_view all, size_t max_depth, const std::function<void(size_t)>& start,
                        const std::function<void(size_t, uint64_t, const Element&)>& visit);

}  // namespace vayl::json
