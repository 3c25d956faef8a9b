// Nested fields (groups, LIST, MAP, repeated fields): each row's value is assembled from the
// repetition and definition levels of all the field's leaves, then rendered as JSON-like text.
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "lib/base/text.h"
#include "lib/formats/json/writer.h"
#include "lib/formats/parquet/reader/column_readers.h"
#include "lib/frame/compute.h"

namespace vayl::parquet {
namespace {

using frame::TypeId;

// One node of a row's value tree. Absent means no leaf has written here yet, while Null means a
// leaf found an optional node undefined. A Scalar holds only a position in a chunk, so the chunks
// must stay in place until rendering is done.
struct Value {
  enum Kind : uint8_t { Absent, Null, Scalar, Group, List };
  Kind kind = Absent;
  int32_t leaf = -1;   // Scalar: leaf position within the field
  int64_t index = -1;  // Scalar: dense value index in that leaf's chunk
  std::vector<Value> items;  // Group: one per child node; List: the elements
};

// Limit on the rendered text of a single row, 2 GiB; run tests it once the row has been rendered.
constexpr size_t kMaxTextBytes = size_t(1) << 31;

Error nested_error(std::string_view what) { return Error::message(fmt::format("parquet nested column {}", what)); }

// Either the logical type or the older converted type is enough to mark the node.
bool is_list_annotated(const SchemaNode& n) {
  return n.element->logical.kind == LogicalType::Kind::List || n.element->converted_type == converted::kList;
}
bool is_map_annotated(const SchemaNode& n) {
  return n.element->logical.kind == LogicalType::Kind::Map || n.element->converted_type == converted::kMap ||
         n.element->converted_type == converted::kMapKeyValue;
}

// Nested texts keep the escaping they were stored with: \b and \f as \u0008 and \u000c.
void append_json_string(std::string& out, std::string_view s) {
  json::append_string(out, s, json::ControlEscapes::kLineBreaksAndTab);
}

// JSON has no NaN or infinities, so they are written as quoted strings. Finite values use the
// shortest text that reads back to the same number.
template <class F>
void append_float(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "\"inf\"" : "\"-inf\"";
    return;
  }
  // The shortest form of a double takes at most 24 characters, so to_chars cannot run out of room
  // here.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view s(buf, size_t(r.ptr - buf));
  out += s;
  // Keeps whole floats distinct from integers: 3 becomes 3.0, while 1e+20 already has an exponent
  // and stays as it is.
  if (s.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

struct LeafInfo {
  const SchemaNode* node = nullptr;
  frame::DataType type;
  std::vector<int> path;  // node indices from the top field down to the leaf
};

// Builds one Value tree per row, then renders each tree as text. Every leaf must be assembled
// before rendering starts, because the leaves of a group fill different slots of the same tree.
// The schema, field and chunks are held by reference and must outlive the object.
class Assembler {
 public:
  Assembler(const Schema& schema, const TopField& field, std::vector<LeafChunk>& leaves)
      : schema_(schema), field_(field), chunks_(leaves) {}

  Result<frame::Column> run(int64_t rows) {
    rows_.resize(size_t(rows));
    infos_.resize(chunks_.size());
    for (size_t i = 0; i < chunks_.size(); ++i) {
      // Chunk i is paired with the field's i-th leaf purely by position, so the chunks must arrive
      // in leaf order.
      int node = schema_.leaves()[size_t(field_.first_leaf) + i];
      LeafInfo& info = infos_[i];
      info.node = &schema_.node(node);
      VAYL_ASSIGN_OR_RETURN(info.type, leaf_frame_type(*info.node->element));
      // Walks up from the leaf, inserting at the front so that the path runs downwards. Node 0 is
      // left out, so the path starts at the top field.
      for (int k = node; k != -1 && k != 0; k = schema_.node(k).parent) info.path.insert(info.path.begin(), k);
      VAYL_TRY(assemble_leaf(int32_t(i), rows));
    }
    frame::ColumnBuilder b(frame::DataType::text(), rows);
    std::string text;
    for (int64_t r = 0; r < rows; ++r) {
      const Value& v = rows_[size_t(r)];
      // Only a missing value at the top becomes a null row. Missing values deeper down are
      // rendered as the word null inside the text.
      if (v.kind == Value::Absent || v.kind == Value::Null) {
        b.append_null();
        continue;
      }
      text.clear();
      render(v, field_.node, text);
      if (text.size() > kMaxTextBytes) return nested_error("value is too large");
      b.append_text(text);
    }
    return b.finish();
  }

 private:
  // Replays one leaf's levels, walking the path from the row's root for each entry. Take an
  // optional LIST of optional integers with definition levels 1 for the list, 2 for its repeated
  // group and 3 for the element. The (repetition, definition) pairs (0,3), (1,2), (0,0), (0,1)
  // then give three rows: a list of one scalar and one null, a null, and an empty list.
  Status assemble_leaf(int32_t li, int64_t rows) {
    const LeafChunk& c = chunks_[size_t(li)];
    const LeafInfo& info = infos_[size_t(li)];
    const std::vector<int>& path = info.path;
    int16_t max_def = info.node->def_level;
    // Current element index for each repeated node on the path. It lives across entries because a
    // repetition level only tells which list moves on.
    std::vector<size_t> cursor(path.size(), 0);
    int64_t row = -1;
    int64_t value_index = 0;
    // Levels may be missing only where the schema makes them constant; the loop then uses 0 for
    // repetition and max_def for definition.
    if ((max_def > 0 && int64_t(c.def.size()) != c.levels) ||
        (info.node->rep_level > 0 && int64_t(c.rep.size()) != c.levels)) {
      return nested_error("lacks levels");
    }
    for (int64_t j = 0; j < c.levels; ++j) {
      int r = c.rep.empty() ? 0 : c.rep[size_t(j)];
      int d = c.def.empty() ? max_def : c.def[size_t(j)];
      if (r == 0) {
        ++row;
        // Must come before rows_ is indexed, since the row number is driven by the levels in the
        // data.
        if (row >= rows) return nested_error("holds more rows than its row group");
      } else if (row < 0) {
        return nested_error("starts inside a row");
      }
      Value* slot = &rows_[size_t(row)];
      for (size_t t = 0; t < path.size(); ++t) {
        const SchemaNode& n = schema_.node(path[t]);
        if (n.repetition == Repetition::Repeated) {
          // Marked as a list before the definition level is tested, so an empty list ends up as []
          // and not as a null.
          if (slot->kind == Value::Absent) slot->kind = Value::List;
          if (slot->kind != Value::List) return nested_error("has inconsistent levels");
          if (d < n.def_level) break;  // empty list
          // A repetition level below this node's starts a new list, an equal one moves to the next
          // element, and a higher one belongs to a deeper list, so the cursor stays.
          if (r < n.rep_level) {
            cursor[t] = 0;
          } else if (r == n.rep_level) {
            ++cursor[t];
          }
          if (slot->items.size() < cursor[t]) return nested_error("has inconsistent repetition levels");
          // The first leaf to get here creates the element; later leaves of the same group find it
          // and fill in their own part.
          if (slot->items.size() == cursor[t]) {
            if (r > n.rep_level && !slot->items.empty()) return nested_error("has inconsistent repetition levels");
            slot->items.emplace_back();
          }
          // Taken only after the append, which may reallocate items and move its elements.
          slot = &slot->items[cursor[t]];
        } else if (n.repetition == Repetition::Optional && d < n.def_level) {
          // Leaves alone whatever an earlier leaf has already put in this slot.
          if (slot->kind == Value::Absent) slot->kind = Value::Null;
          break;
        }
        if (n.is_leaf()) {
          // Reaching the leaf means every optional and repeated node above it is defined, so only
          // a level above the maximum can fail here.
          if (d != max_def) return nested_error("has inconsistent definition levels");
          if (value_index >= c.values.count) return nested_error("lacks values");
          slot->kind = Value::Scalar;
          slot->leaf = li;
          // Dense values exist for present entries only, so the index moves on here and nowhere
          // else.
          slot->index = value_index++;
          break;
        }
        // The first leaf sizes the group with one slot per child. Clearing it again for later
        // leaves would drop what their siblings stored.
        if (slot->kind != Value::Group) {
          slot->kind = Value::Group;
          slot->items.assign(n.children.size(), Value{});
        }
        // A node that is not a leaf has a successor on the path, and its position among the
        // children is also its slot in items.
        int next = path[t + 1];
        size_t child = 0;
        while (child < n.children.size() && n.children[child] != next) ++child;
        slot = &slot->items[child];
      }
    }
    // Too few entries would leave the last rows Absent, and they would pass for nulls.
    if (row + 1 != rows) return nested_error("holds fewer rows than its row group");
    return ok_status();
  }

  void render_scalar(const Value& v, std::string& out) {
    const LeafChunk& c = chunks_[size_t(v.leaf)];
    const LeafInfo& info = infos_[size_t(v.leaf)];
    const SchemaElement& e = *info.node->element;
    const PhysicalValues& pv = c.values;
    int64_t k = v.index;
    using reader_detail::fixed_at;
    switch (info.type.id) {
      case TypeId::Null: out += "null"; return;
      // Decoded booleans take one byte each, so k is a byte offset.
      case TypeId::Boolean: out += pv.fixed.data()[k] ? "true" : "false"; return;
      case TypeId::Int8:
      case TypeId::Int16:
      case TypeId::Int32:
        out += fmt::format("{}", fixed_at<int32_t>(pv, k));
        return;
      case TypeId::UInt8:
      case TypeId::UInt16:
      case TypeId::UInt32:
        out += fmt::format("{}", fixed_at<uint32_t>(pv, k));
        return;
      case TypeId::Int64: out += fmt::format("{}", fixed_at<int64_t>(pv, k)); return;
      case TypeId::UInt64: out += fmt::format("{}", fixed_at<uint64_t>(pv, k)); return;
      case TypeId::Float32:
        append_float(out, *e.type == PhysicalType::FixedLenByteArray
                              ? reader_detail::float16_value(pv.fixed.data() + size_t(k) * pv.width)
                              : fixed_at<float>(pv, k));
        return;
      case TypeId::Float64: append_float(out, fixed_at<double>(pv, k)); return;
      case TypeId::Decimal:
        out += frame::format_decimal(reader_detail::decimal_value(pv, *e.type, k), info.type.scale);
        return;
      case TypeId::Date: append_json_string(out, frame::format_date(fixed_at<int32_t>(pv, k))); return;
      case TypeId::Time:
        append_json_string(out, frame::format_time(reader_detail::temporal_value(pv, e, info.type, k)));
        return;
      case TypeId::Datetime:
        append_json_string(out, frame::format_datetime(reader_detail::temporal_value(pv, e, info.type, k),
                                                       info.type.unit));
        return;
      case TypeId::Text:
        // Text held in fixed-width values is a UUID and needs formatting from its raw bytes.
        if (!pv.is_bytes()) {
          append_json_string(out, reader_detail::uuid_text(pv.fixed.data() + size_t(k) * pv.width));
        } else {
          std::string_view s = pv.bytes(k);
          append_json_string(out, utf8_valid(s) ? std::string(s) : utf8_lossy(s));
        }
        return;
      // Binary becomes a quoted string of two lowercase hex digits per byte: 0x0A 0xFF gives
      // "0aff". The bytes are read as unsigned char so that the shift cannot yield a negative
      // index.
      case TypeId::Binary: {
        std::string_view s = pv.is_bytes() ? pv.bytes(k)
                                           : std::string_view(reinterpret_cast<const char*>(pv.fixed.data()) +
                                                                  size_t(k) * pv.width,
                                                              pv.width);
        static const char* hex = "0123456789abcdef";
        out.push_back('"');
        for (unsigned char ch : s) {
          out.push_back(hex[ch >> 4]);
          out.push_back(hex[ch & 15]);
        }
        out.push_back('"');
        return;
      }
    }
    out += "null";
  }

  // Renders the elements of a List value whose repeated node is `rep`.
  void render_list(const Value& list, int rep, bool unwrap, std::string& out) {
    out.push_back('[');
    const SchemaNode& rn = schema_.node(rep);
    for (size_t i = 0; i < list.items.size(); ++i) {
      if (i) out += ", ";
      const Value& el = list.items[i];
      // Unwrapping prints the wrapper's single field directly, giving [5] where the plain form
      // would give [{"element": 5}]. A wrapper that is not a group falls through and prints null.
      if (unwrap && el.kind == Value::Group && !el.items.empty()) {
        render(el.items[0], rn.children[0], out);
      } else {
        render_element(el, rep, out);
      }
    }
    out.push_back(']');
  }

  // Renders one element of a repeated node (the node's own value, not a list).
  void render_element(const Value& v, int node, std::string& out) {
    const SchemaNode& n = schema_.node(node);
    if (v.kind == Value::Absent || v.kind == Value::Null) {
      out += "null";
    } else if (v.kind == Value::Scalar) {
      render_scalar(v, out);
    } else if (v.kind == Value::Group) {
      render_group(v, n, out);
    } else {
      out += "null";
    }
  }

  void render_group(const Value& v, const SchemaNode& n, std::string& out) {
    // A map is expected to hold one repeated child whose entries carry key and value in that
    // order. A group of another shape is printed as a plain object, and a map without entries
    // gives {}.
    if (is_map_annotated(n) && n.children.size() == 1 && v.items.size() == 1 && v.items[0].kind == Value::List) {
      const SchemaNode& kv = schema_.node(n.children[0]);
      out.push_back('{');
      const Value& list = v.items[0];
      for (size_t i = 0; i < list.items.size(); ++i) {
        if (i) out += ", ";
        const Value& entry = list.items[i];
        // The key is rendered apart from the output because JSON wants string keys: an integer key
        // 7 becomes "7", while text that already starts with a quote is copied as it is.
        std::string key;
        if (entry.kind == Value::Group && !entry.items.empty() && !kv.children.empty()) {
          render(entry.items[0], kv.children[0], key);
        } else {
          key = "null";
        }
        if (key.empty() || key[0] != '"') {
          append_json_string(out, key);
        } else {
          out += key;
        }
        out += ": ";
        // An entry with a key but no value field still gets a value, null, so that the object
        // stays well formed.
        if (entry.kind == Value::Group && entry.items.size() > 1 && kv.children.size() > 1) {
          render(entry.items[1], kv.children[1], out);
        } else {
          out += "null";
        }
      }
      out.push_back('}');
      return;
    }
    if (is_list_annotated(n) && n.children.size() == 1 && v.items.size() == 1 && v.items[0].kind == Value::List) {
      int rep = n.children[0];
      const SchemaNode& rn = schema_.node(rep);
      // Three-level lists wrap each element in a one-field group; the legacy two-level forms
      // ("array", "<name>_tuple" or a several-field group) make the repeated node the element.
      bool unwrap = !rn.is_leaf() && rn.children.size() == 1 && rn.name != "array" && rn.name != n.name + "_tuple";
      render_list(v.items[0], rep, unwrap, out);
      return;
    }
    out.push_back('{');
    // Fields appear in schema order, and those without a value are still listed, as null or, when
    // repeated, as [].
    for (size_t i = 0; i < n.children.size() && i < v.items.size(); ++i) {
      if (i) out += ", ";
      append_json_string(out, schema_.node(n.children[i]).name);
      out += ": ";
      render(v.items[i], n.children[i], out);
    }
    out.push_back('}');
  }

  // Renders the value held in a parent's slot for `node` (a list when the node is repeated).
  void render(const Value& v, int node, std::string& out) {
    const SchemaNode& n = schema_.node(node);
    if (n.repetition == Repetition::Repeated) {
      if (v.kind != Value::List) {
        out += "[]";
        return;
      }
      // A repeated node reached here has no LIST wrapper to remove, so its group elements keep
      // their field names.
      render_list(v, node, false, out);
      return;
    }
    render_element(v, node, out);
  }

  const Schema& schema_;
  const TopField& field_;
  std::vector<LeafChunk>& chunks_;
  std::vector<LeafInfo> infos_;
  // Root of each row's tree, grown leaf by leaf in assemble_leaf.
  std::vector<Value> rows_;
};

}  // namespace

Result<frame::Column> read_nested_column(const Schema& schema, const TopField& field, std::vector<LeafChunk>& leaves,
                                         int64_t rows) {
  Assembler a(schema, field, leaves);
  return a.run(rows);
}

}  // namespace vayl::parquet
