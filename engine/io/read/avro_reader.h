// AvroAdapter: the InputAdapter of the source format "avro".
//
// Each file is an Avro object container read by lib/formats/avro with the schema written in it.
// The schema must be one record, or a union holding exactly one record branch; its fields are the
// columns of a frame of text columns, one row per datum, in file order. Only declared fields (by
// `name`, or by the normalised field name under the entity's strategy) are converted; the others
// are skipped undecoded and stay null. Values become text by avro_value_text; complex values
// (arrays, maps, records, decimals, durations, nanosecond timestamps) become their diagnostic
// text (avro_debug_text) under cast_mode "coerce" and fail the file with avro_cast_error
// otherwise. A declared date or datetime column over a date, timestamp-millis/micros or
// local-timestamp-millis/micros field takes the stored day or instant itself; its text stays the
// stored count.
//
// Every failure concerning one file is that file's ReadOutput::Failed (codes avro_read_error,
// avro_schema_error, avro_cast_error); only a failure of finalize_read_frame ends the call.
//
// A file's blocks are decoded in runs of consecutive blocks on the shared worker pool, each run
// into its own columns, joined in file order; the file's failure is its first in file order.
//
// Morsels (read_input_morsels): consecutive blocks of about the morsel size in stored bytes, read
// in file order and decoded on the pool; the first damage in file order is the file's failure.
//
// Threading: stateless; call from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/io/read/input_adapter.h"
#include "lib/formats/avro/schema.h"
#include "lib/formats/avro/value.h"

namespace vayl {

const InputAdapter& avro_input_adapter();

// The field names of the root record in schema order, or FileReadError avro_schema_error:
// "expected avro record schema at root", "avro schema has multiple record variants at root".
std::variant<std::vector<std::string>, FileReadError> avro_record_fields(const avro::AvroSchema& schema);

// The text of a scalar value (unions unwrapped); nullopt for null. `complex` is set, and nothing
// returned, for the complex kinds.
std::optional<std::string> avro_value_text(const avro::AvroValue& value, bool& complex);

// The diagnostic text of a value: Int(1), String("a"), Array([Int(1), Int(2)]), ...
std::string avro_debug_text(const avro::AvroValue& value);

// Slot 5: the root record's field names (no records read), or the file's FileReadError.
InputColumns probe_avro_columns(const SourceConfig& source, const LocalInputFile& input);

// Slot 6: one ReadOutput per input, in order; bad files are Failed entries.
Result<std::vector<ReadOutput>> read_avro_inputs(const SourceConfig& source, const std::vector<LocalInputFile>& inputs,
                                                 const std::vector<ColumnConfig>& declared,
                                                 const std::optional<std::string>& strategy, bool keep_raw);

}  // namespace vayl
