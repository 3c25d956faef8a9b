// ObjectStore: the small storage interface that table code (Delta, Iceberg) writes through.
//
// A store is rooted at one location (a local directory, or a prefix in a bucket or container):
// every key is relative to that root, uses "/" as separator and never begins with "/" or holds a
// ".." segment (implementations refuse such keys). `location(key)` gives the full uri of a key in
// the form the table formats store (for example "s3://bucket/tables/orders/_delta_log/0.json" or
// "file:///data/orders/..."); `key_of(location)` maps such a uri back to a key under the root.
//
// Conditional writes are the commit primitive of the table formats: put_if_absent creates an
// object only when no object of that key exists, put_if_match replaces one only at the given
// version. Both are atomic against every other writer, in this process or any other: exactly one
// of several racing put_if_absent calls of one key writes, the others get nothing (std::nullopt),
// and no reader ever sees a half-written object. Local stores create a temporary sibling and
// link it into place (never a rename over an existing target); object stores use the service's
// own preconditions.
//
// Version tokens are opaque texts compared only for equality; a token changes on every write.
//
// Threading: every operation may be called from several threads at once; a store holds no state
// that a concurrent caller could see half-changed. Stores are shared by shared_ptr; copying is
// disabled.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/byte_source.h"
#include "lib/base/result.h"

namespace vayl {

class ByteSink;

// What head() reports of an existing object.
struct ObjectHead {
  std::uint64_t size = 0;
  std::string version;
  bool operator==(const ObjectHead&) const = default;
};

// One listed object: its key below the root and its size.
struct ObjectListing {
  std::string key;
  std::uint64_t size = 0;
  bool operator==(const ObjectListing&) const = default;
};

class ObjectStore {
 public:
  ObjectStore() = default;
  ObjectStore(const ObjectStore&) = delete;
  ObjectStore& operator=(const ObjectStore&) = delete;
  virtual ~ObjectStore() = default;

  // The full uri of the root (no trailing "/").
  virtual std::string root_location() const = 0;
  // The full uri of `key`.
  virtual std::string location(std::string_view key) const = 0;
  // The key of a full uri below the root, or nothing when the uri lies elsewhere.
  virtual std::optional<std::string> key_of(std::string_view location) const = 0;

  // The whole object, or nothing when it does not exist.
  virtual Result<std::optional<std::string>> get(std::string_view key) const = 0;
  // Exactly `length` bytes at `offset`. Errors when the object is absent or shorter.
  virtual Result<std::string> get_range(std::string_view key, std::uint64_t offset,
                                        std::uint64_t length) const = 0;
  // Random access to an object by ranged reads (for Parquet footers and selected columns),
  // without fetching it whole. Errors when the object does not exist.
  virtual Result<std::shared_ptr<ByteSource>> open_source(std::string_view key) const = 0;
  // Size and version of the object, or nothing when it does not exist.
  virtual Result<std::optional<ObjectHead>> head(std::string_view key) const = 0;

  // Creates or replaces the object; readers see the old or the new content whole.
  virtual Status put(std::string_view key, std::string_view bytes) const = 0;
  // The same with the content of a local file, streamed (large files go up in parts).
  virtual Status put_file(std::string_view key, const std::filesystem::path& local_path) const = 0;
  // A sink whose bytes become the object at its close(), whole or not at all (a sink destroyed
  // without close() puts nothing), for writers that produce large objects front to back (data
  // files) without holding them in memory. Default (byte_sink.h open_object_store_sink): memory
  // up to 8 MiB, a temporary local file beyond, put or put_file at close. Stores that can do
  // better override it (a local store writes a hidden sibling of the target and renames it);
  // ByteSink is declared in lib/base/byte_sink.h.
  // REQUIRES: the store outlives the sink.
  virtual Result<std::unique_ptr<ByteSink>> open_sink(std::string_view key) const;
  // Creates the object only when none exists: the new version, or nothing when one exists.
  virtual Result<std::optional<std::string>> put_if_absent(std::string_view key,
                                                           std::string_view bytes) const = 0;
  // Replaces the object only at `version`: the new version, or nothing when the object is absent
  // or at another version.
  virtual Result<std::optional<std::string>> put_if_match(std::string_view key,
                                                          std::string_view bytes,
                                                          std::string_view version) const = 0;

  // Every object whose key begins with `prefix` (all pages, no delimiter), sorted by key in byte
  // order. A prefix ending in "/" lists that folder only, never a sibling sharing its name.
  virtual Result<std::vector<ObjectListing>> list(std::string_view prefix) const = 0;
  // Removes the object; an absent object is no error.
  virtual Status remove(std::string_view key) const = 0;
};

}  // namespace vayl
