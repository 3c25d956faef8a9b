/*
 * Turns the protobuf messages of an ORC file's postscript, footer and stripe footers into plain
 * structs. Every parser loops over the fields of its message, ignores numbers it does not know and
 * checks the reader's state after the loop, because the loop also ends on damage. Nested messages
 * get a reader of their own over the field's bytes. The footer's type list is checked as a tree
 * before the footer is returned. The parsers share no state and can be called independently.
 */
#include "lib/formats/orc/proto/metadata.h"

#include <fmt/format.h>

#include "lib/formats/orc/proto/wire.h"

namespace vayl::orc {

namespace {

Error damaged(std::string_view what, const ProtoReader& r) {
  return Error::message(fmt::format("orc {} is damaged: {}", what, r.error()));
}

Result<OrcType> parse_type(std::string_view bytes) {
  OrcType t;
  ProtoReader r(bytes);
  ProtoField f;
  bool has_kind = false;
  while (r.next(f)) {
    switch (f.number) {
      case 1:
        // Checked before the cast, so a kind is always one of the 19 that type_kind_name has a
        // name for.
        if (f.varint > 18) return Error::message(fmt::format("orc type kind {} is not supported", f.varint));
        t.kind = TypeKind(f.varint);
        has_kind = true;
        break;
      case 2:
        // A repeated number may arrive packed into one byte field or as one varint per field. Both
        // forms append, so the order of the children is kept.
        if (f.type == WireType::Bytes) {
          std::vector<uint64_t> ids;
          if (!ProtoReader::packed_varints(f.bytes, ids)) return Error::message("orc type subtypes are damaged");
          // Clamped instead of truncated: 2^32 + 1 would otherwise turn into the plausible id 1.
          // The clamped id is refused by check_types as past the end of the list.
          for (uint64_t id : ids) t.subtypes.push_back(uint32_t(std::min<uint64_t>(id, UINT32_MAX)));
        } else {
          t.subtypes.push_back(uint32_t(std::min<uint64_t>(f.varint, UINT32_MAX)));
        }
        break;
      case 3: t.field_names.emplace_back(f.bytes); break;
      // The clamp keeps an absurd value recognisably too large; a plain cast would turn 2^32 + 10
      // into 10.
      case 5: t.precision = uint32_t(std::min<uint64_t>(f.varint, 1000)); break;
      case 6: t.scale = uint32_t(std::min<uint64_t>(f.varint, 1000)); break;
      default: break;
    }
  }
  if (!r.ok()) return damaged("type", r);
  // Without this check a type lacking the field would pass with whatever kind OrcType starts with.
  if (!has_kind) return Error::message("orc type has no kind");
  return t;
}

// Subtypes point forward in pre-order, each type has one parent, and nesting stays bounded.
Status check_types(const std::vector<OrcType>& types) {
  if (types.empty()) return Error::message("orc file has no types");
  if (types[0].kind != TypeKind::Struct) return Error::message("orc root type is not a struct");
  // Serves as nesting level and as visited mark: -1 means that no parent has claimed the type yet.
  std::vector<int> depth(types.size(), -1);
  depth[0] = 0;
  for (size_t i = 0; i < types.size(); ++i) {
    const OrcType& t = types[i];
    // One forward pass is enough because a parent always has a lower index than its children. A
    // type still unclaimed when its turn comes can no longer get a parent.
    if (depth[i] < 0) return Error::message(fmt::format("orc type {} has no parent", i));
    size_t want = 0;
    switch (t.kind) {
      case TypeKind::List: want = 1; break;
      case TypeKind::Map: want = 2; break;
      case TypeKind::Struct:
      // Structs and unions may have any number of children at this point, so they are compared
      // with their own count; the union limits of 1 to 256 are tested separately below.
      case TypeKind::Union: want = t.subtypes.size(); break;
      default: want = 0;
    }
    if (t.subtypes.size() != want || (t.kind == TypeKind::Union && (want == 0 || want > 256))) {
      return Error::message(fmt::format("orc type {} has a wrong number of subtypes", i));
    }
    if (t.kind == TypeKind::Struct && t.field_names.size() != t.subtypes.size()) {
      return Error::message(fmt::format("orc struct type {} has {} names for {} fields", i, t.field_names.size(),
                                        t.subtypes.size()));
    }
    for (uint32_t s : t.subtypes) {
      // Requiring a higher index rules out cycles, and a depth already set means a second parent.
      // The range test has to come before depth[s] is read.
      if (s <= i || s >= types.size() || depth[s] >= 0) {
        return Error::message(fmt::format("orc type {} has a bad subtype {}", i, s));
      }
      // For a struct with children 1 and 2, where 2 is a list of 3, the depths are 0, 1, 1, 2.
      depth[s] = depth[i] + 1;
      if (depth[s] > kOrcMaxTypeDepth) return Error::message(fmt::format("orc types nest deeper than {}", kOrcMaxTypeDepth));
    }
  }
  return ok_status();
}

}  // namespace

std::string_view type_kind_name(TypeKind kind) {
  static constexpr std::string_view kNames[] = {"boolean", "tinyint", "smallint", "int", "bigint", "float",
                                                "double", "string", "binary", "timestamp", "list", "map",
                                                "struct", "union", "decimal", "date", "varchar", "char",
                                                "timestamp with local time zone"};
  // REQUIRES: kind is within 0 to 18, as parse_type ensures; the table is indexed without a check
  // and follows the order of the enum values.
  return kNames[size_t(kind)];
}

Result<PostScript> parse_postscript(std::string_view bytes) {
  PostScript ps;
  ProtoReader r(bytes);
  ProtoField f;
  // A view into the input, compared only after the loop. If the field is absent it stays empty and
  // the comparison fails as for a wrong magic.
  std::string_view magic;
  while (r.next(f)) {
    switch (f.number) {
      case 1: ps.footer_length = f.varint; break;
      case 2:
        // The range is checked before the cast, so values 0 to 5 are the only ones that reach the
        // enum.
        if (f.varint > 5) return Error::message(fmt::format("orc compression kind {} is not supported", f.varint));
        ps.compression = CompressionKind(f.varint);
        break;
      case 3: ps.compression_block_size = f.varint; break;
      case 5: ps.metadata_length = f.varint; break;
      case 8000: magic = f.bytes; break;
      default: break;
    }
  }
  // Tested ahead of the magic, so a message that breaks off is reported as damaged and not as a
  // foreign file.
  if (!r.ok()) return damaged("postscript", r);
  if (magic != "ORC") return Error::message("not an orc file: the postscript lacks its magic");
  return ps;
}

Result<Footer> parse_footer(std::string_view bytes) {
  Footer footer;
  ProtoReader r(bytes);
  ProtoField f;
  while (r.next(f)) {
    switch (f.number) {
      case 1: footer.header_length = f.varint; break;
      case 2: footer.content_length = f.varint; break;
      case 3: {
        StripeInformation s;
        // Fields missing from the message keep the defaults of StripeInformation.
        ProtoReader sr(f.bytes);
        ProtoField g;
        while (sr.next(g)) {
          switch (g.number) {
            case 1: s.offset = g.varint; break;
            case 2: s.index_length = g.varint; break;
            case 3: s.data_length = g.varint; break;
            case 4: s.footer_length = g.varint; break;
            case 5: s.number_of_rows = g.varint; break;
            default: break;
          }
        }
        // The outer reader's state says nothing about the nested message, so each inner reader is
        // checked before its result is stored.
        if (!sr.ok()) return damaged("stripe information", sr);
        footer.stripes.push_back(s);
        break;
      }
      case 4: {
        VAYL_ASSIGN_OR_RETURN(OrcType t, parse_type(f.bytes));
        // A type's id is its position in this list, so the order of arrival must be kept.
        footer.types.push_back(std::move(t));
        break;
      }
      case 6: footer.number_of_rows = f.varint; break;
      default: break;
    }
  }
  if (!r.ok()) return damaged("footer", r);
  // Has to wait for the end of the loop, because subtypes refer to types that come later in the
  // message.
  VAYL_TRY(check_types(footer.types));
  return footer;
}

Result<StripeFooter> parse_stripe_footer(std::string_view bytes) {
  StripeFooter sf;
  ProtoReader r(bytes);
  ProtoField f;
  while (r.next(f)) {
    if (f.number == 1) {
      StreamInfo s;
      ProtoReader sr(f.bytes);
      ProtoField g;
      while (sr.next(g)) {
        // Clamped so that an oversized number cannot wrap round to a small, valid-looking kind or
        // column.
        if (g.number == 1) s.kind = uint32_t(std::min<uint64_t>(g.varint, UINT32_MAX));
        if (g.number == 2) s.column = uint32_t(std::min<uint64_t>(g.varint, UINT32_MAX));
        if (g.number == 3) s.length = g.varint;
      }
      if (!sr.ok()) return damaged("stream", sr);
      sf.streams.push_back(s);
    } else if (f.number == 2) {
      ColumnEncoding e;
      ProtoReader er(f.bytes);
      ProtoField g;
      while (er.next(g)) {
        if (g.number == 1) {
          // Encodings 0 to 3 are accepted; a higher number fails the whole stripe footer, since
          // its column could not be decoded.
          if (g.varint > 3) return Error::message(fmt::format("orc column encoding {} is not supported", g.varint));
          e.kind = ColumnEncodingKind(g.varint);
        }
        if (g.number == 2) e.dictionary_size = uint32_t(std::min<uint64_t>(g.varint, UINT32_MAX));
      }
      if (!er.ok()) return damaged("column encoding", er);
      // The entry holds no column number, so its position in the list is what ties it to a column.
      sf.columns.push_back(e);
    } else if (f.number == 3) {
      // Copied, so the time zone does not depend on the input bytes staying alive.
      sf.writer_timezone = std::string(f.bytes);
    }
  }
  if (!r.ok()) return damaged("stripe footer", r);
  return sf;
}

}  // namespace vayl::orc
