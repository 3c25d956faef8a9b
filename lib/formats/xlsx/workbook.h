// XlsxWorkbook: the worksheets of an Office Open XML workbook (.xlsx) and the cells of one sheet.
//
// Opening reads the package relationships, the workbook part (sheet names in workbook order) and
// the workbook relationships; read_sheet then reads the shared strings, the cell styles and the
// one worksheet asked for. Parts are streamed out of the ZIP container through the XML parser
// (lib/formats/xml): document type declarations are refused, nesting and every part's
// decompressed size are bounded (XlsxLimits), and so are the number of shared strings and the
// used range's cell count. Elements are matched by local name, so transitional and strict
// workbooks read alike.
//
// Cells (XlsxCellKind): a shared or inline string, or the cached result of a string formula, is
// Text; a number is Number, or DateTime when its cell style has a date or time number format
// (built-in formats 14-22, 27-36, 45-47, 50-58, or a format code with date or time letters
// outside quotes, escapes and brackets); t="b" is Boolean, t="e" is Error with the error text,
// t="d" is IsoText (the ISO 8601 text as stored). Numbers follow the frame's float rule (a
// finite text beyond the double range is an infinity); NaN is refused. Cells without a value (no <v>, no inline
// string) are not stored and do not count into the used range.
//
// Threading: a workbook is used by one thread at a time; a read XlsxRange is an immutable value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace vayl::xlsx {

struct XlsxLimits {
  uint64_t max_part_bytes = uint64_t(1) << 30;  // decompressed bytes of any one part
  size_t max_depth = 128;                      // element nesting within a part
  uint64_t max_shared_strings = uint64_t(1) << 24;
  uint64_t max_range_cells = uint64_t(1) << 28;  // used-range height x width
};

enum class XlsxCellKind : uint8_t { Text, Number, DateTime, Boolean, Error, IsoText };

// One cell with a value. `text` for Text, Error and IsoText; `number` for Number and DateTime
// (the stored serial day number for dates); `boolean` for Boolean.
struct XlsxCell {
  XlsxCellKind kind = XlsxCellKind::Text;
  std::string_view text;
  double number = 0;
  bool boolean = false;
};

// The used range of a sheet: the rectangle from the first to the last row and column that hold a
// cell with a value. Positions are relative to its top-left corner.
class XlsxRange {
 public:
  uint32_t first_row() const { return first_row_; }     // sheet row, counting from 0
  uint32_t first_column() const { return first_col_; }  // sheet column, counting from 0 (A = 0)
  uint32_t height() const { return height_; }
  uint32_t width() const { return width_; }
  bool empty() const { return cells_.empty(); }
  // Whether the workbook counts serial day numbers from 1904-01-01 (workbookPr date1904).
  bool date1904() const { return date1904_; }

  // The workbook's shared strings, held by every range read from it (internal storage).
  struct Pool;

  // The cell at (row, column) relative to the corner, or nothing when it has no value.
  std::optional<XlsxCell> cell(uint32_t row, uint32_t column) const;
  // The cells of row `row` with values, by ascending column: calls f(column, cell).
  template <class F>
  void for_each_in_row(uint32_t row, F&& f) const {
    for (size_t i = lower_bound(row, 0); i < cells_.size() && cells_[i].row == row; ++i) f(cells_[i].col, view(i));
  }

 private:
  friend class SheetBuilder;
  struct Stored {
    uint32_t row = 0, col = 0;  // relative once the range is finished
    XlsxCellKind kind = XlsxCellKind::Text;
    bool shared = false;  // text lies in the shared-string pool
    uint32_t length = 0;
    uint64_t payload = 0;  // text offset, double bits or boolean
  };
  size_t lower_bound(uint32_t row, uint32_t col) const;
  XlsxCell view(size_t i) const;

  friend class XlsxWorkbook;
  uint32_t first_row_ = 0, first_col_ = 0, height_ = 0, width_ = 0;
  bool date1904_ = false;
  std::vector<Stored> cells_;  // sorted by (row, col), positions unique
  std::string texts_;
  std::shared_ptr<const Pool> shared_;
};

class XlsxWorkbook {
 public:
  // Opens the archive and reads the workbook's sheet list. The error's text describes the
  // problem (libzip's text for a damaged container).
  static Result<XlsxWorkbook> open(const std::filesystem::path& path, XlsxLimits limits = {});

  XlsxWorkbook(XlsxWorkbook&&) noexcept;
  XlsxWorkbook& operator=(XlsxWorkbook&&) noexcept;
  ~XlsxWorkbook();

  // Sheet names in workbook order.
  const std::vector<std::string>& sheet_names() const;
  // Whether the workbook uses the 1904 date system.
  bool date1904() const;

  // The used range of the named sheet (one of sheet_names()).
  Result<XlsxRange> read_sheet(std::string_view name) const;

 private:
  struct Impl;
  explicit XlsxWorkbook(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The instant of a serial day number (a DateTime cell's number) as microseconds since
// 1970-01-01T00:00:00, rounded to the microsecond: in the 1900 system day 1 is 1900-01-01 and day
// 60 the non-existent 1900-02-29 (nothing), in the 1904 system day 0 is 1904-01-01. Nothing for
// negative serials and for serials after 9999-12-31.
std::optional<int64_t> serial_to_unix_micros(double serial, bool date1904);

// Whether a number format (its id and, for custom formats, its code) shows a date or a time.
bool is_date_number_format(uint32_t format_id, std::string_view format_code);

}  // namespace vayl::xlsx
