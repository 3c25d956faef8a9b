/*
 * Opens an ORC file from its tail backwards and turns its stripes into frames. open() reads the
 * last byte, then the PostScript, then the Footer, and checks stripe bounds and column types
 * before it hands out a reader, so later calls work from the metadata kept in ps_ and footer_. The
 * read calls turn column names into root field indexes through resolve(), and decode_stripe()
 * builds one frame per stripe from those indexes. read_stripes() runs the decodes in parallel and
 * joins the results in stripe order.
 */
#include "lib/formats/orc/reader.h"
#include "lib/base/checked.h"

#include <fmt/format.h>

#include <mutex>

#include "lib/base/parallel.h"
#include "lib/formats/orc/reader/column_readers.h"
#include "lib/frame/compute.h"

namespace vayl::orc {

namespace {

// The view borrows the vector's bytes, so the vector must outlive it; the parsed structs keep
// their names in strings of their own.
std::string_view as_text(const std::vector<uint8_t>& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

Result<std::unique_ptr<OrcReader>> OrcReader::open(const std::string& path, OrcLimits limits) {
  VAYL_ASSIGN_OR_RETURN(auto source, open_file_source(path));
  return open(std::move(source), limits);
}

Result<std::unique_ptr<OrcReader>> OrcReader::open(std::shared_ptr<ByteSource> source, OrcLimits limits) {
  std::unique_ptr<OrcReader> r(new OrcReader());
  r->source_ = std::move(source);
  r->limits_ = limits;
  const int64_t size = r->source_->size();
  if (size < 4) return Error::message("not an orc file: too short");
  uint8_t ps_length = 0;
  VAYL_TRY(r->source_->read_at(size - 1, 1, &ps_length));
  // The length byte does not count itself: with size 100 and a length of 20, the PostScript fills
  // bytes 79 to 98.
  if (ps_length == 0 || ps_length > size - 1) return Error::message("not an orc file: bad postscript length");
  std::vector<uint8_t> ps_bytes(ps_length);
  VAYL_TRY(r->source_->read_at(size - 1 - ps_length, ps_length, ps_bytes.data()));
  VAYL_ASSIGN_OR_RETURN(r->ps_, parse_postscript(as_text(ps_bytes)));
  const uint64_t tail = uint64_t(ps_length) + 1;
  // Checked before the buffer below is sized from this number, which comes straight from the file.
  if (r->ps_.footer_length > limits.max_footer_bytes) return Error::message("orc footer is larger than the supported size");
  if (r->ps_.footer_length + r->ps_.metadata_length > uint64_t(size) - tail) {
    return Error::message("orc footer is truncated or its length is damaged");
  }
  std::vector<uint8_t> stored(static_cast<size_t>(r->ps_.footer_length));
  // Working back from the end: size 1000, a PostScript of 24 (tail 25) and a footer of 200 put the
  // footer at 775; 75 bytes of metadata then make data_end 700.
  const uint64_t footer_at = uint64_t(size) - tail - r->ps_.footer_length;
  VAYL_TRY(r->source_->read_at(int64_t(footer_at), int64_t(stored.size()), stored.data()));
  std::vector<uint8_t> plain;
  // The PostScript was parsed as stored because it names the codec; the footer needs that codec
  // and block size before it can be parsed.
  VAYL_TRY(decompress_stream(r->ps_.compression, r->ps_.compression_block_size, stored, limits, plain));
  VAYL_ASSIGN_OR_RETURN(r->footer_, parse_footer(as_text(plain)));
  // Stripes lie before the metadata and the footer.
  const uint64_t data_end = footer_at - r->ps_.metadata_length;
  uint64_t rows = 0;
  for (const StripeInformation& s : r->footer_.stripes) {
    uint64_t len = 0;
    // The sum is overflow-checked, and the end is tested by subtraction so that offset + len is
    // never formed. With data_end 700 and offset 600, a len of 100 fits and 101 fails.
    if (!checked_add<uint64_t>(s.index_length, s.data_length, len) || !checked_add<uint64_t>(len, s.footer_length, len) ||
        s.offset > data_end || len > data_end - s.offset) {
      return Error::message("orc stripe lies outside the file");
    }
    // decode_stripe() casts this count to int64_t, so a larger value would turn negative there.
    if (s.number_of_rows > uint64_t(INT64_MAX) || !checked_add<uint64_t>(rows, s.number_of_rows, rows)) {
      return Error::message("orc stripe row counts are out of range");
    }
  }
  // Only the status matters here: one unsupported type, such as a decimal beyond 38 digits, fails
  // the open even if its column would never be selected.
  for (const OrcType& t : r->footer_.types) VAYL_TRY(orc_frame_type(t));
  return r;
}

Result<std::vector<size_t>> OrcReader::resolve(const std::optional<std::vector<std::string>>& columns) const {
  const std::vector<std::string>& names = column_names();
  std::vector<size_t> fields;
  if (!columns) {
    for (size_t i = 0; i < names.size(); ++i) fields.push_back(i);
    return fields;
  }
  // The request order is kept, and a name asked for twice yields its index twice. An empty list
  // selects no columns, unlike an absent one.
  for (const std::string& want : *columns) {
    auto it = std::find(names.begin(), names.end(), want);
    if (it == names.end()) return Error::message(fmt::format("orc file has no column {}", want));
    fields.push_back(size_t(it - names.begin()));
  }
  return fields;
}

Result<frame::Frame> OrcReader::decode_stripe(int stripe, const std::vector<size_t>& fields) const {
  const StripeInformation& info = footer_.stripes[size_t(stripe)];
  VAYL_ASSIGN_OR_RETURN(StripeStreams streams,
                        StripeStreams::open(*source_, info, ps_, limits_, footer_.types.size()));
  StripeContext ctx{streams, footer_.types};
  const OrcType& root = footer_.types[0];
  const int64_t rows = int64_t(info.number_of_rows);
  std::vector<std::string> names;
  std::vector<frame::Column> columns;
  for (size_t f : fields) {
    // A field index is not a column id, since ids count nested types too. For a root with fields a
    // (a struct holding x) and b, the ids are root 0, a 1, x 2, b 3, so field 1 reads column 3.
    auto column = read_column(ctx, root.subtypes[f], rows);
    if (!column.ok()) {
      return Error::message(fmt::format("stripe {}, column {}: {}", stripe, root.field_names[f], column.error().display()));
    }
    names.push_back(root.field_names[f]);
    columns.push_back(std::move(column).value());
  }
  // With no columns to carry a length, the row count has to be given explicitly.
  if (columns.empty()) return frame::Frame::with_rows(rows);
  return frame::Frame::make(std::move(names), std::move(columns));
}

Result<frame::Frame> OrcReader::read_stripe(int stripe, const std::optional<std::vector<std::string>>& columns) const {
  VAYL_ASSIGN_OR_RETURN(std::vector<size_t> fields, resolve(columns));
  return decode_stripe(stripe, fields);
}

Result<frame::Frame> OrcReader::read(const std::optional<std::vector<std::string>>& columns) const {
  return read_stripes(0, num_stripes(), columns);
}

Result<frame::Frame> OrcReader::read_stripes(int first, int last,
                                             const std::optional<std::vector<std::string>>& columns) const {
  VAYL_ASSIGN_OR_RETURN(std::vector<size_t> fields, resolve(columns));
  const int stripes = last - first;
  // No stripe supplies column types here, so they come from the schema, giving the same names and
  // types as a decoded stripe.
  if (stripes <= 0) {
    const OrcType& root = footer_.types[0];
    std::vector<std::string> names;
    std::vector<frame::Column> empty;
    for (size_t f : fields) {
      VAYL_ASSIGN_OR_RETURN(frame::DataType type, orc_frame_type(footer_.types[root.subtypes[f]]));
      names.push_back(root.field_names[f]);
      empty.push_back(frame::Column::nulls(type, 0));
    }
    if (empty.empty()) return frame::Frame::with_rows(0);
    return frame::Frame::make(std::move(names), std::move(empty));
  }
  std::vector<std::optional<Result<frame::Frame>>> parts(static_cast<size_t>(stripes));
  // Each task fills only the slots of its own stripes, so parts needs no lock. Slots count from 0
  // while stripes count from first.
  parallel_for(stripes, 1, [&](int64_t begin, int64_t end) {
    for (int64_t s = begin; s < end; ++s) parts[size_t(s)].emplace(decode_stripe(first + int(s), fields));
  });
  std::vector<frame::Frame> frames;
  frames.reserve(parts.size());
  // Walking the slots in order makes the reported error that of the lowest failing stripe,
  // whichever task finished first.
  for (auto& part : parts) {
    if (!part->ok()) return part->take_error();
    frames.push_back(std::move(*part).value());
  }
  if (frames.size() == 1) return std::move(frames[0]);
  // Frames without columns hold only a row count, so the counts are added up instead of joining
  // data.
  if (fields.empty()) {
    int64_t total = 0;
    for (const frame::Frame& f : frames) total += f.num_rows();
    return frame::Frame::with_rows(total);
  }
  return frame::concat_rows(frames);
}

}  // namespace vayl::orc
