/*
 * Turns the selected entities into run contexts one at a time, in selection order, and stops at
 * the first error. For each entity the format adapter is looked up first, then come the storage
 * targets, a temporary directory if one is needed, the source's storage client and last the input
 * files, which need the adapter, the source target and the client. One registry serves every
 * entity of a call. Previews are built later from a finished context and the run configuration,
 * without resolving anything again.
 */
#include "engine/run/resolution.h"

#include <chrono>
#include <fmt/format.h>

#include "engine/core/core_error.h"
#include "engine/io/read/input_adapter.h"
#include "engine/io/storage/ops/input_resolution.h"
#include "engine/io/storage/providers/client_cache.h"
#include "engine/report/report_files.h"
#include "engine/run/perf.h"

namespace vayl {

namespace {

// The accepted target of a MotherDuck connection, when the entity names one.
std::optional<StorageTarget> motherduck_target(const EntityConfig& entity) {
  const SinkTargetConfig& accepted = entity.sink.accepted;
  if (accepted.format != "duckdb" || !accepted.duckdb || !accepted.duckdb->connection) return std::nullopt;
  std::string_view connection = *accepted.duckdb->connection;
  // Blanks are trimmed in two steps, front first so the prefix can be tested: "  md:sales " gives
  // first = 2 and the view "md:sales ", then last = 7 and the uri "md:sales".
  size_t first = connection.find_first_not_of(" \t\n\r\f\v");
  // An empty or all-blank connection makes first npos, and substr(npos) would throw, so an empty
  // view stands in and fails the length test below.
  std::string_view lead_trimmed = first == std::string_view::npos ? std::string_view() : connection.substr(first);
  if (lead_trimmed.size() < 3 || lead_trimmed.substr(0, 3) != "md:") return std::nullopt;
  // Cannot be npos here, since the view is known to start with "md:".
  size_t last = lead_trimmed.find_last_not_of(" \t\n\r\f\v");
  StorageTarget::Local local;
  local.storage = "motherduck";
  local.uri = std::string(lead_trimmed.substr(0, last + 1));
  return StorageTarget{local};
}

// Works in two steps, location first and then its parsed target; an error from either is returned
// as it is. The label is the configuration key being resolved, such as "source.storage".
Result<StorageTarget> resolve_target(const StorageResolver& resolver, const EntityConfig& entity,
                                     std::string_view label, const std::optional<std::string>& storage,
                                     std::string_view path) {
  VAYL_ASSIGN_OR_RETURN(ResolvedLocation location,
                        resolve_storage_target(resolver, entity.name, label, storage, path));
  return parse_storage_target(location);
}

// One target that is not local is enough. An absent rejected target does not count.
bool needs_temp_dir(const EntityStorages& storages) {
  return !storages.source.is_local() || !storages.accepted.is_local() ||
         (storages.rejected && !storages.rejected->is_local());
}

Result<EntityRunContext> resolve_one(const LoadedRunConfig& run, const EntityConfig& entity,
                                     FormatRegistry& registry, bool dry_run) {
  // Looked up before anything is created, so an unknown format costs no directory and no client.
  VAYL_ASSIGN_OR_RETURN(const InputAdapter* adapter, registry.lookup_source_format(entity.source.format));
  EntityRunContext context;
  context.entity = &entity;
  VAYL_ASSIGN_OR_RETURN(context.storages, resolve_entity_storages(run.storage_resolver, entity));
  if (!dry_run && needs_temp_dir(context.storages)) {
    Result<TempDir> dir = TempDir::create("vayl-entity-");
    if (!dir.ok()) return core_io(fmt::format("tempdir failed: {}", dir.error().display()));
    // The context owns the directory from here on, so an early return from a later step also
    // deletes it.
    context.temp_dir.emplace(std::move(dir).value());
  }
  // Chosen by the source's storage alone; the accepted and rejected targets play no part in it.
  VAYL_ASSIGN_OR_RETURN(const StorageClient* client,
                        storage_client_for_entity(registry.storage_clients(), run.storage_resolver,
                                                  context.storages.source.storage(), entity));
  VAYL_ASSIGN_OR_RETURN(InputResolution resolved,
                        resolve_input_files(run.storage_resolver.config_base().dir, entity, *adapter,
                                            context.storages.source, dry_run, client));
  context.inputs = std::move(resolved.files);
  context.scanned_files = std::move(resolved.uris);
  context.source_is_file = resolved.single_file;
  return context;
}

}  // namespace

Result<EntityStorages> resolve_entity_storages(const StorageResolver& resolver, const EntityConfig& entity) {
  EntityStorages out{};
  VAYL_ASSIGN_OR_RETURN(out.source, resolve_target(resolver, entity, "source.storage", entity.source.storage,
                                                   entity.source.path));
  // Tested before the sink's storage and path are resolved, so for such a connection those two
  // settings are never looked at and cannot cause an error.
  if (std::optional<StorageTarget> md = motherduck_target(entity)) {
    out.accepted = std::move(*md);
  } else {
    VAYL_ASSIGN_OR_RETURN(out.accepted, resolve_target(resolver, entity, "sink.accepted.storage",
                                                       entity.sink.accepted.storage, entity.sink.accepted.path));
  }
  if (entity.sink.rejected) {
    VAYL_ASSIGN_OR_RETURN(StorageTarget rejected,
                          resolve_target(resolver, entity, "sink.rejected.storage", entity.sink.rejected->storage,
                                         entity.sink.rejected->path));
    out.rejected = std::move(rejected);
  }
  return out;
}

Result<std::vector<EntityRunContext>> resolve_entities(const LoadedRunConfig& run,
                                                       const std::vector<const EntityConfig*>& selected,
                                                       FormatRegistry& registry, bool dry_run,
                                                       RunObserver& observer) {
  // Started before the loop, so the one event covers the resolution of all entities together.
  std::optional<PerfClock> clock = PerfClock::start_if_enabled();
  std::vector<EntityRunContext> contexts;
  contexts.reserve(selected.size());
  for (const EntityConfig* entity : selected) {
    VAYL_ASSIGN_OR_RETURN(EntityRunContext context, resolve_one(run, *entity, registry, dry_run));
    contexts.push_back(std::move(context));
  }
  if (clock) {
    json::Value payload = json::Value::object();
    payload.set("elapsed_ms", json::Value(clock->elapsed_ms()));
    payload.set("entity_count", json::Value(static_cast<uint64_t>(selected.size())));
    // Follows the dry_run flag only: a real run reports "download" even when all its inputs are
    // local.
    payload.set("mode", json::Value(dry_run ? "list_only" : "download"));
    payload.set("phase", json::Value("resolve_inputs"));
    emit_perf_event(observer, run.run_id, std::nullopt, "perf_run_phase_timings", std::move(payload));
  }
  return contexts;
}

// Paths and formats are copied as configured, not taken from the resolved targets, so a MotherDuck
// sink shows its configured path and not its connection. The context must have its entity set,
// which a default-constructed one has not.
DryRunPreview dry_run_preview(const LoadedRunConfig& run, const EntityRunContext& context) {
  const EntityConfig& entity = *context.entity;
  DryRunPreview p;
  p.name = entity.name;
  p.input_path = entity.source.path;
  p.input_format = entity.source.format;
  p.accepted_path = entity.sink.accepted.path;
  p.accepted_format = entity.sink.accepted.format;
  if (entity.sink.rejected) {
    p.rejected_path = entity.sink.rejected->path;
    p.rejected_format = entity.sink.rejected->format;
  }
  if (entity.sink.archive) {
    p.archive_path = entity.sink.archive->path;
    p.archive_storage = entity.sink.archive->storage;
  }
  if (run.report_target) {
    p.report_file = join_target_uri(*run.report_target, entity_report_path(run.run_id, entity.name));
  }
  p.scanned_files = context.scanned_files;
  return p;
}

}  // namespace vayl
