/*
 * Reads XLSX workbooks: finds the parts of the ZIP package through their relationships and turns a
 * worksheet's XML into a sparse, sorted range of typed cells. Opening a workbook parses only
 * relationships and the sheet list; each read_sheet call then parses shared strings, styles and
 * the sheet, in that order, because cells are resolved as they end. The SAX handlers collect state
 * from element events and stop the parse by returning a message. A finished range owns its texts
 * and shares the string pool, so it does not need the workbook. Date serials stay plain numbers
 * until serial_to_unix_micros converts them.
 */
#include "lib/formats/xlsx/workbook.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <unordered_map>

#include "lib/formats/xlsx/zip_archive.h"
#include "lib/formats/xml/sax.h"
#include "lib/frame/compute.h"

namespace vayl::xlsx {

namespace {

// Sizes of the sheet grid; positions in this code count from 0, so the last column is 16383.
constexpr uint32_t kMaxColumns = 16384;   // XFD
constexpr uint32_t kMaxRows = 1048576;

using xml::XmlAttributes;
using xml::XmlName;
using xml::XmlStop;

// Parses one part of the package with `handler`.
Status parse_part(const ZipArchive& zip, std::string_view part, xml::XmlSaxHandler& handler, const XlsxLimits& limits) {
  xml::XmlLimits xml_limits;
  xml_limits.max_depth = limits.max_depth;
  xml::XmlSaxParser parser(handler, xml_limits, false);
  // The part is fed to the parser in chunks as it is unpacked. A parse failure is returned with
  // the part's name in front and ends the streaming; nullopt asks for more.
  return zip.stream(part, limits.max_part_bytes, [&](std::string_view chunk, bool last) -> std::optional<std::string> {
    if (auto failure = parser.feed(chunk, last)) return fmt::format("{}: {}", part, failure->message);
    return std::nullopt;
  });
}

std::optional<uint64_t> parse_unsigned(std::string_view text) {
  uint64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be digits: "12a" leaves characters over, "-1" and " 1" do not parse, and a
  // value beyond 64 bits reports an error.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The part name a relationship target names, from the folder of the part that holds it.
std::string resolve_target(std::string_view base_dir, std::string_view target) {
  // A leading slash means a path from the package root; otherwise base_dir must end in a slash, as
  // folder_of returns it. "xl/" with "../custom/a.xml" gives "custom/a.xml".
  std::string joined = !target.empty() && target.front() == '/' ? std::string(target.substr(1))
                                                                : std::string(base_dir) + std::string(target);
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i <= joined.size(); ++i) {
    // The loop runs one step past the end so that the last piece, which no slash follows, is taken
    // too.
    if (i == joined.size() || joined[i] == '/') {
      std::string piece = joined.substr(start, i - start);
      start = i + 1;
      if (piece.empty() || piece == ".") continue;
      if (piece == "..") {
        // A ".." at the root is dropped, so the result cannot climb out of the package.
        if (!parts.empty()) parts.pop_back();
        continue;
      }
      parts.push_back(std::move(piece));
    }
  }
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// Keeps the trailing slash: "xl/workbook.xml" gives "xl/", and a part at the root gives an empty
// string.
std::string folder_of(std::string_view part) {
  size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

// Relationships of a part lie in a _rels folder beside it: "xl/workbook.xml" has
// "xl/_rels/workbook.xml.rels".
std::string rels_part_of(std::string_view part) {
  size_t slash = part.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : part.substr(0, slash + 1);
  std::string_view file = slash == std::string_view::npos ? part : part.substr(slash + 1);
  return std::string(dir) + "_rels/" + std::string(file) + ".rels";
}

struct Relationship {
  std::string id, type, target;
};

class RelationshipsHandler final : public xml::XmlSaxHandler {
 public:
  XmlStop start_element(XmlName name, const XmlAttributes& a) override {
    if (name.local != "Relationship") return std::nullopt;
    const char* mode = a.find("TargetMode");
    // External targets lie outside the package and cannot be resolved to a part name.
    if (mode != nullptr && std::string_view(mode) == "External") return std::nullopt;
    const char* id = a.find("Id");
    const char* type = a.find("Type");
    const char* target = a.find("Target");
    // An entry that lacks one of the three attributes is skipped without failing the parse.
    if (id != nullptr && type != nullptr && target != nullptr) rels.push_back({id, type, target});
    return std::nullopt;
  }
  XmlStop end_element(XmlName) override { return std::nullopt; }
  XmlStop characters(std::string_view) override { return std::nullopt; }
  std::vector<Relationship> rels;
};

struct SheetEntry {
  std::string name;
  std::string rel_id;
};

// Collects the sheets in document order, which open relies on when it has to number a sheet's part
// itself.
class WorkbookHandler final : public xml::XmlSaxHandler {
 public:
  XmlStop start_element(XmlName name, const XmlAttributes& a) override {
    if (name.local == "workbookPr") {
      const char* flag = a.find("date1904");
      // An absent flag, or any other text, means the 1900 date system.
      date1904 = flag != nullptr && (std::string_view(flag) == "1" || std::string_view(flag) == "true");
      return std::nullopt;
    }
    if (name.local != "sheet") return std::nullopt;
    const char* sheet_name = a.find("name");
    if (sheet_name == nullptr) return "sheet without name";
    SheetEntry entry{sheet_name, {}};
    // r:id lives in the relationships namespace.
    for (size_t i = 0, n = a.size(); i < n; ++i) {
      XmlName attr = a.name(i);
      // Any non-empty namespace is accepted, so the prefix and the exact namespace URI do not
      // matter. An attribute without a namespace is not taken for the relationship id.
      if (!attr.ns.empty() && attr.local == "id") entry.rel_id = std::string(a.value(i));
    }
    sheets.push_back(std::move(entry));
    return std::nullopt;
  }
  XmlStop end_element(XmlName) override { return std::nullopt; }
  XmlStop characters(std::string_view) override { return std::nullopt; }
  std::vector<SheetEntry> sheets;
  bool date1904 = false;
};

}  // namespace

// All shared strings in one buffer. The strings "ab", "" and "c" give chars "abc" and offsets 0,
// 2, 2, 3; the leading 0 lets every string, the first included, be cut out by two neighbouring
// offsets.
struct XlsxRange::Pool {
  std::string chars;
  std::vector<uint64_t> offsets{0};  // string i is chars[offsets[i], offsets[i + 1])
  size_t size() const { return offsets.size() - 1; }
};

namespace {

// Shared strings: each <si> is one string, the text of its <t> elements outside phonetic runs.
class SharedStringsHandler final : public xml::XmlSaxHandler {
 public:
  SharedStringsHandler(XlsxRange::Pool& pool, uint64_t max_strings) : pool_(pool), max_(max_strings) {}
  XmlStop start_element(XmlName name, const XmlAttributes&) override {
    if (name.local == "si") {
      // Checked before the string begins, so exactly max_ strings pass and the next one stops the
      // parse.
      if (pool_.size() >= max_) return fmt::format("more than {} shared strings", max_);
      in_si_ = true;
    } else if (name.local == "rPh") {
      // A counter and not a flag, so that text is taken up again only after the outermost phonetic
      // run has closed.
      ++in_rph_;
    } else if (name.local == "t" && in_si_ && in_rph_ == 0) {
      in_t_ = true;
    }
    return std::nullopt;
  }
  XmlStop end_element(XmlName name) override {
    if (name.local == "t") {
      in_t_ = false;
    } else if (name.local == "rPh") {
      if (in_rph_ > 0) --in_rph_;
    } else if (name.local == "si" && in_si_) {
      in_si_ = false;
      // The string is closed here and not at </t>, so the several runs of a rich text join into
      // one. An <si> without text still gets its entry, which keeps later indexes right.
      pool_.offsets.push_back(pool_.chars.size());
    }
    return std::nullopt;
  }
  XmlStop characters(std::string_view text) override {
    if (in_t_) pool_.chars.append(text);
    return std::nullopt;
  }

 private:
  XlsxRange::Pool& pool_;
  uint64_t max_;
  bool in_si_ = false;
  bool in_t_ = false;
  int in_rph_ = 0;
};

// Cell styles: the number format of every cellXfs entry, and whether it shows a date or time.
class StylesHandler final : public xml::XmlSaxHandler {
 public:
  XmlStop start_element(XmlName name, const XmlAttributes& a) override {
    if (name.local == "numFmt") {
      const char* id = a.find("numFmtId");
      const char* code = a.find("formatCode");
      if (id != nullptr && code != nullptr) {
        // Codes are only stored here and looked up in date_styles, so formats and styles may come
        // in either order.
        if (auto v = parse_unsigned(id)) custom_[uint32_t(*v)] = code;
      }
    } else if (name.local == "cellXfs") {
      in_cell_xfs_ = true;
    } else if (name.local == "xf" && in_cell_xfs_) {
      const char* id = a.find("numFmtId");
      std::optional<uint64_t> v = id == nullptr ? std::optional<uint64_t>(0) : parse_unsigned(id);
      // An entry is added even when its id is missing or invalid, with 0 in its place; skipping it
      // would shift every later style index.
      xf_formats_.push_back(uint32_t(v.value_or(0)));
    }
    return std::nullopt;
  }
  XmlStop end_element(XmlName name) override {
    if (name.local == "cellXfs") in_cell_xfs_ = false;
    return std::nullopt;
  }
  XmlStop characters(std::string_view) override { return std::nullopt; }

  // Per style index: whether it is a date or time format.
  std::vector<bool> date_styles() const {
    std::vector<bool> out;
    out.reserve(xf_formats_.size());
    for (uint32_t id : xf_formats_) {
      auto it = custom_.find(id);
      out.push_back(is_date_number_format(id, it == custom_.end() ? std::string_view() : std::string_view(it->second)));
    }
    return out;
  }

 private:
  std::unordered_map<uint32_t, std::string> custom_;
  std::vector<uint32_t> xf_formats_;
  bool in_cell_xfs_ = false;
};

// "B12" -> column 1, row 11 (both from 0).
std::optional<std::pair<uint32_t, uint32_t>> parse_cell_ref(std::string_view ref) {
  size_t i = 0;
  uint64_t col = 0;
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    char c = ref[i] >= 'a' ? char(ref[i] - 'a' + 'A') : ref[i];
    // Letters are base 26 digits from 1 to 26, with no zero: "AA" is 1 * 26 + 1 = 27, which
    // becomes column 26 counted from 0.
    col = col * 26 + uint64_t(c - 'A' + 1);
    // Tested after each letter, so a long run of letters is refused before col can overflow.
    if (col > kMaxColumns) return std::nullopt;
    ++i;
  }
  if (i == 0) return std::nullopt;
  std::optional<uint64_t> row = parse_unsigned(ref.substr(i));
  // Row 0 and a reference without a row, such as "B", are refused here, as are rows past the
  // sheet's end.
  if (!row || *row == 0 || *row > kMaxRows) return std::nullopt;
  return std::make_pair(uint32_t(col - 1), uint32_t(*row - 1));
}

}  // namespace

// Reads the cells of one worksheet into an XlsxRange.
class SheetBuilder final : public xml::XmlSaxHandler {
 public:
  // date_styles is kept by reference and must outlive the builder. `shared` may be null for a
  // workbook without shared strings.
  SheetBuilder(std::shared_ptr<const XlsxRange::Pool> shared, const std::vector<bool>& date_styles,
               const XlsxLimits& limits)
      : date_styles_(date_styles), limits_(limits) {
    range_.shared_ = std::move(shared);
  }

