// Format lookup: the InputAdapter of a source format name.
//
// The names are compared byte for byte, case-sensitively: "csv", "tsv", "orc", "xml", "json",
// "xlsx", "avro", "fixed", "parquet". "csv" and "tsv" give the delimited-text adapter holding that
// name. Anything else (other cases, "ndjson", surrounding blanks, the empty text) fails with
// CoreError Config "unsupported source format: {}" carrying the name exactly as passed; so does a
// listed format whose reader this build does not include.
//
// Threading: the adapters are immutable process-wide instances; call from any thread.
#pragma once

#include <string_view>

#include "engine/io/read/input_adapter.h"
#include "lib/base/result.h"

namespace vayl {

Result<const InputAdapter*> lookup_source_format(std::string_view format_name);

}  // namespace vayl
