// Frame: an ordered list of uniquely named columns of equal length.
//
// Copying a Frame is cheap (columns share buffers). Mutating operations change the frame itself
// and report bad arguments (unknown names, duplicate names, wrong lengths) as errors; nothing is
// changed when an operation fails. Not thread-safe for mutation; concurrent reads are fine.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/frame/column.h"

namespace vayl::frame {

class Frame {
 public:
  Frame() = default;
  // REQUIRES: names.size() == columns.size(); unique names; equal lengths. See make().
  Frame(std::vector<std::string> names, std::vector<Column> columns);
  // Checked construction.
  static Result<Frame> make(std::vector<std::string> names, std::vector<Column> columns);
  // An empty frame with `rows` rows and no columns (a row count without data).
  static Frame with_rows(int64_t rows);

  int64_t num_rows() const { return rows_; }
  size_t num_columns() const { return columns_.size(); }
  const std::vector<std::string>& names() const { return names_; }
  const std::vector<Column>& columns() const { return columns_; }
  const std::string& name(size_t i) const { return names_[i]; }
  const Column& column(size_t i) const { return columns_[i]; }
  std::optional<size_t> index_of(std::string_view name) const;
  // nullptr when absent.
  const Column* find(std::string_view name) const;

  // Adds a column at the end. Fails on a duplicate name or a length that differs from num_rows()
  // (the first column of an empty frame sets num_rows()).
  Status add_column(std::string name, Column column);
  // Replaces the column of that name, keeping its position. Fails when absent or wrong length.
  Status replace_column(std::string_view name, Column column);
  // Adds or replaces.
  Status set_column(std::string name, Column column);
  // Removes the named column; absent names are ignored.
  void drop_column(std::string_view name);
  // Renames every column: new_names.size() == num_columns(), new names unique.
  Status rename_all(std::vector<std::string> new_names);
  // Renames one column. Fails when absent or when the new name is taken by another column.
  Status rename(std::string_view from, std::string to);
  // A frame of the named columns in that order. Fails naming the first absent column.
  Result<Frame> select(const std::vector<std::string>& names) const;

  // Sum of the columns' estimated sizes.
  int64_t estimated_size() const;

 private:
  std::vector<std::string> names_;
  std::vector<Column> columns_;
  int64_t rows_ = 0;
};

}  // namespace vayl::frame