  XmlStop start_element(XmlName name, const XmlAttributes& a) override {
    std::string_view n = name.local;
    if (n == "sheetData") {
      in_data_ = true;
    } else if (!in_data_) {
      // Nothing outside <sheetData> matters, so the same element names elsewhere in the part have
      // no effect.
      return std::nullopt;
    } else if (n == "row") {
      const char* r = a.find("r");
      if (r != nullptr) {
        std::optional<uint64_t> v = parse_unsigned(r);
        if (!v || *v == 0 || *v > kMaxRows) return fmt::format("invalid row number {}", r);
        row_ = uint32_t(*v - 1);
      } else {
        row_ = next_row_;
      }
      // A row without a number follows the one before it: after row 5 it is read as row 6.
      next_row_ = row_ + 1;
      next_col_ = 0;
    } else if (n == "c") {
      in_cell_ = true;
      // State left from the previous cell must go, or a cell without a value would take over the
      // last one's.
      has_v_ = has_is_ = false;
      value_.clear();
      inline_.clear();
      const char* r = a.find("r");
      if (r != nullptr) {
        auto ref = parse_cell_ref(r);
        if (!ref) return fmt::format("invalid cell reference {}", r);
        col_ = ref->first;
        // A cell's own reference wins over the number of the row around it, hence a variable apart
        // from row_.
        cell_row_ = ref->second;
      } else {
        if (next_col_ >= kMaxColumns) return "too many cells in a row";
        col_ = next_col_;
        cell_row_ = row_;
      }
      // A cell without a reference stands right of the one before it, so after D5 it lands in
      // column E.
      next_col_ = col_ + 1;
      const char* t = a.find("t");
      // A cell without a type attribute is a number.
      type_ = t == nullptr ? "n" : t;
      const char* s = a.find("s");
      style_ = 0;
      if (s != nullptr) {
        // An unreadable style number leaves style 0 in place and does not fail the sheet.
        if (auto v = parse_unsigned(s)) style_ = *v;
      }
    } else if (in_cell_ && n == "v") {
      in_v_ = true;
      has_v_ = true;
    } else if (in_cell_ && n == "is") {
      in_is_ = true;
      has_is_ = true;
    } else if (in_is_ && n == "rPh") {
      ++in_rph_;
    } else if (in_is_ && n == "t" && in_rph_ == 0) {
      in_t_ = true;
    }
    return std::nullopt;
  }

