#include "lib/formats/parquet/writer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>

#include "lib/base/parallel.h"
#include "lib/formats/parquet/writer/chunk_encoder.h"
#include "lib/formats/parquet/writer/column_writer.h"

namespace vayl::parquet {
namespace {

constexpr uint8_t kMagic[4] = {'P', 'A', 'R', '1'};

// Groups held per bound of groups encoding, counting those encoded and waiting to be written.
constexpr size_t kEncodedAhead = 2;

Error writer_error(const std::string& what) { return Error::message("parquet writer " + what); }

// The first row in [first, first + rows) where `column` is null, or -1.
int64_t first_null(const frame::Column& column, int64_t first, int64_t rows) {
  if (column.type().id == frame::TypeId::Null) return rows > 0 ? first : -1;
  if (column.null_count() == 0) return -1;
  for (int64_t i = first; i < first + rows; ++i) {
    if (column.is_null(i)) return i;
  }
  return -1;
}

}  // namespace

struct ParquetFileWriter::State {
  std::unique_ptr<ByteSink> sink;
  WriterOptions options;
  std::vector<frame::DataType> types;
  FileMetaData meta;
  std::vector<SchemaElement> leaves;
  std::vector<std::vector<ColumnStatistics>> chunk_statistics;  // per column, per row group
  std::vector<int64_t> group_starts;  // the sink offset where each written row group begins
  bool broken = false;     // the caller's: a failure was returned, every later call fails
  RowGroup rg;             // the row group being written
  int64_t compressed = 0;  // its compressed bytes so far

  // A submitted row group: its rows (sharing the caller's buffers) and its column chunks, each
  // encoded by a task of `tasks`. A task touches the group only before it raises `encoded`, but
  // the one that raises it to the column count: that one lets the rows go and then marks the
  // group `ready`, after which only the task writing it touches it.
  struct Submitted {
    std::vector<FrameRows> pieces;
    int64_t rows = 0;
    std::vector<std::optional<Result<EncodedChunk>>> chunks;
    std::atomic<size_t> encoded{0};  // chunks done (each set before the count is raised)
    bool ready = false;              // under mu: every chunk encoded, the rows let go
  };

  // Submitted groups are written to the sink by the pool task that finishes encoding the oldest
  // unwritten one: it writes that group and every later one already encoded, in file order, and
  // leaves the rest to the task that finishes the next. While `writing`, that task owns the sink
  // and every field above (metadata, statistics, offsets); the caller touches them only when no
  // write is under way and none can start (after tasks.wait(), or under `mu` with !writing).
  std::mutex mu;
  std::condition_variable written_cv;  // a group left `submitted`, or a write failed
  std::deque<std::unique_ptr<Submitted>> submitted;  // not yet written, in file order (under mu)
  size_t encoding = 0;  // under mu: groups of `submitted` not yet ready
  bool writing = false;                              // under mu
  bool abandon = false;  // under mu: the writer is being destroyed, nothing more is written
  std::optional<Error> failure;  // under mu: the first failed encoding or write, not yet returned
  // What num_rows(), bytes_written() and row_groups() report while a write is under way (under mu).
  int64_t shown_rows = 0;
  int64_t shown_bytes = 0;
  size_t shown_groups = 0;
  // Every encoding task (and so every background write); the caller's alone. The last member:
  // destroyed first, it waits for the tasks before anything they touch goes.
  TaskGroup tasks;

  ~State() {
    std::lock_guard<std::mutex> lock(mu);
    abandon = true;
  }

