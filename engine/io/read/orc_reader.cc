/*
 * Reads ORC files in two ways: a whole file as one frame, or runs of stripes as morsels. The whole
 * read gives read_orc_schema and read_orc_file to read_projected_inputs as callbacks; the morsel
 * read opens the file itself and hands an OrcUnits view of the open reader to
 * read_columnar_input_morsels. Failures start as core_io errors with a fixed prefix and become
 * FileReadError records at the input level. Both paths must keep the same prefixes, since a bad
 * file has to give the same message whichever way it is read.
 */
#include "engine/io/read/orc_reader.h"

#include <fmt/format.h>

#include "engine/core/core_error.h"
#include "lib/base/error.h"
#include "engine/io/read/columnar_morsels.h"
#include "engine/io/read/read_output.h"
#include "engine/io/read/typed_frame.h"
#include "lib/formats/orc/reader.h"

namespace vayl {
namespace {

// Stripes as morsel units. The whole read reports the first failing stripe, so a run's own
// error is the whole read's once the runs before it were read.
class OrcUnits final : public ColumnarUnits {
 public:
  // Holds the reader by reference only, so the reader must outlive this object.
  explicit OrcUnits(const orc::OrcReader& reader) : reader_(reader) {}
  int count() const override { return reader_.num_stripes(); }
  uint64_t stored_bytes(int unit) const override {
    const orc::StripeInformation& s = reader_.footer().stripes[size_t(unit)];
    // The floor of 1 keeps a stripe whose lengths add up to zero from counting as a unit of no
    // size. Lengths of 100, 5000 and 60 give 5160. The unit must lie in 0 to count() - 1, because
    // the cast to size_t turns a negative number into a huge index.
    return std::max<uint64_t>(1, s.index_length + s.data_length + s.footer_length);
  }
  Result<frame::Frame> read_units(int first, int last,
                                  const std::optional<std::vector<std::string>>& projection) const override {
    // The library's error goes back without a prefix here; whole_read_error adds it later, so
    // adding one here would double it.
    return reader_.read_stripes(first, last, projection);
  }
  // The first unit and the projection go unused because the run's own error already is the answer.
  // The prefix has to stay identical to the one in read_orc_file.
  FileReadError whole_read_error(int, const std::optional<std::vector<std::string>>&, Error failed) const override {
    return FileReadError{kOrcReadError, fmt::format("orc read failed: {}", failed.display())};
  }

 private:
  const orc::OrcReader& reader_;
};

// The source is moved into the reader, which the caller then owns through the unique_ptr. Moving
// that pointer leaves the reader at the same address, so references to it stay good as long as the
// pointer's owner lives.
Result<std::unique_ptr<orc::OrcReader>> open_orc_scan(const std::filesystem::path& path) {
  auto source = open_file_source(path.string());
  if (!source.ok()) return core_io(fmt::format("failed to open orc at {}: {}", path.string(), error_reason(source.error())));
  auto reader = orc::OrcReader::open(std::move(source).value());
  if (!reader.ok()) {
    return core_io(fmt::format("failed to build orc reader at {}: {}", path.string(), error_reason(reader.error())));
  }
  return std::move(reader).value();
}

class OrcAdapter final : public InputAdapter {
 public:
  std::string_view format_name() const override { return "orc"; }
  InputColumns read_input_columns(const SourceConfig& source, const LocalInputFile& input,
                                  const std::vector<ColumnConfig>& declared) const override {
    return read_orc_columns(source, input, declared);
  }
  Result<std::vector<ReadOutput>> read_inputs(const SourceConfig& source, const std::vector<LocalInputFile>& inputs,
                                              const std::vector<ColumnConfig>& declared,
                                              const std::optional<std::string>& strategy,
                                              bool keep_raw) const override {
    return read_orc_inputs(source, inputs, declared, strategy, keep_raw);
  }
  Result<std::optional<FileReadError>> read_input_morsels(
      const SourceConfig& source, const LocalInputFile& input, const std::vector<ColumnConfig>& declared,
      const std::optional<std::string>& strategy, bool keep_raw,
      const std::optional<std::vector<std::string>>& input_columns, const MorselOptions& options,
      const MorselConsumer& consumer) const override {
    // As the whole read: the names from the file's tail, then the scan.
    Result<std::vector<std::string>> names = read_orc_schema(input.local_path);
    // An unreadable file is a successful Result holding a FileReadError, not a failed Result. That
    // is what lets the caller go on with the other inputs; returning the error directly would end
    // the call.
    if (!names.ok()) return std::optional<FileReadError>(FileReadError{kOrcReadError, names.error().display()});
    Result<std::unique_ptr<orc::OrcReader>> reader = open_orc_scan(input.local_path);
    if (!reader.ok()) return std::optional<FileReadError>(FileReadError{kOrcReadError, reader.error().display()});
    // The reader is a local and the OrcUnits a temporary, so both are gone once this call returns.
    // Nothing that outlives the call may keep a reference to either.
    return read_columnar_input_morsels(*this, source, input, declared, strategy, keep_raw, input_columns, *names,
                                       OrcUnits(**reader), options, consumer);
  }
};

}  // namespace

const InputAdapter& orc_input_adapter() {
  // Built on the first call, which C++ makes thread-safe for a local static, and the same object
  // is returned on each later call.
  static const OrcAdapter adapter;
  return adapter;
}

// Does not go through open_orc_scan because a reader that fails to open is worded differently
// here: "failed to read orc schema" instead of "failed to build orc reader". The reader is closed
// on return, and the result holds its own strings.
Result<std::vector<std::string>> read_orc_schema(const std::filesystem::path& path) {
  auto source = open_file_source(path.string());
  if (!source.ok()) return core_io(fmt::format("failed to open orc at {}: {}", path.string(), error_reason(source.error())));
  auto reader = orc::OrcReader::open(std::move(source).value());
  if (!reader.ok()) {
    return core_io(fmt::format("failed to read orc schema at {}: {}", path.string(), error_reason(reader.error())));
  }
  return (*reader)->column_names();
}

Result<frame::Frame> read_orc_file(const std::filesystem::path& path,
                                   const std::optional<std::vector<std::string>>& projection) {
  // An open failure passes through unchanged, as it already names the path and cause; just the
  // failures of the read below get the "orc read failed" prefix.
  VAYL_ASSIGN_OR_RETURN(std::unique_ptr<orc::OrcReader> reader, open_orc_scan(path));
  auto frame = reader->read(projection);
  if (!frame.ok()) return core_io(fmt::format("orc read failed: {}", frame.error().display()));
  return std::move(frame).value();
}

InputColumns read_orc_columns(const SourceConfig&, const LocalInputFile& input, const std::vector<ColumnConfig>&) {
  auto names = read_orc_schema(input.local_path);
  if (!names.ok()) return FileReadError{kOrcReadError, names.error().display()};
  return std::move(names).value();
}

Result<std::vector<ReadOutput>> read_orc_inputs(const SourceConfig&, const std::vector<LocalInputFile>& inputs,
                                                const std::vector<ColumnConfig>& declared,
                                                const std::optional<std::string>& strategy, bool keep_raw) {
  // The two callbacks carry no state, so each opens the file for itself and no reader is shared
  // between the schema step and the read.
  return read_projected_inputs(inputs, declared, strategy, keep_raw, kOrcReadError, &read_orc_schema, &read_orc_file);
}

}  // namespace vayl
