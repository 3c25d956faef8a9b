/*
 * Moves a processed input under the archive target and names the copy so that runs and sources
 * stay apart. archive_input_file drives the work: it has archive_location build the relative path,
 * checks that path with stays_inside, joins it to the target, then copies and deletes through the
 * entity's storage client. The name and location functions are pure string work, so a bad location
 * is refused before any storage call. The delete runs only after the copy has succeeded.
 */
#include "engine/io/storage/ops/archive.h"

#include <fmt/format.h>

#include "engine/core/core_error.h"
#include "engine/core/storage/keys.h"
#include "engine/io/storage/object_store/object_store_ops.h"
#include "lib/base/hash.h"

namespace vayl {
namespace {

constexpr size_t kMaxName = 255;
constexpr size_t kMaxRun = 48;

std::string run_part(std::string_view run_id) {
  std::string s = sanitize_file_name(run_id);
  // An id that sanitises to nothing but '_' (or to an empty text) has no other character to find,
  // so the fixed word "run" stands in and the run part is not left blank.
  size_t b = s.find_first_not_of('_');
  if (b == std::string::npos) return "run";
  size_t e = s.find_last_not_of('_');
  s = s.substr(b, e - b + 1);
  // After sanitising every character is one ASCII byte.
  if (s.size() > kMaxRun) {
    // The hash is taken over the raw id, not the sanitised text, so two long ids that share their
    // first 48 characters still get different parts. The result is at most 48 + 1 + 8 = 57
    // characters.
    s = fmt::format("{}_{}", s.substr(0, kMaxRun), fmt::format("{:016x}", fnv1a64(run_id)).substr(0, 8));
  }
  return s;
}

// Whether a relative location stays below the directory it is joined to.
bool stays_inside(std::string_view location) {
  if (location.find_first_of("\\:") != std::string_view::npos) return false;
  size_t start = 0;
  // The bound is inclusive so that the empty part after a trailing '/' is visited too. For
  // "a/../b" the parts are "a" and then "..", which ends the scan with false. Empty parts as in
  // "a//b" are accepted.
  while (start <= location.size()) {
    size_t end = location.find('/', start);
    if (end == std::string_view::npos) end = location.size();
    std::string_view part = location.substr(start, end - start);
    if (part == ".." || part == ".") return false;
    start = end + 1;
  }
  return !location.empty() && !location.starts_with('/');
}

}  // namespace

std::string archive_file_name(std::string_view input_file_name, std::string_view run_id,
                              std::string_view input_uri) {
  std::string_view name = input_file_name;
  size_t sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos) name = name.substr(sep + 1);
  std::string ext;
  std::string_view base = name;
  size_t dot = name.rfind('.');
  // A dot at the start or at the end does not begin an extension: ".env" and "data." are all base,
  // while "a.tar.gz" splits into "a.tar" and ".gz".
  if (dot != std::string_view::npos && dot > 0 && dot + 1 < name.size()) {
    ext = fmt::format(".{}", name.substr(dot + 1));
    base = name.substr(0, dot);
  }
  std::string middle =
      fmt::format("__run-{}__src-{:016x}", run_part(run_id), fnv1a64(input_uri));
  size_t fixed = middle.size() + ext.size();
  // Both sizes are unsigned, so kMaxName - fixed would wrap to a huge limit if the fixed part were
  // the larger. The base is the part that gives way because the run and source hashes carry the
  // uniqueness.
  std::string cut = fixed >= kMaxName ? std::string() : truncate_utf8(base, kMaxName - fixed);
  return fmt::format("{}{}{}", cut, middle, ext);
}

std::string archive_location(std::string_view entity_name, std::string_view input_file_name,
                             std::string_view run_id, std::string_view input_uri) {
  std::string name = archive_file_name(input_file_name, run_id, input_uri);
  std::string_view entity = trim_slashes(entity_name);
  if (entity.empty()) return name;
  return fmt::format("{}/{}", entity, name);
}

Result<std::optional<std::string>> archive_input_file(StorageClientCache& cache,
                                                      const StorageResolver& resolver,
                                                      std::string_view run_id,
                                                      const EntityConfig& entity,
                                                      const std::optional<StorageTarget>& archive,
                                                      const InputFile& input) {
  using Out = std::optional<std::string>;
  if (!archive) return Out();
  std::string location = archive_location(entity.name, input.file_name, run_id, input.uri);
  // The whole joined location is checked, not just the entity name, since the listed file name
  // contributes to it as well.
  if (!stays_inside(location)) {
    return core_config(fmt::format("entity.name={} archive location {} leaves the archive target",
                                   entity.name, location));
  }
  std::string destination = join_target_uri(*archive, location);
  VAYL_ASSIGN_OR_RETURN(const StorageClient* client,
                        storage_client_for_entity(cache, resolver, archive->storage(), entity));
  // A failed copy returns here, before the delete, so the input is still at its source.
  VAYL_TRY(client->copy_object(input.uri, destination));
  Status deleted = client->delete_object(input.uri);
  if (!deleted.ok()) {
    return core_run(fmt::format("entity.name={} archive delete failed for {}: {}", entity.name,
                                input.uri, deleted.error().display()));
  }
  return Out(std::move(destination));
}

}  // namespace vayl
