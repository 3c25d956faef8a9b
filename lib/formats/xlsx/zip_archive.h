// ZipArchive: a read-only ZIP container (libzip) whose entries are streamed out in chunks with a
// bound on the bytes each entry may decompress to, so that a small archive that inflates to an
// enormous entry (a zip bomb) fails instead of filling memory.
//
// Entry names are matched without regard to ASCII case, as the package format of OOXML asks.
//
// Threading: one archive per thread. The archive is closed when the object is dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace vayl::xlsx {

class ZipArchive {
 public:
  // Opens the archive; the error's text is libzip's description ("Not a zip archive", ...).
  static Result<ZipArchive> open(const std::filesystem::path& path);

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  bool contains(std::string_view name) const;

  // Streams the entry's decompressed bytes to `sink` in chunks; the sink returns a message to
  // stop. Fails on a missing entry, on damaged data (CRC, inflate errors), on more than
  // `max_bytes` decompressed bytes and with the sink's message.
  Status stream(std::string_view name, uint64_t max_bytes,
                const std::function<std::optional<std::string>(std::string_view chunk, bool last)>& sink) const;

 private:
  struct Impl;
  explicit ZipArchive(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vayl::xlsx
