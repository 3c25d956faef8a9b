// Small record batches and table read-backs for the Delta library tests: nullable int64 and text
// columns, a batch of named columns, and every row of a table's latest snapshot as sorted text.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/object_store.h"
#include "lib/frame/column.h"
#include "lib/frame/compute.h"
#include "lib/tables/common/record_batch.h"
#include "lib/tables/delta/scan.h"
#include "lib/tables/delta/snapshot.h"

namespace vayl::delta::testing {

inline frame::Column ints(const std::vector<std::optional<int64_t>>& v) {
  frame::ColumnBuilder b(frame::DataType::int64());
  for (const auto& x : v) x ? b.append_value<int64_t>(*x) : b.append_null();
  return b.finish();
}

inline frame::Column texts(const std::vector<std::optional<std::string>>& v) {
  frame::ColumnBuilder b(frame::DataType::text());
  for (const auto& x : v) x ? b.append_text(*x) : b.append_null();
  return b.finish();
}

// The columns in order, each a field of its own type; rows from the first column.
inline tables::RecordBatch batch(std::vector<std::pair<std::string, frame::Column>> cols) {
  std::vector<tables::Field> fields;
  std::vector<frame::Column> columns;
  for (auto& [name, c] : cols) {
    fields.push_back(tables::Field{name, c.type()});
    columns.push_back(std::move(c));
  }
  int64_t rows = columns.empty() ? 0 : columns[0].length();
  return tables::RecordBatch::make(tables::Schema(std::move(fields)), std::move(columns), rows).value();
}

// Every row of the table as "v1|v2|..." over `columns` ("null" for nulls), sorted.
inline std::vector<std::string> table_rows(const ObjectStore& store, const std::vector<std::string>& columns) {
  auto snap = load_snapshot(store);
  EXPECT_TRUE(snap.ok()) << snap.error().display();
  EXPECT_TRUE(snap.value().has_value());
  auto batches = scan_table(store, **snap, columns);
  EXPECT_TRUE(batches.ok()) << batches.error().display();
  std::vector<std::string> out;
  for (const tables::RecordBatch& b : batches.value()) {
    for (int64_t r = 0; r < b.num_rows(); ++r) {
      std::string row;
      for (size_t c = 0; c < b.num_columns(); ++c) {
        if (c > 0) row += '|';
        row += frame::value_to_text(b.column(c), r).value_or("null");
      }
      out.push_back(row);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vayl::delta::testing
