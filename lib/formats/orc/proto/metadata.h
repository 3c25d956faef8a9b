// ORC file metadata: the PostScript, the Footer with its types and stripes, and stripe footers,
// decoded from the protobuf wire format (proto/wire.h). Only the fields the reader uses are kept;
// statistics, indexes and encryption are skipped.
//
// Field numbers follow orc_proto.proto. Parsing checks what the reader relies on: the PostScript
// magic "ORC", types whose subtypes point forward to existing types (ids in pre-order), a STRUCT
// root with one field name per subtype, and nesting no deeper than kOrcMaxTypeDepth.
//
// Threading: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace vayl::orc {

inline constexpr int kOrcMaxTypeDepth = 64;

enum class CompressionKind : uint8_t { None = 0, Zlib = 1, Snappy = 2, Lzo = 3, Lz4 = 4, Zstd = 5 };

struct PostScript {
  uint64_t footer_length = 0;
  CompressionKind compression = CompressionKind::None;
  uint64_t compression_block_size = 256 * 1024;
  uint64_t metadata_length = 0;
};

enum class TypeKind : uint8_t {
  Boolean = 0, Byte = 1, Short = 2, Int = 3, Long = 4, Float = 5, Double = 6, String = 7, Binary = 8,
  Timestamp = 9, List = 10, Map = 11, Struct = 12, Union = 13, Decimal = 14, Date = 15, Varchar = 16,
  Char = 17, TimestampInstant = 18,
};

struct OrcType {
  TypeKind kind = TypeKind::Struct;
  std::vector<uint32_t> subtypes;
  std::vector<std::string> field_names;
  uint32_t precision = 0, scale = 0;
};

struct StripeInformation {
  uint64_t offset = 0, index_length = 0, data_length = 0, footer_length = 0, number_of_rows = 0;
};

struct Footer {
  uint64_t header_length = 0, content_length = 0;
  std::vector<StripeInformation> stripes;
  std::vector<OrcType> types;
  uint64_t number_of_rows = 0;
};

enum class StreamKind : uint8_t {
  Present = 0, Data = 1, Length = 2, DictionaryData = 3, DictionaryCount = 4, Secondary = 5, RowIndex = 6,
  BloomFilter = 7, BloomFilterUtf8 = 8, EncryptedIndex = 9, EncryptedData = 10,
};

struct StreamInfo {
  uint32_t kind = 0;  // a StreamKind, or a kind this reader does not know
  uint32_t column = 0;
  uint64_t length = 0;
};

enum class ColumnEncodingKind : uint8_t { Direct = 0, Dictionary = 1, DirectV2 = 2, DictionaryV2 = 3 };

struct ColumnEncoding {
  ColumnEncodingKind kind = ColumnEncodingKind::Direct;
  uint32_t dictionary_size = 0;
};

struct StripeFooter {
  std::vector<StreamInfo> streams;
  std::vector<ColumnEncoding> columns;
  std::string writer_timezone;
};

Result<PostScript> parse_postscript(std::string_view bytes);
Result<Footer> parse_footer(std::string_view bytes);
Result<StripeFooter> parse_stripe_footer(std::string_view bytes);

// A readable name of a type kind ("struct", "timestamp", ...).
std::string_view type_kind_name(TypeKind kind);

}  // namespace vayl::orc
