/*
 * Holds the behaviour that adapters inherit unless they override it. The defaults build on one
 * another through virtual calls, so one override reaches further than its own slot: default_globs
 * feeds resolve_local_inputs, and read_inputs feeds read_inputs_with_columns, which feeds
 * read_input_morsels. The free function at the end hands an adapter to the storage layer as a set
 * of hooks.
 */
#include "engine/io/read/input_adapter.h"

#include <fmt/format.h>

#include "engine/io/read/read_output.h"
#include "engine/io/read/source_formats.h"

namespace vayl {

Result<std::vector<std::string>> InputAdapter::default_globs() const {
  return input_glob_patterns_for_format(format_name());
}

Result<std::vector<std::string>> InputAdapter::default_suffixes() const {
  return input_suffixes_for_format(format_name());
}

Result<LocalInputPaths> InputAdapter::resolve_local_inputs(const std::filesystem::path& base_dir,
                                                           std::string_view entity_name,
                                                           const SourceConfig& source,
                                                           std::string_view storage_name) const {
  VAYL_ASSIGN_OR_RETURN(std::vector<std::string> globs, default_globs());
  // The qualifier is needed: inside this member the plain name finds the member itself, which
  // takes no globs.
  return vayl::resolve_local_inputs(base_dir, entity_name, source, storage_name, globs);
}

Result<std::vector<ReadOutput>> InputAdapter::read_inputs_with_columns(
    const SourceConfig& source, const std::vector<LocalInputFile>& inputs,
    const std::vector<ColumnConfig>& declared, const std::optional<std::string>& strategy, bool keep_raw,
    const std::optional<std::vector<std::string>>&) const {
  return read_inputs(source, inputs, declared, strategy, keep_raw);
}

Result<std::optional<FileReadError>> InputAdapter::read_input_morsels(
    const SourceConfig& source, const LocalInputFile& input, const std::vector<ColumnConfig>& declared,
    const std::optional<std::string>& strategy, bool keep_raw,
    const std::optional<std::vector<std::string>>& input_columns, const MorselOptions&,
    const MorselConsumer& consumer) const {
  // Going through the virtual read_inputs_with_columns lets an adapter that overrides it make use
  // of input_columns here too.
  VAYL_ASSIGN_OR_RETURN(std::vector<ReadOutput> outputs,
                        read_inputs_with_columns(source, {input}, declared, strategy, keep_raw, input_columns));
  // Exactly one result is required, since front() on an empty vector is undefined and a second
  // result would be dropped unnoticed.
  if (outputs.size() != 1) {
    return Error::message(fmt::format("{} reader returned {} results for one input", format_name(), outputs.size()));
  }
  ReadOutput& out = outputs.front();
  // An unreadable input is a successful return carrying the error as data, and the consumer is not
  // called for it.
  if (const ReadOutput::Failed* failed = out.as_failed()) return std::optional<FileReadError>(failed->error);
  ReadOutput::Read& read = *out.as_read();
  Morsel morsel;
  morsel.raw = std::move(read.raw);
  morsel.typed = std::move(read.typed);
  // The frames are moved, not copied, into the morsel. An error from the consumer ends the read
  // here, so the empty result below means the morsel was accepted.
  VAYL_TRY(consumer(std::move(morsel)));
  return std::optional<FileReadError>();
}

Result<InputResolution> resolve_input_files(const std::filesystem::path& base_dir,
                                           const EntityConfig& entity, const InputAdapter& adapter,
                                           const StorageTarget& target, bool list_only,
                                           const StorageClient* client) {
  InputResolutionHooks hooks;
  // The hooks hold the adapter by reference, so it must outlive them.
  hooks.resolve_local = [&adapter](const std::filesystem::path& base, std::string_view name,
                                   const SourceConfig& source, std::string_view storage) {
    return adapter.resolve_local_inputs(base, name, source, storage);
  };
  hooks.default_suffixes = [&adapter] { return adapter.default_suffixes(); };
  // Passing hooks where this function takes an adapter selects the storage layer's overload, so
  // this is not a recursive call.
  return resolve_input_files(base_dir, entity, hooks, target, list_only, client);
}

}  // namespace vayl
