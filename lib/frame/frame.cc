/*
 * Keeps named columns of one length in two parallel vectors, where position i of each describes
 * the same column. Lookups by name go through index_of, a linear search, and the editing methods
 * build on it. Calls that can fail finish their checks before they touch the frame, so an Error
 * leaves it unchanged.
 */
#include "lib/frame/frame.h"

#include <fmt/format.h>

#include <unordered_set>

namespace vayl::frame {
namespace {

Status check_unique(const std::vector<std::string>& names) {
  std::unordered_set<std::string_view> seen;
  for (const auto& n : names) {
    if (!seen.insert(n).second) return Error::message(fmt::format("duplicate column name: {}", n));
  }
  return ok_status();
}

}  // namespace

Frame::Frame(std::vector<std::string> names, std::vector<Column> columns)
    : names_(std::move(names)), columns_(std::move(columns)) {
  // Nothing is checked here; make() verifies counts, names and lengths before it gets this far.
  rows_ = columns_.empty() ? 0 : columns_[0].length();
}

Result<Frame> Frame::make(std::vector<std::string> names, std::vector<Column> columns) {
  // Comes first because the loop below indexes names by column position.
  if (names.size() != columns.size()) {
    return Error::message(fmt::format("frame has {} names for {} columns", names.size(),
                                      columns.size()));
  }
  VAYL_TRY(check_unique(names));
  for (size_t i = 1; i < columns.size(); ++i) {
    if (columns[i].length() != columns[0].length()) {
      return Error::message(fmt::format("column {} has {} rows, expected {}", names[i],
                                        columns[i].length(), columns[0].length()));
    }
  }
  return Frame(std::move(names), std::move(columns));
}

Frame Frame::with_rows(int64_t rows) {
  Frame f;
  f.rows_ = rows < 0 ? 0 : rows;
  return f;
}

std::optional<size_t> Frame::index_of(std::string_view name) const {
  for (size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return i;
  }
  return std::nullopt;
}

// The pointer aims into columns_, so adding or dropping a column can invalidate it.
const Column* Frame::find(std::string_view name) const {
  auto i = index_of(name);
  return i ? &columns_[*i] : nullptr;
}

Status Frame::add_column(std::string name, Column column) {
  if (index_of(name)) return Error::message(fmt::format("duplicate column name: {}", name));
  // Only a frame with no columns and no rows takes its length from the new column. One from
  // with_rows(5) refuses a column of 3 rows.
  if (columns_.empty() && rows_ == 0) {
    rows_ = column.length();
  } else if (column.length() != rows_) {
    return Error::message(fmt::format("column {} has {} rows, expected {}", name, column.length(),
                                      rows_));
  }
  names_.push_back(std::move(name));
  columns_.push_back(std::move(column));
  return ok_status();
}

Status Frame::replace_column(std::string_view name, Column column) {
  auto i = index_of(name);
  if (!i) return Error::message(fmt::format("column not found: {}", name));
  if (column.length() != rows_) {
    return Error::message(fmt::format("column {} has {} rows, expected {}", name, column.length(),
                                      rows_));
  }
  columns_[*i] = std::move(column);
  return ok_status();
}

Status Frame::set_column(std::string name, Column column) {
  if (index_of(name)) return replace_column(name, std::move(column));
  return add_column(std::move(name), std::move(column));
}

// rows_ stays even when the last column goes, so a later add_column must match it unless it is 0.
// An unknown name is ignored.
void Frame::drop_column(std::string_view name) {
  auto i = index_of(name);
  if (!i) return;
  names_.erase(names_.begin() + std::ptrdiff_t(*i));
  columns_.erase(columns_.begin() + std::ptrdiff_t(*i));
}

Status Frame::rename_all(std::vector<std::string> new_names) {
  if (new_names.size() != names_.size()) {
    return Error::message(fmt::format("rename needs {} names, got {}", names_.size(),
                                      new_names.size()));
  }
  // The new names are checked as a whole, so a and b can become b and a, which single rename calls
  // would reject midway.
  VAYL_TRY(check_unique(new_names));
  names_ = std::move(new_names);
  return ok_status();
}

Status Frame::rename(std::string_view from, std::string to) {
  auto i = index_of(from);
  if (!i) return Error::message(fmt::format("column not found: {}", from));
  auto j = index_of(to);
  // Renaming a column to its present name is allowed, since the match found is the column itself.
  if (j && *j != *i) return Error::message(fmt::format("duplicate column name: {}", to));
  names_[*i] = std::move(to);
  return ok_status();
}

Result<Frame> Frame::select(const std::vector<std::string>& names) const {
  VAYL_TRY(check_unique(names));
  // Starting from the row count keeps it even for an empty name list. The copied columns share
  // their buffers with this frame.
  Frame out = with_rows(rows_);
  for (const auto& n : names) {
    auto i = index_of(n);
    if (!i) return Error::message(fmt::format("column not found: {}", n));
    out.names_.push_back(n);
    out.columns_.push_back(columns_[*i]);
  }
  return out;
}

int64_t Frame::estimated_size() const {
  int64_t n = 0;
  for (const auto& c : columns_) n += c.estimated_size();
  return n;
}

}  // namespace vayl::frame
