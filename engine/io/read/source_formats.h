// The source formats: one table of (name, file suffixes, input adapter), in lookup order.
//
// Every question about a source format is answered from this table: whether a name is a source
// format (validation), its InputAdapter (lookup_source_format, the source half of the
// FormatRegistry), and its file suffixes and glob patterns (input resolution, through the
// adapter's default_suffixes and default_globs, and the ingestion state). A new format is one row
// here plus the accessor of its adapter.
//
// Names are compared byte for byte, case-sensitively: "csv", "tsv", "orc", "xml", "json", "xlsx",
// "avro", "fixed", "parquet". "csv" and "tsv" give the delimited-text adapter holding that name.
// Anything else (other cases, "ndjson", surrounding blanks, the empty text) is not a source format.
//
// Threading: the table and the adapters are immutable process-wide data; call from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/io/read/input_adapter.h"
#include "lib/base/result.h"

namespace vayl {

struct SourceFormat {
  std::string_view name;
  // The format's file suffixes, leading '.' included, in the order listings and globs use them.
  std::span<const std::string_view> suffixes;
  // The accessor of the format's one adapter; nullptr while this build has no reader for it.
  const InputAdapter& (*adapter)();
};

// Every source format, in lookup order.
std::span<const SourceFormat> source_formats();

// The row of exactly `name`, or nullptr.
const SourceFormat* find_source_format(std::string_view name);

// Whether `name` is a source format of the table (also one whose reader this build lacks).
bool is_source_format_name(std::string_view name);

// The adapter of `format_name`. Fails with Config "unsupported source format: {}" carrying the
// name exactly as passed, also for a listed format whose reader this build does not include.
Result<const InputAdapter*> lookup_source_format(std::string_view format_name);

// The suffixes of a source format (".csv"; json: ".json", ".jsonl", ".ndjson", ".djson"; fixed:
// ".txt", ".fw"; ...). Fails with Config "unsupported source format for input resolution: {}".
Result<std::vector<std::string>> input_suffixes_for_format(std::string_view format);

// suffix_glob_pattern (input_resolution.h) of every suffix of the format, in order; the same
// failure as input_suffixes_for_format.
Result<std::vector<std::string>> input_glob_patterns_for_format(std::string_view format);

}  // namespace vayl
