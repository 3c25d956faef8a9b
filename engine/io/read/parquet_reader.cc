/*
 * Reads Parquet files either whole, as one frame, or as morsels made of whole row groups. The
 * adapter's whole read goes through read_projected_inputs with two callbacks, one for the names
 * and one for the frame. The morsel read takes the names first, then opens a second reader and
 * lends it to ParquetUnits for the length of one call. A failed morsel is reported with the error
 * the whole read would have met first, which ParquetUnits asks the reader for.
 */
#include "engine/io/read/parquet_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "engine/core/core_error.h"
#include "lib/base/error.h"
#include "engine/io/read/columnar_morsels.h"
#include "engine/io/read/read_output.h"
#include "engine/io/read/typed_frame.h"
#include "lib/formats/parquet/reader.h"

namespace vayl {
namespace {

// Row groups as morsel units, sized by their uncompressed bytes: what a group's decoded columns
// come to is closer to those than to its compressed size (a zstd file holds a quarter of it), so
// a morsel's rows stay about the same whatever the codec.
class ParquetUnits final : public ColumnarUnits {
 public:
  // Keeps a reference, not ownership: the reader must stay alive for as long as the units are
  // used.
  explicit ParquetUnits(const parquet::ParquetReader& reader) : reader_(reader) {}
  int count() const override { return reader_.num_row_groups(); }
  uint64_t stored_bytes(int unit) const override {
    const parquet::RowGroup& g = reader_.metadata().row_groups[size_t(unit)];
    // A total_byte_size of zero or less is treated as unknown, and the compressed size stands in
    // for it. With 4000 here the answer is 4000; with 0 and a compressed size of 900 it is 900;
    // with 0 and no compressed size it is 1.
    if (g.total_byte_size > 0) return uint64_t(g.total_byte_size);
    // The clamp is done on the signed value, before the cast. A negative size cast first would
    // become an enormous uint64_t instead of 1.
    return uint64_t(std::max<int64_t>(1, g.total_compressed_size.value_or(1)));
  }
  Result<frame::Frame> read_units(int first, int last,
                                  const std::optional<std::vector<std::string>>& projection) const override {
    return reader_.read_row_groups(first, last, projection);
  }
  // The error that stopped a run need not be the one the whole read reports, so the reader is
  // asked for the first error from unit `first` on under the same projection. If that finds none,
  // the run's own error is used, so a failure is never dropped.
  FileReadError whole_read_error(int first, const std::optional<std::vector<std::string>>& projection,
                                 Error failed) const override {
    Status whole = reader_.first_read_error(first, projection);
    // The reference points at either the parameter or the local Status; both live until the
    // message has been formatted.
    const Error& e = whole.ok() ? failed : whole.error();
    return FileReadError{kParquetReadError, fmt::format("parquet read failed: {}", e.display())};
  }

