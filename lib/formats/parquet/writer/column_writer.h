// Column chunk writers: encode rows [offset, offset + rows) of one frame column, or such ranges of
// several columns of the same type one after another, as the pages of one column chunk
// (dictionary page when used, then data pages v1), with its ColumnMetaData. The pieces' rows are
// encoded exactly as the rows of one column holding them all would be.
// One file per type family (fixed_writer.cc, byte_array_writer.cc); page assembly is shared
// (chunk_encoder.h).
//
// Threading: reentrant; chunks are encoded in parallel by the file writer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lib/base/result.h"
#include "lib/formats/parquet/thrift/metadata.h"
#include "lib/formats/parquet/writer.h"
#include "lib/frame/column.h"

namespace vayl::parquet {

struct EncodedChunk {
  frame::Buffer bytes;  // all pages, headers included
  ColumnMetaData meta;         // offsets relative to the chunk's first byte
  bool has_dictionary = false;
};

// The schema leaf of a frame column. Fails for types that have no Parquet form.
Result<SchemaElement> leaf_schema(const std::string& name, const frame::DataType& type);

// Rows [offset, offset + rows) of `column` (which outlives the use).
struct ColumnRows {
  const frame::Column* column = nullptr;
  int64_t offset = 0;
  int64_t rows = 0;
};

// REQUIRES: the pieces' columns have one type; their ranges lie inside them.
Result<EncodedChunk> encode_column_chunk(std::span<const ColumnRows> pieces, const SchemaElement& leaf,
                                         const WriterOptions& options);
inline Result<EncodedChunk> encode_column_chunk(const frame::Column& column, int64_t offset, int64_t rows,
                                                const SchemaElement& leaf, const WriterOptions& options) {
  const ColumnRows one{&column, offset, rows};
  return encode_column_chunk(std::span<const ColumnRows>(&one, 1), leaf, options);
}

namespace writer_detail {
Result<EncodedChunk> encode_fixed_chunk(std::span<const ColumnRows> pieces, const SchemaElement& leaf,
                                        const WriterOptions& options);
Result<EncodedChunk> encode_byte_array_chunk(std::span<const ColumnRows> pieces, const SchemaElement& leaf,
                                             const WriterOptions& options);
}  // namespace writer_detail

}  // namespace vayl::parquet
