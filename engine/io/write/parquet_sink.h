// ParquetSinkAdapter: the accepted sink of format "parquet". It writes an entity's accepted rows
// as a directory of Parquet part files (part_files.h) of about sink.accepted.options.
// max_size_per_file bytes each (default 268435456), on local storage or under an object-store
// prefix, and reads the key columns of the parts already there for the unique checks against the
// target (load_seed). A plain directory of files: no table log, no catalog, no version.
//
// Overwrite replaces the part files of this sink (only names of the part-file form with the
// extension "parquet"; every other file in the directory or under the prefix stays) by parts
// numbered from "part-00000.parquet" (the first chunk of a staged write; later chunks get
// unique names); append adds parts named "part-{uuid}.parquet".
//
// Writes are staged (staged_write.h): nothing of a write is visible under the target before its
// commit, and a write that fails or is aborted leaves the target as it was.
//   - Local: parts go into a hidden staging directory beside the target; commit, holding the
//     target's write lock, swaps it in (local_staging.h), so that a process killed at any moment
//     leaves the old or the new parts whole, a reader never lists a mix, and two runs writing
//     the target at once leave one run's parts. Every write first finishes or removes what a
//     crashed write of the target left (staging directories, a half-done swap, part
//     temporaries).
//   - Object stores: parts go into a staging directory inside the temporary directory; commit,
//     holding the target's lock object (target_lock.h), uploads every part under its final
//     name and only then deletes the old parts that no new part replaced. The store has no
//     swap: a reader listing during the uploads, or after a failed upload, sees new parts beside
//     old ones; the old parts are never deleted before every new one is in place.
//
// Also here, shared with the rejected writer (rejected_format.h): the part naming of one write
// (prepare_part_naming) and the listing of part files under an object-store prefix.
//
// Parts are row ranges of the frame, written without copying the rows, four at a time on the
// shared arena.
//
// Streaming (AcceptedStagedWrite::stage_rows): a chunk's first rows are held until their
// estimated size passes a hold limit (64 MiB); a chunk that ends within it is written exactly as
// the chunk staged whole. Past the limit the held rows fix the chunk's bytes per row (the
// estimate of the held rows over their count) and the chunk streams: each part takes rows while
// their estimate at that rate stays within the target size (at least one row), in row groups of
// the configured size counted from the part's start, encoded on the shared pool while the caller
// goes on (a few row groups in flight per part). A mark remembers what a rollback to it restores:
// the parts begun since are removed, and the part open at the mark, kept without its footer until
// the next mark or the commit, is cut back to the row groups it had then. Rows handed over as
// runs of a larger frame (stage_row_runs: a morsel's accepted rows beside its rejected ones) are
// held gathered into a frame of their own, and streamed as row ranges of that larger frame, read
// in place by the row groups' encoders: the files are those of the gathered rows.
//
// Threading: the adapter is stateless (one shared instance); a staged write belongs to one thread
// at a time and uses the context's client cache.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/io/write/sink_adapter.h"

namespace vayl {

class ParquetSinkAdapter final : public AcceptedSinkAdapter {
 public:
  std::string_view format_name() const override { return "parquet"; }
  // overwrite, append
  const std::vector<WriteMode>& supported_write_modes() const override;
  // "local", "s3", "gcs", "adls"
  const std::vector<std::string>& supported_storage_types() const override;
  // A staged write of the target (see the header comment). Reads target, storage_clients,
  // storages, entity, temp_dir and write_mode. Commit result: files_written = parts_written =
  // parts written, the first 50 part names, the size metrics of the part files, the entity's
  // schema-evolution mode; nothing else. A commit with no chunk staged writes nothing
  // (files_written 0).
  // Errors: Config "unsupported parquet compression: {}" and Io "parquet write failed: {}" (from
  // stage), the bucket-root refusals (begin_write, for overwrite), Storage "entity.name={} missing
  // temp dir for {} output" (begin_write, object stores), the lock's timeouts, storage and
  // file-system errors unchanged.
  Result<std::unique_ptr<AcceptedStagedWrite>> begin_write(const AcceptedWriteContext& context) const override;
  // Yes: see "Streaming" in the header comment.
  bool streams_rows() const override;
  // Yes: past a chunk's hold, the runs become row ranges of its row groups, encoded in place.
  bool takes_row_runs() const override { return true; }
  // Reads every part file of the target (local directory, or on the object store directly under
  // the prefix, by ranged reads of footers and the request's columns: seed_from_parquet_objects)
  // with the request's columns. A missing local directory adds nothing.
  // Errors: Storage "entity.name={} missing temp dir for parquet seed", the listing, ranged-read,
  // read, rename and seeding errors unchanged.
  Status load_seed(std::vector<UniqueConstraint>& constraints, const SeedRequest& request) const override;
};

// The shared instance.
const ParquetSinkAdapter& parquet_sink_adapter();

// Which sink an object-store part listing serves; it only chooses the wording of the
// bucket-root refusal. `format` is read for the accepted role only.
struct OutputRole {
  enum class Kind { Accepted, Rejected };
  Kind kind = Kind::Accepted;
  std::string_view format;
  static OutputRole accepted(std::string_view format) { return {Kind::Accepted, format}; }
  static OutputRole rejected() { return {Kind::Rejected, {}}; }
};

// The names of the part files of one write: sequential from 0, or a fresh UUID per file.
class PartNaming {
 public:
  static PartNaming sequential(std::string_view extension) { return PartNaming(true, extension); }
  static PartNaming unique(std::string_view extension) { return PartNaming(false, extension); }
  bool is_sequential() const { return sequential_; }
  // The name of the next part file.
  std::string next_name();

 private:
  PartNaming(bool sequential, std::string_view extension) : sequential_(sequential), extension_(extension) {}
  bool sequential_;
  std::uint64_t next_ = 0;
  std::string extension_;
};

// Part naming for one write. Overwrite removes the existing part files with `extension` (local:
// remove_part_files; object store: every listed object directly under the prefix whose name is a
// part-file name, deleted in listing order, the first failure returned) and gives sequential
// naming; every other mode touches nothing and gives unique naming.
Result<PartNaming> prepare_part_naming(OutputRole role, std::string_view extension,
                                       const StorageTarget& target, StorageClientCache& clients,
                                       const StorageResolver& storages, const EntityConfig& entity,
                                       WriteMode mode);

// The part prefix of an object-store target: "{key without surrounding '/'}/", or the bucket-root
// refusal. REQUIRES: `target` is not local.
Result<std::string> cloud_part_prefix(const StorageTarget& target, const EntityConfig& entity, OutputRole role);

// The part prefix of an object-store target ("{key without surrounding '/'}/") and the objects
// its storage lists under it. An empty key is a Config error worded by role and storage kind.
// REQUIRES: `target` is not local.
Result<std::pair<std::string, std::vector<ObjectEntry>>> list_cloud_part_files(
    const StorageTarget& target, StorageClientCache& clients, const StorageResolver& storages,
    const EntityConfig& entity, OutputRole role);

// For tests: the hold limit of streamed writes (nullopt: the default of 64 MiB; 0 streams every
// chunk from its first rows).
void set_parquet_stream_hold_limit_for_testing(std::optional<std::uint64_t> bytes);

// The small-file threshold of a Parquet write: floor(max(target size, 2) / 2).
std::uint64_t parquet_small_file_threshold(std::uint64_t target_file_size);

}  // namespace vayl
