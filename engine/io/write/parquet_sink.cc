#include "engine/io/write/parquet_sink.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "engine/checks/frame_renames.h"
#include "engine/core/core_error.h"
#include "engine/io/read/parquet_reader.h"
#include "engine/core/storage/keys.h"
#include "engine/io/storage/ops/downloads.h"
#include "engine/io/write/parquet_file.h"
#include "engine/io/write/local_staging.h"
#include "engine/io/write/part_files.h"
#include "engine/io/write/streamed_write.h"
#include "engine/io/write/table_seed.h"
#include "engine/io/write/target_lock.h"
#include "lib/base/byte_sink.h"
#include "lib/base/checked.h"
#include "lib/base/file.h"
#include "lib/base/parallel.h"
#include "lib/base/uuid.h"
#include "lib/formats/parquet/writer.h"
#include "lib/frame/compute.h"
#include "lib/frame/frame.h"

namespace vayl {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kParquetExtension = "parquet";
// Local part files written at once.
constexpr std::int64_t kPartsInFlight = 4;

// The key (within the bucket or container) of an object-store target.
const std::string& target_key(const StorageTarget& target) {
  if (const auto* s3 = std::get_if<StorageTarget::S3>(&target.value)) return s3->key;
  if (const auto* gcs = std::get_if<StorageTarget::Gcs>(&target.value)) return gcs->key;
  return std::get<StorageTarget::Adls>(target.value).path;
}

Error bucket_root_refusal(const StorageTarget& target, const EntityConfig& entity, OutputRole role) {
  const bool accepted = role.kind == OutputRole::Kind::Accepted;
  if (const auto* gcs = std::get_if<StorageTarget::Gcs>(&target.value)) {
    return core_config(accepted ? fmt::format(
                                      "entity.name={} sink.accepted.path must not be bucket root for gcs {} "
                                      "outputs (bucket={})",
                                      entity.name, role.format, gcs->bucket)
                                : fmt::format("entity.name={} sink.rejected.path must not be bucket root for gcs outputs",
                                              entity.name));
  }
  if (const auto* adls = std::get_if<StorageTarget::Adls>(&target.value)) {
    return core_config(
        accepted ? fmt::format("entity.name={} sink.accepted.path must not be container root for adls {} "
                               "outputs (container={}, account={})",
                               entity.name, role.format, adls->container, adls->account)
                 : fmt::format("entity.name={} sink.rejected.path must not be container root for adls outputs",
                               entity.name));
  }
  return core_config(
      accepted ? fmt::format("entity.name={} sink.accepted.path must not be bucket root for s3 {} outputs",
                             entity.name, role.format)
               : fmt::format("entity.name={} sink.rejected.path must not be bucket root for s3 outputs", entity.name));
}

// The listed objects that are part files directly under `prefix`, in listing order. Objects
// deeper down ("{prefix}sub/part-00000.parquet") were not written by this sink, which writes its
// parts directly under the prefix, and are left alone as a local directory's subdirectories are.
std::vector<const ObjectEntry*> cloud_part_files(const std::string& prefix, const std::vector<ObjectEntry>& objects,
                                                 std::string_view extension) {
  std::vector<const ObjectEntry*> out;
  for (const ObjectEntry& o : objects) {
    if (!o.key.starts_with(prefix)) continue;
    std::string_view name = std::string_view(o.key).substr(prefix.size());
    if (name.find('/') == std::string_view::npos && is_part_file(name, extension)) out.push_back(&o);
  }
  return out;
}

std::optional<std::uint64_t> local_file_size(const fs::path& path) {
  std::error_code ec;
  std::uintmax_t n = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return std::uint64_t(n);
}

}  // namespace

std::string PartNaming::next_name() {
  return sequential_ ? part_file_name(next_++, extension_) : unique_part_file_name(extension_);
}

std::uint64_t parquet_small_file_threshold(std::uint64_t target_file_size) {
  return std::max<std::uint64_t>(target_file_size, 2) / 2;
}

Result<std::string> cloud_part_prefix(const StorageTarget& target, const EntityConfig& entity, OutputRole role) {
  std::string_view key = trim_slashes(target_key(target));
  if (key.empty()) return bucket_root_refusal(target, entity, role);
  return fmt::format("{}/", key);
}