  XmlStop end_element(XmlName name) override {
    std::string_view n = name.local;
    if (n == "sheetData") {
      in_data_ = false;
    } else if (n == "v") {
      in_v_ = false;
    } else if (n == "t") {
      in_t_ = false;
    } else if (n == "rPh") {
      if (in_rph_ > 0) --in_rph_;
    } else if (n == "is") {
      in_is_ = false;
    } else if (n == "c" && in_cell_) {
      in_cell_ = false;
      return finish_cell();
    }
    return std::nullopt;
  }

  XmlStop characters(std::string_view text) override {
    // Only the text of <v> and of inline <t> is kept. A formula's text falls through, and the cell
    // counts by its stored result. Text may arrive in several calls, so it is appended.
    if (in_v_) {
      value_.append(text);
    } else if (in_t_) {
      inline_.append(text);
    }
    return std::nullopt;
  }

  // Ends the build: sorts if needed, merges duplicates, checks the extent and makes positions
  // relative. Call it once, after the parse, as it moves the range out. A sheet without cells
  // returns before any bounds are set.
  Result<XlsxRange> finish() {
    auto& cells = range_.cells_;
    if (cells.empty()) return std::move(range_);
    auto before = [](const XlsxRange::Stored& x, const XlsxRange::Stored& y) {
      return x.row != y.row ? x.row < y.row : x.col < y.col;
    };
    if (!sorted_) {
      // The stable sort leaves cells of one position in document order, which the merge below
      // needs to let the last one win.
      std::stable_sort(cells.begin(), cells.end(), before);
      // Of cells given twice, the later one counts.
      size_t out = 0;
      for (size_t i = 0; i < cells.size(); ++i) {
        if (out > 0 && cells[out - 1].row == cells[i].row && cells[out - 1].col == cells[i].col) {
          cells[out - 1] = cells[i];
        } else {
          // Compacts in place; `out` never passes i, so no unread cell is overwritten.
          cells[out++] = cells[i];
        }
      }
      cells.resize(out);
    }
    uint32_t min_col = UINT32_MAX, max_col = 0;
    for (const auto& c : cells) {
      min_col = std::min(min_col, c.col);
      max_col = std::max(max_col, c.col);
    }
    // Cells are in row order by now, so the ends give the row bounds, while the columns needed the
    // scan above.
    uint32_t min_row = cells.front().row, max_row = cells.back().row;
    // Computed in 64 bits: a full sheet of 1048576 by 16384 cells is 17179869184, too large for
    // 32.
    uint64_t height = uint64_t(max_row - min_row) + 1, width = uint64_t(max_col - min_col) + 1;
    // The limit is on the bounding rectangle, not on the stored cells, so two cells in far corners
    // can exceed it.
    if (height * width > limits_.max_range_cells) {
      return Error::message(fmt::format("used range of {} rows and {} columns exceeds {} cells", height, width,
                                        limits_.max_range_cells));
    }
    for (auto& c : cells) {
      // Positions become relative to the first used row and column, which are kept below.
      // Subtracting the same amount everywhere leaves the order intact for lower_bound.
      c.row -= min_row;
      c.col -= min_col;
    }
    range_.first_row_ = min_row;
    range_.first_col_ = min_col;
    range_.height_ = uint32_t(height);
    range_.width_ = uint32_t(width);
    return std::move(range_);
  }

