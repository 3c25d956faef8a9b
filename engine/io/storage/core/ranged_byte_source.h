// RangedByteSource: random access to a remote object of known size through a ranged-read function,
// for the object stores' ByteSources (the readers of Parquet, ORC and Avro seek in small steps).
//
// Small reads fetch kReadAhead bytes at once (the last kReadAhead bytes of the object when they
// fall among them, so a footer and its length word come in one request); two such blocks are
// kept, the tail and the latest. Reads of kReadAhead bytes or more go to `fetch` directly.
//
// Threading: read_at may be called from several threads at once (the blocks are swapped under a
// mutex; `fetch` must allow concurrent calls). Ownership: the source owns `fetch` and whatever
// it captures.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lib/base/byte_source.h"
#include "lib/base/result.h"

namespace vayl {

class RangedByteSource final : public ByteSource {
 public:
  static constexpr std::int64_t kReadAhead = 64 << 10;

  // Exactly `length` bytes at `offset` of the object, or the fetch's error.
  using Fetch = std::function<Result<std::string>(std::uint64_t offset, std::uint64_t length)>;

  // `failure`: the start of the storage errors this source makes itself ("s3 get object failed"),
  // for a read outside [0, size) and a fetch that returns another length than asked.
  RangedByteSource(std::int64_t size, Fetch fetch, std::string failure)
      : size_(size), fetch_(std::move(fetch)), failure_(std::move(failure)) {}

  std::int64_t size() const override { return size_; }
  Status read_at(std::int64_t offset, std::int64_t length, std::uint8_t* out) const override;

 private:
  struct Block {
    std::int64_t offset = 0;
    std::string bytes;
  };

  Result<std::string> fetch(std::int64_t offset, std::int64_t length) const;

  std::int64_t size_;
  Fetch fetch_;
  std::string failure_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<const Block> tail_, latest_;
};

}  // namespace vayl
