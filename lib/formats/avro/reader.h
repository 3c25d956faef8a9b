// AvroReader: reads an Avro object container file one datum at a time.
//
// The header (magic "Obj" 1, the metadata map with "avro.schema" and "avro.codec", the 16-byte
// sync marker) is read and checked on open; the data blocks follow, each a record count, a byte
// size, the (compressed) records and the sync marker again. Codecs: null, deflate (raw), snappy
// (each block followed by the big-endian CRC-32 of its uncompressed bytes, checked), zstandard,
// bzip2 and xz. Each block is decompressed whole, never beyond AvroLimits::max_block_bytes.
//
// next() positions a decoder at the next datum; the caller decodes or skips it by the schema
// (value.h) before calling next() again. Views a decoded value holds stay valid until next()
// loads another block.
//
// For decoding blocks in parallel the same walk comes in steps: read_block() reads the blocks as
// stored, one after the other; open_block() (const, callable from many threads at once) unpacks
// one of them and positions a decoder at its first datum; check_block_end() tells whether the
// block's datums used its bytes exactly. next() is read_block + open_block + check_block_end.
//
// Damaged or hostile files (bad magic, a schema that does not parse, counts and sizes beyond the
// file, a wrong sync marker, undecodable blocks, bytes left after a block's last datum) give an
// Error naming the problem; memory stays bounded by the limits.
//
// Threading: one reader per thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/byte_source.h"
#include "lib/base/result.h"
#include "lib/formats/avro/encoding/binary.h"
#include "lib/formats/avro/schema.h"
#include "lib/formats/compress/codec.h"

namespace vayl::avro {

struct AvroLimits {
  uint64_t max_header_bytes = uint64_t(64) << 20;
  uint64_t max_block_bytes = uint64_t(256) << 20;  // one block, decompressed
};

// One data block as stored: its datum count and its bytes as written (compressed by the file's
// codec), the sizes and the sync marker already checked.
struct AvroBlock {
  int64_t count = 0;
  std::vector<uint8_t> stored;
};

class AvroReader {
 public:
  static Result<std::unique_ptr<AvroReader>> open(std::shared_ptr<ByteSource> source, AvroLimits limits = {});
  static Result<std::unique_ptr<AvroReader>> open(const std::string& path, AvroLimits limits = {});

  AvroReader(const AvroReader&) = delete;
  AvroReader& operator=(const AvroReader&) = delete;

  const AvroSchema& schema() const { return schema_; }
  // The header's metadata; values are bytes.
  const std::map<std::string, std::string>& metadata() const { return metadata_; }
  // The codec's name as the header gives it ("null" when absent).
  const std::string& codec_name() const { return codec_name_; }

  // Positions `*datum` at the next datum and returns true, or returns false after the last one.
  // REQUIRES: the datum of the previous call was decoded or skipped in full.
  Result<bool> next(AvroDecoder** datum);

  // Reads the next block as stored into `*block` (reusing its storage) and returns true, or
  // returns false after the last block. REQUIRES: next() is not used on this reader.
  Result<bool> read_block(AvroBlock* block);

  // Decompresses `block` (a snappy block's CRC-32 checked, its count checked against its size)
  // and positions `*decoder` at its first datum. The data is `block.stored` (codec null) or
  // `*scratch`; both must outlive the decoder and the views it gives. Thread-safe: several
  // threads may open blocks of one reader at once.
  Status open_block(const AvroBlock& block, std::vector<uint8_t>* scratch, AvroDecoder* decoder) const;

  // After the block's last datum: the decoder's failure, or bytes left over, as an Error.
  static Status check_block_end(const AvroDecoder& decoder);

 private:
  AvroReader() = default;

  std::shared_ptr<ByteSource> source_;
  AvroLimits limits_;
  AvroSchema schema_;
  std::map<std::string, std::string> metadata_;
  std::string codec_name_;
  compress::Codec codec_ = compress::Codec::None;
  uint8_t sync_[16] = {};
  int64_t offset_ = 0;            // the next block's first byte
  AvroBlock raw_;                 // the block next() reads, as stored
  std::vector<uint8_t> block_;    // decompressed
  AvroDecoder decoder_;
  int64_t left_in_block_ = 0;
  bool started_ = false;
};

}  // namespace vayl::avro