  Status check_rows(const frame::Frame& frame, int64_t first_row, int64_t rows) const;
  Status write_groups(const frame::Frame& frame, int64_t first_row, int64_t rows);
  // Appends column chunk `c` of the row group of `group_rows` rows to the sink and the metadata
  // (chunks come in file order: every column of a group, then the next group).
  Status append_chunk(size_t c, int64_t group_rows, Result<EncodedChunk> r);
  // Run by the task that finished encoding group `g`: lets its rows go, marks it ready, and
  // writes the oldest groups while they are ready, unless another task is writing (that one
  // goes on with them).
  void group_encoded(Submitted& g);
  void write_encoded();
  Status write_group(Submitted& g);
  // Waits for every task and drops the groups a failure left unwritten; returns that failure,
  // or the caller's own earlier one, and marks the file unusable then.
  Status settle();
};

ParquetFileWriter::ParquetFileWriter(std::unique_ptr<State> state) : s_(std::move(state)) {}
ParquetFileWriter::~ParquetFileWriter() = default;

Result<std::unique_ptr<ParquetFileWriter>> ParquetFileWriter::open(std::unique_ptr<ByteSink> sink,
                                                                   std::vector<std::string> names,
                                                                   std::vector<frame::DataType> types,
                                                                   WriterOptions options) {
  if (names.empty()) return writer_error("needs at least one column");
  if (names.size() != types.size()) return writer_error("needs as many column types as names");
  if (options.row_group_size <= 0) return writer_error("needs a positive row group size");
  if (options.statistics_truncate_length <= 0) return writer_error("needs a positive statistics truncation length");
  if (!options.columns.empty() && options.columns.size() != names.size()) {
    return writer_error("has options for " + std::to_string(options.columns.size()) + " columns but the file has " +
                        std::to_string(names.size()));
  }
  VAYL_TRY(writer_detail::writer_codec(options.compression));
  auto s = std::make_unique<State>();
  size_t nc = names.size();
  s->meta.version = 1;
  s->meta.created_by = options.created_by;
  s->meta.type_order_columns = int32_t(nc);
  SchemaElement root;
  root.name = "schema";
  root.num_children = int32_t(nc);
  s->meta.schema.push_back(root);
  for (size_t c = 0; c < nc; ++c) {
    VAYL_ASSIGN_OR_RETURN(SchemaElement e, leaf_schema(names[c], types[c]));
    if (!options.columns.empty()) {
      e.field_id = options.columns[c].field_id;
      if (options.columns[c].required) e.repetition = Repetition::Required;
      if (options.columns[c].time_micros && types[c].id == frame::TypeId::Time) e.logical.unit = LogicalTimeUnit::Micros;
    }
    s->leaves.push_back(e);
    s->meta.schema.push_back(std::move(e));
  }
  for (const auto& [key, value] : options.key_value_metadata) s->meta.key_value_metadata.push_back({key, value});
  s->chunk_statistics.resize(nc);
  s->types = std::move(types);
  s->options = std::move(options);
  s->sink = std::move(sink);
  VAYL_TRY(s->sink->write(kMagic, 4));
  return std::unique_ptr<ParquetFileWriter>(new ParquetFileWriter(std::move(s)));
}

Result<std::unique_ptr<ParquetFileWriter>> ParquetFileWriter::open(std::unique_ptr<ByteSink> sink,
                                                                   const frame::Frame& like, WriterOptions options) {
  std::vector<frame::DataType> types;
  for (size_t c = 0; c < like.num_columns(); ++c) types.push_back(like.column(c).type());
  return open(std::move(sink), like.names(), std::move(types), std::move(options));
}

int64_t ParquetFileWriter::num_rows() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->writing ? s_->shown_rows : s_->meta.num_rows;
}

int64_t ParquetFileWriter::bytes_written() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->writing ? s_->shown_bytes : s_->sink->bytes_written();
}

Status ParquetFileWriter::State::check_rows(const frame::Frame& frame, int64_t first_row, int64_t rows) const {
  if (broken) return writer_error("an earlier write to this file failed");
  if (first_row < 0 || rows < 0 || first_row > frame.num_rows() || rows > frame.num_rows() - first_row) {
    return writer_error("row range lies outside the frame");
  }
  size_t nc = leaves.size();
  if (frame.num_columns() != nc) {
    return writer_error("frame has " + std::to_string(frame.num_columns()) + " columns but the file has " +
                        std::to_string(nc));
  }
  for (size_t c = 0; c < nc; ++c) {
    const frame::DataType& t = frame.column(c).type();
    if (!(t == types[c])) {
      return writer_error("column \"" + leaves[c].name + "\" is " + t.to_string() + " but the file's is " +
                          types[c].to_string());
    }
  }
  for (size_t c = 0; c < nc; ++c) {
    if (leaves[c].repetition != Repetition::Required) continue;
    int64_t at = first_null(frame.column(c), first_row, rows);
    if (at >= 0) {
      return writer_error("column \"" + leaves[c].name + "\" is required but holds a null (row " +
                          std::to_string(at) + ")");
    }
  }
  return ok_status();
}

