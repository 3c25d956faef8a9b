// resolve_input_files over an InputAdapter: its resolve and suffix slots become the hooks.
#include "engine/io/read/input_adapter.h"
#include "engine/io/storage/ops/input_resolution.h"

namespace fs = std::filesystem;

namespace vayl {

Result<ResolvedInputs> resolve_input_files(const fs::path& base_dir, const EntityConfig& entity,
                                           const InputAdapter& adapter,
                                           const StorageTarget& target, bool list_only,
                                           const StorageClient* client) {
  InputResolutionHooks hooks;
  // The hooks hold the adapter by reference, so they must not outlive this call.
  hooks.resolve_local = [&adapter](const fs::path& base, std::string_view name,
                                   const SourceConfig& source, std::string_view storage) {
    return adapter.resolve_local_inputs(base, name, source, storage);
  };
  hooks.default_suffixes = [&adapter] { return adapter.default_suffixes(); };
  // The third argument is an InputResolutionHooks, so this picks the overload declared in
  // input_resolution.h and does not call itself again. That overload decides whether the source
  // target is local or cloud and which hook it needs.
  return resolve_input_files(base_dir, entity, hooks, target, list_only, client);
}

}  // namespace vayl
