/*
 * Resolves a source format name to its adapter by scanning a constant table of accessor functions
 * in order. A name missing from the table and a name listed without an accessor end in the same
 * Config error.
 */
#include "engine/io/read/format_lookup.h"

#include <fmt/format.h>

#include "engine/core/core_error.h"
#include "engine/io/read/csv_reader.h"
#include "engine/io/read/fixed_width_reader.h"
#include "engine/io/read/json_reader.h"
#include "engine/io/read/parquet_reader.h"
#include "engine/io/read/xlsx_reader.h"
#include "engine/io/read/xml_reader.h"

namespace vayl {

namespace {

struct FormatEntry {
  std::string_view name;
  const InputAdapter& (*adapter)();  // nullptr: the format's reader is not part of this build
};

// The source formats in lookup order.
constexpr FormatEntry kFormats[] = {
    {"csv", &csv_input_adapter},  {"tsv", &tsv_input_adapter},  {"orc", nullptr},
    {"xml", &xml_input_adapter},  {"json", &json_input_adapter},  {"xlsx", &xlsx_input_adapter},
    {"avro", nullptr}, {"fixed", &fixed_width_input_adapter}, {"parquet", &parquet_input_adapter},
};

}  // namespace

Result<const InputAdapter*> lookup_source_format(std::string_view format_name) {
  for (const FormatEntry& entry : kFormats) {
    // The null test must come before the call: "orc" matches by name but has no accessor, so the
    // scan runs on to the error below.
    if (entry.name == format_name && entry.adapter != nullptr) return &entry.adapter();
  }
  return core_config(fmt::format("unsupported {}: {}", "source format", format_name));
}

}  // namespace vayl
