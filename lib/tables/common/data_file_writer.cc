#include "lib/tables/common/data_file_writer.h"

#include <algorithm>
#include <deque>

#include "lib/base/byte_sink.h"
#include "lib/base/parallel.h"
#include "lib/frame/compute.h"

namespace vayl::tables {
namespace {

// Rows gathered before they are written: a few whole row groups, so that the writer encodes
// several at once; or this many bytes in memory, whichever comes first.
constexpr int64_t kMaxWaitingBytes = int64_t(64) << 20;

int64_t frame_bytes(const frame::Frame& f) {
  int64_t bytes = 0;
  for (size_t i = 0; i < f.num_columns(); ++i) bytes += f.column(i).estimated_size();
  return std::max<int64_t>(bytes, 0);
}

}  // namespace

struct DataFileWriter::State {
  // A file opened and not yet handed over: open (writer set) or closed (written set).
  struct Entry {
    std::string key;
    std::unique_ptr<parquet::ParquetFileWriter> writer;
    std::optional<parquet::WrittenFile> written;
  };

  std::shared_ptr<const ObjectStore> store;
  parquet::WriterOptions options;
  int64_t target = 1;
  std::function<std::string()> next_key;
  std::deque<Entry> files;  // in opening order; files.back() takes rows while `receiving`
  bool receiving = false;
  int64_t rows = 0;  // rows in the receiving file
  std::vector<frame::Frame> waiting;  // rows not yet written, in order
  int64_t waiting_rows = 0;
  int64_t waiting_bytes = 0;
  std::optional<std::string> mark_key;  // the file open at the latest mark
  std::uint64_t marks = 0;
  bool broken = false;

  ~State() { drop(); }

  template <class Step>
  auto guarded(Step step) -> decltype(step());

  // Drops every file not handed over: open ones are never put, closed ones are removed.
  void drop() noexcept {
    for (Entry& e : files) {
      if (e.written) (void)store->remove(e.key);
      e.writer.reset();
    }
    files.clear();
    receiving = false;
  }

  int64_t group() const { return std::max<int64_t>(1, options.row_group_size); }

  Status open(const frame::Frame& like) {
    Entry e;
    e.key = next_key();
    VAYL_ASSIGN_OR_RETURN(std::unique_ptr<ByteSink> sink, store->open_sink(e.key));
    VAYL_ASSIGN_OR_RETURN(e.writer, parquet::ParquetFileWriter::open(std::move(sink), like, options));
    files.push_back(std::move(e));
    receiving = true;
    rows = 0;
    return ok_status();
  }

  static Status seal(Entry& e) {
    std::unique_ptr<parquet::ParquetFileWriter> w = std::move(e.writer);
    VAYL_ASSIGN_OR_RETURN(parquet::WrittenFile written, w->close());
    e.written = std::move(written);
    return ok_status();
  }

  // The receiving file takes no more rows: it is closed, unless it is the file open at the latest
  // mark, which a rollback may still cut back.
  Status finish_receiving() {
    receiving = false;
    Entry& e = files.back();
    if (mark_key && *mark_key == e.key) return ok_status();
    return seal(e);
  }

  // Hands over the closed files at the front.
  void hand_over(std::vector<WrittenDataFile>& closed) {
    while (!files.empty() && files.front().written) {
      closed.push_back(WrittenDataFile{std::move(files.front().key), std::move(*files.front().written)});
      files.pop_front();
    }
  }

  // Writes rows [0, n) of `frame` into the files, rolling them at the target size.
  Status write_rows(const frame::Frame& frame, int64_t n) {
    const int64_t memory_per_row = std::max<int64_t>(1, frame_bytes(frame) / std::max<int64_t>(n, 1));
    const int64_t g = group();
    for (int64_t at = 0; at < n;) {
      if (!receiving) VAYL_TRY(open(frame));
      parquet::ParquetFileWriter& writer = *files.back().writer;
      const int64_t written = writer.bytes_written();
      const int64_t per_row = rows > 0 && written > 0 ? std::max<int64_t>(1, written / rows) : memory_per_row;
      // At least one row group per slice: files are checked against the target between row
      // groups, so a file ends at most one row group above it.
      int64_t slice = std::clamp<int64_t>(std::max<int64_t>(0, target - written) / per_row, std::min(g, n - at), n - at);
      if (slice > g) slice -= slice % g;
      VAYL_TRY(writer.write(frame, at, slice));
      rows += slice;
      at += slice;
      if (writer.bytes_written() >= target) VAYL_TRY(finish_receiving());
    }
    return ok_status();
  }