Result<std::pair<std::string, std::vector<ObjectEntry>>> list_cloud_part_files(
    const StorageTarget& target, StorageClientCache& clients, const StorageResolver& storages,
    const EntityConfig& entity, OutputRole role) {
  VAYL_ASSIGN_OR_RETURN(std::string prefix, cloud_part_prefix(target, entity, role));
  VAYL_ASSIGN_OR_RETURN(const StorageClient* client,
                        storage_client_for_entity(clients, storages, target.storage(), entity));
  VAYL_ASSIGN_OR_RETURN(std::vector<ObjectEntry> objects, client->list_objects(prefix));
  return std::make_pair(std::move(prefix), std::move(objects));
}

Result<PartNaming> prepare_part_naming(OutputRole role, std::string_view extension, const StorageTarget& target,
                                       StorageClientCache& clients, const StorageResolver& storages,
                                       const EntityConfig& entity, WriteMode mode) {
  if (mode != WriteMode::Overwrite) return PartNaming::unique(extension);
  if (const auto* local = target.local()) {
    VAYL_TRY(remove_part_files(fs::path(local->local_path), extension));
    return PartNaming::sequential(extension);
  }
  VAYL_ASSIGN_OR_RETURN(auto listed, list_cloud_part_files(target, clients, storages, entity, role));
  VAYL_ASSIGN_OR_RETURN(const StorageClient* client,
                        storage_client_for_entity(clients, storages, target.storage(), entity));
  for (const ObjectEntry* o : cloud_part_files(listed.first, listed.second, extension)) {
    VAYL_TRY(client->delete_object(o->uri));
  }
  return PartNaming::sequential(extension);
}

const std::vector<WriteMode>& ParquetSinkAdapter::supported_write_modes() const {
  static const std::vector<WriteMode> modes{WriteMode::Overwrite, WriteMode::Append};
  return modes;
}

bool ParquetSinkAdapter::streams_rows() const { return true; }

void set_parquet_stream_hold_limit_for_testing(std::optional<std::uint64_t> bytes) {
  set_stream_hold_limit_for_testing(bytes);
}

const std::vector<std::string>& ParquetSinkAdapter::supported_storage_types() const {
  static const std::vector<std::string> types{"local", "s3", "gcs", "adls"};
  return types;
}

namespace {

struct StagedPart {
  std::string name;
  std::optional<std::uint64_t> size;
};

// Writes `frame` as part files of about `target_size` bytes into `dir`, named by `naming`, and
// returns them in part order. Local parts touch no storage client: a few are written at once,
// so that one part's last chunks overlap the next parts' first ones. On failure the parts of
// this call are removed.
Result<std::vector<StagedPart>> write_parts(const frame::Frame& frame, std::uint64_t target_size, PartNaming& naming,
                                            const fs::path& dir, const std::optional<SinkOptions>& options) {
  const std::int64_t rows = frame.num_rows();
  std::int64_t rows_per_part = std::max<std::int64_t>(rows, 1);
  if (rows > 0) {
    const std::uint64_t estimate = std::uint64_t(std::max<std::int64_t>(frame.estimated_size(), 0));
    const std::uint64_t bytes_per_row =
        estimate == 0 ? 1 : (estimate + std::uint64_t(rows) - 1) / std::uint64_t(rows);
    rows_per_part = std::int64_t(std::clamp<std::uint64_t>(target_size / bytes_per_row, 1, std::uint64_t(rows)));
  }
  const std::int64_t parts = rows == 0 ? 1 : (rows + rows_per_part - 1) / rows_per_part;
  std::vector<StagedPart> out;
  for (std::int64_t i = 0; i < parts; ++i) out.push_back({naming.next_name(), std::nullopt});
  std::vector<std::optional<Status>> outcome(static_cast<size_t>(parts));
  std::atomic<bool> stop{false};
  Status failed = ok_status();
  parallel_ordered(
      parts, kPartsInFlight,
      [&](std::int64_t i) {
        const std::int64_t first = i * rows_per_part;
        const std::int64_t count = std::max<std::int64_t>(std::min(rows_per_part, rows - first), 0);
        outcome[size_t(i)].emplace(write_parquet_file_rows(frame, first, count, dir / out[size_t(i)].name, options));
      },
      [&](std::int64_t i) {
        Status& st = *outcome[size_t(i)];
        if (failed.ok() && !st.ok()) {
          failed = std::move(st);
          stop = true;
        }
      },
      [&] { return stop.load(); });
  if (!failed.ok()) {
    for (const StagedPart& p : out) remove_quietly(dir / p.name);
    return failed.take_error();
  }
  for (StagedPart& p : out) p.size = local_file_size(dir / p.name);
  return out;
}

// One staged write of the Parquet sink. Parts are written into a staging directory: beside a
// local target (local_staging.h), inside the temporary directory for an object store. Commit
// holds the target's write lock: a local one swaps the staging directory in; an object-store
// one uploads every part and only then deletes the old parts that the new ones did not
// replace.
class ParquetStagedWrite final : public AcceptedStagedWrite {
 public:
  ParquetStagedWrite(const AcceptedWriteContext& context, std::optional<LocalStagingDir> local, fs::path dir)
      : c_(context), local_(std::move(local)), dir_(std::move(dir)),
        target_size_(configured_max_size_per_file(context.entity).value_or(kDefaultMaxSizePerFile)) {}
  ~ParquetStagedWrite() override {
    abort_if_open();
    drop_stream_parts();
  }