Status ParquetFileWriter::write(const frame::Frame& frame, int64_t first_row, int64_t rows) {
  VAYL_TRY(s_->check_rows(frame, first_row, rows));
  VAYL_TRY(flush());
  if (rows == 0) return ok_status();
  Status st = s_->write_groups(frame, first_row, rows);
  if (!st.ok()) s_->broken = true;
  return st;
}

Status ParquetFileWriter::submit(const frame::Frame& frame, int64_t first_row, int64_t rows, size_t in_flight) {
  std::vector<FrameRows> one;
  one.push_back(FrameRows{std::make_shared<const frame::Frame>(frame), first_row, rows});
  return submit(std::move(one), in_flight);
}

Status ParquetFileWriter::submit(std::vector<FrameRows> pieces, size_t in_flight) {
  {
    std::unique_lock<std::mutex> lock(s_->mu);
    if (s_->failure) {
      lock.unlock();
      return s_->settle();
    }
  }
  int64_t rows = 0;
  for (const FrameRows& p : pieces) {
    VAYL_TRY(s_->check_rows(*p.frame, p.first_row, p.rows));
    rows += p.rows;
  }
  if (rows == 0) return ok_status();
  std::erase_if(pieces, [](const FrameRows& p) { return p.rows == 0; });
  State::Submitted* g = nullptr;
  {
    // Beyond the bound of groups encoding, the oldest of them is waited for. A group encoded
    // waits for its write without its rows, holding only its encoded chunks, so that a slow
    // chunk of the oldest group leaves room for the next ones: up to kEncodedAhead bounds more
    // are held so. A caller on a thread of the arena helps instead, waiting for every group:
    // blocked, it could hold the thread that would encode them.
    std::unique_lock<std::mutex> lock(s_->mu);
    const size_t bound = std::max<size_t>(in_flight, 1);
    auto room = [&] {
      return (s_->encoding < bound && s_->submitted.size() < kEncodedAhead * bound) || s_->failure.has_value();
    };
    if (!room() && in_arena()) {
      lock.unlock();
      s_->tasks.wait();
      lock.lock();
    }
    s_->written_cv.wait(lock, room);
    if (s_->failure) {
      lock.unlock();
      return s_->settle();
    }
    g = s_->submitted.emplace_back(std::make_unique<State::Submitted>()).get();
    ++s_->encoding;
    g->pieces = std::move(pieces);
    g->rows = rows;
    g->chunks.resize(s_->leaves.size());
  }
  State* s = s_.get();
  const size_t nc = s_->leaves.size();
  for (size_t c = 0; c < nc; ++c) {
    s_->tasks.run([s, g, c, nc] {
      Result<EncodedChunk> r = writer_error("ran out of memory");
      try {
        std::vector<ColumnRows> columns;
        columns.reserve(g->pieces.size());
        for (const FrameRows& p : g->pieces) columns.push_back(ColumnRows{&p.frame->column(c), p.first_row, p.rows});
        r = encode_column_chunk(columns, s->leaves[c], s->options);
      } catch (const std::bad_alloc&) {
      }
      g->chunks[c].emplace(std::move(r));
      if (g->encoded.fetch_add(1, std::memory_order_acq_rel) + 1 == nc) s->group_encoded(*g);
    });
  }
  return ok_status();
}

void ParquetFileWriter::State::group_encoded(Submitted& g) {
  g.pieces.clear();
  {
    std::lock_guard<std::mutex> lock(mu);
    g.ready = true;
    --encoding;
  }
  // `g` may be written and freed from here on.
  written_cv.notify_all();
  write_encoded();
}

void ParquetFileWriter::State::write_encoded() {
  std::unique_lock<std::mutex> lock(mu);
  if (writing) return;
  while (!abandon && !failure && !submitted.empty() && submitted.front()->ready) {
    if (!writing) {
      writing = true;
      shown_rows = meta.num_rows;
      shown_bytes = sink->bytes_written();
      shown_groups = meta.row_groups.size();
    }
    Submitted& g = *submitted.front();
    lock.unlock();
    Status st = write_group(g);
    const int64_t bytes = sink->bytes_written();
    lock.lock();
    std::unique_ptr<Submitted> done = std::move(submitted.front());
    submitted.pop_front();
    if (st.ok()) {
      shown_rows = meta.num_rows;
      shown_bytes = bytes;
      shown_groups = meta.row_groups.size();
    } else {
      failure = st.take_error();
    }
    written_cv.notify_all();
    // The group's frame and encoded bytes are freed outside the lock.
    lock.unlock();
    done.reset();
    lock.lock();
  }
  writing = false;
}

