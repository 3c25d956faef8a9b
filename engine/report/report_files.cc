/*
 * Writes reports to a local directory or to object storage. The entity and summary writers render
 * JSON, build the relative path and pass both to write_report, which checks the path and picks the
 * destination. Both destinations go through write_report_file: for a local target it produces the
 * report itself, for object storage the copy that is then uploaded. The worst-status function
 * stands apart and only ranks file results.
 */
#include "engine/report/report_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "engine/core/core_error.h"
#include "lib/base/path.h"
#include "lib/base/file.h"
#include "engine/io/storage/providers/local_lock.h"
#include "engine/report/report_json.h"
#include "lib/base/time.h"
#include "lib/base/uuid.h"

namespace fs = std::filesystem;

namespace vayl {
namespace {

// A relative report path must stay below the report base once normalised lexically.
Status check_inside_base(std::string_view relative_path) {
  const fs::path normal = fs::path(relative_path).lexically_normal();
  // A rooted path is refused because joining it to the base would replace the base. After
  // normalising, a path that climbs out begins with "..": "run_1/../../x" becomes "../x" and is
  // refused, while "run_1/../x" becomes "x" and passes. The empty test protects the dereference of
  // begin().
  const bool leaves = normal.has_root_name() || normal.has_root_directory() ||
                      (!normal.empty() && *normal.begin() == "..");
  if (leaves) return core_config(fmt::format("report path {} leaves the report base", relative_path));
  return ok_status();
}

// Removes a temporary directory and everything in it when the scope ends.
class TempDirGuard {
 public:
  explicit TempDirGuard(fs::path dir) : dir_(std::move(dir)) {}
  TempDirGuard(const TempDirGuard&) = delete;
  TempDirGuard& operator=(const TempDirGuard&) = delete;
  ~TempDirGuard() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor; the
    // failure is ignored.
    fs::remove_all(dir_, ec);
  }

 private:
  fs::path dir_;
};

Result<fs::path> make_temp_dir() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return Error::io(ec);
  fs::path dir = base / ("vayl-report-" + uuid_v4());
  fs::create_directory(dir, ec);
  if (ec) return Error::io(ec);
  return dir;
}

template <class Report>
Result<std::string> write_pretty(const StorageTarget& target, const std::string& relative, const Report& report,
                                 StorageClientCache& storage_clients, const StorageResolver& storages,
                                 std::string_view label) {
  // Rendering comes first, so a report that cannot be turned into JSON fails before any file or
  // directory is created.
  VAYL_ASSIGN_OR_RETURN(std::string bytes, report_json_pretty(report));
  return write_report(target, relative, bytes, storage_clients, storages, label);
}

}  // namespace

std::string entity_report_path(std::string_view run_id, std::string_view entity_name) {
  return fmt::format("run_{}/{}/run.json", run_id, entity_name);
}

std::string summary_report_path(std::string_view run_id) { return fmt::format("run_{}/run.summary.json", run_id); }

Result<std::string> write_entity_report(const StorageTarget& target, std::string_view run_id,
                                        const EntityConfig& entity, const EntityReport& report,
                                        StorageClientCache& storage_clients, const StorageResolver& storages) {
  return write_pretty(target, entity_report_path(run_id, entity.name), report, storage_clients, storages,
                      fmt::format("entity.name={}", entity.name));
}

Result<std::string> write_summary_report(const StorageTarget& target, std::string_view run_id,
                                         const RunSummaryReport& report, StorageClientCache& storage_clients,
                                         const StorageResolver& storages) {
  return write_pretty(target, summary_report_path(run_id), report, storage_clients, storages, "report");
}

Result<std::string> write_report(const StorageTarget& target, std::string_view relative_path,
                                 std::string_view bytes, StorageClientCache& storage_clients,
                                 const StorageResolver& storages, std::string_view label) {
  // Runs before the two branches split, so a refused path leaves nothing behind in either.
  VAYL_TRY(check_inside_base(relative_path));
  if (const StorageTarget::Local* local = target.local()) {
    const fs::path joined =
        local->local_path.empty() ? fs::path(relative_path) : fs::path(local->local_path) / fs::path(relative_path);
    const fs::path path = normalize_path(joined);
    VAYL_TRY(write_report_file(path, bytes));
    return path.string();
  }
  std::string location = join_target_uri(target, relative_path);
  VAYL_ASSIGN_OR_RETURN(fs::path dir, make_temp_dir());
  // Must follow the directory's creation directly: every later return, failed or not, then removes
  // it. It also lives until the upload has returned, which still needs the copy.
  TempDirGuard guard(dir);
  // Only the last component is used, so "run_7/orders/run.json" is copied as "run.json" and needs
  // no subdirectories.
  const fs::path local_copy = dir / file_name_text(fs::path(relative_path)).value_or("report.json");
  VAYL_TRY(write_report_file(local_copy, bytes));
  VAYL_ASSIGN_OR_RETURN(const StorageClient* client,
                        storage_client_for(storage_clients, storages, target.storage(), label));
  VAYL_TRY(client->upload_from_file(local_copy, location));
  return location;
}

const ReportFileSteps& default_report_file_steps() {
  static const ReportFileSteps steps{
      [](const fs::path& temporary, std::string_view bytes) { return write_file_synced(temporary, bytes); },
      [](const fs::path& from, const fs::path& to) { return rename_replacing(from, to); }};
  return steps;
}

Status write_report_file(const fs::path& path, std::string_view bytes, const ReportFileSteps& steps) {
  const fs::path target = normalize_path(path);
  VAYL_TRY(ensure_parent_dir(target));
  const std::string name = file_name_text(target).value_or("report.json");
  // The clamp to 0 keeps a minus sign out of the name when the clock reads before 1970.
  const std::string temporary_name =
      fmt::format("{}.tmp-{}-{}", name, current_process_id(), std::max<int64_t>(0, now_unix_ns()));
  // The temporary file sits in the target's own directory because a rename cannot replace a file
  // across file systems.
  const fs::path temporary = target.has_parent_path() ? target.parent_path() / temporary_name : fs::path(temporary_name);
  // The flush has to finish before the rename; otherwise a crash could leave the target's name on
  // incomplete content.
  VAYL_TRY(steps.write_synced(temporary, bytes));
  return steps.rename(temporary, target);
}

RunStatus worst_file_status(const std::vector<FileStatus>& statuses) {
  RunStatus worst = RunStatus::Success;
  for (FileStatus s : statuses) {
    // Mapped by name because the two enumerations number differently: Rejected is 1 for a file but
    // 2 for a run, and Skipped, at 4, would outrank Failed. For {Skipped, Rejected, Success} the
    // mapped ranks are 0, 2, 0, giving Rejected.
    RunStatus r = RunStatus::Success;
    switch (s) {
      case FileStatus::Failed: r = RunStatus::Failed; break;
      case FileStatus::Aborted: r = RunStatus::Aborted; break;
      case FileStatus::Rejected: r = RunStatus::Rejected; break;
      case FileStatus::Success:
      case FileStatus::Skipped: break;
    }
    // Relies on RunStatus numbers rising with severity, so renumbering them changes the result.
    if (int(r) > int(worst)) worst = r;
  }
  return worst;
}

}  // namespace vayl
