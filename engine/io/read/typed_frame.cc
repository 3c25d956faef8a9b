/*
 * Turns a reader's frame into the raw text frame and the typed frame of a ReadOutput. A schema is
 * first worked out from the input's column names and the declared columns; both frames are then
 * built from the same input frame while it still carries the file's names. Renaming under a
 * strategy comes last, because the schema and the stored temporals are looked up by those file
 * names. Two loops run these steps over many inputs: one takes whole frames from a callback, the
 * other asks for column names first so that it can read fewer columns. In both, an unreadable file
 * becomes a failed output, while an error in the conversion steps ends the loop.
 */
#include "engine/io/read/typed_frame.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "engine/checks/column_names.h"
#include "engine/checks/frame_renames.h"
#include "engine/core/core_error.h"
#include "engine/io/read/read_output.h"
#include "lib/base/parallel.h"
#include "lib/base/text.h"
#include "lib/frame/column.h"
#include "lib/frame/compute.h"

namespace vayl {

using frame::Column;
using frame::DataType;
using frame::Frame;

namespace {

// ASCII letters lowered, every '-' and '_' dropped, nothing else touched.
std::string type_key(std::string_view word) {
  std::string key;
  key.reserve(word.size());
  for (char c : word) {
    // Spelling variants meet in one key: "Date-Time" and "date_time" both give "datetime". A word
    // such as " int" keeps its space and so matches no entry in column_dtype.
    if (c == '-' || c == '_') continue;
    key.push_back((c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c);
  }
  return key;
}

// The boolean text rule over a text column: 1/true -> true, 0/false -> false (ASCII case
// ignored), anything else null. Row ranges of a multiple of eight rows fill disjoint bitmap bytes
// on the shared arena.
Column text_to_boolean(const Column& text) {
  const int64_t n = text.length();
  // One bit per row, rounded up to whole bytes: 9 rows need (9 + 7) / 8 = 2 bytes. The loop below
  // only sets bits, so it relies on both buffers starting out as zeros.
  frame::Buffer values(size_t((n + 7) / 8), true);
  frame::Buffer validity(size_t((n + 7) / 8), true);
  // Rows per range, 65536: 100000 rows give (100000 + 65535) / 65536 = 2 ranges, and std::min
  // stops the second at row 100000. A size that is no multiple of eight would let two threads
  // write the same bitmap byte.
  constexpr int64_t kRange = int64_t(1) << 16;
  std::atomic<int64_t> nulls{0};
  parallel_for((n + kRange - 1) / kRange, 1, [&](int64_t lo, int64_t hi) {
    // Counted locally and added once per chunk, so the shared atomic is not touched for every null
    // row.
    int64_t local_nulls = 0;
    for (int64_t i = lo * kRange; i < std::min(n, hi * kRange); ++i) {
      if (text.is_null(i)) {
        ++local_nulls;
        continue;
      }
      std::string_view v = text.text(i);
      if (v == "1" || (v.size() == 4 && iequals_ascii(v, "true"))) {
        frame::bit_set(values.data(), i);
        frame::bit_set(validity.data(), i);
      } else if (v == "0" || (v.size() == 5 && iequals_ascii(v, "false"))) {
        // The value bit stays zero, which means false; the validity bit alone tells this row from
        // a null one.
        frame::bit_set(validity.data(), i);
      } else {
        ++local_nulls;
      }
    }
    nulls += local_nulls;
  });
  const int64_t null_count = nulls.load();
  // A column without nulls carries no validity bitmap, so the filled one is dropped and a null
  // pointer passed instead.
  auto shared_validity = null_count > 0 ? std::make_shared<const frame::Buffer>(std::move(validity)) : nullptr;
  return Column(DataType::boolean(), n, null_count, std::move(shared_validity),
                std::make_shared<const frame::Buffer>(std::move(values)));
}

std::string missing_column_reason(std::string_view name) {
  return fmt::format("no column named \"{}\" in the frame", name);
}

}  // namespace

Result<DataType> column_dtype(std::string_view type_word) {
  // Keys must have the form that type_key returns, lower case without '-' or '_', or no word can
  // ever reach them. The table is built once, on the first call, and only read afterwards, so
  // concurrent calls can share it.
  static const std::unordered_map<std::string, DataType> kTypes = {
      {"str", DataType::text()},         {"text", DataType::text()},
      {"string", DataType::text()},      {"int", DataType::int64()},
      {"integer", DataType::int64()},    {"long", DataType::int64()},
      {"int64", DataType::int64()},      {"int32", DataType::int32()},
      {"int16", DataType::int16()},      {"int8", DataType::int8()},
      {"uint64", DataType::uint64()},    {"uint32", DataType::uint32()},
      {"uint16", DataType::uint16()},    {"uint8", DataType::uint8()},
      {"bool", DataType::boolean()},     {"boolean", DataType::boolean()},
      {"float", DataType::float64()},    {"double", DataType::float64()},
      {"number", DataType::float64()},   {"decimal", DataType::float64()},
      {"float64", DataType::float64()},  {"float32", DataType::float32()},
      {"date", DataType::date()},        {"time", DataType::time()},
      {"datetime", DataType::datetime(frame::TimeUnit::Milli)},
      {"timestamp", DataType::datetime(frame::TimeUnit::Milli)},
  };
  auto it = kTypes.find(type_key(type_word));
  if (it == kTypes.end()) return core_config(fmt::format("unsupported column type: {}", type_word));
  return it->second;
}

Result<ReadSchema> input_dtype_schema(const std::vector<std::string>& input_names,
                                      const std::vector<ColumnConfig>& declared,
                                      const std::optional<std::string>& strategy) {
  std::unordered_map<std::string, DataType> declared_types;
  // Every declared type is resolved before the input names are looked at, so a bad type word fails
  // the call even when the input has no such column.
  for (const ColumnConfig& column : declared) {
    VAYL_ASSIGN_OR_RETURN(DataType type, column_dtype(column.type));
    // A column read through `source` is typed under the name it has in the input.
    declared_types.insert_or_assign(normalize_optional(column_selector(column), strategy), std::move(type));
  }
  ReadSchema schema;
  std::unordered_map<std::string, size_t> position;
  for (const std::string& name : input_names) {
    // The normalised key serves the lookup only. The schema keeps the file's own name, since
    // build_typed_frame finds the column by it.
    std::string key = normalize_optional(name, strategy);
    auto found = declared_types.find(key);
    DataType type = found == declared_types.end() ? DataType::text() : found->second;
    // The position stored is the index of the entry about to be appended. Input names a, b, a give
    // two entries: the second a finds position 0 and writes its type there instead of adding a
    // third entry.
    auto [it, inserted] = position.try_emplace(name, schema.size());
    if (inserted) {
      schema.emplace_back(name, std::move(type));
    } else {
      schema[it->second].second = std::move(type);
    }
  }
  return schema;
}

Result<Frame> raw_text_frame(const Frame& input) {
  // Starting from a copy keeps the column order and the text columns as they are; only columns of
  // other types are replaced, each converted from the unchanged input.
  Frame out = input;
  for (const std::string& name : input.names()) {
    const Column* column = input.find(name);
    if (column == nullptr) {
      return core_config(fmt::format("input column {} not found: {}", name, missing_column_reason(name)));
    }
    if (column->type().id == frame::TypeId::Text) continue;
    Column text = frame::cast_to_text(*column);
    if (!out.index_of(name)) return core_config(fmt::format("input column {} not found for update", name));
    Status replaced = out.replace_column(name, std::move(text));
    if (!replaced.ok()) {
      return core_config(fmt::format("failed to update input column {}: {}", name, replaced.error().display()));
    }
  }
  return out;
}

namespace {

// `typed` with the stored values laid over it where they are valid. REQUIRES: equal lengths.
Result<Column> with_stored_values(const Column& typed, const Column& stored_instants) {
  // The instants are in microseconds while the target may be a date or a datetime in milliseconds.
  // Casting them first gives both sources of append_from the builder's type.
  VAYL_ASSIGN_OR_RETURN(Column stored, frame::cast(stored_instants, typed.type()));
  frame::ColumnBuilder out(typed.type(), typed.length());
  // A valid stored value wins even where the cast of the text gave a value too. For example, typed
  // [null, 5] with stored [7, null] gives [7, 5].
  for (int64_t i = 0; i < typed.length(); ++i) out.append_from(stored.is_valid(i) ? stored : typed, i);
  return out.finish();
}

}  // namespace

void StoredTemporalsBuilder::add(size_t column, int64_t row, int64_t micros) {
  std::optional<frame::ColumnBuilder>& b = columns_[column];
  // The builder is made at the column's first value, so a column that never gets one stays empty
  // here and finish leaves it out.
  if (!b) b.emplace(frame::DataType::datetime(frame::TimeUnit::Micro));
  // Fills the rows skipped since the last value: at length 2, a value for row 5 first adds three
  // nulls for rows 2 to 4. A row below the current length would make this count negative, which is
  // why rows must rise.
  b->append_nulls(row - b->length());
  b->append_value<int64_t>(micros);
}

StoredTemporals StoredTemporalsBuilder::finish(const std::vector<std::string>& names, int64_t rows) {
  StoredTemporals out;
  for (size_t c = 0; c < columns_.size(); ++c) {
    if (!columns_[c]) continue;
    // Pads the rows after the last value, because build_typed_frame uses a stored column only when
    // its length equals that of the typed column.
    columns_[c]->append_nulls(rows - columns_[c]->length());
    out.insert_or_assign(names[c], columns_[c]->finish());
  }
  // No column slots remain after this, and add indexes them without a check, so one builder serves
  // a single finish and add must not follow it.
  columns_.clear();
  return out;
}

Result<Frame> build_typed_frame(const Frame& input, const ReadSchema& schema, const StoredTemporals* temporals) {
  std::vector<std::string> names;
  std::vector<Column> columns;
  names.reserve(schema.size());
  columns.reserve(schema.size());
  for (const auto& [name, type] : schema) {
    const Column* column = input.find(name);
    if (column == nullptr) {
      return core_config(fmt::format("input column {} not found: {}", name, missing_column_reason(name)));
    }
    // The boolean rule is for text sources only. A column that is already boolean is taken as it
    // is by the next branch, and numbers go through the general cast.
    if (type.id == frame::TypeId::Boolean && column->type().id == frame::TypeId::Text) {
      columns.push_back(text_to_boolean(*column));
    } else if (column->type() == type) {
      columns.push_back(*column);
    } else {
      Result<Column> cast = frame::cast(*column, type);
      if (!cast.ok()) {
        return core_config(fmt::format("failed to cast input column {}: {}", name, cast.error().display()));
      }
      columns.push_back(std::move(cast).value());
    }
    // Works on the column just pushed, so it has to come after the branches above. Where the text
    // is a bare serial number or day count, the stored instant supplies the value that the text
    // cannot be relied on to give.
    if (temporals != nullptr && (type.id == frame::TypeId::Date || type.id == frame::TypeId::Datetime)) {
      auto stored = temporals->find(name);
      // with_stored_values reads both columns by the same row index, so the lengths must match
      // before it is called.
      if (stored != temporals->end() && stored->second.length() == columns.back().length()) {
        Result<Column> merged = with_stored_values(columns.back(), stored->second);
        if (!merged.ok()) {
          return core_config(fmt::format("failed to cast input column {}: {}", name, merged.error().display()));
        }
        columns.back() = std::move(merged).value();
      }
    }
    names.push_back(name);
  }
  Result<Frame> typed = Frame::make(std::move(names), std::move(columns));
  if (!typed.ok()) return core_config(fmt::format("failed to build typed dataframe: {}", typed.error().display()));
  // A frame of no columns still has the input's rows.
  if (schema.empty()) return Frame::with_rows(input.num_rows());
  return typed;
}

Result<ReadOutput> finalize_read_output(const LocalInputFile& input, std::optional<Frame> raw, Frame typed,
                                        const std::optional<std::string>& strategy) {
  if (strategy) {
    if (raw) VAYL_TRY(normalize_frame_columns(*raw, *strategy));
    VAYL_TRY(normalize_frame_columns(typed, *strategy));
  }
  return ReadOutput::read(input_file_of(input), std::move(raw), std::move(typed));
}

Result<ReadOutput> finalize_read_frame(const LocalInputFile& input, Frame frame,
                                       const std::vector<ColumnConfig>& declared,
                                       const std::optional<std::string>& strategy, bool keep_raw,
                                       const StoredTemporals* temporals) {
  VAYL_ASSIGN_OR_RETURN(ReadSchema schema, input_dtype_schema(frame.names(), declared, strategy));
  // Raw and typed are each derived from the reader's frame, not one from the other, so a value
  // that turns null in the typed frame still has its text in the raw one.
  std::optional<Frame> raw;
  if (keep_raw) {
    VAYL_ASSIGN_OR_RETURN(raw, raw_text_frame(frame));
  }
  VAYL_ASSIGN_OR_RETURN(Frame typed, build_typed_frame(frame, schema, temporals));
  return finalize_read_output(input, std::move(raw), std::move(typed), strategy);
}

Result<std::vector<ReadOutput>> read_text_frame_inputs(
    const std::vector<LocalInputFile>& inputs, const std::vector<ColumnConfig>& declared,
    const std::optional<std::string>& strategy, bool keep_raw,
    const std::function<FileTextFrame(const LocalInputFile&)>& read_file) {
  std::vector<ReadOutput> outputs;
  outputs.reserve(inputs.size());
  for (const LocalInputFile& input : inputs) {
    FileTextFrame read = read_file(input);
    if (auto* failure = std::get_if<FileReadError>(&read)) {
      // The failure takes the input's place in the list, so outputs stay in step with inputs.
      outputs.push_back(ReadOutput::failed(input_file_of(input), std::move(*failure)));
      continue;
    }
    TextFrame& text = std::get<TextFrame>(read);
    // An empty map is passed as null, which skips the lookup for every date column. The pointer
    // refers to a member of `read`, which outlives the call even though the frame beside it is
    // moved out.
    VAYL_ASSIGN_OR_RETURN(ReadOutput output, finalize_read_frame(input, std::move(text.frame), declared, strategy,
                                                                 keep_raw, text.temporals.empty() ? nullptr : &text.temporals));
    outputs.push_back(std::move(output));
  }
  return outputs;
}

Result<std::vector<ReadOutput>> read_projected_inputs(
    const std::vector<LocalInputFile>& inputs, const std::vector<ColumnConfig>& declared,
    const std::optional<std::string>& strategy, bool keep_raw, const char* read_error_code,
    const std::function<Result<std::vector<std::string>>(const std::filesystem::path&)>& schema_of,
    const std::function<Result<Frame>(const std::filesystem::path&, const std::optional<std::vector<std::string>>&)>&
        read_file) {
  const std::vector<std::string> side_names = input_side_names(declared, strategy);
  // Built once for all inputs, as the declared columns do not change from file to file.
  const std::unordered_set<std::string> declared_names(side_names.begin(), side_names.end());
  std::vector<ReadOutput> outputs;
  outputs.reserve(inputs.size());
  for (const LocalInputFile& input : inputs) {
    // Only records the failure; the caller must still `continue`, or the loop would go on to use a
    // result that holds an error.
    auto unreadable = [&](const Error& e) {
      outputs.push_back(ReadOutput::failed(input_file_of(input), FileReadError{read_error_code, e.display()}));
    };
    Result<std::vector<std::string>> read_names = schema_of(input.local_path);
    if (!read_names.ok()) {
      unreadable(read_names.error());
      continue;
    }
    std::vector<std::string> names = std::move(read_names).value();
    std::vector<std::string> kept;
    for (const std::string& name : names) {
      if (declared_names.count(normalize_optional(name, strategy))) kept.push_back(name);
    }
    std::optional<std::vector<std::string>> projection;
    // With columns id, name, note and only id declared, kept has 1 of 3 names and the projection
    // is set. With none declared it stays unset, so the file is read whole instead of with an
    // empty column list.
    if (!kept.empty() && kept.size() != names.size()) projection = kept;
    Result<Frame> read = read_file(input.local_path, projection);
    if (!read.ok()) {
      unreadable(read.error());
      continue;
    }
    Frame frame = std::move(read).value();
    // The schema must list just the columns that were read: build_typed_frame fails on a schema
    // name that the frame lacks, so the full name list would not do after a projection.
    VAYL_ASSIGN_OR_RETURN(ReadSchema schema, input_dtype_schema(projection ? *projection : names, declared, strategy));
    std::optional<Frame> raw;
    if (keep_raw) {
      VAYL_ASSIGN_OR_RETURN(raw, raw_text_frame(frame));
    }
    VAYL_ASSIGN_OR_RETURN(Frame typed, build_typed_frame(frame, schema));
    VAYL_ASSIGN_OR_RETURN(ReadOutput out, finalize_read_output(input, std::move(raw), std::move(typed), strategy));
    outputs.push_back(std::move(out));
  }
  return outputs;
}

}  // namespace vayl
