/*
 * Turns frames into a flat byte form and back, and keeps groups of frames partly in memory and
 * partly in a scratch file. Appending holds a group within the memory budget or else serializes
 * it, fixes its place in the file and queues the bytes for a writer thread. Reading a spilled
 * group waits until the writer has passed the group's end, then parses the bytes with bounds
 * checks. The queue and the progress counters are shared by both threads under the Writer's mutex,
 * while the group list belongs to the caller. The writing and reading functions must handle the
 * same fields in the same order.
 */
#include "lib/frame/frame_spool.h"

#include <fmt/format.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace vayl::frame {

namespace {

// Writes the raw object bytes, so the stored width is that of T. Callers cast to a fixed-width
// type where needed, and the matching get<T>() must name the same one.
template <class T>
void put(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof(T));
}

void put_bytes(std::string& out, const void* data, size_t n) {
  if (n != 0) out.append(static_cast<const char*>(data), n);
}

// A 32-bit byte length, then the bytes without a terminator: "id" takes 4 + 2 = 6 bytes.
void put_text(std::string& out, std::string_view s) {
  put(out, uint32_t(s.size()));
  put_bytes(out, s.data(), s.size());
}

// Rounds up to whole bytes: 17 rows take (17 + 7) / 8 = 3 bytes.
size_t bitmap_bytes(int64_t rows) { return size_t((rows + 7) / 8); }

// Reads from a byte range, failing once it would pass the end.
struct Reader {
  std::span<const uint8_t> bytes;
  // A reference, so the caller's own position moves along with each read.
  size_t& at;

  Status need(size_t n) const {
    // Compares with the bytes left instead of adding n to at, so a huge n cannot wrap around. This
    // needs at <= bytes.size(), which each successful read keeps.
    if (n > bytes.size() - at) return Error::message("frame bytes end early");
    return ok_status();
  }
  template <class T>
  Result<T> get() {
    VAYL_TRY(need(sizeof(T)));
    T v;
    // Copied out because the position need not be aligned for T.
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

// Writes the type, the null count and a validity flag, then only the buffers this type has.
// read_column() must follow any change of order here.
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
    // Offsets are written relative to the first one: 5, 8, 12 become 0, 3, 7, followed by the 7
    // bytes from position 5. An empty column writes a single 0, because the reader expects n + 1
    // offsets.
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
  // Checked before the casts, so a number above the accepted range never becomes a TypeId or
  // TimeUnit.
  if (id > uint8_t(TypeId::Decimal) || unit > uint8_t(TimeUnit::Nano)) return malformed("unknown type");
  t.id = TypeId(id);
  t.unit = TimeUnit(unit);
  VAYL_ASSIGN_OR_RETURN(t.precision, r.get<uint8_t>());
  VAYL_ASSIGN_OR_RETURN(t.scale, r.get<uint8_t>());
  VAYL_ASSIGN_OR_RETURN(t.tz, r.text());
  VAYL_ASSIGN_OR_RETURN(int64_t null_count, r.get<int64_t>());
  VAYL_ASSIGN_OR_RETURN(uint8_t has_validity, r.get<uint8_t>());
  // Without a bitmap nothing tells which rows are null, so a non-zero null count is refused then.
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
    // Starting at 0 and never falling, the offsets end in a non-negative total. Only then can o[n]
    // serve as the size of the text buffer, which r.buffer() checks against the bytes left.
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
  // The row count is stored once for all columns. A frame without columns is just these 8 + 4 = 12
  // bytes.
  put(out, int64_t(frame.num_rows()));
  put(out, uint32_t(frame.num_columns()));
  for (size_t i = 0; i < frame.num_columns(); ++i) {
    put_text(out, frame.name(i));
    append_column_bytes(frame.column(i), out);
  }
}

Result<Frame> read_frame_bytes(std::span<const uint8_t> bytes, size_t& at) {
  // Reader::need() subtracts at from the size, so a position past the end must be stopped first.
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
  // make() checks the names and lengths, so duplicate names in the bytes come back as a malformed
  // error.
  Result<Frame> frame = Frame::make(std::move(names), std::move(cols));
  if (!frame.ok()) return malformed(frame.error().display());
  return frame;
}

// ---- FrameSpool ----

// The scratch file and the thread that writes the queued bytes into it, in order.
struct FrameSpool::Writer {
  explicit Writer(ScratchFile f) : file(std::move(f)), thread([this] { run(); }) {}
  // Setting stop does not discard work: run() returns only once the queue is empty, so the join
  // waits for the queued entries.
  ~Writer() {
    {
      std::lock_guard<std::mutex> lock(mu);
      stop = true;
    }
    wake.notify_all();
    thread.join();
  }

  void run() {
    std::unique_lock<std::mutex> lock(mu);
    while (true) {
      wake.wait(lock, [&] { return stop || !queue.empty(); });
      if (queue.empty()) return;
      std::pair<uint64_t, std::string> next = std::move(queue.front());
      queue.pop_front();
      // Unlocked during the write so that push() is not held up by the disk. pending still counts
      // these bytes, which is why waiters test it along with queue.empty().
      lock.unlock();
      // After a failure the remaining entries are taken off without being written, so waiters
      // still see the queue run dry. Reading failed without the lock works because only this
      // thread assigns it.
      Status written = failed.empty() ? file.write_at(next.first, next.second.data(), next.second.size()) : ok_status();
      lock.lock();
      if (!written.ok() && failed.empty()) failed = written.error().display();
      pending -= next.second.size();
      written_end = next.first + next.second.size();
      done.notify_all();
    }
  }