 private:
  XmlStop add(XlsxRange::Stored stored) {
    stored.row = cell_row_;
    stored.col = col_;
    auto& cells = range_.cells_;
    if (!cells.empty() && sorted_) {
      const auto& last = cells.back();
      // An equal position clears the flag too, because finish merges duplicates only when it has
      // to sort.
      if (stored.row < last.row || (stored.row == last.row && stored.col <= last.col)) sorted_ = false;
    }
    if (cells.size() >= limits_.max_range_cells) return fmt::format("more than {} cells", limits_.max_range_cells);
    cells.push_back(stored);
    return std::nullopt;
  }

  XmlStop add_text(XlsxCellKind kind, std::string_view text) {
    XlsxRange::Stored s;
    s.kind = kind;
    // Text is stored as an offset and a length, since a pointer would dangle once texts_ grows and
    // moves.
    s.payload = range_.texts_.size();
    s.length = uint32_t(text.size());
    range_.texts_.append(text);
    return add(s);
  }

  std::string where() const {
    std::string col;
    // The reverse of parse_cell_ref, for messages: column 27 starts as c = 28, gives 'B', goes on
    // with 27 / 26 = 1, gives 'A' in front and ends as "AB".
    for (uint32_t c = col_ + 1; c > 0; c = (c - 1) / 26) col.insert(col.begin(), char('A' + (c - 1) % 26));
    return col + std::to_string(cell_row_ + 1);
  }

