// Column chunk writers: encode rows [offset, offset + rows) of one frame column as the pages of
// one column chunk (dictionary page when used, then data pages v1), with its ColumnMetaData.
// One file per type family (fixed_writer.cc, byte_array_writer.cc); page assembly is shared
// (chunk_encoder.h).
//
// Threading: reentrant; chunks are encoded in parallel by the file writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/result.h"
#include "lib/formats/parquet/thrift/metadata.h"
#include "lib/formats/parquet/writer.h"
#include "lib/frame/column.h"

namespace vayl::parquet {

struct EncodedChunk {
  std::vector<uint8_t> bytes;  // all pages, headers included
  ColumnMetaData meta;         // offsets relative to the chunk's first byte
  bool has_dictionary = false;
};

// The schema leaf of a frame column. Fails for types that have no Parquet form.
Result<SchemaElement> leaf_schema(const std::string& name, const frame::DataType& type);

Result<EncodedChunk> encode_column_chunk(const frame::Column& column, int64_t offset, int64_t rows,
                                         const SchemaElement& leaf, const WriterOptions& options);

namespace writer_detail {
Result<EncodedChunk> encode_fixed_chunk(const frame::Column& column, int64_t offset, int64_t rows,
                                        const SchemaElement& leaf, const WriterOptions& options);
Result<EncodedChunk> encode_byte_array_chunk(const frame::Column& column, int64_t offset, int64_t rows,
                                             const SchemaElement& leaf, const WriterOptions& options);
}  // namespace writer_detail

}  // namespace vayl::parquet