  bool streams() const override { return true; }

 protected:
  Status do_stage(frame::Frame& chunk) override {
    VAYL_TRY(end_chunk());
    start_chunk_naming();
    VAYL_ASSIGN_OR_RETURN(std::vector<StagedPart> parts,
                          write_parts(chunk, target_size_, *naming_, dir_, c_.entity.sink.accepted.options));
    // The frame's contents are handed to the sink: released once the parts are written.
    chunk = frame::Frame();
    chunks_.push_back(std::move(parts));
    return ok_status();
  }

  Status do_rollback(std::size_t kept) override {
    // A rollback reaches back to the latest mark (staged_write.cc refuses others), whose state
    // was kept by do_mark.
    if (!mark_ || mark_->chunks != kept) return core_run("parquet sink rolled back to a mark it did not take");
    const Snapshot& m = *mark_;
    // The parts finished before the mark stay: their footers are written first.
    for (auto it = closing_.begin(); it != closing_.end();) {
      if (std::find(m.closing.begin(), m.closing.end(), it->name) == m.closing.end()) {
        ++it;
        continue;
      }
      StreamPart part = std::move(*it);
      it = closing_.erase(it);
      VAYL_TRY(seal(part));
    }
    // Every part begun after the mark goes, the part open at the mark is cut back to its row
    // groups then.
    std::optional<StreamPart> reopened;
    if (m.open && open_ && open_->name == m.open->name) reopened = std::move(open_);
    if (m.open && unsealed_ && unsealed_->name == m.open->name) reopened = std::move(unsealed_);
    drop_stream_parts();
    for (std::size_t i = m.chunks; i < chunks_.size(); ++i) {
      const std::size_t from = i == m.chunks ? m.parts_in_chunk : 0;
      for (std::size_t j = from; j < chunks_[i].size(); ++j) {
        if (!(m.open && chunks_[i][j].name == m.open->name)) remove_quietly(dir_ / chunks_[i][j].name);
      }
    }
    chunks_.resize(m.chunks + (m.in_chunk ? 1 : 0));
    if (m.in_chunk) chunks_.back().resize(m.parts_in_chunk);
    in_chunk_ = m.in_chunk;
    naming_ = m.naming;
    pending_ = m.pending;
    pending_rows_ = m.pending_rows;
    hold_ = m.hold;
    if (m.open) {
      if (!reopened) return core_run("parquet sink lost the part open at its mark");
      Status cut = reopened->writer->rewind(m.open_row_groups);
      if (!cut.ok()) return part_error(reopened->name, cut.error());
      reopened->rows = m.open->rows;
      reopened->estimate = m.open->estimate;
      open_ = std::move(reopened);
    }
    return ok_status();
  }

