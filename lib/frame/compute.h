// Whole-column kernels over Column and Frame. Each returns new columns (inputs are never
// changed); each runs in parallel over columns or row chunks on the shared arena
// (lib/base/parallel.h). None throws; bad arguments give an Error.
//
// The text forms written by cast_to_text and value_to_text, and the texts accepted by the
// non-strict casts from text, are documented in lib/frame/README.md. They are the system-wide
// rendering of typed values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "lib/base/result.h"
#include "lib/frame/column.h"
#include "lib/frame/frame.h"

namespace vayl::frame {

// ---- casts ----

// Non-strict cast: a value that does not convert becomes null (never an error). Supported:
// every type to Text; Text to every scalar type; numeric to numeric (out of range -> null,
// float -> int truncates toward zero, NaN -> null); Boolean <-> integers; Date <-> Datetime;
// Datetime unit/time-zone changes; Null to anything (all nulls). Unsupported pairs are an Error.
Result<Column> cast(const Column& column, const DataType& target);

// Text form of every value; nulls stay null.
Column cast_to_text(const Column& column);

// Text form of one value, nullopt for null.
std::optional<std::string> value_to_text(const Column& column, int64_t row);
// Appends the text form of one value to `out` (no allocation beyond out's growth, except for
// Binary values that are not valid UTF-8); false, with `out` unchanged, for null.
bool append_value_text(const Column& column, int64_t row, std::string& out);

// Per-row flag: true where `input` is not null and `cast` is null (a value that failed to convert).
std::vector<uint8_t> cast_failures(const Column& input, const Column& cast);

// The single-value parsers behind the casts from text (nullopt when the text does not convert).
std::optional<bool> parse_bool(std::string_view text);
std::optional<int64_t> parse_int64(std::string_view text);
std::optional<uint64_t> parse_uint64(std::string_view text);
std::optional<double> parse_float64(std::string_view text);
std::optional<float> parse_float32(std::string_view text);  // rounded once, straight to float
std::optional<int32_t> parse_date(std::string_view text);             // days since epoch
std::optional<int64_t> parse_time(std::string_view text);             // ns since midnight
std::optional<int64_t> parse_datetime(std::string_view text, TimeUnit unit);  // naive/UTC
std::optional<int128> parse_decimal(std::string_view text, uint8_t precision, uint8_t scale);

// Text forms of single values.
std::string format_float64(double v);   // shortest round trip, ".0" on whole values
std::string format_float32(float v);    // the same layout, shortest digits for a float
// The shortest round-trip digits without exponent and without a decimal point on whole values
// (3.0 -> "3", 1e21 -> "1" and 21 zeros, 1e-7 -> "0.0000001"); infinities and NaN as above.
std::string format_plain_decimal(double v);
std::string format_plain_decimal(float v);
std::string format_date(int32_t days);  // YYYY-MM-DD
std::string format_time(int64_t ns);    // HH:MM:SS[.fraction]
std::string format_datetime(int64_t value, TimeUnit unit);  // YYYY-MM-DD HH:MM:SS[.fraction]
std::string format_decimal(int128 unscaled, uint8_t scale);

// ---- selection ----

// Rows where mask[i] != 0, in order. A mask shorter than the column drops the rows beyond it; a
// longer one is read only up to the column's length.
Column filter(const Column& column, std::span<const uint8_t> mask);
Frame filter(const Frame& frame, std::span<const uint8_t> mask);

// Rows [from, from + rows) of a frame, kept one after another.
struct RowRun {
  int64_t from = 0;
  int64_t rows = 0;
};
// The runs of rows where mask[i] != 0, in order, none empty; `kept` gets the rows they hold.
std::vector<RowRun> mask_runs(std::span<const uint8_t> mask, int64_t* kept);
// The rows of `runs` (in order, disjoint, inside the frame, none empty), copied run by run:
// filter(frame, mask) of the mask whose runs they are.
Frame gather(const Frame& frame, std::span<const RowRun> runs);
// gather(frame, runs).estimated_size() without building the frame (the same as filter()'s of
// the mask whose runs they are): what a caller that hands the runs on uncopied counts for them.
int64_t estimated_size_of_runs(const Frame& frame, std::span<const RowRun> runs);

// filter(frame, mask) and filter(frame, the mask negated), from one pass over the mask, the columns
// of both built side by side on the shared pool. A mask shorter than the frame puts the rows
// beyond it in `rest`.
struct FramePartition {
  Frame selected;
  Frame rest;
};
FramePartition partition(const Frame& frame, std::span<const uint8_t> mask);

// Rows at the given indices, in that order; index -1 gives a null row (as does any other index
// outside [0, length), which is never read).
Column take(const Column& column, std::span<const int64_t> indices);
Frame take(const Frame& frame, std::span<const int64_t> indices);

// Rows [offset, offset + length) clamped to the column. Without a copy of the values or text
// bytes: the slice shows the column's buffers (and keeps them alive); only its bitmaps and text
// offsets are its own.
Column slice(const Column& column, int64_t offset, int64_t length);
Frame slice(const Frame& frame, int64_t offset, int64_t length);

// ---- combination ----

// Concatenates columns of one type. Fails when the types differ.
Result<Column> concat(const std::vector<Column>& columns);

// Concatenates frames aligned by column name: the result has the union of names in first-seen
// order; a frame lacking a column contributes nulls. Where a name has different types in
// different frames the types are unified when that loses nothing (see unify_types); otherwise it
// fails with "column {name} has type {a} in one frame and {b} in another".
Result<Frame> concat_by_name(const std::vector<Frame>& frames);

// Appends the rows of frames that have the same column names, in the same order, with the same
// types. An empty list gives an empty frame; one frame is returned unchanged.
Result<Frame> concat_rows(const std::vector<Frame>& frames);

// The type that holds every value of both types without loss, or nullopt: equal types; Null with
// anything; integers of one signedness (the wider); signed with unsigned (a signed type twice as
// wide as the unsigned one, none for uint64); float32 with float64; floats with integers of up to
// 32 bits (float64; float32 with integers of up to 16 bits).
std::optional<DataType> unify_types(const DataType& a, const DataType& b);

// ---- inspection ----

// Row hashes over the given columns (all columns when empty), equal rows giving equal hashes and
// nulls hashing apart from every value. Deterministic within one build. Fails on unknown names.
Result<std::vector<uint64_t>> hash_rows(const Frame& frame, const std::vector<std::string>& columns = {});

// True when row i of a equals row j of b (same type required; null equals null).
bool values_equal(const Column& a, int64_t i, const Column& b, int64_t j);

// True when the columns have the same type, length, validity and values.
bool columns_equal(const Column& a, const Column& b);

// Per-row null flags (1 = null).
std::vector<uint8_t> null_mask(const Column& column);

// Per-row flags of a boolean column for filter(): 1 where the value is true, 0 where it is false
// or null. REQUIRES: the column is Boolean (any other type gives all zeros).
std::vector<uint8_t> bool_mask(const Column& column);

}  // namespace vayl::frame
