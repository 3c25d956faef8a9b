// ByteSource: random access to the bytes of a local file or of a buffer in memory, for the readers
// of file formats that seek (Parquet and ORC footers, Avro blocks).
//
// Threading: read_at may be called from several threads at once (the file source serialises its
// seeks); size() never changes after opening.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/result.h"

namespace vayl {

class ByteSource {
 public:
  ByteSource() = default;
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;
  virtual ~ByteSource() = default;
  virtual int64_t size() const = 0;
  // Reads exactly `length` bytes at `offset`. REQUIRES: the range lies inside size().
  virtual Status read_at(int64_t offset, int64_t length, uint8_t* out) const = 0;
};

// Opens a local file (the error is the operating system's I/O error).
Result<std::shared_ptr<ByteSource>> open_file_source(const std::filesystem::path& path);
// Wraps bytes in memory; they are shared, not copied.
std::shared_ptr<ByteSource> memory_source(std::shared_ptr<const std::vector<uint8_t>> bytes);

}  // namespace vayl