  void do_mark(const StageMark& mark) override {
    // Only the latest mark can be rolled back to: a full part kept open for an earlier one is
    // finished now. The finished parts get their footers here only when their last row groups
    // are encoded, else later (seal_closing): the mark keeps them, a rollback to it seals them.
    if (unsealed_) {
      closing_.push_front(std::move(*unsealed_));
      unsealed_.reset();
    }
    while (!closing_.empty() && closing_.front().writer->encoded()) {
      StreamPart part = std::move(closing_.front());
      closing_.pop_front();
      Status sealed = seal(part);
      if (!sealed.ok() && !failure_) failure_ = sealed.take_error();
    }
    Snapshot m;
    m.chunks = mark.chunks;
    m.in_chunk = in_chunk_;
    m.parts_in_chunk = in_chunk_ ? chunks_.back().size() : 0;
    m.naming = naming_;
    m.pending = pending_;
    m.pending_rows = pending_rows_;
    m.hold = hold_;
    for (const StreamPart& part : closing_) m.closing.push_back(part.name);
    if (open_) {
      m.open = PartAtMark{open_->name, open_->rows, open_->estimate};
      m.open_row_groups = open_->writer->row_groups();
    }
    mark_ = std::move(m);
  }

  Status do_stage_rows(frame::Frame& rows) override {
    VAYL_TRY(begin_rows());
    frame::Frame piece = std::move(rows);
    rows = frame::Frame();
    return take_rows(std::move(piece));
  }

  Status do_stage_row_runs(frame::Frame& rows, std::span<const frame::RowRun> runs) override {
    VAYL_TRY(begin_rows());
    frame::Frame piece = std::move(rows);
    rows = frame::Frame();
    // Held rows are kept as frames of their own (a chunk that ends within the hold is written
    // from them as staged whole); past the hold the runs go on as row ranges of the frame.
    if (hold_.holding()) return take_rows(frame::gather(piece, runs));
    return stream_rows(std::move(piece), runs);
  }

  // Before rows of the chunk in progress: an earlier failure, the footers due, a chunk begun.
  Status begin_rows() {
    if (failure_) return take_failure();
    VAYL_TRY(seal_closing(false));
    if (!in_chunk_) {
      start_chunk_naming();
      chunks_.emplace_back();
      in_chunk_ = true;
      hold_.start();
    }
    return ok_status();
  }

  // A piece of the chunk in progress: held, or streamed.
  Status take_rows(frame::Frame piece) {
    if (hold_.holding()) {
      // A chunk's first rows are held, up to the hold limit (streamed_write.h): a chunk that ends
      // within it is written as the whole chunk would be. Beyond it the held rows fix the chunk's
      // bytes per row and go on as a stream: piece after piece, without a joined copy beside
      // them, when they have the same columns (the rows, the bytes per row and so the files are
      // those of the joined frame).
      if (!hold_.add(std::move(piece))) return ok_status();
      VAYL_ASSIGN_OR_RETURN(std::vector<frame::Frame> held, hold_.release_pieces());
      for (frame::Frame& rows : held) VAYL_TRY(stream_rows(std::exchange(rows, frame::Frame())));
      return ok_status();
    }
    return stream_rows(std::move(piece));
  }

  Result<bool> do_end_chunk() override {
    if (failure_) return take_failure();
    if (!in_chunk_) return false;
    if (hold_.holding()) {
      // The whole chunk was held: its part files are those of the chunk staged whole.
      VAYL_ASSIGN_OR_RETURN(frame::Frame chunk, hold_.release());
      VAYL_ASSIGN_OR_RETURN(std::vector<StagedPart> parts,
                            write_parts(chunk, target_size_, *naming_, dir_, c_.entity.sink.accepted.options));
      for (StagedPart& p : parts) chunks_.back().push_back(std::move(p));
    } else if (open_) {
      VAYL_TRY(finish_open_part());
    }
    in_chunk_ = false;
    if (!chunks_.back().empty()) return true;
    chunks_.pop_back();  // nothing came since the last end: no chunk
    return false;
  }

