// FileReadError: why one input file could not be read.
//
// A failure that concerns a single input (a damaged file, a line of the wrong length, a bad
// selector) is data, not an error of the run: readers return it in place of the file's frames and
// the pipeline records the file as rejected or aborted. `code` is a snake_case word naming the
// kind of failure (json_parse_error, fixed_width_line_length, csv_read_error, ...); `message` is
// the display text of the underlying failure.
//
// Plain value; copy and compare freely.
#pragma once

#include <ostream>
#include <string>

namespace vayl {

struct FileReadError {
  std::string code;
  std::string message;
  bool operator==(const FileReadError&) const = default;
};

// "code: message", for logs and test output.
inline std::ostream& operator<<(std::ostream& os, const FileReadError& e) {
  return os << e.code << ": " << e.message;
}

}  // namespace vayl
