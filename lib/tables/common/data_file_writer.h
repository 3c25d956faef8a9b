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
// Rows reach the Parquet writer in slices as large as the file has room for (judged by the bytes
// per row the file has shown so far, else by the rows' in-memory size), cut to whole row groups
// where they can be (at least one row group each: a file ends at most one row group above the
// target), so that the writer encodes several row groups at once on the shared pool.
// The rows are read in place; nothing is copied.
//
// Threading: one thread at a time. Ownership: the writer shares the store; the frames passed to
// write() are only read during the call. Destroying a writer with an open file drops that file
// (nothing is put); files already closed stay, and belong to the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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
  // `next_key` names each new file (called once per file, when it is opened). REQUIRES:
  // target_file_size >= 1; `options.columns` empty or one entry per column of the frames written.
  DataFileWriter(std::shared_ptr<const ObjectStore> store, parquet::WriterOptions options, int64_t target_file_size,
                 std::function<std::string()> next_key);
  ~DataFileWriter();
  DataFileWriter(const DataFileWriter&) = delete;
  DataFileWriter& operator=(const DataFileWriter&) = delete;

  // Writes every row of `rows` (all frames written to one writer have the same columns) and
  // appends each file that reached the target size to `closed`. Errors: the Parquet writer's or
  // the store's; the open file is dropped then, and later calls fail.
  Status write(const frame::Frame& rows, std::vector<WrittenDataFile>& closed);
  // Closes the open file, if any, and appends it to `closed`. The writer may be written again
  // afterwards (into a new file).
  Status close(std::vector<WrittenDataFile>& closed);
  // Whether a file is open.
  bool has_open_file() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace vayl::tables