  Result<AcceptedWriteResult> do_commit() override {
    if (Status closed = seal_closing(true); !closed.ok()) {
      discard();
      return closed.take_error();
    }
    if (unsealed_) {
      Status sealed = seal(*unsealed_);
      unsealed_.reset();
      if (!sealed.ok()) {
        discard();
        return sealed.take_error();
      }
    }
    if (chunks_.empty()) {
      discard();
      AcceptedWriteResult none;
      none.files_written = 0;
      none.schema_evolution = initial_schema_evolution_outcome(c_.entity);
      return none;
    }
    Status put = local_ ? commit_local() : commit_object_store();
    if (!put.ok()) {
      discard();
      return put.take_error();
    }
    AcceptedWriteResult result;
    std::vector<std::optional<std::uint64_t>> sizes;
    for (const auto& chunk : chunks_) {
      for (const StagedPart& p : chunk) {
        sizes.push_back(p.size);
        if (result.part_files.size() < kMaxReportedPartFiles) result.part_files.push_back(p.name);
      }
    }
    result.files_written = sizes.size();
    result.parts_written = sizes.size();
    result.set_size_metrics(file_size_metrics(sizes, parquet_small_file_threshold(target_size_)));
    result.schema_evolution = initial_schema_evolution_outcome(c_.entity);
    return result;
  }

  void do_abort() noexcept override {
    drop_stream_parts();
    discard();
  }

 private:
  // Rows [first, first + rows) of a frame handed to the open part, not yet in a row group.
  struct RowRange {
    std::shared_ptr<const frame::Frame> frame;
    std::int64_t first = 0;
    std::int64_t rows = 0;
  };

  // A part file being streamed: its writer, schema, and the rows and estimated bytes given to it.
  struct StreamPart {
    std::string name;
    std::unique_ptr<parquet::ParquetFileWriter> writer;
    std::vector<std::string> frame_names;
    std::vector<frame::DataType> types;
    std::int64_t rows = 0;
    std::uint64_t estimate = 0;
    std::size_t chunk = 0, index = 0;  // its entry in chunks_
  };

  struct PartAtMark {
    std::string name;
    std::int64_t rows = 0;
    std::uint64_t estimate = 0;
  };

  // What a rollback to the latest mark restores.
  struct Snapshot {
    std::size_t chunks = 0;
    bool in_chunk = false;
    std::size_t parts_in_chunk = 0;
    std::optional<PartNaming> naming;
    std::deque<RowRange> pending;
    std::int64_t pending_rows = 0;
    ChunkHold hold;
    std::optional<PartAtMark> open;
    std::size_t open_row_groups = 0;
    std::vector<std::string> closing;  // the finished parts without their footers then
  };

  // The naming of a chunk that begins: the first chunk of an overwrite is numbered from
  // "part-00000.parquet"; every other chunk gets unique names, as separate writes of those
  // chunks would.
  void start_chunk_naming() {
    if (!naming_) {
      naming_ = c_.write_mode == WriteMode::Overwrite ? PartNaming::sequential(kParquetExtension)
                                                     : PartNaming::unique(kParquetExtension);
    } else if (naming_->is_sequential()) {
      naming_ = PartNaming::unique(kParquetExtension);
    }
  }

  // The failure kept for the next call; later calls get its text.
  Error take_failure() {
    Error e = std::move(*failure_);
    failure_ = Error::message(e.display());
    return e;
  }

  Error part_error(const std::string& name, const Error& e) const {
    return core_io(fmt::format("parquet write failed: {}: {}", (dir_ / name).string(), error_reason(e)));
  }

  // Rows in flight per part: enough row groups to keep the pool busy beside the caller, about
  // five column chunks per pool thread, and at least two so that one is encoded while the next
  // fills. Each group in flight holds its rows until its chunks are encoded (then only its encoded
  // bytes until its write, see ParquetFileWriter::submit). A group's few text chunks carry most
  // of its compression, so with fewer groups the pool waits on them once the light chunks are
  // done: at 8 threads and 12 columns 4 groups ran Parquet input 7% faster than 3, for ~80 MiB
  // more peak; 5 were no faster.
  std::size_t groups_in_flight() const {
    const std::size_t columns = open_ ? std::max<std::size_t>(open_->types.size(), 1) : 1;
    const std::size_t threads = std::size_t(std::max(thread_count(), 1));
    return std::clamp<std::size_t>((5 * threads + columns - 1) / columns, 2, 16);
  }

