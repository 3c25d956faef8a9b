// CSV writer for frames: a header line, then one line per row, every value in the frame's text
// form (lib/frame/README.md).
//
// A field is quoted when it holds the separator, the quote character, a carriage return or a line
// feed, and when it is an empty text (so that an empty text stays distinct from a null, which is
// written as nothing). Quotes inside a quoted field are doubled. Lines end with "\n".
//
// Threading: stateless; distinct calls may run on distinct threads. Rendering runs on the shared
// pool (lib/base/parallel.h).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/frame/frame.h"

namespace vayl::csv {

struct CsvWriteOptions {
  char separator = ',';
  char quote = '"';
  bool header = true;
  // Times of day always with '.' and nine fraction digits ("10:20:30.000000000") instead of the
  // text form's shortest fraction.
  bool nanosecond_times = false;
};

// Hands the CSV text of `frame` to `write`, in order, in pieces (the header, then runs of rows
// rendered on the shared pool).
void write_csv(const frame::Frame& frame, const CsvWriteOptions& options,
               const std::function<void(std::string_view)>& write);
// Appends the CSV text of `frame` to `out`.
void write_csv(const frame::Frame& frame, const CsvWriteOptions& options, std::string& out);

}  // namespace vayl::csv