 private:
  const parquet::ParquetReader& reader_;
};

// Both steps share one prefix, "failed to scan parquet", whereas read_parquet_schema words its
// open failure and its footer failure differently. The returned reader owns the source moved into
// it.
Result<std::unique_ptr<parquet::ParquetReader>> open_parquet_scan(const std::filesystem::path& path) {
  auto source = parquet::open_file_source(path);
  if (!source.ok()) return core_io(fmt::format("failed to scan parquet at {}: {}", path.string(), error_reason(source.error())));
  auto reader = parquet::ParquetReader::open(std::move(source).value());
  if (!reader.ok()) {
    return core_io(fmt::format("failed to scan parquet at {}: {}", path.string(), error_reason(reader.error())));
  }
  return std::move(reader).value();
}

class ParquetAdapter final : public InputAdapter {
 public:
  std::string_view format_name() const override { return "parquet"; }
  InputColumns read_input_columns(const SourceConfig& source, const LocalInputFile& input,
                                  const std::vector<ColumnConfig>& declared) const override {
    return read_parquet_columns(source, input, declared);
  }
  Result<std::vector<ReadOutput>> read_inputs(const SourceConfig& source, const std::vector<LocalInputFile>& inputs,
                                              const std::vector<ColumnConfig>& declared,
                                              const std::optional<std::string>& strategy,
                                              bool keep_raw) const override {
    return read_parquet_inputs(source, inputs, declared, strategy, keep_raw);
  }
  Result<std::optional<FileReadError>> read_input_morsels(
      const SourceConfig& source, const LocalInputFile& input, const std::vector<ColumnConfig>& declared,
      const std::optional<std::string>& strategy, bool keep_raw,
      const std::optional<std::vector<std::string>>& input_columns, const MorselOptions& options,
      const MorselConsumer& consumer) const override {
    // As the whole read: the names from the file's footer, then the scan.
    Result<std::vector<std::string>> names = read_parquet_schema(input.local_path);
    // A bad file is returned as a value inside a successful Result, so it marks this one input as
    // unreadable and does not end the caller's work.
    if (!names.ok()) return std::optional<FileReadError>(FileReadError{kParquetReadError, names.error().display()});
    Result<std::unique_ptr<parquet::ParquetReader>> reader = open_parquet_scan(input.local_path);
    if (!reader.ok()) return std::optional<FileReadError>(FileReadError{kParquetReadError, reader.error().display()});
    // The morsel read has to be finished with the units and the reader when this returns, since
    // the temporary and the local reader are destroyed right after.
    return read_columnar_input_morsels(*this, source, input, declared, strategy, keep_raw, input_columns, *names,
                                       ParquetUnits(**reader), options, consumer);
  }
};

}  // namespace

const InputAdapter& parquet_input_adapter() {
  // One adapter for the whole process, created on first use; callers may keep the reference.
  static const ParquetAdapter adapter;
  return adapter;
}

// Opens its own reader and drops it on return, so a later scan opens the file again and can still
// fail with its own message.
Result<std::vector<std::string>> read_parquet_schema(const std::filesystem::path& path) {
  auto source = parquet::open_file_source(path);
  if (!source.ok()) return core_io(fmt::format("failed to open parquet at {}: {}", path.string(), error_reason(source.error())));
  auto reader = parquet::ParquetReader::open(std::move(source).value());
  if (!reader.ok()) {
    return core_io(fmt::format("failed to read parquet schema at {}: {}", path.string(), error_reason(reader.error())));
  }
  return (*reader)->column_names();
}

Result<frame::Frame> scan_parquet_input(const std::filesystem::path& path,
                                        const std::optional<std::vector<std::string>>& projection) {
  // Errors from opening are passed on as they are. Wrapping them too would put "parquet read
  // failed" in front of a message that already has a prefix.
  VAYL_ASSIGN_OR_RETURN(std::unique_ptr<parquet::ParquetReader> reader, open_parquet_scan(path));
  auto frame = reader->read(projection);
  if (!frame.ok()) return core_io(fmt::format("parquet read failed: {}", frame.error().display()));
  return std::move(frame).value();
}

// The source options and declared columns have no effect: the names come from the file alone, and
// a failure becomes the FileReadError alternative of the result.
InputColumns read_parquet_columns(const SourceConfig&, const LocalInputFile& input, const std::vector<ColumnConfig>&) {
  auto names = read_parquet_schema(input.local_path);
  if (!names.ok()) return FileReadError{kParquetReadError, names.error().display()};
  return std::move(names).value();
}

Result<std::vector<ReadOutput>> read_parquet_inputs(const SourceConfig&, const std::vector<LocalInputFile>& inputs,
                                                    const std::vector<ColumnConfig>& declared,
                                                    const std::optional<std::string>& strategy, bool keep_raw) {
  // The schema callback comes before the scan callback. The error code passed here is the same one
  // the morsel path uses, so both report an unreadable file under one code.
  return read_projected_inputs(inputs, declared, strategy, keep_raw, kParquetReadError, &read_parquet_schema,
                               &scan_parquet_input);
}

}  // namespace vayl