  Status open_part(const frame::Frame& like) {
    if (!options_) {
      VAYL_ASSIGN_OR_RETURN(parquet::WriterOptions o, parquet_writer_options(c_.entity.sink.accepted.options));
      options_ = std::move(o);
    }
    std::string name = naming_->next_name();
    Result<std::unique_ptr<ByteSink>> sink = open_file_sink(dir_ / name);
    if (!sink.ok()) return part_error(name, sink.error());
    Result<std::unique_ptr<parquet::ParquetFileWriter>> writer =
        parquet::ParquetFileWriter::open(std::move(sink).value(), like, *options_);
    if (!writer.ok()) {
      remove_quietly(dir_ / name);
      return part_error(name, writer.error());
    }
    StreamPart part;
    part.name = name;
    part.writer = std::move(writer).value();
    part.frame_names = like.names();
    for (size_t i = 0; i < like.num_columns(); ++i) part.types.push_back(like.column(i).type());
    part.chunk = chunks_.size() - 1;
    part.index = chunks_.back().size();
    chunks_.back().push_back({name, std::nullopt});
    open_ = std::move(part);
    return ok_status();
  }

  // Hands the pending rows to the open part's writer as row groups of the configured size, the
  // last one shorter when `all`.
  Status submit_groups(bool all) {
    const std::int64_t group = options_->row_group_size;
    while (pending_rows_ >= group || (all && pending_rows_ > 0)) {
      const std::int64_t take = std::min(group, pending_rows_);
      // A group spanning pieces is encoded from their rows in place (no joined copy).
      std::vector<parquet::ParquetFileWriter::FrameRows> pieces;
      std::int64_t left = take;
      while (left > 0) {
        RowRange& r = pending_.front();
        const std::int64_t k = std::min(left, r.rows);
        pieces.push_back({r.frame, r.first, k});
        r.first += k;
        r.rows -= k;
        left -= k;
        if (r.rows == 0) pending_.pop_front();
      }
      Status st = open_->writer->submit(std::move(pieces), groups_in_flight());
      pending_rows_ -= take;
      if (!st.ok()) return part_error(open_->name, st.error());
    }
    return ok_status();
  }
  Status submit_full_groups() { return submit_groups(false); }

  // The open part takes no more rows: its last rows become its last row group, and its footer is
  // written, unless it is the part that was open at the latest mark, which a rollback may still
  // cut back: that one is kept open (unsealed) until the next mark or the commit.
  Status finish_open_part() {
    VAYL_TRY(submit_groups(true));
    pending_.clear();
    StreamPart part = std::move(*open_);
    open_.reset();
    if (mark_ && mark_->open && mark_->open->name == part.name) {
      unsealed_ = std::move(part);
      return ok_status();
    }
    // Its last row groups encode while the next part fills; the footer follows (seal_closing).
    closing_.push_back(std::move(part));
    return seal_closing(false);
  }

  // Writes the footers of the finished parts whose row groups are encoded, and of the oldest
  // beyond one part still encoding; of all of them when `all`.
  Status seal_closing(bool all) {
    while (!closing_.empty() && (all || closing_.size() > 1 || closing_.front().writer->encoded())) {
      StreamPart part = std::move(closing_.front());
      closing_.pop_front();
      VAYL_TRY(seal(part));
    }
    return ok_status();
  }

  Status seal(StreamPart& part) {
    Result<parquet::WrittenFile> written = part.writer->close();
    part.writer.reset();
    if (!written.ok()) return part_error(part.name, written.error());
    chunks_[part.chunk][part.index].size = std::uint64_t(written->file_size);
    return ok_status();
  }

  // Streams `piece` into the open part, cutting parts at the chunk's bytes per row: a part takes
  // rows while their estimate stays within the target size, and at least one (the rule of
  // write_parts).
  Status stream_rows(frame::Frame piece) {
    const frame::RowRun all{0, piece.num_rows()};
    return stream_rows(std::move(piece), std::span<const frame::RowRun>(&all, 1));
  }

  // The same for the rows of `runs` of `piece`, one after another: the parts and row groups of
  // the frame that holds just them, read from `piece` in place.
  Status stream_rows(frame::Frame piece, std::span<const frame::RowRun> runs) {
    auto shared = std::make_shared<const frame::Frame>(std::move(piece));
    for (const frame::RowRun& run : runs) VAYL_TRY(stream_range(shared, run.from, run.from + run.rows));
    return ok_status();
  }