  XmlStop finish_cell() {
    const std::string& t = type_;
    if (t == "inlineStr") {
      // Inline strings look at <is> and ignore <v>. An empty <is> still makes a cell with empty
      // text.
      if (!has_is_) return std::nullopt;
      return add_text(XlsxCellKind::Text, inline_);
    }
    if (!has_v_) return std::nullopt;  // no value: not a cell of the range
    if (t == "s") {
      std::optional<uint64_t> index = parse_unsigned(value_);
      // Checked here so that view can index the pool without a test. Without a pool, any shared
      // string cell fails the sheet.
      if (!index || range_.shared_ == nullptr || *index >= range_.shared_->size()) {
        return fmt::format("shared string index {} out of range in cell {}", value_, where());
      }
      XlsxRange::Stored s;
      s.kind = XlsxCellKind::Text;
      s.shared = true;
      // Only the index is stored, so a string used by many cells is not copied.
      s.payload = *index;
      return add(s);
    }
    if (t == "str") return add_text(XlsxCellKind::Text, value_);
    if (t == "e") return add_text(XlsxCellKind::Error, value_);
    // ISO dates are kept as text under their own kind and not turned into a serial.
    if (t == "d") return add_text(XlsxCellKind::IsoText, value_);
    if (t == "b") {
      XlsxRange::Stored s;
      s.kind = XlsxCellKind::Boolean;
      if (value_ == "1" || value_ == "true") {
        s.payload = 1;
      } else if (value_ != "0" && value_ != "false") {
        return fmt::format("invalid boolean {} in cell {}", value_, where());
      }
      return add(s);
    }
    if (t == "n") {
      // An empty <v> in a number cell counts as no cell, whereas in a "str" cell it becomes an
      // empty text.
      if (value_.empty()) return std::nullopt;
      // The frame's float rule: a finite text beyond the double range reads as an infinity.
      std::optional<double> parsed = frame::parse_float64(value_);
      // A text that parses as NaN is refused like a malformed one, while infinities pass.
      if (!parsed || std::isnan(*parsed)) return fmt::format("invalid number {} in cell {}", value_, where());
      double number = *parsed;
      XlsxRange::Stored s;
      // Only the style tells a date from a number; the value is the same serial either way. A
      // style index beyond the list counts as no date.
      s.kind = style_ < date_styles_.size() && date_styles_[style_] ? XlsxCellKind::DateTime : XlsxCellKind::Number;
      // The double's bits travel in the integer payload, and view copies them back.
      std::memcpy(&s.payload, &number, sizeof number);
      return add(s);
    }
    return fmt::format("unknown cell type {} in cell {}", t, where());
  }

