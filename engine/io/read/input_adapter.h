// InputAdapter: the one interface through which the pipeline reads a source format.
//
// Every source format ("csv", "tsv", "json", "fixed", "parquet", ...) has exactly one adapter
// instance, created once for the life of the process and shared by every entity and run; the
// pipeline finds it with lookup_source_format (source_formats.h) and calls nothing but these seven
// operations, in this slot order:
//
//   1. format_name               the format's name
//   2. default_globs             one case-insensitive glob pattern per file suffix of the format
//   3. default_suffixes          the format's file suffixes (filter for cloud listings)
//   4. resolve_local_inputs      local input paths of a source, by path, glob or directory
//   5. read_input_columns        column names of one input, or that input's FileReadError
//   6. read_inputs               one ReadOutput per input, in input order
//   7. read_inputs_with_columns  read_inputs, with the names that read_input_columns gave
//   8. read_input_morsels        one input delivered in bounded row ranges (morsel_read.h)
//
// Slots 2, 3, 4, 7 and 8 have the behaviour every format shares and are rarely overridden: 2 and 3
// ask the source-format table (source_formats.h) for format_name(), 4 runs the storage layer's local
// resolution with default_globs(), 7 ignores the names and performs read_inputs, 8 delivers
// read_inputs_with_columns of the one input as a single morsel. An adapter implements
// format_name, read_input_columns and read_inputs.
//
// Failures: a failure that concerns one input is data. read_input_columns reports it as a
// FileReadError and never fails otherwise; read_inputs reports it as a ReadOutput::Failed entry
// where the format records such files (json, xml, avro, fixed, parquet, orc), and the other
// inputs are still read. A failure that ends the whole call (the shared typed conversion, and every failure of the
// formats that do not record bad files) is the returned Error; nothing of the call is kept then.
//
// Each adapter's header declares the accessor of its one instance, named after the format:
// json_input_adapter(), fixed_width_input_adapter(), csv_input_adapter(), tsv_input_adapter(),
// parquet_input_adapter(), ...
//
// Threading: adapters hold no state (the delimited-text adapter only the name it serves); every
// operation is const and safe to call from any thread. Everything returned belongs to the caller.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/config/model.h"
#include "engine/io/read/file_read_error.h"
#include "engine/io/read/morsel_read.h"
#include "engine/core/storage/location.h"
#include "engine/io/storage/core/storage_client.h"
#include "engine/io/storage/ops/input_resolution.h"
#include "lib/base/result.h"

namespace vayl {

// What a read returns for one input (read_output.h): Read {input, optional raw frame, typed
// frame} or Failed {input, FileReadError}.
struct ReadOutput;

// The column names of one input in file order, or why the input cannot be read.
using InputColumns = std::variant<std::vector<std::string>, FileReadError>;

class InputAdapter {
 public:
  InputAdapter() = default;
  InputAdapter(const InputAdapter&) = delete;
  InputAdapter& operator=(const InputAdapter&) = delete;
  virtual ~InputAdapter() = default;

  // 1. The format's name, as the lookup table spells it ("csv", "tsv", "json", ...).
  virtual std::string_view format_name() const = 0;

  // 2. input_glob_patterns_for_format(format_name()): "*.[cC][sS][vV]" for ".csv", and so on.
  virtual Result<std::vector<std::string>> default_globs() const;

  // 3. input_suffixes_for_format(format_name()).
  virtual Result<std::vector<std::string>> default_suffixes() const;

  // 4. The storage layer's local resolution of `source.path` against `base_dir`, with this
  // adapter's default_globs() (an error there is returned). The flag of the result tells whether
  // the paths came from a pattern (a glob or a directory) rather than from one named file.
  virtual Result<LocalInputPaths> resolve_local_inputs(const std::filesystem::path& base_dir,
                                                       std::string_view entity_name,
                                                       const SourceConfig& source,
                                                       std::string_view storage_name) const;

  // 5. The column names of one downloaded input, in file order, or a FileReadError; never any
  // other failure. `declared` is schema.columns in configuration order.
  virtual InputColumns read_input_columns(const SourceConfig& source, const LocalInputFile& input,
                                          const std::vector<ColumnConfig>& declared) const = 0;

  // 6. One ReadOutput per input, in input order, or the error that ends the call. `strategy` is
  // the entity's column-name normalisation strategy (absent: names stay as in the file);
  // `keep_raw` asks for the all-text raw frame beside the typed one.
  virtual Result<std::vector<ReadOutput>> read_inputs(const SourceConfig& source,
                                                      const std::vector<LocalInputFile>& inputs,
                                                      const std::vector<ColumnConfig>& declared,
                                                      const std::optional<std::string>& strategy,
                                                      bool keep_raw) const = 0;

  // 7. As read_inputs. `input_columns` are the names read_input_columns gave for the same input;
  // the delimited-text adapter uses them for a single input to skip a second header read, every
  // other adapter ignores them (this default).
  virtual Result<std::vector<ReadOutput>> read_inputs_with_columns(
      const SourceConfig& source, const std::vector<LocalInputFile>& inputs,
      const std::vector<ColumnConfig>& declared, const std::optional<std::string>& strategy,
      bool keep_raw, const std::optional<std::vector<std::string>>& input_columns) const;

  // 8. One input read in morsels (morsel_read.h), each handed to `consumer` on the caller's thread
  // in row order; arguments as in read_inputs_with_columns. ok(nullopt): every morsel delivered.
  // ok(FileReadError): the input is unreadable, possibly after some morsels were delivered (the
  // caller drops them); the error is the one the whole-file read gives for the input. An error:
  // a fatal error of the read (as read_inputs would return) or the consumer's, as is.
  // Default: read_inputs_with_columns of the one input, delivered as one morsel (first_row 0).
  virtual Result<std::optional<FileReadError>> read_input_morsels(
      const SourceConfig& source, const LocalInputFile& input, const std::vector<ColumnConfig>& declared,
      const std::optional<std::string>& strategy, bool keep_raw,
      const std::optional<std::vector<std::string>>& input_columns, const MorselOptions& options,
      const MorselConsumer& consumer) const;
};

// The inputs of an entity through `adapter`: the storage layer's resolve_input_files with the
// adapter's resolve_local_inputs and default_suffixes as its hooks. Errors as there.
Result<InputResolution> resolve_input_files(const std::filesystem::path& base_dir,
                                           const EntityConfig& entity, const InputAdapter& adapter,
                                           const StorageTarget& source_target, bool list_only,
                                           const StorageClient* source_client);

}  // namespace vayl
