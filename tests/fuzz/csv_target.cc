// CSV: the first byte chooses the dialect and whether columns are typed; the rest is the text. The
// text is read sequentially and again split into many small byte ranges read in parallel; both
// reads must agree, value for value or error for error.
#include <string>

#include "lib/formats/csv/reader.h"
#include "lib/frame/compute.h"
#include "tests/fuzz/targets.h"

namespace vayl::fuzz {
namespace {

csv::CsvReadOptions options_from(uint8_t b) {
  csv::CsvReadOptions o;
  o.delimiter = ",;\t|"[b & 3];
  switch ((b >> 2) & 3) {
    case 0: break;                              // "" doubled quotes
    case 1: o.quote = '\''; o.escape = '\''; break;
    case 2: o.escape = '\\'; break;             // backslash escapes
    case 3: o.quote = '\0'; o.escape = '\0'; break;
  }
  o.has_header = (b & 16) == 0;
  o.utf8 = (b & 32) ? csv::Utf8Mode::Lossy : csv::Utf8Mode::Strict;
  o.long_rows = (b & 64) ? csv::LongRows::Truncate : csv::LongRows::Error;
  if (b & 128) {
    using frame::DataType;
    o.schema = {{"i", DataType::int64()},  {"t", DataType::text()},
                {"f", DataType::float64()}, {"b", DataType::boolean()},
                {"d", DataType::date()},   {"ts", DataType::datetime(frame::TimeUnit::Micro)}};
    o.null_on_bad_value = (b & 1) == 0;
    o.null_values = {"", "NA"};
  }
  o.max_columns = 64;
  return o;
}

bool same_frames(const frame::Frame& a, const frame::Frame& b) {
  if (a.names() != b.names() || a.num_rows() != b.num_rows()) return false;
  for (size_t i = 0; i < a.num_columns(); ++i) {
    if (!frame::columns_equal(a.column(i), b.column(i))) return false;
  }
  return true;
}

}  // namespace

void csv_target(const uint8_t* data, size_t size) {
  if (size == 0) return;
  csv::CsvReadOptions o = options_from(data[0]);
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (!csv::validate_options(o).ok()) return;
  o.threads = 1;
  auto sequential = csv::read_csv(text, o);
  o.threads = 0;
  o.chunk_bytes = 1 + (size % 61);
  auto parallel = csv::read_csv(text, o);
  if (sequential.ok() != parallel.ok()) {
    fuzz_failed("csv", sequential.ok() ? "the parallel read failed where the sequential one read"
                                       : "the parallel read read where the sequential one failed");
    return;
  }
  if (sequential.ok()) {
    if (!same_frames(*sequential, *parallel)) fuzz_failed("csv", "the parallel read differs from the sequential one");
  } else if (sequential.error().display() != parallel.error().display()) {
    fuzz_failed("csv", "the parallel read fails with another error than the sequential one");
  }
  (void)csv::read_csv_header(text, o);
}

}  // namespace vayl::fuzz