  // Queues `bytes` for `offset`, waiting while too many bytes wait.
  void push(uint64_t offset, std::string bytes) {
    std::unique_lock<std::mutex> lock(mu);
    // The limit is tested before the new bytes are added, so pending can pass it by one entry:
    // with 31 MiB waiting, a 20 MiB push goes in at once. A failure also ends the wait.
    done.wait(lock, [&] { return pending < kPendingBytes || !failed.empty(); });
    pending += bytes.size();
    queue.emplace_back(offset, std::move(bytes));
    wake.notify_all();
  }

  // Waits until the bytes before `end` are written (every queued byte with end = UINT64_MAX).
  Status wait_for(uint64_t end) {
    std::unique_lock<std::mutex> lock(mu);
    // Offsets only grow between restarts, so a written_end at or past end covers the earlier
    // writes too.
    done.wait(lock, [&] { return !failed.empty() || (queue.empty() && pending == 0) || written_end >= end; });
    return error_locked();
  }

  // Waits for the queued writes and starts again at offset 0 (a failed write stays failed).
  void restart() {
    std::unique_lock<std::mutex> lock(mu);
    // Waits even after a failure. Otherwise a write still in progress could land on bytes queued
    // for the reused offsets.
    done.wait(lock, [&] { return queue.empty() && pending == 0; });
    written_end = 0;
  }

  Status error() {
    std::lock_guard<std::mutex> lock(mu);
    return error_locked();
  }
  // The caller must hold mu.
  Status error_locked() const {
    if (failed.empty()) return ok_status();
    return Error::message(failed);
  }

  ScratchFile file;
  std::mutex mu;
  std::condition_variable wake;  // queued bytes, or stop
  std::condition_variable done;  // a write ended
  std::deque<std::pair<uint64_t, std::string>> queue;
  size_t pending = 0;        // queued bytes and the write in progress
  uint64_t written_end = 0;  // end of the last write done (writes are in offset order)
  std::string failed;        // the first failed write's message
  bool stop = false;
  std::thread thread;  // last: started once the rest is set up
};

FrameSpool::FrameSpool(FrameSpoolOptions options) : options_(std::move(options)) {}
// Defined here because the unique_ptr member needs Writer to be a complete type.
FrameSpool::FrameSpool(FrameSpool&&) noexcept = default;
FrameSpool& FrameSpool::operator=(FrameSpool&&) noexcept = default;
FrameSpool::~FrameSpool() = default;

Status FrameSpool::append(std::vector<Frame> group) {
  if (writer_) {
    VAYL_TRY(writer_->error());
  }
  uint64_t bytes = 0;
  for (const Frame& f : group) bytes += uint64_t(f.estimated_size());
  Group g;
  // Decided for each group by itself: with 60 of 64 bytes held, a group of 10 is spilled, yet a
  // later group of 4 still stays in memory.
  if (held_bytes_ + bytes <= options_.memory_bytes) {
    g.held_bytes = bytes;
    g.held = std::move(group);
    held_bytes_ += bytes;
    groups_.push_back(std::move(g));
    return ok_status();
  }
  // The file is created before anything is recorded, so a failure leaves the list and the counters
  // unchanged.
  if (!writer_) {
    VAYL_ASSIGN_OR_RETURN(ScratchFile file, ScratchFile::create(options_.directory, options_.prefix));
    writer_ = std::make_unique<Writer>(std::move(file));
  }
  std::string out;
  out.reserve(size_t(bytes) + 4096);
  put(out, uint32_t(group.size()));
  for (const Frame& f : group) append_frame_bytes(f, out);
  // The place is fixed before the bytes are written; spilled groups lie back to back from offset
  // 0.
  g.offset = file_end_;
  g.size = out.size();
  file_end_ += out.size();
  ++spilled_groups_;
  groups_.push_back(std::move(g));
  writer_->push(groups_.back().offset, std::move(out));
  return ok_status();
}

Status FrameSpool::flush() const {
  if (!writer_) return ok_status();
  return writer_->wait_for(UINT64_MAX);
}

Result<std::vector<Frame>> FrameSpool::read(size_t i) const {
  const Group& g = groups_[i];
  if (g.held) return *g.held;
  // A taken group has neither held frames nor a size. A spilled one has at least the 4 bytes of
  // its frame count.
  if (g.size == 0 || !writer_) return Error::message("frame spool group already taken");
  VAYL_TRY(writer_->wait_for(g.offset + g.size));
  std::vector<uint8_t> bytes(g.size);
  VAYL_TRY(writer_->file.read_at(g.offset, bytes.data(), bytes.size()));
  size_t at = 0;
  Reader r{bytes, at};
  VAYL_ASSIGN_OR_RETURN(uint32_t count, r.get<uint32_t>());
  // A frame takes at least 12 bytes, so a larger count cannot be real. Tested before reserve()
  // allocates for it.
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
    // A moved-from optional still holds a value, so only reset() marks the group as taken.
    g.held.reset();
    held_bytes_ -= g.held_bytes;
    g.held_bytes = 0;
    return out;
  }
  VAYL_ASSIGN_OR_RETURN(std::vector<Frame> out, read(i));
  // Marks the group as taken, only after a successful read. Its file space is not reused before
  // clear().
  g.size = 0;
  return out;
}

void FrameSpool::clear() {
  // The file is reused from its start once the queued writes are done.
  if (writer_) writer_->restart();
  groups_.clear();
  held_bytes_ = 0;
  file_end_ = 0;
  spilled_groups_ = 0;
}

}  // namespace vayl::frame