  // Rows [offset, end) of `piece` (replaced by its form with the open part's columns when it must
  // be, which has the same rows).
  Status stream_range(std::shared_ptr<const frame::Frame>& piece, std::int64_t offset, const std::int64_t end) {
    while (offset < end) {
      if (open_ && !same_columns(open_->frame_names, open_->types, *piece)) {
        VAYL_ASSIGN_OR_RETURN(std::optional<frame::Frame> conformed,
                              conform_columns(*piece, open_->frame_names, open_->types));
        if (conformed) {
          piece = std::make_shared<const frame::Frame>(std::move(*conformed));
        } else {
          VAYL_TRY(finish_open_part());
        }
      }
      if (!open_) VAYL_TRY(open_part(*piece));
      const std::uint64_t room = target_size_ > open_->estimate ? target_size_ - open_->estimate : 0;
      std::int64_t fit = std::int64_t(std::min<std::uint64_t>(room / hold_.bytes_per_row(), std::uint64_t(end - offset)));
      if (open_->rows == 0) fit = std::max<std::int64_t>(fit, 1);
      if (fit == 0) {
        VAYL_TRY(finish_open_part());
        continue;
      }
      pending_.push_back(RowRange{piece, offset, fit});
      pending_rows_ += fit;
      open_->rows += fit;
      open_->estimate = saturating_add(open_->estimate, hold_.bytes_per_row() * std::uint64_t(fit));
      offset += fit;
      VAYL_TRY(submit_full_groups());
      if (target_size_ <= open_->estimate || target_size_ - open_->estimate < hold_.bytes_per_row()) {
        VAYL_TRY(finish_open_part());
      }
    }
    return ok_status();
  }

  // Drops the parts being streamed (their files stay until removed with the staging directory).
  void drop_stream_parts() {
    closing_.clear();
    hold_.clear();
    open_.reset();
    unsealed_.reset();
    pending_.clear();
    pending_rows_ = 0;
  }

  Status commit_local() {
    VAYL_ASSIGN_OR_RETURN(TargetWriteLock lock, TargetWriteLock::acquire_local(local_->target()));
    VAYL_TRY(recover_local_target(local_->target(), kParquetExtension));
    VAYL_TRY(local_->swap_in(c_.write_mode, kParquetExtension));
    lock.release();
    local_->finish();
    return ok_status();
  }

  Status commit_object_store() {
    VAYL_ASSIGN_OR_RETURN(const StorageClient* client,
                          storage_client_for_entity(c_.storage_clients, c_.storages, c_.target.storage(), c_.entity));
    VAYL_ASSIGN_OR_RETURN(std::string lock_uri, object_target_lock_uri(c_.target, *client));
    VAYL_ASSIGN_OR_RETURN(TargetWriteLock lock, TargetWriteLock::acquire_object(*client, std::move(lock_uri)));
    std::vector<std::string> old_parts;
    if (c_.write_mode == WriteMode::Overwrite) {
      VAYL_ASSIGN_OR_RETURN(auto listed, list_cloud_part_files(c_.target, c_.storage_clients, c_.storages, c_.entity,
                                                               OutputRole::accepted("parquet")));
      for (const ObjectEntry* o : cloud_part_files(listed.first, listed.second, kParquetExtension)) {
        old_parts.push_back(o->uri);
      }
    }
    std::unordered_set<std::string> new_uris;
    for (const auto& chunk : chunks_) {
      for (const StagedPart& p : chunk) {
        std::string uri = target_output_uri(c_.target, NamingMode::Inside, p.name);
        VAYL_TRY(client->upload_from_file(dir_ / p.name, uri));
        VAYL_TRY(lock.renew());
        new_uris.insert(std::move(uri));
      }
    }
    for (const std::string& uri : old_parts) {
      if (!new_uris.count(uri)) VAYL_TRY(client->delete_object(uri));
    }
    lock.release();
    discard();
    return ok_status();
  }

