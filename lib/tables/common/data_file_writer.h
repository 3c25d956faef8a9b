// DataFileWriter: the Parquet data files of one table write for one partition (or for the whole
// of an unpartitioned table), shared by the Delta and Iceberg writers. Rows go into the current
// file; once it has reached the target size it is closed and the next rows open a new one, under
// the key the caller's naming function gives.
//
// Each file streams to its object through ObjectStore::open_sink: a local store writes it in
// place under a hidden name and renames it at close, other stores buffer it (memory, then a
// temporary file) and upload it at close. No whole file is held in memory and no file is copied;
// an object appears whole at close or not at all.
//
// Rows may come in pieces of any size: they are gathered until they fill a few whole row groups
// (or pass 64 MiB in memory) and then written, so that pieces give the row groups one frame of
// all their rows would; the rows short of a whole row group wait for the next write, a mark or
// close. Rows reach the Parquet writer in slices as large as the file has room for (judged by the
// bytes per row the file has shown so far, else by the rows' in-memory size), cut to whole row
// groups where they can be (at least one row group each: a file ends at most one row group above
// the target), so that the writer encodes several row groups at once on the shared pool.
//
// Marks (for a caller that must take back the rows of an input that fails part-way): mark()
// remembers the open file's row groups and the rows waiting; rollback_to(the latest mark) drops
// every file opened since (removed from the store, or never put) and cuts the file open at the
// mark back to its row groups then (ParquetFileWriter::rewind, so the store's sink must be able
// to cut back its bytes). That file, should it reach the target size before the next mark, is
// kept open without its footer until the next mark or close, and the files after it are handed
// over after it, so files always come out in the order they were opened. Files handed over
// before a rollback belong to the caller, who removes those of them closed after the mark.
//
// Threading: one thread at a time. Ownership: the writer shares the store; the frames passed to
// write() are kept (sharing their buffers) while their rows wait. Destroying a writer drops the
// files it did not hand over (open ones are never put; closed ones are removed); files handed
// over stay, and belong to the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/object_store.h"
#include "lib/base/result.h"
#include "lib/formats/parquet/writer.h"
#include "lib/frame/frame.h"

namespace vayl::tables {

// One data file as closed: its key below the store's root and what the Parquet writer wrote.
struct WrittenDataFile {
  std::string key;
  parquet::WrittenFile file;
};

class DataFileWriter {
 public:
  // What a rollback restores. Opaque to callers: only the writer that made it reads it.
  struct Mark {
    std::uint64_t serial = 0;
    std::optional<std::string> open_key;  // the file open at the mark
    std::size_t row_groups = 0;
    std::int64_t rows = 0;
    std::vector<frame::Frame> waiting;
    std::int64_t waiting_rows = 0;
    std::int64_t waiting_bytes = 0;
  };

  // `next_key` names each new file (called once per file, when it is opened). REQUIRES:
  // target_file_size >= 1; `options.columns` empty or one entry per column of the frames written.
  DataFileWriter(std::shared_ptr<const ObjectStore> store, parquet::WriterOptions options, int64_t target_file_size,
                 std::function<std::string()> next_key);
  ~DataFileWriter();
  DataFileWriter(const DataFileWriter&) = delete;
  DataFileWriter& operator=(const DataFileWriter&) = delete;

  // Writes (or gathers) every row of `rows` (all frames written to one writer have the same
  // columns) and appends each file closed meanwhile to `closed`. Errors: the Parquet writer's or
  // the store's; the files not handed over are dropped then, and later calls fail.
  Status write(const frame::Frame& rows, std::vector<WrittenDataFile>& closed);
  // Writes the rows waiting, closes every file, and appends them to `closed`. The writer may be
  // written again afterwards (into a new file). Errors: as write's.
  Status close(std::vector<WrittenDataFile>& closed);
  // Whether a file is open for rows.
  bool has_open_file() const;

  // The point after the rows written so far. Closes the file kept open for an earlier mark (it is
  // appended to `closed`, with those opened after it). Errors: as write's.
  Result<Mark> mark(std::vector<WrittenDataFile>& closed);
  // Back to `mark` (see the header comment). Errors: a mark that is not this writer's latest, the
  // file open at the mark closed since (close() came after it), the sink's refusal to cut back;
  // the writer is then unusable (later calls fail).
  Status rollback_to(const Mark& mark);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace vayl::tables
