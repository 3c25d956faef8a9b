#include "lib/frame/frame_spool.h"

#include <fmt/format.h>

#include <cstring>
#include <utility>

namespace vayl::frame {

namespace {

template <class T>
void put(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof(T));
}

void put_bytes(std::string& out, const void* data, size_t n) {
  if (n != 0) out.append(static_cast<const char*>(data), n);
}

void put_text(std::string& out, std::string_view s) {
  put(out, uint32_t(s.size()));
  put_bytes(out, s.data(), s.size());
}

size_t bitmap_bytes(int64_t rows) { return size_t((rows + 7) / 8); }

// Reads from a byte range, failing once it would pass the end.
struct Reader {
  std::span<const uint8_t> bytes;
  size_t& at;

  Status need(size_t n) const {
    if (n > bytes.size() - at) return Error::message("frame bytes end early");
    return ok_status();
  }
  template <class T>
  Result<T> get() {
    VAYL_TRY(need(sizeof(T)));
    T v;
    std::memcpy(&v, bytes.data() + at, sizeof(T));
    at += sizeof(T);
    return v;
  }
  Result<std::string> text() {
    VAYL_ASSIGN_OR_RETURN(uint32_t n, get<uint32_t>());
    VAYL_TRY(need(n));
    std::string s(reinterpret_cast<const char*>(bytes.data() + at), n);
    at += n;
    return s;
  }
  // `n` bytes as a buffer of their own.
  Result<std::shared_ptr<const Buffer>> buffer(size_t n) {
    VAYL_TRY(need(n));
    auto b = std::make_shared<Buffer>(n, true);
    if (n != 0) std::memcpy(b->data(), bytes.data() + at, n);
    at += n;
    return std::shared_ptr<const Buffer>(std::move(b));
  }
};

Error malformed(std::string_view what) { return Error::message(fmt::format("frame bytes malformed: {}", what)); }

void append_column_bytes(const Column& c, std::string& out) {
  const DataType& t = c.type();
  const int64_t n = c.length();
  put(out, uint8_t(t.id));
  put(out, uint8_t(t.unit));
  put(out, t.precision);
  put(out, t.scale);
  put_text(out, t.tz);
  put(out, int64_t(c.null_count()));
  put(out, uint8_t(c.has_validity() ? 1 : 0));
  if (c.has_validity()) put_bytes(out, c.validity_bits(), bitmap_bytes(n));
  if (t.id == TypeId::Null) return;
  if (t.id == TypeId::Boolean) {
    put_bytes(out, c.value_bytes(), bitmap_bytes(n));
    return;
  }
  if (t.is_variable_width()) {
    // Offsets from 0, then the bytes they cover.
    const int64_t* o = c.offsets();
    const int64_t first = n == 0 ? 0 : o[0];
    const int64_t last = n == 0 ? 0 : o[n];
    for (int64_t i = 0; i <= n; ++i) put(out, int64_t(n == 0 ? 0 : o[i] - first));
    if (last > first) put_bytes(out, c.value_bytes() + first, size_t(last - first));
    return;
  }
  put_bytes(out, c.value_bytes(), size_t(n) * size_t(t.byte_width()));
}

Result<Column> read_column(Reader& r, int64_t n) {
  DataType t;
  VAYL_ASSIGN_OR_RETURN(uint8_t id, r.get<uint8_t>());
  VAYL_ASSIGN_OR_RETURN(uint8_t unit, r.get<uint8_t>());
  if (id > uint8_t(TypeId::Decimal) || unit > uint8_t(TimeUnit::Nano)) return malformed("unknown type");
  t.id = TypeId(id);
  t.unit = TimeUnit(unit);
  VAYL_ASSIGN_OR_RETURN(t.precision, r.get<uint8_t>());
  VAYL_ASSIGN_OR_RETURN(t.scale, r.get<uint8_t>());
  VAYL_ASSIGN_OR_RETURN(t.tz, r.text());
  VAYL_ASSIGN_OR_RETURN(int64_t null_count, r.get<int64_t>());
  VAYL_ASSIGN_OR_RETURN(uint8_t has_validity, r.get<uint8_t>());
  if (null_count < 0 || null_count > n || (has_validity == 0 && null_count != 0) || has_validity > 1) {
    return malformed("null count");
  }
  std::shared_ptr<const Buffer> validity;
  if (has_validity != 0) {
    VAYL_ASSIGN_OR_RETURN(validity, r.buffer(bitmap_bytes(n)));
  }
  std::shared_ptr<const Buffer> values;
  std::shared_ptr<const Buffer> offsets;
  if (t.id == TypeId::Boolean) {
    VAYL_ASSIGN_OR_RETURN(values, r.buffer(bitmap_bytes(n)));
  } else if (t.is_variable_width()) {
    VAYL_ASSIGN_OR_RETURN(offsets, r.buffer((size_t(n) + 1) * sizeof(int64_t)));
    const int64_t* o = reinterpret_cast<const int64_t*>(offsets->data());
    if (o[0] != 0) return malformed("text offsets");
    for (int64_t i = 0; i < n; ++i) {
      if (o[i + 1] < o[i]) return malformed("text offsets");
    }
    VAYL_ASSIGN_OR_RETURN(values, r.buffer(size_t(o[n])));
  } else if (t.id != TypeId::Null) {
    VAYL_ASSIGN_OR_RETURN(values, r.buffer(size_t(n) * size_t(t.byte_width())));
  }
  return Column(std::move(t), n, null_count, std::move(validity), std::move(values), std::move(offsets));
}

}  // namespace