Status ParquetFileWriter::State::write_group(Submitted& g) {
  try {
    for (size_t c = 0; c < g.chunks.size(); ++c) VAYL_TRY(append_chunk(c, g.rows, std::move(*g.chunks[c])));
  } catch (const std::bad_alloc&) {
    return writer_error("ran out of memory");
  }
  return ok_status();
}

Status ParquetFileWriter::State::settle() {
  tasks.wait();
  std::deque<std::unique_ptr<Submitted>> left;
  std::optional<Error> failed;
  {
    std::lock_guard<std::mutex> lock(mu);
    left.swap(submitted);
    failed.swap(failure);
  }
  if (broken) return writer_error("an earlier write to this file failed");
  if (failed) {
    broken = true;
    return std::move(*failed);
  }
  return ok_status();
}

Status ParquetFileWriter::flush() { return s_->settle(); }

bool ParquetFileWriter::encoded() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return !s_->writing && (s_->submitted.empty() || s_->failure.has_value());
}

size_t ParquetFileWriter::row_groups() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return (s_->writing ? s_->shown_groups : s_->meta.row_groups.size()) + s_->submitted.size();
}

Status ParquetFileWriter::rewind(size_t keep) {
  VAYL_TRY(flush());
  if (keep >= s_->meta.row_groups.size()) return ok_status();
  Status cut = s_->sink->truncate(s_->group_starts[keep]);
  if (!cut.ok()) {
    s_->broken = true;
    return cut;
  }
  for (size_t g = keep; g < s_->meta.row_groups.size(); ++g) s_->meta.num_rows -= s_->meta.row_groups[g].num_rows;
  s_->meta.row_groups.resize(keep);
  s_->group_starts.resize(keep);
  for (auto& stats : s_->chunk_statistics) stats.resize(keep);
  return ok_status();
}

Status ParquetFileWriter::State::write_groups(const frame::Frame& frame, int64_t first_row, int64_t rows) {
  size_t nc = leaves.size();
  const int64_t group_size = options.row_group_size;
  int64_t groups = (rows + group_size - 1) / group_size;
  // Every chunk (row group by column, in file order) is encoded on the shared arena while the
  // finished ones are written in order; `window` bounds the encoded chunks held at once.
  int64_t tasks = groups * int64_t(nc);
  int64_t window = std::max<int64_t>(int64_t(thread_count()) * 4, 8);
  std::vector<std::optional<Result<EncodedChunk>>> slots(static_cast<size_t>(window));
  Status failed = ok_status();
  std::atomic<bool> stop{false};  // asked by the feeding stage while the writing stage runs
  auto group_rows = [&](int64_t g) { return std::min(group_size, rows - g * group_size); };
  parallel_ordered(
      tasks, window,
      [&](int64_t t) {
        int64_t g = t / int64_t(nc);
        size_t c = size_t(t % int64_t(nc));
        auto& slot = slots[size_t(t % window)];
        try {
          slot.emplace(encode_column_chunk(frame.column(c), first_row + g * group_size, group_rows(g), leaves[c],
                                           options));
        } catch (const std::bad_alloc&) {
          slot.emplace(writer_error("ran out of memory"));
        }
      },
      [&](int64_t t) {
        auto& slot = slots[size_t(t % window)];
        Result<EncodedChunk> r = std::move(*slot);
        slot.reset();
        if (!failed.ok()) return;
        Status st = append_chunk(size_t(t % int64_t(nc)), group_rows(t / int64_t(nc)), std::move(r));
        if (!st.ok()) {
          failed = std::move(st);
          stop = true;
        }
      },
      [&] { return stop.load(); });
  return failed;
}