  // Writes the waiting rows: all of them, or their whole row groups.
  Status write_waiting(bool all) {
    const int64_t take = all ? waiting_rows : waiting_rows - waiting_rows % group();
    if (take == 0) return ok_status();
    std::vector<frame::Frame> head;
    std::vector<frame::Frame> rest;
    int64_t left = take;
    for (frame::Frame& f : waiting) {
      const int64_t n = f.num_rows();
      if (left >= n) {
        head.push_back(std::move(f));
        left -= n;
      } else if (left > 0) {
        head.push_back(frame::slice(f, 0, left));
        rest.push_back(frame::slice(f, left, n - left));
        left = 0;
      } else {
        rest.push_back(std::move(f));
      }
    }
    waiting = std::move(rest);
    waiting_rows -= take;
    waiting_bytes = 0;
    for (const frame::Frame& f : waiting) waiting_bytes += frame_bytes(f);
    if (head.size() == 1) return write_rows(head.front(), take);
    VAYL_ASSIGN_OR_RETURN(frame::Frame joined, frame::concat_rows(head));
    return write_rows(joined, take);
  }

  Status write(const frame::Frame& frame, std::vector<WrittenDataFile>& closed) {
    const int64_t n = frame.num_rows();
    if (n == 0) return ok_status();
    waiting.push_back(frame);
    waiting_rows += n;
    waiting_bytes += frame_bytes(frame);
    const int64_t columns = std::max<int64_t>(1, int64_t(frame.num_columns()));
    const int64_t groups = std::clamp<int64_t>((4 * int64_t(std::max(thread_count(), 1)) + columns - 1) / columns, 1, 8);
    if (waiting_rows >= groups * group() || waiting_bytes >= kMaxWaitingBytes) {
      // Rows so wide that one row group passes the byte limit are written as they are.
      VAYL_TRY(write_waiting(waiting_rows < group()));
    }
    hand_over(closed);
    return ok_status();
  }

  Status close(std::vector<WrittenDataFile>& closed) {
    VAYL_TRY(write_waiting(true));
    receiving = false;
    for (Entry& e : files) {
      if (!e.written) VAYL_TRY(seal(e));
    }
    mark_key.reset();
    hand_over(closed);
    return ok_status();
  }

  Result<Mark> mark(std::vector<WrittenDataFile>& closed) {
    for (size_t i = 0; i < files.size(); ++i) {
      const bool open_one = receiving && i + 1 == files.size();
      if (!open_one && !files[i].written) VAYL_TRY(seal(files[i]));
    }
    hand_over(closed);
    Mark m;
    m.serial = ++marks;
    if (receiving) {
      m.open_key = files.back().key;
      m.row_groups = files.back().writer->row_groups();
      m.rows = rows;
    }
    m.waiting = waiting;
    m.waiting_rows = waiting_rows;
    m.waiting_bytes = waiting_bytes;
    mark_key = m.open_key;
    return m;
  }

  Status rollback_to(const Mark& m) {
    if (m.serial != marks) return Error::message("data files rolled back to a mark that is not the latest");
    std::optional<Entry> reopened;
    for (Entry& e : files) {
      if (m.open_key && e.key == *m.open_key && e.writer) {
        reopened = std::move(e);
      } else {
        if (e.written) (void)store->remove(e.key);
        e.writer.reset();
      }
    }
    files.clear();
    receiving = false;
    if (m.open_key) {
      if (!reopened) return Error::message("the data file open at the mark was closed since");
      VAYL_TRY(reopened->writer->rewind(m.row_groups));
      files.push_back(std::move(*reopened));
      receiving = true;
      rows = m.rows;
    }
    waiting = m.waiting;
    waiting_rows = m.waiting_rows;
    waiting_bytes = m.waiting_bytes;
    return ok_status();
  }
};

DataFileWriter::DataFileWriter(std::shared_ptr<const ObjectStore> store, parquet::WriterOptions options,
                               int64_t target_file_size, std::function<std::string()> next_key)
    : s_(std::make_unique<State>()) {
  s_->store = std::move(store);
  s_->options = std::move(options);
  s_->target = std::max<int64_t>(1, target_file_size);
  s_->next_key = std::move(next_key);
}

DataFileWriter::~DataFileWriter() = default;

namespace {

Error broken_error() { return Error::message("an earlier write of this data file failed"); }

}  // namespace

// Runs one step; a failure drops the files not handed over and ends the writer.
template <class Step>
auto DataFileWriter::State::guarded(Step step) -> decltype(step()) {
  if (broken) return broken_error();
  auto result = step();
  if (!result.ok()) {
    drop();
    broken = true;
  }
  return result;
}

Status DataFileWriter::write(const frame::Frame& rows, std::vector<WrittenDataFile>& closed) {
  return s_->guarded([&] { return s_->write(rows, closed); });
}

Status DataFileWriter::close(std::vector<WrittenDataFile>& closed) {
  return s_->guarded([&] { return s_->close(closed); });
}

bool DataFileWriter::has_open_file() const { return s_->receiving; }

Result<DataFileWriter::Mark> DataFileWriter::mark(std::vector<WrittenDataFile>& closed) {
  return s_->guarded([&] { return s_->mark(closed); });
}

Status DataFileWriter::rollback_to(const Mark& mark) {
  return s_->guarded([&] { return s_->rollback_to(mark); });
}

}  // namespace vayl::tables