void append_frame_bytes(const Frame& frame, std::string& out) {
  put(out, int64_t(frame.num_rows()));
  put(out, uint32_t(frame.num_columns()));
  for (size_t i = 0; i < frame.num_columns(); ++i) {
    put_text(out, frame.name(i));
    append_column_bytes(frame.column(i), out);
  }
}

Result<Frame> read_frame_bytes(std::span<const uint8_t> bytes, size_t& at) {
  if (at > bytes.size()) return Error::message("frame bytes end early");
  Reader r{bytes, at};
  VAYL_ASSIGN_OR_RETURN(int64_t rows, r.get<int64_t>());
  VAYL_ASSIGN_OR_RETURN(uint32_t columns, r.get<uint32_t>());
  if (rows < 0) return malformed("sizes");
  if (columns == 0) return Frame::with_rows(rows);
  // A column's rows take at least a bit each of its buffers, a column a few bytes: no larger
  // claim fits the bytes left (which also keeps the buffer sizes below from overflowing).
  if (uint64_t(rows) > uint64_t(bytes.size() - at) * 8 + 8 || columns > bytes.size() - at) return malformed("sizes");
  std::vector<std::string> names;
  std::vector<Column> cols;
  names.reserve(columns);
  cols.reserve(columns);
  for (uint32_t c = 0; c < columns; ++c) {
    VAYL_ASSIGN_OR_RETURN(std::string name, r.text());
    VAYL_ASSIGN_OR_RETURN(Column col, read_column(r, rows));
    names.push_back(std::move(name));
    cols.push_back(std::move(col));
  }
  Result<Frame> frame = Frame::make(std::move(names), std::move(cols));
  if (!frame.ok()) return malformed(frame.error().display());
  return frame;
}

// ---- FrameSpool ----

Status FrameSpool::append(std::vector<Frame> group) {
  uint64_t bytes = 0;
  for (const Frame& f : group) bytes += uint64_t(f.estimated_size());
  Group g;
  if (held_bytes_ + bytes <= options_.memory_bytes) {
    g.held_bytes = bytes;
    g.held = std::move(group);
    held_bytes_ += bytes;
    groups_.push_back(std::move(g));
    return ok_status();
  }
  if (!file_) {
    VAYL_ASSIGN_OR_RETURN(ScratchFile file, ScratchFile::create(options_.directory, options_.prefix));
    file_ = std::move(file);
  }
  scratch_.clear();
  put(scratch_, uint32_t(group.size()));
  for (const Frame& f : group) append_frame_bytes(f, scratch_);
  VAYL_TRY(file_->write_at(file_end_, scratch_.data(), scratch_.size()));
  g.offset = file_end_;
  g.size = scratch_.size();
  file_end_ += scratch_.size();
  ++spilled_groups_;
  groups_.push_back(std::move(g));
  // The serialisation buffer is kept for the next group unless it grew large.
  if (scratch_.capacity() > (size_t(16) << 20)) std::string().swap(scratch_);
  return ok_status();
}

Result<std::vector<Frame>> FrameSpool::read(size_t i) const {
  const Group& g = groups_[i];
  if (g.held) return *g.held;
  if (g.size == 0 || !file_) return Error::message("frame spool group already taken");
  std::vector<uint8_t> bytes(g.size);
  VAYL_TRY(file_->read_at(g.offset, bytes.data(), bytes.size()));
  size_t at = 0;
  Reader r{bytes, at};
  VAYL_ASSIGN_OR_RETURN(uint32_t count, r.get<uint32_t>());
  if (count > bytes.size()) return malformed("group size");
  std::vector<Frame> out;
  out.reserve(count);
  for (uint32_t k = 0; k < count; ++k) {
    VAYL_ASSIGN_OR_RETURN(Frame f, read_frame_bytes(bytes, at));
    out.push_back(std::move(f));
  }
  if (at != bytes.size()) return malformed("group size");
  return out;
}

Result<std::vector<Frame>> FrameSpool::take(size_t i) {
  Group& g = groups_[i];
  if (g.held) {
    std::vector<Frame> out = std::move(*g.held);
    g.held.reset();
    held_bytes_ -= g.held_bytes;
    g.held_bytes = 0;
    return out;
  }
  VAYL_ASSIGN_OR_RETURN(std::vector<Frame> out, read(i));
  g.size = 0;
  return out;
}

void FrameSpool::clear() {
  groups_.clear();
  held_bytes_ = 0;
  file_end_ = 0;
  spilled_groups_ = 0;
}

}  // namespace vayl::frame