Status ParquetFileWriter::State::append_chunk(size_t c, int64_t group_rows, Result<EncodedChunk> r) {
  if (!r.ok()) return r.take_error();
  if (c == 0) {
    rg = RowGroup();
    rg.num_rows = group_rows;
    rg.file_offset = sink->bytes_written();
    rg.ordinal = int16_t(std::min<int64_t>(int64_t(meta.row_groups.size()), INT16_MAX));
    compressed = 0;
  }
  EncodedChunk chunk = std::move(r).value();
  int64_t base = sink->bytes_written();
  VAYL_TRY(sink->write(chunk.bytes.data(), chunk.bytes.size()));
  ColumnChunk cc;
  cc.file_offset = base;
  cc.meta_data = std::move(chunk.meta);
  cc.meta_data->data_page_offset += base;
  if (chunk.has_dictionary) {
    cc.meta_data->dictionary_page_offset = base;
  } else {
    cc.meta_data->dictionary_page_offset.reset();
  }
  chunk_statistics[c].push_back(typed_statistics(leaves[c], *cc.meta_data, 1));
  rg.total_byte_size += cc.meta_data->total_uncompressed_size;
  compressed += cc.meta_data->total_compressed_size;
  rg.columns.push_back(std::move(cc));
  if (c + 1 == leaves.size()) {
    rg.total_compressed_size = compressed;
    meta.num_rows += rg.num_rows;
    group_starts.push_back(*rg.file_offset);
    meta.row_groups.push_back(std::move(rg));
  }
  return ok_status();
}

Result<WrittenFile> ParquetFileWriter::close() {
  VAYL_TRY(flush());
  s_->broken = true;  // nothing may follow
  std::vector<uint8_t> footer;
  encode_file_metadata(s_->meta, footer);
  VAYL_TRY(s_->sink->write(footer.data(), footer.size()));
  uint32_t len = uint32_t(footer.size());
  uint8_t tail[8];
  std::memcpy(tail, &len, 4);
  std::memcpy(tail + 4, kMagic, 4);
  VAYL_TRY(s_->sink->write(tail, 8));
  int64_t size = s_->sink->bytes_written();
  VAYL_TRY(s_->sink->close());

  WrittenFile out;
  out.num_rows = s_->meta.num_rows;
  out.file_size = size;
  out.num_row_groups = int(s_->meta.row_groups.size());
  for (size_t c = 0; c < s_->leaves.size(); ++c) {
    WrittenColumn col;
    col.name = s_->leaves[c].name;
    col.field_id = s_->leaves[c].field_id;
    col.statistics = merge_statistics(s_->chunk_statistics[c]);
    if (!col.statistics.null_count) col.statistics.null_count = 0;
    bool is_float = s_->types[c].is_float();
    if (is_float && !col.statistics.nan_count) col.statistics.nan_count = 0;
    for (const RowGroup& rg : s_->meta.row_groups) {
      if (c < rg.columns.size() && rg.columns[c].meta_data) col.compressed_size += rg.columns[c].meta_data->total_compressed_size;
    }
    out.columns.push_back(std::move(col));
  }
  return out;
}

Status write_parquet(const frame::Frame& frame, const std::filesystem::path& path, const WriterOptions& options) {
  return write_parquet_rows(frame, 0, frame.num_rows(), path, options);
}

Status write_parquet_rows(const frame::Frame& frame, int64_t first_row, int64_t rows,
                          const std::filesystem::path& path, const WriterOptions& options) {
  // The range and columns are checked before the file is created.
  if (frame.num_columns() == 0) return writer_error("needs at least one column");
  if (first_row < 0 || rows < 0 || first_row > frame.num_rows() || rows > frame.num_rows() - first_row) {
    return writer_error("row range lies outside the frame");
  }
  VAYL_ASSIGN_OR_RETURN(std::unique_ptr<ByteSink> sink, open_file_sink(path));
  VAYL_ASSIGN_OR_RETURN(auto writer, ParquetFileWriter::open(std::move(sink), frame, options));
  VAYL_TRY(writer->write(frame, first_row, rows));
  VAYL_ASSIGN_OR_RETURN(WrittenFile written, writer->close());
  (void)written;
  return ok_status();
}

Result<std::vector<uint8_t>> write_parquet_buffer(const frame::Frame& frame, const WriterOptions& options) {
  std::vector<uint8_t> bytes;
  VAYL_ASSIGN_OR_RETURN(auto writer, ParquetFileWriter::open(std::make_unique<BufferSink>(bytes), frame, options));
  VAYL_TRY(writer->write(frame));
  VAYL_ASSIGN_OR_RETURN(WrittenFile written, writer->close());
  (void)written;
  return bytes;
}

}  // namespace vayl::parquet