  void discard() {
    if (local_) {
      local_->discard();
    } else {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  AcceptedWriteContext c_;
  std::optional<LocalStagingDir> local_;
  fs::path dir_;
  std::uint64_t target_size_;
  std::optional<PartNaming> naming_;
  std::vector<std::vector<StagedPart>> chunks_;
  // Streaming: the chunk in progress is chunks_.back() while in_chunk_.
  bool in_chunk_ = false;
  std::optional<parquet::WriterOptions> options_;
  std::optional<StreamPart> open_;      // the part receiving rows
  std::optional<StreamPart> unsealed_;  // a full part that the latest mark may still reach into
  std::deque<StreamPart> closing_;      // full parts whose last row groups may still encode
  std::deque<RowRange> pending_;        // rows of open_ not yet in a row group
  std::int64_t pending_rows_ = 0;
  ChunkHold hold_;                      // the chunk in progress while held; its bytes per row once it streams
  std::optional<Snapshot> mark_;
  std::optional<Error> failure_;        // a part that failed to finish at a mark
};

}  // namespace

Result<std::unique_ptr<AcceptedStagedWrite>> ParquetSinkAdapter::begin_write(const AcceptedWriteContext& c) const {
  if (const auto* local = c.target.local()) {
    const fs::path target(local->local_path);
    if (local_target_has_leftovers(target, kParquetExtension)) {
      VAYL_ASSIGN_OR_RETURN(TargetWriteLock lock, TargetWriteLock::acquire_local(resolve_local_target(target)));
      VAYL_TRY(recover_local_target(target, kParquetExtension));
    }
    VAYL_ASSIGN_OR_RETURN(LocalStagingDir staging, LocalStagingDir::create(target));
    fs::path dir = staging.dir();
    return std::unique_ptr<AcceptedStagedWrite>(std::make_unique<ParquetStagedWrite>(c, std::move(staging), dir));
  }
  if (c.write_mode == WriteMode::Overwrite) {
    VAYL_ASSIGN_OR_RETURN(std::string prefix, cloud_part_prefix(c.target, c.entity, OutputRole::accepted(format_name())));
    (void)prefix;
  }
  if (!c.temp_dir) {
    return core_storage(fmt::format("entity.name={} missing temp dir for {} output", c.entity.name,
                                    c.target.type_word()));
  }
  fs::path dir = *c.temp_dir / fmt::format(".vayl-stage-{}", uuid_v4());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error::io(ec);
  return std::unique_ptr<AcceptedStagedWrite>(std::make_unique<ParquetStagedWrite>(c, std::nullopt, std::move(dir)));
}

Status ParquetSinkAdapter::load_seed(std::vector<UniqueConstraint>& constraints, const SeedRequest& r) const {
  std::vector<fs::path> parts;
  if (const auto* local = r.target.local()) {
    VAYL_ASSIGN_OR_RETURN(parts, list_part_files(fs::path(local->local_path), kParquetExtension));
  } else {
    if (!r.temp_dir) {
      return core_storage(fmt::format("entity.name={} missing temp dir for parquet seed", r.entity.name));
    }
    VAYL_ASSIGN_OR_RETURN(auto listed, list_cloud_part_files(r.target, r.storage_clients, r.storages, r.entity,
                                                             OutputRole::accepted(format_name())));
    VAYL_ASSIGN_OR_RETURN(const StorageClient* client,
                          storage_client_for_entity(r.storage_clients, r.storages, r.target.storage(), r.entity));
    // Footers and key columns only, by ranged reads; the parts are not downloaded.
    std::vector<std::string> uris;
    for (const ObjectEntry* o : cloud_part_files(listed.first, listed.second, kParquetExtension)) uris.push_back(o->uri);
    return seed_from_parquet_objects(constraints, *client, uris, r.columns, r.rename_map);
  }
  for (const fs::path& part : parts) {
    VAYL_ASSIGN_OR_RETURN(frame::Frame keys, scan_parquet_input(part, r.columns));
    VAYL_TRY(rename_output_columns(keys, r.rename_map));
    VAYL_TRY(seed_unique_keys(constraints, keys));
  }
  return ok_status();
}

const ParquetSinkAdapter& parquet_sink_adapter() {
  static const ParquetSinkAdapter adapter;
  return adapter;
}

}  // namespace vayl
