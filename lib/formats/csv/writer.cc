#include "lib/formats/csv/writer.h"

#include <algorithm>

#include "lib/frame/compute.h"

namespace vayl::csv {
namespace {

void append_field(std::string& out, std::string_view value, const CsvWriteOptions& o) {
  bool needs_quotes = value.empty();
  for (char c : value) {
    if (c == o.separator || c == o.quote || c == '\n' || c == '\r') {
      needs_quotes = true;
      break;
    }
  }
  if (!needs_quotes) {
    out.append(value);
    return;
  }
  out.push_back(o.quote);
  for (char c : value) {
    if (c == o.quote) out.push_back(o.quote);
    out.push_back(c);
  }
  out.push_back(o.quote);
}

// `time` (a time of day in its text form) with the fraction widened to nine digits.
void widen_time_fraction(std::string_view time, std::string& out) {
  out.assign(time);
  size_t dot = out.find('.');
  if (dot == std::string::npos) {
    out.push_back('.');
    dot = out.size() - 1;
  }
  out.append(9 - std::min<size_t>(9, out.size() - dot - 1), '0');
}

}  // namespace

void write_csv(const frame::Frame& frame, const CsvWriteOptions& options, std::string& out) {
  const size_t ncols = frame.num_columns();
  if (options.header) {
    for (size_t c = 0; c < ncols; ++c) {
      if (c > 0) out.push_back(options.separator);
      append_field(out, frame.name(c), options);
    }
    out.push_back('\n');
  }
  std::vector<frame::Column> texts;
  texts.reserve(ncols);
  std::vector<bool> widen(ncols, false);
  for (size_t c = 0; c < ncols; ++c) {
    texts.push_back(frame::cast_to_text(frame.column(c)));
    widen[c] = options.nanosecond_times && frame.column(c).type().id == frame::TypeId::Time;
  }
  std::string time;
  for (int64_t r = 0; r < frame.num_rows(); ++r) {
    for (size_t c = 0; c < ncols; ++c) {
      if (c > 0) out.push_back(options.separator);
      if (!texts[c].is_valid(r)) continue;
      if (widen[c]) {
        widen_time_fraction(texts[c].text(r), time);
        append_field(out, time, options);
      } else {
        append_field(out, texts[c].text(r), options);
      }
    }
    out.push_back('\n');
  }
}

}  // namespace vayl::csv
