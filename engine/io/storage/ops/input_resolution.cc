/*
 * Finds the input files of an entity, on local disk or in an object store. resolve_input_files
 * picks the branch from the kind of target: a local target goes through the resolve_local hook and
 * local_input_file, a cloud target through list_cloud_inputs. For local patterns, glob_local_files
 * splits the path into components and LocalGlobWalker visits only directories that can still
 * match; for cloud keys, the literal prefix is listed and the results are filtered. Both ways skip
 * ".vayl" directories met during the search and sort what they find, so the order does not depend
 * on how the disk or the store enumerates. Finding no input is an error, not an empty result.
 */
#include "engine/io/storage/ops/input_resolution.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "engine/core/core_error.h"
#include "engine/config/storage_resolution.h"
#include "engine/core/storage/keys.h"
#include "lib/base/path.h"
#include "engine/core/storage/uri_check.h"
#include "engine/io/storage/ops/glob.h"
#include "lib/base/file.h"
#include "lib/base/text.h"
#include "lib/base/time.h"

namespace fs = std::filesystem;

namespace vayl {
namespace {

constexpr std::string_view kStateDir = ".vayl";

std::string join_texts(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// Compares the native text, not fs::path values, whose operator< goes component by component. By
// text "a.b" sorts before "a/b", since '.' is 0x2E and '/' is 0x2F; by component the order would
// be reversed.
void sort_paths(std::vector<fs::path>& paths) {
  std::stable_sort(paths.begin(), paths.end(),
                   [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
}

// One component of a local glob: "**", a literal name, or a compiled pattern.
struct GlobComponent {
  enum Kind { Recursive, Literal, Pattern } kind;
  std::string text;
  // Set only for the Pattern kind; walk dereferences it without a check in that case.
  std::optional<GlobPattern> pattern;
};

// Walks the directory tree along the components of one local glob. walk(dir, idx) matches
// component idx against the entries of dir and recurses with idx + 1, or with the same idx while
// inside "**". Files that satisfy the last component gather in matches_, and take hands them over
// once, after the walk.
class LocalGlobWalker {
 public:
  LocalGlobWalker(std::string pattern_text, std::vector<GlobComponent> comps, size_t first_wild)
      : pattern_text_(std::move(pattern_text)), comps_(std::move(comps)), first_wild_(first_wild) {}

  Status walk(const fs::path& dir, size_t idx) {
    if (!visited_.insert({idx, dir.native()}).second) return ok_status();
    const GlobComponent& c = comps_[idx];
    const bool last = idx + 1 == comps_.size();
    if (c.kind == GlobComponent::Recursive) {
      if (last) {
        VAYL_TRY(each_entry(dir, [&](const fs::path& p, bool is_dir) -> Status {
          // A trailing "**" collects files at any depth; directories are only passed through and
          // are not matches themselves.
          if (is_dir) return descend(p, idx);
          matches_.push_back(p);
          return ok_status();
        }));
        return ok_status();
      }
      VAYL_TRY(walk(dir, idx + 1));
      return each_entry(dir, [&](const fs::path& p, bool is_dir) -> Status {
        return is_dir ? descend(p, idx) : ok_status();
      });
    }
    if (c.kind == GlobComponent::Literal) {
      // After a wildcard, a literal ".vayl" is refused as well, since this branch does not go
      // through each_entry and its filter. A ".vayl" written before the first wildcard is part of
      // the start directory and is still honoured.
      if (c.text == kStateDir && idx > first_wild_) return ok_status();
      fs::path p = dir / c.text;
      // A literal name is looked up directly instead of listing the directory. A missing entry, or
      // one whose status cannot be read, counts as no match and does not end the walk.
      std::error_code ec;
      fs::file_status st = fs::status(p, ec);
      if (ec || !fs::exists(st)) return ok_status();
      if (last) {
        if (!fs::is_directory(st)) matches_.push_back(p);
        return ok_status();
      }
      if (fs::is_directory(st)) return walk(p, idx + 1);
      return ok_status();
    }
    return each_entry(dir, [&](const fs::path& p, bool is_dir) -> Status {
      // Only the last component of the path is compared, as one pattern covers exactly one level.
      if (!c.pattern->matches(p.filename().string())) return ok_status();
      if (last) {
        if (!is_dir) matches_.push_back(p);
        return ok_status();
      }
      return is_dir ? walk(p, idx + 1) : ok_status();
    });
  }

  std::vector<fs::path> take() { return std::move(matches_); }

 private:
  // A subdirectory reached through "**": entered once, however it is reached (symbolic links
  // may lead back to an ancestor).
  Status descend(const fs::path& p, size_t idx) {
    std::error_code ec;
    // Resolving links gives a directory one identity, so a link back to an ancestor is found in
    // entered_ and the recursion ends. If the path cannot be resolved, the walk goes on and relies
    // on visited_ alone.
    fs::path canon = fs::canonical(p, ec);
    if (!ec && !entered_.insert({idx, canon.native()}).second) return ok_status();
    return walk(p, idx);
  }

  // Calls f(path, is_directory) for every entry of `dir` except ".vayl" directories. A missing
  // directory or a file in its place has no entries; other failures end the walk.
  template <class F>
  Status each_entry(const fs::path& dir, F&& f) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      if (is_not_found_error(ec)) return ok_status();
      return failure(ec);
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return failure(ec);
      std::error_code type_ec;
      bool is_dir = it->is_directory(type_ec);
      // Applies to directories only; a plain file with that name is passed on like other entries.
      if (is_dir && it->path().filename() == kStateDir) continue;
      VAYL_TRY(f(it->path(), is_dir));
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops without
    // running its body again. This check is what keeps a half-read directory from looking like a
    // complete one.
    if (ec) return failure(ec);
    return ok_status();
  }

  Error failure(const std::error_code& ec) {
    return core_config(fmt::format("glob match failed for {}: {}", pattern_text_, ec.message()));
  }

  std::string pattern_text_;
  std::vector<GlobComponent> comps_;
  // Index in comps_ of the first component that is not literal.
  size_t first_wild_;
  // Pairs of component index and directory path as reached, kept by walk.
  std::set<std::pair<size_t, fs::path::string_type>> visited_;
  // Pairs of component index and canonical path, kept by descend, so that two link names for one
  // directory count once.
  std::set<std::pair<size_t, fs::path::string_type>> entered_;
  std::vector<fs::path> matches_;
};

Error no_local_match(std::string_view entity, std::string_view storage, const fs::path& base,
                     std::string_view glob, bool recursive) {
  return core_run(fmt::format(
      "entity.name={} source.storage={} no input files matched (base_path={}, glob={}, "
      "recursive={})",
      entity, storage, base.string(), glob, recursive ? "true" : "false"));
}

// The first '*' or '?' not escaped by '\'.
std::optional<size_t> first_cloud_wildcard(std::string_view key) {
  for (size_t i = 0; i < key.size(); ++i) {
    if (key[i] == '\\') {
      // Skips the escaped character along with the '\': in "a\*b*" the star at index 2 is passed
      // over and the result is 4.
      ++i;
      continue;
    }
    if (key[i] == '*' || key[i] == '?') return i;
  }
  return std::nullopt;
}

bool below_state_dir(std::string_view key) {
  // The leading case needs its own test because no '/' comes before it. Requiring the '/'
  // elsewhere keeps a name like "x.vayl/a" from being taken for the state directory.
  return key.starts_with(".vayl/") || key.find("/.vayl/") != std::string_view::npos;
}

}  // namespace

// Builds a glob that ignores ASCII case, as the matcher itself is case-sensitive: ".csv" becomes
// "*.[cC][sS][vV]". Characters other than ASCII letters are copied as they are.
std::string suffix_glob_pattern(std::string_view suffix) {
  std::string out = "*";
  for (char c : suffix) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter) {
      out += c;
      continue;
    }
    // The two cases of an ASCII letter differ only in bit 0x20: 'C' is 0x43 and 'c' is 0x63.
    char lower = static_cast<char>(c | 0x20);
    char upper = static_cast<char>(c & ~0x20);
    out += '[';
    out += lower;
    out += upper;
    out += ']';
  }
  return out;
}

Result<std::vector<fs::path>> glob_local_files(std::string_view pattern) {
  const std::string text(pattern);
  const fs::path p(text);
  fs::path start = p.root_name();
  if (p.has_root_directory()) start /= p.root_directory();
  std::vector<GlobComponent> comps;
  size_t first_wild = std::string::npos;
  for (const fs::path& part : p.relative_path()) {
    std::string name = part.string();
    if (name.empty()) continue;  // a trailing separator
    if (name == "**") {
      comps.push_back(GlobComponent{GlobComponent::Recursive, name, std::nullopt});
    } else if (!has_glob_chars(name)) {
      comps.push_back(GlobComponent{GlobComponent::Literal, name, std::nullopt});
      // Leaves before the first_wild assignment below, which must see only "**" and pattern
      // components.
      continue;
    } else {
      Result<GlobPattern> compiled = GlobPattern::compile(name);
      if (!compiled.ok()) {
        return core_config(
            fmt::format("invalid glob pattern {}: {}", text, compiled.error().display()));
      }
      comps.push_back(GlobComponent{GlobComponent::Pattern, name, std::move(compiled).value()});
    }
    if (first_wild == std::string::npos) first_wild = comps.size() - 1;
  }
  std::vector<fs::path> out;
  if (first_wild == std::string::npos) {
    // No wildcard at all: the path itself, when it is a file.
    std::error_code ec;
    fs::file_status st = fs::status(p, ec);
    if (!ec && fs::exists(st) && !fs::is_directory(st)) out.push_back(normalize_path(p));
    return out;
  }
  for (size_t i = 0; i < first_wild; ++i) start /= comps[i].text;
  // A relative pattern that opens with a wildcard, such as "*.csv", has no prefix, and an empty
  // path cannot be opened as a directory.
  if (start.empty()) start = ".";
  std::vector<GlobComponent> rest(std::make_move_iterator(comps.begin() + first_wild),
                                  std::make_move_iterator(comps.end()));
  // The index is 0 because rest begins at the first wildcard, whatever its place in the full
  // pattern.
  LocalGlobWalker walker(text, std::move(rest), 0);
  VAYL_TRY(walker.walk(start, 0));
  // Normalised before sorting, so that the order follows the text the caller receives.
  for (fs::path& m : walker.take()) out.push_back(normalize_path(m));
  sort_paths(out);
  return out;
}

// Resolves a local source in one of three ways: a path with glob characters is expanded itself, a
// path to a file is returned alone, and a directory is searched with the configured glob or the
// defaults. The flag in the result is false only for the single file; resolve_input_files turns it
// into single_file.
Result<LocalInputPaths> resolve_local_inputs(const fs::path& base_dir, std::string_view entity_name,
                                             const SourceConfig& source,
                                             std::string_view storage_name,
                                             const std::vector<std::string>& default_globs) {
  const SourceOptions& options = source.options;
  const fs::path source_path(source.path);
  if (has_glob_chars(source.path)) {
    fs::path joined = source_path.is_absolute() ? source_path : base_dir / source_path;
    VAYL_ASSIGN_OR_RETURN(std::vector<fs::path> found, glob_local_files(joined.string()));
    if (!found.empty()) return LocalInputPaths{std::move(found), true};
    // From here the path is split only to fill in the error message; the search is already over.
    fs::path base = joined.has_relative_path() ? joined.parent_path() : joined;
    std::string glob = joined.has_filename() ? joined.filename().string() : source.path;
    return no_local_match(entity_name, storage_name, base, glob, options.recursive);
  }
  fs::path path = join_config_path(base_dir, source_path);
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  const bool exists = !ec && fs::exists(st);
  // An existing file is taken as it is, without being tested against options.glob or the default
  // patterns.
  if (exists && !fs::is_directory(st)) return LocalInputPaths{{path}, false};
  std::vector<std::string> patterns =
      options.glob.has_value() ? std::vector<std::string>{*options.glob} : default_globs;
  const std::string glob_text = join_texts(patterns, ",");
  if (!exists) return no_local_match(entity_name, storage_name, path, glob_text, options.recursive);
  std::vector<fs::path> found;
  for (const std::string& pattern : patterns) {
    // "**" also matches zero directories, so a recursive search includes the files directly in the
    // source directory.
    fs::path full = options.recursive ? path / "**" / pattern : path / pattern;
    VAYL_ASSIGN_OR_RETURN(std::vector<fs::path> part, glob_local_files(full.string()));
    found.insert(found.end(), part.begin(), part.end());
  }
  sort_paths(found);
  // Overlapping patterns can find one file more than once, and it must not be ingested twice.
  // std::unique removes only neighbours, so the sort above has to come first.
  found.erase(std::unique(found.begin(), found.end(),
                          [](const fs::path& a, const fs::path& b) { return a.native() == b.native(); }),
              found.end());
  if (found.empty()) return no_local_match(entity_name, storage_name, path, glob_text, options.recursive);
  return LocalInputPaths{std::move(found), true};
}

std::optional<std::string> format_file_time(fs::file_time_type time) {
  auto sys = std::chrono::file_clock::to_sys(time);
  std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
  // Division truncates toward zero, so a time before 1970 needs a step down: -1 ns gives day 0
  // with remainder -1, corrected to day -1, which is 1969-12-31.
  std::int64_t days = ns / 86'400'000'000'000LL;
  if (ns % 86'400'000'000'000LL < 0) --days;
  std::int64_t year;
  unsigned month, day;
  civil_from_days(days, &year, &month, &day);
  // RFC 3339 has room for four year digits only, so a year outside that range yields no time at
  // all.
  if (year < 0 || year > 9999) return std::nullopt;
  return format_rfc3339_ns(ns);
}

// Takes the last component of a key, ignoring separators at its end: "in/a.csv/" gives "a.csv". A
// key made only of separators, or ending in "." or "..", has no usable name, and the caller falls
// back to the entity's name. Bytes that are not valid UTF-8 go through utf8_lossy.
std::optional<std::string> key_file_name(std::string_view key) {
  while (!key.empty() && (key.back() == '/' || key.back() == '\\')) key.remove_suffix(1);
  size_t cut = key.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? key : key.substr(cut + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return utf8_lossy(name);
}

std::string local_input_uri(const fs::path& resolved, const StorageClient* client) {
  fs::path normalized = normalize_path(resolved);
  if (client != nullptr) {
    Result<std::string> uri = client->object_uri(normalized.string());
    // An error from the client is not passed on; the normalised path text then serves as the uri.
    if (uri.ok()) return std::move(uri).value();
  }
  return normalized.string();
}

InputFile local_input_file(const fs::path& resolved, std::string_view entity_name,
                           const StorageClient* client) {
  InputFile out;
  fs::path normalized = normalize_path(resolved);
  std::error_code ec;
  // Metadata is optional: for something that is not a regular file, or when a query fails, size
  // and last_modified stay empty and the input is still returned.
  if (fs::is_regular_file(normalized, ec)) {
    std::uintmax_t size = fs::file_size(normalized, ec);
    if (!ec) out.size = static_cast<std::uint64_t>(size);
    fs::file_time_type mtime = fs::last_write_time(normalized, ec);
    if (!ec) out.last_modified = format_file_time(mtime);
  }
  std::optional<std::string> name;
  fs::path raw_name = resolved.filename();
  // The name comes from the path as given, not the normalised one. If it is empty, a dot name or
  // not valid UTF-8, the entity's name is used for both file_name and stem.
  if (!raw_name.empty() && raw_name != "." && raw_name != ".." && utf8_valid(raw_name.string())) {
    name = raw_name.string();
  }
  out.file_name = name ? *name : std::string(entity_name);
  out.stem = name ? file_stem_of_name(*name) : std::string(entity_name);
  out.uri = local_input_uri(resolved, client);
  return out;
}

// Lists a cloud source by prefix and filters the entries. Without a wildcard the whole key is the
// prefix and no glob is applied; with one, the prefix is the text before it, so "in/2024*.csv"
// lists "in/2024". The suffix filter applies in both cases, so a glob cannot bring in an object
// whose ending is not among default_suffixes.
Result<InputResolution> list_cloud_inputs(
    const StorageClient& client, std::string_view key,
    const std::function<Result<std::vector<std::string>>()>& default_suffixes,
    const EntityConfig& entity, std::string_view storage_name, std::string_view location,
    bool list_only) {
  auto invalid = [&](const std::string& inner) {
    return core_run(fmt::format("entity.name={} source.storage={} invalid cloud source path ({}, path={}): {}",
                                entity.name, storage_name, location, key, inner));
  };
  std::string prefix(key);
  std::optional<GlobPattern> glob;
  if (std::optional<size_t> wild = first_cloud_wildcard(key)) {
    prefix = std::string(key.substr(0, *wild));
    if (trim_slashes(prefix).empty()) {
      return invalid(
          "glob patterns for cloud sources must include a non-empty literal prefix before the "
          "first wildcard");
    }
    Result<GlobPattern> compiled = GlobPattern::compile(key, /*backslash_escapes=*/true);
    if (!compiled.ok()) {
      return invalid(fmt::format("invalid cloud glob pattern {}: {}", key, compiled.error().display()));
    }
    glob = std::move(compiled).value();
  }
  // The suffixes are fetched before the listing, so an error there costs no request to the store.
  VAYL_ASSIGN_OR_RETURN(std::vector<std::string> suffixes, default_suffixes());
  VAYL_ASSIGN_OR_RETURN(std::vector<ObjectEntry> listed, client.list_objects(prefix));
  std::vector<std::string> lower_suffixes;
  for (const std::string& s : suffixes) lower_suffixes.push_back(ascii_lower(s));
  std::vector<ObjectEntry> kept;
  for (ObjectEntry& entry : listed) {
    if (glob && !glob->matches(entry.key)) continue;
    if (below_state_dir(entry.key)) continue;
    std::string lower_uri = ascii_lower(entry.uri);
    // A uri ending in '/' names a folder placeholder, not an object with content to read.
    if (lower_uri.ends_with('/')) continue;
    // Both sides are lower case, so "A.CSV" passes for ".csv". With no suffixes at all any_of is
    // false and nothing is kept.
    bool suffix_ok = std::any_of(lower_suffixes.begin(), lower_suffixes.end(),
                                 [&](const std::string& s) { return lower_uri.ends_with(s); });
    if (suffix_ok) kept.push_back(std::move(entry));
  }
  // Sorted by uri so that runs over the same objects see them in the same order.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const ObjectEntry& a, const ObjectEntry& b) { return a.uri < b.uri; });
  if (kept.empty()) {
    return core_run(fmt::format(
        "entity.name={} source.storage={} no input objects matched ({}, prefix={}, {}, "
        "suffixes={})",
        entity.name, storage_name, location, prefix,
        glob ? fmt::format("glob={}", key) : std::string("glob=<none>"), join_texts(suffixes, ",")));
  }
  InputResolution out;
  for (ObjectEntry& entry : kept) {
    out.uris.push_back(entry.uri);
    // In list-only mode the uris are the whole answer and files stays empty.
    if (list_only) continue;
    std::optional<std::string> name = key_file_name(entry.key);
    InputFile file;
    file.size = entry.size;
    file.uri = entry.uri;
    file.file_name = name ? *name : entity.name;
    file.stem = name ? file_stem_of_name(*name) : entity.name;
    file.last_modified = entry.last_modified;
    out.files.push_back(std::move(file));
  }
  return out;
}

// Chooses the resolver for the kind of target. A local target works without a client, which only
// helps to form the uri; the cloud kinds need one for the listing and fail if it is null. The
// three cloud branches differ just in where the key lies and in the location text used in
// messages.
Result<InputResolution> resolve_input_files(const fs::path& base_dir, const EntityConfig& entity,
                                           const InputResolutionHooks& hooks,
                                           const StorageTarget& target, bool list_only,
                                           const StorageClient* client) {
  if (const auto* local = target.local()) {
    VAYL_ASSIGN_OR_RETURN(LocalInputPaths found,
                          hooks.resolve_local(base_dir, entity.name, entity.source, local->storage));
    InputResolution out;
    out.single_file = !found.from_pattern;
    for (const fs::path& p : found.paths) {
      if (list_only) {
        // Goes straight to the uri and so avoids the size and time queries that local_input_file
        // makes.
        out.uris.push_back(local_input_uri(p, client));
        continue;
      }
      InputFile file = local_input_file(p, entity.name, client);
      // The uri is copied before the next line moves the file away.
      out.uris.push_back(file.uri);
      out.files.push_back(std::move(file));
    }
    return out;
  }
  if (client == nullptr) {
    return core_run(fmt::format("{} storage client missing", target.type_word()));
  }
  if (const auto* s3 = std::get_if<StorageTarget::S3>(&target.value)) {
    return list_cloud_inputs(*client, s3->key, hooks.default_suffixes, entity, s3->storage,
                             fmt::format("bucket={}", s3->bucket), list_only);
  }
  if (const auto* gcs = std::get_if<StorageTarget::Gcs>(&target.value)) {
    return list_cloud_inputs(*client, gcs->key, hooks.default_suffixes, entity, gcs->storage,
                             fmt::format("bucket={}", gcs->bucket), list_only);
  }
  // The last kind left: std::get throws if the target holds some other alternative, so a new kind
  // of target needs its own branch above this line.
  const auto& adls = std::get<StorageTarget::Adls>(target.value);
  return list_cloud_inputs(*client, adls.path, hooks.default_suffixes, entity, adls.storage,
                           fmt::format("container={}, account={}", adls.container, adls.account),
                           list_only);
}

}  // namespace vayl
