// Helpers for the morsel-read tests: an input read in morsels, compared with the whole-file read
// of the same input (rows, column names and types, raw texts, or the FileReadError).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "engine/io/read/input_adapter.h"
#include "engine/io/read/morsel_read.h"
#include "engine/io/read/read_output.h"
#include "tests/engine/io/read/read_test_util.h"

namespace vayl::testing_read {

// A frame's column names, types and cells, so that morsels put end to end compare with one frame.
struct FrameCells {
  std::vector<std::string> names;
  std::vector<std::string> types;
  std::vector<Cells> columns;
  bool operator==(const FrameCells&) const = default;

  void append(const frame::Frame& f) {
    if (names.empty() && columns.empty()) {
      names = f.names();
      for (const auto& c : f.columns()) types.push_back(c.type().to_string());
      columns.resize(f.num_columns());
    }
    EXPECT_EQ(f.names(), names);
    for (size_t i = 0; i < f.num_columns() && i < columns.size(); ++i) {
      EXPECT_EQ(f.column(i).type().to_string(), types[i]) << names[i];
      Cells c = cells(f, f.name(i));
      columns[i].insert(columns[i].end(), c.begin(), c.end());
    }
  }
};

inline void PrintTo(const FrameCells& f, std::ostream* os) {
  *os << ::testing::PrintToString(f.names) << " " << ::testing::PrintToString(f.types) << " "
      << ::testing::PrintToString(f.columns);
}

struct ReadCells {
  std::optional<FileReadError> error;
  FrameCells typed;
  std::optional<FrameCells> raw;
  size_t morsels = 0;
};

// The input's column names from read_input_columns, or nullopt when it fails (the reads then find
// the failure themselves).
inline std::optional<std::vector<std::string>> probed_names(const InputAdapter& adapter, const SourceConfig& src,
                                                            const LocalInputFile& input,
                                                            const std::vector<ColumnConfig>& declared) {
  InputColumns names = adapter.read_input_columns(src, input, declared);
  if (std::holds_alternative<FileReadError>(names)) return std::nullopt;
  return std::get<std::vector<std::string>>(names);
}

// The whole-file read of one input as the pipeline calls it, with `names` from read_input_columns.
inline ReadCells whole_read(const InputAdapter& adapter, const SourceConfig& src, const LocalInputFile& input,
                            const std::vector<ColumnConfig>& declared, const std::optional<std::string>& strategy,
                            bool keep_raw, const std::optional<std::vector<std::string>>& names) {
  ReadCells out;
  auto read = adapter.read_inputs_with_columns(src, {input}, declared, strategy, keep_raw, names);
  EXPECT_TRUE(read.ok()) << read.error().display();
  if (!read.ok() || read->size() != 1) return out;
  if (const ReadOutput::Failed* failed = read->front().as_failed()) {
    out.error = failed->error;
    return out;
  }
  const ReadOutput::Read& r = *read->front().as_read();
  out.typed.append(r.typed);
  if (r.raw) {
    out.raw.emplace();
    out.raw->append(*r.raw);
  }
  out.morsels = 1;
  return out;
}

// The same input read in morsels; first_row is checked against the rows delivered before.
inline ReadCells morsel_read(const InputAdapter& adapter, const SourceConfig& src, const LocalInputFile& input,
                             const std::vector<ColumnConfig>& declared, const std::optional<std::string>& strategy,
                             bool keep_raw, const MorselOptions& options,
                             const std::optional<std::vector<std::string>>& names) {
  ReadCells out;
  uint64_t rows = 0;
  auto result = adapter.read_input_morsels(src, input, declared, strategy, keep_raw, names, options, [&](Morsel m) {
    EXPECT_EQ(m.first_row, rows);
    rows += uint64_t(m.typed.num_rows());
    EXPECT_EQ(m.raw.has_value(), keep_raw);
    if (m.raw) {
      EXPECT_EQ(m.raw->num_rows(), m.typed.num_rows());
      if (!out.raw) out.raw.emplace();
      out.raw->append(*m.raw);
    }
    out.typed.append(m.typed);
    ++out.morsels;
    return ok_status();
  });
  EXPECT_TRUE(result.ok()) << result.error().display();
  if (result.ok() && result->has_value()) {
    out.error = **result;
    out.typed = {};
    out.raw.reset();
  }
  return out;
}

// The sparse raw frame a morsel read that flags failed casts itself delivers, from the whole
// read's raw and typed frames: a raw column of a non-text typed column keeps its text only where
// the cast failed (raw valid, typed null); one of a text typed column is kept; one the typed frame
// does not hold is all null.
inline FrameCells sparse_raw(const FrameCells& raw, const FrameCells& typed) {
  FrameCells out = raw;
  for (size_t i = 0; i < out.names.size(); ++i) {
    auto at = std::find(typed.names.begin(), typed.names.end(), out.names[i]);
    Cells& column = out.columns[i];
    if (at == typed.names.end()) {
      column.assign(column.size(), std::nullopt);
      continue;
    }
    const size_t t = size_t(at - typed.names.begin());
    if (typed.types[t] == "text") continue;
    for (size_t r = 0; r < column.size(); ++r) {
      if (typed.columns[t][r]) column[r].reset();
    }
  }
  return out;
}

// Morsel sizes that put boundaries everywhere in a small input, and some that do not.
inline const std::vector<uint64_t>& morsel_sizes() {
  static const std::vector<uint64_t> sizes = {1, 2, 3, 7, 16, 61, 256, 4096, kDefaultMorselBytes};
  return sizes;
}

// Every morsel size, with one and with three morsels in flight, gives the whole read's result
// (with `sparse`, its raw frame as sparse_raw makes it).
// Returns the most morsels one read delivered (so a test can see that boundaries were crossed).
inline size_t expect_morsels_match_whole(const InputAdapter& adapter, const SourceConfig& src,
                                         const std::filesystem::path& path, const std::vector<ColumnConfig>& declared,
                                         const std::optional<std::string>& strategy = std::nullopt,
                                         bool keep_raw = true, bool sparse = false) {
  const LocalInputFile input = local_input(path);
  const std::optional<std::vector<std::string>> names = probed_names(adapter, src, input, declared);
  ReadCells whole = whole_read(adapter, src, input, declared, strategy, keep_raw, names);
  if (sparse && whole.raw) whole.raw = sparse_raw(*whole.raw, whole.typed);
  size_t most = 0;
  for (uint64_t bytes : morsel_sizes()) {
    for (size_t in_flight : {size_t(1), size_t(3)}) {
      SCOPED_TRACE(::testing::Message() << path.filename().string() << " morsel bytes " << bytes << " in flight "
                                        << in_flight);
      MorselOptions options;
      options.target_bytes = bytes;
      options.max_in_flight = in_flight;
      // With one in flight the names of read_input_columns are passed, as the pipeline does.
      ReadCells got = morsel_read(adapter, src, input, declared, strategy, keep_raw, options,
                                  in_flight == 1 ? names : std::nullopt);
      EXPECT_EQ(got.error, whole.error);
      EXPECT_EQ(got.typed, whole.typed);
      EXPECT_EQ(got.raw, whole.raw);
      most = std::max(most, got.morsels);
    }
  }
  return most;
}

}  // namespace vayl::testing_read
