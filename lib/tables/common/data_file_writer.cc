#include "lib/tables/common/data_file_writer.h"

#include <algorithm>

#include "lib/base/byte_sink.h"

namespace vayl::tables {

struct DataFileWriter::State {
  std::shared_ptr<const ObjectStore> store;
  parquet::WriterOptions options;
  int64_t target = 1;
  std::function<std::string()> next_key;
  std::unique_ptr<parquet::ParquetFileWriter> writer;
  std::string key;
  int64_t rows = 0;  // rows in the open file
  bool broken = false;

  Status open(const frame::Frame& like) {
    key = next_key();
    rows = 0;
    VAYL_ASSIGN_OR_RETURN(std::unique_ptr<ByteSink> sink, store->open_sink(key));
    VAYL_ASSIGN_OR_RETURN(writer, parquet::ParquetFileWriter::open(std::move(sink), like, options));
    return ok_status();
  }

  Status close(std::vector<WrittenDataFile>& closed) {
    if (!writer) return ok_status();
    std::unique_ptr<parquet::ParquetFileWriter> w = std::move(writer);
    VAYL_ASSIGN_OR_RETURN(parquet::WrittenFile written, w->close());
    closed.push_back(WrittenDataFile{std::move(key), std::move(written)});
    return ok_status();
  }

  Status write(const frame::Frame& frame, std::vector<WrittenDataFile>& closed) {
    const int64_t n = frame.num_rows();
    if (n == 0) return ok_status();
    int64_t bytes = 0;
    for (size_t i = 0; i < frame.num_columns(); ++i) bytes += frame.column(i).estimated_size();
    const int64_t memory_per_row = std::max<int64_t>(1, bytes / n);
    const int64_t group = std::max<int64_t>(1, options.row_group_size);
    for (int64_t at = 0; at < n;) {
      if (!writer) VAYL_TRY(open(frame));
      const int64_t written = writer->bytes_written();
      const int64_t per_row = rows > 0 && written > 0 ? std::max<int64_t>(1, written / rows) : memory_per_row;
      // At least one row group per slice: files are checked against the target between row
      // groups, so a file ends at most one row group above it.
      int64_t slice = std::clamp<int64_t>(std::max<int64_t>(0, target - written) / per_row, std::min(group, n - at),
                                          n - at);
      if (slice > group) slice -= slice % group;
      VAYL_TRY(writer->write(frame, at, slice));
      rows += slice;
      at += slice;
      if (writer->bytes_written() >= target) VAYL_TRY(close(closed));
    }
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

Status DataFileWriter::write(const frame::Frame& rows, std::vector<WrittenDataFile>& closed) {
  if (s_->broken) return Error::message("an earlier write of this data file failed");
  Status st = s_->write(rows, closed);
  if (!st.ok()) {
    s_->writer.reset();
    s_->broken = true;
  }
  return st;
}

Status DataFileWriter::close(std::vector<WrittenDataFile>& closed) {
  if (s_->broken) return Error::message("an earlier write of this data file failed");
  Status st = s_->close(closed);
  if (!st.ok()) s_->broken = true;
  return st;
}

bool DataFileWriter::has_open_file() const { return s_->writer != nullptr; }

}  // namespace vayl::tables
