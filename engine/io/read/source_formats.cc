/*
 * Answers each question about a source format from one constant table, whose rows join a name, its
 * suffixes and the function that returns its adapter. The lookups all go through
 * find_source_format, so validation, adapter lookup and input resolution agree on which names
 * exist.
 */
#include "engine/io/read/source_formats.h"

#include <fmt/format.h>

#include "engine/core/core_error.h"
#include "engine/io/read/avro_reader.h"
#include "engine/io/read/csv_reader.h"
#include "engine/io/read/fixed_width_reader.h"
#include "engine/io/read/json_reader.h"
#include "engine/io/read/orc_reader.h"
#include "engine/io/read/parquet_reader.h"
#include "engine/io/read/xlsx_reader.h"
#include "engine/io/read/xml_reader.h"
#include "engine/io/storage/ops/input_resolution.h"

namespace vayl {

namespace {

// The table's spans do not own their elements, so these arrays need static storage to stay valid
// as long as the table.
constexpr std::string_view kCsv[] = {".csv"};
constexpr std::string_view kTsv[] = {".tsv"};
constexpr std::string_view kOrc[] = {".orc"};
constexpr std::string_view kXml[] = {".xml"};
constexpr std::string_view kJson[] = {".json", ".jsonl", ".ndjson", ".djson"};
constexpr std::string_view kXlsx[] = {".xlsx"};
constexpr std::string_view kAvro[] = {".avro"};
constexpr std::string_view kFixed[] = {".txt", ".fw"};
constexpr std::string_view kParquet[] = {".parquet"};

// Rows hold accessor functions, not adapters, so the table can be constexpr and no accessor runs
// until a lookup calls it.
constexpr SourceFormat kFormats[] = {
    {"csv", kCsv, &csv_input_adapter},
    {"tsv", kTsv, &tsv_input_adapter},
    {"orc", kOrc, &orc_input_adapter},
    {"xml", kXml, &xml_input_adapter},
    {"json", kJson, &json_input_adapter},
    {"xlsx", kXlsx, &xlsx_input_adapter},
    {"avro", kAvro, &avro_input_adapter},
    {"fixed", kFixed, &fixed_width_input_adapter},
    {"parquet", kParquet, &parquet_input_adapter},
};

}  // namespace

std::span<const SourceFormat> source_formats() { return kFormats; }

// The returned pointer refers to the static table, so it stays valid and must not be freed.
const SourceFormat* find_source_format(std::string_view name) {
  for (const SourceFormat& format : kFormats) {
    if (format.name == name) return &format;
  }
  return nullptr;
}

bool is_source_format_name(std::string_view name) { return find_source_format(name) != nullptr; }

Result<const InputAdapter*> lookup_source_format(std::string_view format_name) {
  const SourceFormat* format = find_source_format(format_name);
  // A row with a null accessor falls through to the same error as an unknown name.
  if (format != nullptr && format->adapter != nullptr) return &format->adapter();
  return core_config(fmt::format("unsupported {}: {}", "source format", format_name));
}

Result<std::vector<std::string>> input_suffixes_for_format(std::string_view format_name) {
  const SourceFormat* format = find_source_format(format_name);
  if (format == nullptr) {
    return core_config(fmt::format("unsupported source format for input resolution: {}", format_name));
  }
  // Copies the views into strings the caller owns, in table order: "fixed" gives ".txt" then
  // ".fw".
  return std::vector<std::string>(format->suffixes.begin(), format->suffixes.end());
}

Result<std::vector<std::string>> input_glob_patterns_for_format(std::string_view format) {
  VAYL_ASSIGN_OR_RETURN(std::vector<std::string> suffixes, input_suffixes_for_format(format));
  std::vector<std::string> out;
  out.reserve(suffixes.size());
  for (const std::string& s : suffixes) out.push_back(suffix_glob_pattern(s));
  return out;
}

}  // namespace vayl