  const std::vector<bool>& date_styles_;
  XlsxLimits limits_;
  XlsxRange range_;
  // True while each added cell lies after the one before it, which spares finish the sort for a
  // sheet in normal order.
  bool sorted_ = true;
  bool in_data_ = false, in_cell_ = false, in_v_ = false, in_is_ = false, in_t_ = false;
  int in_rph_ = 0;
  bool has_v_ = false, has_is_ = false;
  // row_ belongs to the open row and cell_row_ to the open cell; the next_ values stand in when a
  // position is not given.
  uint32_t row_ = 0, next_row_ = 0, col_ = 0, next_col_ = 0, cell_row_ = 0;
  uint64_t style_ = 0;
  std::string type_, value_, inline_;
};

// Binary search by row, then column. It relies on the order that finish leaves and returns
// cells_.size() when no cell lies at or after the position.
size_t XlsxRange::lower_bound(uint32_t row, uint32_t col) const {
  auto it = std::lower_bound(cells_.begin(), cells_.end(), std::make_pair(row, col),
                             [](const Stored& s, const std::pair<uint32_t, uint32_t>& key) {
                               return s.row != key.first ? s.row < key.first : s.col < key.second;
                             });
  return size_t(it - cells_.begin());
}

// A text cell points into the range's buffer or the shared pool, so the view must not outlive the
// range. The index is not checked.
XlsxCell XlsxRange::view(size_t i) const {
  const Stored& s = cells_[i];
  XlsxCell cell;
  cell.kind = s.kind;
  switch (s.kind) {
    case XlsxCellKind::Number:
    case XlsxCellKind::DateTime:
      std::memcpy(&cell.number, &s.payload, sizeof cell.number);
      break;
    case XlsxCellKind::Boolean:
      cell.boolean = s.payload != 0;
      break;
    default:
      if (s.shared) {
        uint64_t from = shared_->offsets[s.payload];
        // The offset after the last string always exists, so payload + 1 is valid for every index
        // that finish_cell let through.
        cell.text = std::string_view(shared_->chars).substr(from, shared_->offsets[s.payload + 1] - from);
      } else {
        cell.text = std::string_view(texts_).substr(s.payload, s.length);
      }
  }
  return cell;
}

// Row and column count from the top left of the used range, not of the sheet. Gaps and positions
// outside the range both give nullopt.
std::optional<XlsxCell> XlsxRange::cell(uint32_t row, uint32_t column) const {
  size_t i = lower_bound(row, column);
  if (i == cells_.size() || cells_[i].row != row || cells_[i].col != column) return std::nullopt;
  return view(i);
}

// names and sheet_parts run in parallel: the same index gives a sheet's name and its part.
struct XlsxWorkbook::Impl {
  ZipArchive zip;
  XlsxLimits limits;
  bool date1904 = false;
  std::vector<std::string> names;
  std::vector<std::string> sheet_parts;
  std::optional<std::string> shared_strings_part;
  std::optional<std::string> styles_part;
};

XlsxWorkbook::XlsxWorkbook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete; unique_ptr needs the full type to destroy it.
XlsxWorkbook::XlsxWorkbook(XlsxWorkbook&&) noexcept = default;
XlsxWorkbook& XlsxWorkbook::operator=(XlsxWorkbook&&) noexcept = default;
XlsxWorkbook::~XlsxWorkbook() = default;

const std::vector<std::string>& XlsxWorkbook::sheet_names() const { return impl_->names; }

bool XlsxWorkbook::date1904() const { return impl_->date1904; }

Result<XlsxWorkbook> XlsxWorkbook::open(const std::filesystem::path& path, XlsxLimits limits) {
  VAYL_ASSIGN_OR_RETURN(ZipArchive zip, ZipArchive::open(path));
  // The workbook part: the package's officeDocument relationship, else the usual name.
  std::string workbook_part = "xl/workbook.xml";
  if (zip.contains("_rels/.rels")) {
    RelationshipsHandler rels;
    VAYL_TRY(parse_part(zip, "_rels/.rels", rels, limits));
    for (const Relationship& r : rels.rels) {
      // Only the end of the type URI is compared, so its stem may differ, as it does between the
      // transitional and strict forms of the format.
      if (ends_with(r.type, "/officeDocument")) {
        workbook_part = resolve_target("", r.target);
        break;
      }
    }
  }
  if (!zip.contains(workbook_part)) return Error::message(fmt::format("missing workbook part {}", workbook_part));
  WorkbookHandler workbook;
  VAYL_TRY(parse_part(zip, workbook_part, workbook, limits));

  std::string base = folder_of(workbook_part);
  std::map<std::string, std::string> targets;  // relationship id -> part
  // The archive moves into impl here, so everything below must go through impl->zip.
  auto impl = std::make_unique<Impl>(Impl{std::move(zip), limits, workbook.date1904});
  std::string rels_part = rels_part_of(workbook_part);
  if (impl->zip.contains(rels_part)) {
    RelationshipsHandler rels;
    VAYL_TRY(parse_part(impl->zip, rels_part, rels, limits));
    for (const Relationship& r : rels.rels) {
      std::string part = resolve_target(base, r.target);
      // The first relationship of a kind wins.
      if (ends_with(r.type, "/sharedStrings") && !impl->shared_strings_part) impl->shared_strings_part = part;
      if (ends_with(r.type, "/styles") && !impl->styles_part) impl->styles_part = part;
      // Must come last in the loop, as it moves `part` away. Of a repeated id, emplace keeps the
      // first target.
      targets.emplace(r.id, std::move(part));
    }
  }
  // Without a relationship, the customary name beside the workbook part is tried.
  if (!impl->shared_strings_part && impl->zip.contains(base + "sharedStrings.xml")) {
    impl->shared_strings_part = base + "sharedStrings.xml";
  }
  if (!impl->styles_part && impl->zip.contains(base + "styles.xml")) impl->styles_part = base + "styles.xml";
  for (size_t i = 0; i < workbook.sheets.size(); ++i) {
    auto it = targets.find(workbook.sheets[i].rel_id);
    impl->names.push_back(std::move(workbook.sheets[i].name));
    // A sheet whose relationship is not found gets a name by position, the second one
    // "xl/worksheets/sheet2.xml" when base is "xl/". Whether the part exists is checked only in
    // read_sheet, so one missing sheet does not keep the workbook from opening.
    impl->sheet_parts.push_back(it != targets.end() ? it->second
                                                    : fmt::format("{}worksheets/sheet{}.xml", base, i + 1));
  }
  return XlsxWorkbook(std::move(impl));
}

Result<XlsxRange> XlsxWorkbook::read_sheet(std::string_view name) const {
  // The name must match exactly, case included; of equal names the first sheet is read.
  auto found = std::find(impl_->names.begin(), impl_->names.end(), name);
  if (found == impl_->names.end()) return Error::message(fmt::format("no sheet named {}", name));
  const std::string& part = impl_->sheet_parts[size_t(found - impl_->names.begin())];
  if (!impl_->zip.contains(part)) return Error::message(fmt::format("missing part {}", part));

  std::shared_ptr<XlsxRange::Pool> shared;
  if (impl_->shared_strings_part && impl_->zip.contains(*impl_->shared_strings_part)) {
    shared = std::make_shared<XlsxRange::Pool>();
    SharedStringsHandler handler(*shared, impl_->limits.max_shared_strings);
    VAYL_TRY(parse_part(impl_->zip, *impl_->shared_strings_part, handler, impl_->limits));
  }
  // Stays empty without a styles part, and then every numeric cell reads as a plain number.
  std::vector<bool> date_styles;
  if (impl_->styles_part && impl_->zip.contains(*impl_->styles_part)) {
    StylesHandler handler;
    VAYL_TRY(parse_part(impl_->zip, *impl_->styles_part, handler, impl_->limits));
    date_styles = handler.date_styles();
  }
  // Strings and styles must be complete before this point, since the builder checks indexes and
  // picks kinds while it parses. date_styles lives until the function returns, as the builder
  // refers to it.
  SheetBuilder builder(std::move(shared), date_styles, impl_->limits);
  VAYL_TRY(parse_part(impl_->zip, part, builder, impl_->limits));
  VAYL_ASSIGN_OR_RETURN(XlsxRange range, builder.finish());
  range.date1904_ = impl_->date1904;
  return range;
}

// Built-in ids are decided by number alone, whatever the code says. Otherwise the code is searched
// for a date or time letter outside literals and brackets: "yyyy-mm" is a date at its first y,
// "0.00" is not.
bool is_date_number_format(uint32_t id, std::string_view code) {
  if ((id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58)) {
    return true;
  }
  if (code.empty()) return false;
  // Only the first section (positive numbers) decides.
  for (size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (c == ';') break;
    if (c == '"') {
      // Quoted text is skipped, so the letters in "days" do not count. An unclosed quote ends the
      // search.
      size_t close = code.find('"', i + 1);
      if (close == std::string_view::npos) break;
      i = close;
      continue;
    }
    if (c == '\\' || c == '_' || c == '*') {
      ++i;  // the next character is shown as it stands
      continue;
    }
    if (c == '[') {
      size_t close = code.find(']', i + 1);
      if (close == std::string_view::npos) break;
      std::string_view inside = code.substr(i + 1, close - i - 1);
      // Elapsed time ([h], [mm], [ss]) is a time format; colours, conditions and locales are not.
      if (!inside.empty() && (inside[0] == 'h' || inside[0] == 'H' || inside[0] == 'm' || inside[0] == 'M' ||
                              inside[0] == 's' || inside[0] == 'S')) {
        // Requires one letter repeated: [hh] passes, while [Magenta] also starts with an m but is
        // a colour.
        bool all_same = inside.find_first_not_of(inside[0]) == std::string_view::npos;
        if (all_same) return true;
      }
      i = close;
      continue;
    }
    switch (c) {
      case 'd': case 'D': case 'm': case 'M': case 'y': case 'Y': case 'h': case 'H': case 's': case 'S':
        // One such letter is enough; m need not be told apart as month or minute, since both mean
        // a date or time.
        return true;
      default:
        break;
    }
  }
  return false;
}

}  // namespace vayl::xlsx

namespace vayl::xlsx {

// Converts a date serial, whole days with the time as a fraction, to microseconds since
// 1970-01-01. In the 1900 system 25569.5 gives day 0 and 43200000000 microseconds, noon of that
// day.
std::optional<int64_t> serial_to_unix_micros(double serial, bool date1904) {
  constexpr int64_t kMicrosPerDay = 86'400'000'000;
  // NaN and infinities must go before the cast below, which is undefined for them.
  if (!std::isfinite(serial) || serial < 0 || serial >= 2958466) return std::nullopt;  // up to 9999-12-31
  double whole = std::floor(serial);
  int64_t day = int64_t(whole);
  // Rounding may yield a full day for a fraction just under 1; the sum at the end then carries
  // into the next day.
  int64_t micros = std::llround((serial - whole) * double(kMicrosPerDay));
  // Day 0 of the 1904 system is 1904-01-01 (-24107 days from 1970-01-01). The 1900 system counts
  // 1900-02-29, which never was: day 60 is no date, and from day 61 on the count is one ahead, so
  // days from 61 count from 1899-12-30 (-25569) and those before from 1899-12-31 (-25568).
  int64_t epoch_day;
  if (date1904) {
    epoch_day = -24107;
  } else if (day == 60) {
    return std::nullopt;
  } else {
    // Serial 61 gives 61 - 25569 = -25508, which is 1900-03-01, and serial 1 gives 1 - 25568 =
    // -25567, which is 1900-01-01.
    epoch_day = day > 60 ? -25569 : -25568;
  }
  return (epoch_day + day) * kMicrosPerDay + micros;
}

}  // namespace vayl::xlsx
