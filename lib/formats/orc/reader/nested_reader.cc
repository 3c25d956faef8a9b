// Struct, list, map and union columns, rendered as one text column in the JSON-like form of
// README.md (the same form as nested Parquet columns).
#include <fmt/format.h>
#include "lib/base/checked.h"

#include <charconv>
#include <cmath>

#include "lib/formats/json/writer.h"
#include "lib/formats/orc/encoding/rle.h"
#include "lib/formats/orc/reader/column_readers.h"
#include "lib/frame/compute.h"

namespace vayl::orc {

namespace {

constexpr size_t kMaxTextBytes = size_t(1) << 31;

// One nested column of a stripe: its slots, and its children read for the values it holds.
struct Node {
  TypeKind kind = TypeKind::Struct;
  // Borrowed from ctx.types, which must outlive the node.
  const OrcType* type = nullptr;
  Present present;
  frame::Column scalar;            // scalar kinds
  std::vector<int64_t> offsets;    // list, map: slot i spans children [offsets[i], offsets[i+1])
  std::vector<int64_t> child_row;  // struct: slot -> child row; union: slot -> row in its tag's child
  std::vector<uint8_t> tags;       // union
  std::vector<Node> children;
};

// Reads a column and its children recursively. `count` is the number of slots at this level, which
// the parent works out from its own values, so it usually differs from the stripe's row count
// below the root.
Result<Node> read_node(StripeContext& ctx, uint32_t column, int64_t count) {
  Node node;
  node.type = &ctx.types[column];
  node.kind = node.type->kind;
  switch (node.kind) {
    case TypeKind::Struct:
    case TypeKind::List:
    case TypeKind::Map:
    case TypeKind::Union: break;
    // A scalar's nulls live in its frame column; node.present keeps its default and is not
    // consulted for it.
    default: {
      VAYL_ASSIGN_OR_RETURN(node.scalar, read_column(ctx, column, count));
      return node;
    }
  }
  VAYL_ASSIGN_OR_RETURN(node.present, read_present(ctx, column, count));
  const std::vector<uint32_t>& sub = node.type->subtypes;
  if (node.kind == TypeKind::Struct) {
    // Children store nothing for a null struct, so slots and child rows drift apart. Slots value,
    // null, value give child rows 0, -1, 1, and each child is read for 2 rows.
    node.child_row.assign(size_t(count), -1);
    int64_t k = 0;
    for (int64_t i = 0; i < count; ++i) {
      if (node.present.at(i)) node.child_row[size_t(i)] = k++;
    }
    for (uint32_t c : sub) {
      VAYL_ASSIGN_OR_RETURN(Node child, read_node(ctx, c, node.present.non_null));
      node.children.push_back(std::move(child));
    }
    return node;
  }
  if (node.kind == TypeKind::Union) {
    VAYL_ASSIGN_OR_RETURN(auto data, ctx.streams.required(column, StreamKind::Data, "DATA"));
    VAYL_TRY(check_count(node.present.non_null, data.size(), column));
    std::vector<uint8_t> dense(static_cast<size_t>(node.present.non_null));
    ByteRleDecoder tags(data);
    VAYL_TRY(tags.next(dense.data(), dense.size()));
    // Each branch stores only the rows that carry its tag, so rows are numbered per tag. Tags 1,
    // 0, 1 give child rows 0, 0, 1, and the branches are read for 1 and 2 rows.
    std::vector<int64_t> per_tag(sub.size(), 0);
    node.tags.assign(size_t(count), 0);
    node.child_row.assign(size_t(count), -1);
    size_t k = 0;
    for (int64_t i = 0; i < count; ++i) {
      if (!node.present.at(i)) continue;
      uint8_t tag = dense[k++];
      // Must come before the tag indexes per_tag here and the children in render().
      if (tag >= sub.size()) return Error::message(fmt::format("orc union column {} has a bad tag", column));
      node.tags[size_t(i)] = tag;
      node.child_row[size_t(i)] = per_tag[tag]++;
    }
    // The branches can be read only now, since their row counts are known once all tags have been
    // walked.
    for (size_t t = 0; t < sub.size(); ++t) {
      VAYL_ASSIGN_OR_RETURN(Node child, read_node(ctx, sub[t], per_tag[t]));
      node.children.push_back(std::move(child));
    }
    return node;
  }
  // List and map: lengths of the present slots.
  VAYL_ASSIGN_OR_RETURN(auto stream, ctx.streams.required(column, StreamKind::Length, "LENGTH"));
  VAYL_TRY(check_count(node.present.non_null, stream.size(), column));
  std::vector<int64_t> lengths(static_cast<size_t>(node.present.non_null));
  VAYL_TRY(make_int_rle_decoder(stream, false, ctx.streams.is_v2(column))->next(lengths.data(), lengths.size()));
  // Running sums with one extra entry: slots of length 2, null and 3 give offsets 0, 2, 2, 5. A
  // null slot repeats the previous offset and so spans no children.
  node.offsets.assign(size_t(count) + 1, 0);
  size_t k = 0;
  int64_t total = 0;
  for (int64_t i = 0; i < count; ++i) {
    if (node.present.at(i)) {
      int64_t len = lengths[k++];
      if (len < 0 || !checked_add<int64_t>(total, len, total)) {
        return Error::message(fmt::format("orc column {} has a bad length", column));
      }
    }
    node.offsets[size_t(i) + 1] = total;
  }
  // The last sum is the child count. A map reads its keys and values for the same total, so entry
  // k of one belongs to entry k of the other.
  for (uint32_t c : sub) {
    VAYL_ASSIGN_OR_RETURN(Node child, read_node(ctx, c, total));
    node.children.push_back(std::move(child));
  }
  return node;
}

void append_json_string(std::string& out, std::string_view s) {
  json::append_string(out, s, json::ControlEscapes::kLineBreaksAndTab);
}

// The template keeps the value's own width, so to_chars gives the shortest text that restores that
// type: a float 0.1 prints as 0.1, not as its longer double expansion. Non-finite values are
// quoted because JSON has no number for them.
template <class F>
void append_float(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "\"nan\"";
  } else if (std::isinf(v)) {
    out += v > 0 ? "\"inf\"" : "\"-inf\"";
  } else {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::string_view s(buf, size_t(r.ptr - buf));
    out += s;
    // Keeps whole values recognisable as floats: 3 becomes 3.0, while a text with an exponent such
    // as 1e+20 stays as it is.
    if (s.find_first_of(".eE") == std::string_view::npos) out += ".0";
  }
}

void append_scalar(std::string& out, const frame::Column& c, int64_t i) {
  if (c.is_null(i)) {
    out += "null";
    return;
  }
  switch (c.type().id) {
    case frame::TypeId::Boolean: out += c.boolean(i) ? "true" : "false"; return;
    case frame::TypeId::Float32: append_float(out, c.value<float>(i)); return;
    case frame::TypeId::Float64: append_float(out, c.value<double>(i)); return;
    case frame::TypeId::Int8:
    case frame::TypeId::Int16:
    case frame::TypeId::Int32:
    case frame::TypeId::Int64:
    // Numbers go out unquoted; the default branch below quotes the text of the remaining types.
    case frame::TypeId::Decimal: out += *frame::value_to_text(c, i); return;
    case frame::TypeId::Binary: {
      static constexpr char kHex[] = "0123456789abcdef";
      out.push_back('"');
      for (char ch : c.text(i)) {
        // The cast to uint8_t matters where char is signed: byte 0xAF must index 10 and 15, giving
        // "af", and not a negative position.
        out.push_back(kHex[uint8_t(ch) >> 4]);
        out.push_back(kHex[uint8_t(ch) & 15]);
      }
      out.push_back('"');
      return;
    }
    default: append_json_string(out, *frame::value_to_text(c, i)); return;
  }
}

// Appends slot i of this node, where i counts the node's own slots and not the stripe's rows. Each
// level translates it through child_row or offsets before it descends.
void render(std::string& out, const Node& n, int64_t i) {
  if (n.kind != TypeKind::Struct && n.kind != TypeKind::List && n.kind != TypeKind::Map &&
      n.kind != TypeKind::Union) {
    append_scalar(out, n.scalar, i);
    return;
  }
  // Has to precede the switch: a null struct or union slot has child_row -1, which must not reach
  // a child.
  if (!n.present.at(i)) {
    out += "null";
    return;
  }
  switch (n.kind) {
    case TypeKind::Struct: {
      out.push_back('{');
      for (size_t f = 0; f < n.children.size(); ++f) {
        if (f) out += ", ";
        append_json_string(out, n.type->field_names[f]);
        out += ": ";
        render(out, n.children[f], n.child_row[size_t(i)]);
      }
      out.push_back('}');
      return;
    }
    case TypeKind::List: {
      out.push_back('[');
      for (int64_t k = n.offsets[size_t(i)]; k < n.offsets[size_t(i) + 1]; ++k) {
        if (k != n.offsets[size_t(i)]) out += ", ";
        render(out, n.children[0], k);
      }
      out.push_back(']');
      return;
    }
    case TypeKind::Map: {
      out.push_back('{');
      for (int64_t k = n.offsets[size_t(i)]; k < n.offsets[size_t(i) + 1]; ++k) {
        if (k != n.offsets[size_t(i)]) out += ", ";
        // Keys are JSON strings: a key that renders as anything else is quoted as it renders.
        std::string key;
        // Rendered into its own string because the first character decides the quoting. The
        // integer 7 becomes "7" in quotes, a text key already starts with a quote and is copied,
        // and a struct key is escaped as one string.
        render(key, n.children[0], k);
        if (key.empty() || key.front() != '"') {
          append_json_string(out, key);
        } else {
          out += key;
        }
        out += ": ";
        render(out, n.children[1], k);
      }
      out.push_back('}');
      return;
    }
    default:  // union: the value of its branch
      // The tag itself is not written, so equal values from different branches render alike.
      render(out, n.children[n.tags[size_t(i)]], n.child_row[size_t(i)]);
      return;
  }
}

}  // namespace

Result<frame::Column> read_nested(StripeContext& ctx, uint32_t column, int64_t count) {
  VAYL_ASSIGN_OR_RETURN(Node node, read_node(ctx, column, count));
  frame::ColumnBuilder b(frame::DataType::text(), count);
  std::string text;
  for (int64_t i = 0; i < count; ++i) {
    // A null at the top level becomes a null of the frame column, whereas one further down is
    // written as the word null inside the text.
    if (!node.present.at(i)) {
      b.append_null();
      continue;
    }
    // The string is reused for each slot, so it has to be emptied before render() appends to it.
    text.clear();
    render(text, node, i);
    if (text.size() > kMaxTextBytes) return Error::message(fmt::format("orc column {} holds a value too large", column));
    b.append_text(text);
  }
  return b.finish();
}

}  // namespace vayl::orc
