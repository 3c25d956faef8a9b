// Report files: one directory "run_{run id}" per run under the report base, holding the run summary
// "run.summary.json" and one directory per entity with its "run.json". Each file is written whole,
// so that a reader sees either the previous file or the complete new one: locally through a
// temporary sibling (flushed to the device, then renamed over the target), on object storage
// through a local temporary copy that is uploaded.
//
// A relative report path that would leave the report base once normalised lexically ("..") is
// refused with a Config error and nothing is written: run ids and entity names are checked when
// the configuration loads, and this keeps any other caller inside the base as well.
//
// Threading: runs on the calling thread; no lock. Two writers of one report use distinct temporary
// files (process id and nanoseconds in the name); the last rename or upload wins.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config/model.h"
#include "engine/config/storage_resolution.h"
#include "engine/core/storage/location.h"
#include "engine/io/storage/providers/client_cache.h"
#include "engine/report/report.h"
#include "lib/base/result.h"

namespace vayl {

// "run_{run_id}/{entity_name}/run.json", both inserted unchanged.
std::string entity_report_path(std::string_view run_id, std::string_view entity_name);
// "run_{run_id}/run.summary.json".
std::string summary_report_path(std::string_view run_id);

// write_report of the entity report's pretty JSON at entity_report_path, labelled
// "entity.name={name}". Returns the written location.
Result<std::string> write_entity_report(const StorageTarget& target, std::string_view run_id,
                                        const EntityConfig& entity, const EntityReport& report,
                                        StorageClientCache& storage_clients, const StorageResolver& storages);
// write_report of the summary's pretty JSON at summary_report_path, labelled "report".
Result<std::string> write_summary_report(const StorageTarget& target, std::string_view run_id,
                                         const RunSummaryReport& report, StorageClientCache& storage_clients,
                                         const StorageResolver& storages);

// Writes `bytes` at `relative_path` under `target`. Local: the base path joined with the relative
// path, normalised; returns that path as text. Object storage: a local copy in a fresh temporary
// directory (removed on every path), uploaded with the client of the target's storage (looked up
// with `label`); returns the object's uri. Errors are those of the failing step, unchanged.
Result<std::string> write_report(const StorageTarget& target, std::string_view relative_path,
                                 std::string_view bytes, StorageClientCache& storage_clients,
                                 const StorageResolver& storages, std::string_view label);

// The file-system steps of write_report_file; tests replace them to make one fail half way.
struct ReportFileSteps {
  // Creates the temporary file, writes every byte, flushes it to the device and closes it.
  std::function<Status(const std::filesystem::path& temporary, std::string_view bytes)> write_synced;
  // Renames the temporary file over the target, replacing it.
  std::function<Status(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
};
const ReportFileSteps& default_report_file_steps();

// Writes `bytes` to `path` (normalised lexically) whole: parent directories created, then a
// temporary sibling "{name}.tmp-{pid}-{unix ns}" written and renamed over the target. On failure
// the target keeps its earlier content (or stays absent), the temporary file is left, and the
// operating system's error is returned unchanged.
Status write_report_file(const std::filesystem::path& path, std::string_view bytes,
                         const ReportFileSteps& steps = default_report_file_steps());

// failed over aborted over rejected over success (skipped counts as success; [] gives success).
// Never SuccessWithWarnings.
RunStatus worst_file_status(const std::vector<FileStatus>& statuses);

}  // namespace vayl
