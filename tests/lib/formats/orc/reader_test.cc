// The ORC reader: the run-length encodings against the format's own examples, a hand-built file
// in RLE v1 (the writer of our fixtures writes v2 only), the chdb fixtures, and hostile files:
// lying lengths and counts, a decompression bomb, deep type nesting, truncated and bit-flipped
// copies of every fixture (also under the sanitizers), each a clear error and never a crash.
#include "lib/formats/orc/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>

#include "lib/formats/compress/codec.h"
#include "lib/formats/orc/encoding/rle.h"
#include "lib/formats/orc/proto/metadata.h"
#include "lib/frame/compute.h"

namespace vayl::orc {
namespace {

using Bytes = std::vector<uint8_t>;

// Binary mode keeps the platform from translating line endings inside the data.
Bytes fixture(const std::string& name) {
  std::ifstream in(std::string(VAYL_FIXTURES_DIR) + "/orc/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Failures from opening and from reading both come back through the one Result, so callers need
// not know at which stage a file was refused.
Result<frame::Frame> read_bytes(Bytes bytes, OrcLimits limits = {}) {
  VAYL_ASSIGN_OR_RETURN(auto r, OrcReader::open(memory_source(std::make_shared<Bytes>(std::move(bytes))), limits));
  return r->read();
}

// Decodes n values in a single call. is_signed asks for zig-zag decoding and v2 selects the second
// version of the encoding. A failed decode is recorded, but the vector is still returned, so the
// caller's comparison runs too.
std::vector<int64_t> ints(Bytes data, size_t n, bool is_signed, bool v2) {
  std::vector<int64_t> out(n);
  auto d = make_int_rle_decoder(data, is_signed, v2);
  Status s = d->next(out.data(), n);
  EXPECT_TRUE(s.ok()) << s.error().display();
  return out;
}

TEST(OrcRle, TheFormatsOwnExamples) {
  Bytes hundred_zeros(100, 0);
  Bytes got(100);
  // A header from 0 to 127 is a run of header + 3 copies: 0x61 is 97, hence 100 zeros. A negative
  // header counts literals: 0xfe is -2, so two bytes follow.
  ASSERT_TRUE(ByteRleDecoder(Bytes{0x61, 0x00}).next(got.data(), 100).ok());
  EXPECT_EQ(got, hundred_zeros);
  ASSERT_TRUE(ByteRleDecoder(Bytes{0xfe, 0x44, 0x45}).next(got.data(), 2).ok());
  EXPECT_EQ(got[0], 0x44);
  EXPECT_EQ(got[1], 0x45);
  Bytes bits(8);
  // Header 0xff is one literal byte, 0x80, whose bits are read from the high end: a one and seven
  // zeros.
  ASSERT_TRUE(BoolRleDecoder(Bytes{0xff, 0x80}).next(bits.data(), 8).ok());
  EXPECT_EQ(bits, (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));

  std::vector<int64_t> down(100);
  for (int i = 0; i < 100; ++i) down[size_t(i)] = 100 - i;
  EXPECT_EQ(ints({0x61, 0x00, 0x07}, 100, false, false), std::vector<int64_t>(100, 7));
  EXPECT_EQ(ints({0x61, 0xff, 0x64}, 100, false, false), down);
  EXPECT_EQ(ints({0xfb, 0x02, 0x03, 0x04, 0x07, 0x0b}, 5, false, false), (std::vector<int64_t>{2, 3, 4, 7, 11}));
  // Zig-zag maps 3 to -2 and 4 to 2.
  EXPECT_EQ(ints({0xfe, 0x03, 0x04}, 2, true, false), (std::vector<int64_t>{-2, 2}));

  // Short repeat: 0x0a holds a width of 2 bytes and a count of 2 + 3 = 5, followed by 0x2710,
  // which is 10000.
  EXPECT_EQ(ints({0x0a, 0x27, 0x10}, 5, false, true), std::vector<int64_t>(5, 10000));
  // Direct: the header gives 16 bits a value and a length of 3 + 1 = 4, so 0x5ca1 is the first
  // value, 23713.
  EXPECT_EQ(ints({0x5e, 0x03, 0x5c, 0xa1, 0xab, 0x1e, 0xde, 0xad, 0xbe, 0xef}, 4, false, true),
            (std::vector<int64_t>{23713, 43806, 57005, 48879}));
  // Patched base: twenty 8-bit offsets are added to the base 0x07d0, 2000. The fourth value needs
  // more bits, and its upper part is in the patch list at the end: 0xfce8 holds a gap of 3 and the
  // patch 3898. So 3898 * 256 + 112 = 998000, and with the base 1000000.
  EXPECT_EQ(ints({0x8e, 0x13, 0x2b, 0x21, 0x07, 0xd0, 0x1e, 0x00, 0x14, 0x70, 0x28, 0x32, 0x3c, 0x46, 0x50, 0x5a,
                  0x64, 0x6e, 0x78, 0x82, 0x8c, 0x96, 0xa0, 0xaa, 0xb4, 0xbe, 0xfc, 0xe8},
                 20, false, true),
            (std::vector<int64_t>{2030, 2000, 2020, 1000000, 2040, 2050, 2060, 2070, 2080, 2090, 2100, 2110, 2120,
                                  2130, 2140, 2150, 2160, 2170, 2180, 2190}));
  // Delta: base 2 and first delta 1 (zig-zag 2) give 2 and 3. The remaining eight deltas are
  // packed in 4 bits each: 2, 2, 4, 2, 4, 2, 4, 6.
  EXPECT_EQ(ints({0xc6, 0x09, 0x02, 0x02, 0x22, 0x42, 0x42, 0x46}, 10, false, true),
            (std::vector<int64_t>{2, 3, 5, 7, 11, 13, 17, 19, 23, 29}));
  // Signed: a short repeat of -3 (zig-zag 5) and a falling delta run 10, 7, 4, 1.
  EXPECT_EQ(ints({0x02, 0x05}, 3, true, true), std::vector<int64_t>(3, -3));
  // Width code 0 means that no packed deltas follow, so the one delta of -3 (zig-zag 5) applies to
  // each step.
  EXPECT_EQ(ints({0xc0, 0x03, 0x14, 0x05}, 4, true, true), (std::vector<int64_t>{10, 7, 4, 1}));

  // Runs past the end of their data fail.
  std::vector<int64_t> out(600);
  // The header promises four 16-bit values, eight bytes, and only one byte is there. The two cases
  // below likewise promise five varints and two literals but hold one of each.
  EXPECT_FALSE(make_int_rle_decoder(Bytes{0x5e, 0x03, 0x5c}, false, true)->next(out.data(), 4).ok());
  EXPECT_FALSE(make_int_rle_decoder(Bytes{0xfb, 0x02}, false, false)->next(out.data(), 5).ok());
  EXPECT_FALSE(ByteRleDecoder(Bytes{0xfe, 0x44}).next(got.data(), 2).ok());
}

// ---- a hand-built file ----

struct Pb {
  // The encoded fields without a length of their own; a nested message goes into its parent
  // through s, which adds the length.
  std::string b;
  // Seven bits a byte, lowest first, with the high bit set while more follow: 300 becomes 0xac
  // 0x02. The loop tests at the end so that 0 still writes one byte.
  void varint(uint64_t v) {
    do {
      uint8_t byte = v & 0x7F;
      v >>= 7;
      b.push_back(char(byte | (v ? 0x80 : 0)));
    } while (v);
  }
  // A varint field: the key is the field number shifted by three, with wire type 0 in the low
  // bits.
  Pb& u(uint32_t field, uint64_t v) {
    varint(uint64_t(field) << 3);
    varint(v);
    return *this;
  }
  // A length-delimited field, wire type 2, used for strings, nested messages and packed lists
  // alike. Field 3 has the key 0x1a.
  Pb& s(uint32_t field, std::string_view bytes) {
    varint(uint64_t(field) << 3 | 2);
    varint(bytes.size());
    b.append(bytes);
    return *this;
  }
};

struct StreamSpec {
  // Kinds are numbered as in ORC's stream enumeration: 0 PRESENT, 1 DATA, 2 LENGTH, 3
  // DICTIONARY_DATA, 5 SECONDARY. Columns are type ids, with the root struct as 0.
  uint32_t kind, column;
  Bytes data;
};

std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Stored form of a section: as it is, or one chunk compressed with deflate (ZLIB).
std::string stored(const std::string& plain, bool zlib) {
  if (!zlib) return plain;
  Bytes out;
  EXPECT_TRUE(compress::compress(compress::Codec::Deflate,
                                 std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()),
                                 out)
                  .ok());
  // The chunk header is three bytes, little-endian: the stored length shifted left by one, with
  // the low bit clear to mean compressed. Five compressed bytes give 0a 00 00. The length must
  // stay below 2^23 to fit.
  uint32_t header = uint32_t(out.size()) << 1;
  std::string chunk = {char(header & 0xFF), char((header >> 8) & 0xFF), char((header >> 16) & 0xFF)};
  return chunk + as_string(out);
}

// One stripe of `rows` rows: a struct root whose fields are `types` (after the root), the given
// streams and encodings (one per column, root first).
Bytes build_file(uint64_t rows, const std::vector<std::string>& type_messages, const std::vector<StreamSpec>& streams,
                 const std::vector<std::pair<uint32_t, uint32_t>>& encodings, bool zlib = false,
                 uint64_t block_size = 262144) {
  // The three magic bytes open the file, so the stripe starts at offset 3, and lengths of the
  // content subtract 3.
  std::string body = "ORC";
  Pb stripe_footer;
  for (const StreamSpec& st : streams) {
    std::string data = stored(as_string(st.data), zlib);
    body += data;
    Pb s;
    // Records the stored length, after compression. Streams carry no offsets: their places follow
    // from the order and lengths in the stripe footer.
    s.u(1, st.kind).u(2, st.column).u(3, data.size());
    stripe_footer.s(1, s.b);
  }
  for (auto [kind, dict] : encodings) {
    Pb e;
    e.u(1, kind);
    // The dictionary size is left out when it is 0, as for direct encodings.
    if (dict) e.u(2, dict);
    stripe_footer.s(2, e.b);
  }
  std::string sf = stored(stripe_footer.b, zlib);
  // Has to be taken before the stripe footer is appended, because the footer's length is recorded
  // separately.
  uint64_t data_length = body.size() - 3;
  body += sf;
  Pb footer;
  footer.u(1, 3).u(2, body.size() - 3);
  Pb info;
  info.u(1, 3).u(2, 0).u(3, data_length).u(4, sf.size()).u(5, rows);
  footer.s(3, info.b);
  // A type's id is its position in this list, and subtypes refer to those ids, so the order
  // matters.
  for (const std::string& t : type_messages) footer.s(4, t);
  footer.u(6, rows);
  std::string f = stored(footer.b, zlib);
  body += f;
  Pb ps;
  // The postscript is never compressed, since it is what tells the reader the compression. It
  // records the footer's stored length.
  ps.u(1, f.size()).u(2, zlib ? 1 : 0).u(3, block_size).s(8000, "ORC");
  body += ps.b;
  // The last byte of the file holds the postscript's length; a reader starts there and works
  // backwards.
  body.push_back(char(ps.b.size()));
  return Bytes(body.begin(), body.end());
}

std::string type(uint32_t kind, std::vector<uint32_t> subtypes = {}, std::vector<std::string> names = {}) {
  Pb t;
  t.u(1, kind);
  if (!subtypes.empty()) {
    // Subtype ids are written as one packed field, varints back to back behind a single key.
    Pb packed;
    for (uint32_t s : subtypes) packed.varint(s);
    t.s(2, packed.b);
  }
  for (const std::string& n : names) t.s(3, n);
  return t.b;
}

// Columns n (long, RLE v1 literals), s (string, direct v1), c (string, dictionary v1), 3 rows.
Bytes rle_v1_file() {
  // In column n, 0xfd announces three literals, and e7 07 is 103 + 7 * 128 = 999, zig-zag for
  // -500. Column s cuts "abcdef" by the lengths 1, 2, 3 into "a", "bc", "def". Column c has a
  // dictionary of two entries, "x" and "yzz", and the indexes 1, 0, 1 select "yzz", "x", "yzz".
  return build_file(3, {type(12, {1, 2, 3}, {"n", "s", "c"}), type(4), type(7), type(7)},
                    {{1, 1, {0xfd, 0x01, 0x04, 0xe7, 0x07}},  // -1, 2, -500
                     {1, 2, {'a', 'b', 'c', 'd', 'e', 'f'}},
                     {2, 2, {0x00, 0x01, 0x01}},               // run: 1, 2, 3
                     {1, 3, {0xfd, 0x01, 0x00, 0x01}},         // 1, 0, 1
                     {3, 3, {'x', 'y', 'z', 'z'}},
                     {2, 3, {0xfe, 0x01, 0x03}}},              // lengths 1, 3
                    {{0, 0}, {0, 0}, {0, 0}, {1, 2}});
}

TEST(OrcReaderFile, HandBuiltRleV1Columns) {
  for (bool zlib : {false, true}) {
    // The compressed pass has only column n, with the same bytes, so the check on row 2 serves
    // both passes and the others are skipped.
    auto f = zlib ? read_bytes(build_file(3, {type(12, {1}, {"n"}), type(4)}, {{1, 1, {0xfd, 0x01, 0x04, 0xe7, 0x07}}},
                                          {{0, 0}, {0, 0}}, true))
                  : read_bytes(rle_v1_file());
    ASSERT_TRUE(f.ok()) << f.error().display();
    EXPECT_EQ(*frame::value_to_text(f->column(0), 2), "-500");
    if (zlib) continue;
    EXPECT_EQ(*frame::value_to_text(f->column(1), 0), "a");
    EXPECT_EQ(*frame::value_to_text(f->column(1), 2), "def");
    EXPECT_EQ(*frame::value_to_text(f->column(2), 0), "yzz");
    EXPECT_EQ(*frame::value_to_text(f->column(2), 1), "x");
  }
}

// RLE v1 as the format defines it: literal runs (a negative header byte, then the values as
// base-128 varints, zig-zag encoded when signed), at most 128 values a run.
Bytes int_rle_v1(const std::vector<int64_t>& values, bool is_signed) {
  Bytes out;
  for (size_t at = 0; at < values.size(); at += 128) {
    size_t n = std::min<size_t>(128, values.size() - at);
    // A full run of 128 becomes 0x80, which is -128, the lowest value a signed byte can hold;
    // hence the limit on n.
    out.push_back(uint8_t(-int(n)));
    for (size_t i = at; i < at + n; ++i) {
      // For a negative value the shift by 63 yields all ones, which flips the doubled value: -2
      // becomes 3. Doubling is done unsigned so that large values cannot overflow.
      uint64_t v = is_signed ? (uint64_t(values[i]) << 1) ^ uint64_t(values[i] >> 63) : uint64_t(values[i]);
      do {
        out.push_back(uint8_t((v & 0x7F) | (v > 0x7F ? 0x80 : 0)));
        v >>= 7;
      } while (v);
    }
  }
  return out;
}

// Byte RLE as literal runs; boolean RLE is byte RLE over the bits packed high bit first.
Bytes byte_rle(const Bytes& values) {
  Bytes out;
  for (size_t at = 0; at < values.size(); at += 128) {
    size_t n = std::min<size_t>(128, values.size() - at);
    out.push_back(uint8_t(-int(n)));
    out.insert(out.end(), values.begin() + ptrdiff_t(at), values.begin() + ptrdiff_t(at + n));
  }
  return out;
}
Bytes bool_rle(const std::vector<bool>& bits) {
  // Rounds up to whole bytes and leaves unused low bits zero: true, true, false, true packs into
  // 0xd0.
  Bytes packed((bits.size() + 7) / 8, 0);
  for (size_t i = 0; i < bits.size(); ++i) {
    if (bits[i]) packed[i / 8] |= uint8_t(0x80 >> (i % 8));
  }
  return byte_rle(packed);
}

// Nanoseconds as a timestamp's SECONDARY stream holds them: two or more trailing decimal zeros
// are dropped and their count less one kept in the low three bits.
int64_t orc_nanos(int64_t ns) {
  int zeros = 0;
  // Stops after eight zeros because the code, the count less one, has only three bits. 500000000
  // becomes 5 with code 7, stored as 47. Zero is excluded, since it would divide forever without
  // changing.
  while (ns != 0 && ns % 10 == 0 && zeros < 8) {
    ns /= 10;
    ++zeros;
  }
  // A single zero cannot be coded, as code 0 means that nothing was dropped, so it is multiplied
  // back in: 10 is stored as 80.
  if (zeros < 2) {
    for (; zeros > 0; --zeros) ns *= 10;
    return ns << 3;
  }
  return ns << 3 | (zeros - 1);
}

// No writer at hand makes unions or TIMESTAMP_INSTANT: a hand-built file has u
// uniontype<int,string>, t timestamp with local time zone, l array<uniontype<bigint,boolean>>.
TEST(OrcReaderFile, HandBuiltUnionsAndInstants) {
  // Timestamp seconds are stored relative to 2015-01-01 00:00:00 UTC, not to 1970.
  const int64_t epoch2015 = 1420070400;
  auto seconds = [&](int64_t unix_seconds) { return unix_seconds - epoch2015; };
  // Type ids run in list order: u is 1 with branches 2 and 3, t is 4, l is 5 with the union 6 over
  // 7 and 8. Null rows take no tag and no length, and each branch stores only its own values. For
  // u the tags 0, 1, 0 therefore take 7, "x" and -2, with the null row in between. For l the
  // lengths 2, 0, 3 share out five tags.
  Bytes file = build_file(
      4,
      {type(12, {1, 4, 5}, {"u", "t", "l"}), type(13, {2, 3}), type(3), type(7), type(18), type(10, {6}),
       type(13, {7, 8}), type(4), type(0)},
      {{0, 1, bool_rle({true, true, false, true})},
       {1, 1, byte_rle({0, 1, 0})},
       {1, 2, int_rle_v1({7, -2}, true)},
       {1, 3, {'x'}},
       {2, 3, int_rle_v1({1}, false)},
       {1, 4, int_rle_v1({seconds(epoch2015), seconds(0), seconds(1709210096), seconds(-1)}, true)},
       {5, 4, int_rle_v1({orc_nanos(500000000), orc_nanos(0), orc_nanos(123000), orc_nanos(900000000)}, false)},
       {0, 5, bool_rle({true, true, false, true})},
       {2, 5, int_rle_v1({2, 0, 3}, false)},
       {1, 6, byte_rle({0, 1, 1, 0, 0})},
       {1, 7, int_rle_v1({1, 5, 6}, true)},
       {1, 8, bool_rle({true, false})}},
      std::vector<std::pair<uint32_t, uint32_t>>(9, {0, 0}));
  auto f = read_bytes(file);
  ASSERT_TRUE(f.ok()) << f.error().display();
  EXPECT_EQ(f->column(1).type().to_string(), "datetime[ns, UTC]");
  // Writers store seconds truncated toward zero: -1 s with 0.9 s of nanoseconds is -1.1 s.
  const std::vector<std::vector<std::optional<std::string>>> want = {
      {"7", "\"x\"", std::nullopt, "-2"},
      {"2015-01-01 00:00:00.5", "1970-01-01 00:00:00", "2024-02-29 12:34:56.000123", "1969-12-31 23:59:58.9"},
      {"[1, true]", "[]", std::nullopt, "[false, 5, 6]"},
  };
  for (size_t c = 0; c < want.size(); ++c) {
    // Compared as optionals, so a null cell must come back as nullopt and not as some text.
    for (int64_t r = 0; r < 4; ++r) EXPECT_EQ(frame::value_to_text(f->column(c), r), want[c][size_t(r)]) << c << " " << r;
  }
  // A tag without a branch is the file's error.
  Bytes bad = build_file(1, {type(12, {1}, {"u"}), type(13, {2}), type(3)},
                         {{1, 1, byte_rle({1})}, {1, 2, int_rle_v1({1}, true)}}, {{0, 0}, {0, 0}, {0, 0}});
  // The union has a single branch, so 0 is the only valid tag and the 1 stored here points past
  // it.
  auto refused = read_bytes(bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().display().find("bad tag"), std::string::npos) << refused.error().display();
}

TEST(OrcReaderFile, TimesBefore1970ReadAsTheirWriterMeansThem) {
  // Written by chdb (make_fixtures.mjs), which stores such a fraction as a negative nanosecond
  // count; the texts are chdb's own reading of the file.
  auto f = read_bytes(fixture("pre_epoch.orc"));
  ASSERT_TRUE(f.ok()) << f.error().display();
  const std::vector<std::vector<std::string>> want = {
      {"1969-12-31 23:59:59.999", "1960-06-15 12:00:00.5", "1969-12-31 23:59:59", "1970-01-01 00:00:00",
       "2024-03-01 10:20:30.125"},
      {"1969-12-31 23:59:59.999999", "1960-06-15 12:00:00.000001", "1969-12-31 23:59:58.5",
       "1970-01-01 00:00:00.000001", "2024-03-01 10:20:30.123456"},
  };
  for (size_t c = 0; c < want.size(); ++c) {
    // The times under test start at the frame's second column, hence c + 1.
    for (int64_t r = 0; r < 5; ++r) EXPECT_EQ(frame::value_to_text(f->column(c + 1), r), want[c][size_t(r)]) << c << " " << r;
  }
  // No writer gives a time after 1970 a negative fraction: refused, as is a fraction of a second or more.
  const int64_t after = 1709210096 - 1420070400;
  // A whole second survives the encoding: at most eight zeros are dropped, so 1000000000 is stored
  // as 10 with code 7 and decodes to the same out-of-range value.
  for (int64_t nanos : {orc_nanos(-500000000), orc_nanos(1000000000), orc_nanos(-1000000000)}) {
    Bytes bad = build_file(1, {type(12, {1}, {"t"}), type(9)},
                           {{1, 1, int_rle_v1({nanos == orc_nanos(-1000000000) ? -after : after}, true)},
                            {5, 1, int_rle_v1({nanos}, false)}},
                           {{0, 0}, {0, 0}});
    auto refused = read_bytes(bad);
    ASSERT_FALSE(refused.ok()) << nanos;
    EXPECT_NE(refused.error().display().find("bad nanosecond value"), std::string::npos) << refused.error().display();
  }
}

TEST(OrcReaderFile, FixturesDecodeWithTheirEncodings) {
  auto reader = OrcReader::open(memory_source(std::make_shared<Bytes>(fixture("dictionary.orc"))));
  ASSERT_TRUE(reader.ok()) << reader.error().display();
  auto streams = StripeStreams::open(*memory_source(std::make_shared<Bytes>(fixture("dictionary.orc"))),
                                     (*reader)->footer().stripes[0], (*reader)->postscript(), {},
                                     (*reader)->footer().types.size());
  ASSERT_TRUE(streams.ok());
  // These ids count the root struct as 0, so they are not the column indexes of the frame read
  // below.
  EXPECT_TRUE(streams->is_dictionary(2));
  EXPECT_TRUE(streams->is_v2(1));
  auto f = (*reader)->read(std::vector<std::string>{"color", "id"});
  ASSERT_TRUE(f.ok());
  // The frame follows the order of the names asked for, which makes "color" column 0.
  EXPECT_EQ(f->names(), (std::vector<std::string>{"color", "id"}));
  EXPECT_EQ(*frame::value_to_text(f->column(0), 2), "blue");
  EXPECT_FALSE((*reader)->read(std::vector<std::string>{"nope"}).ok());
}

// A copy of an uncompressed file whose footer lists its one stripe `copies` times (protobuf keeps
// repeated fields in order and takes the last of a scalar), so the stripes decode in parallel.
Bytes with_stripe_copies(const Bytes& file, int copies) {
  size_t ps_len = file.back();
  Bytes ps_bytes(file.end() - 1 - ptrdiff_t(ps_len), file.end() - 1);
  auto ps = parse_postscript(as_string(ps_bytes));
  EXPECT_TRUE(ps.ok());
  // The footer is extended as raw bytes below, which works only when it is not compressed.
  EXPECT_EQ(ps->compression, CompressionKind::None);
  // Steps back from the end of the file over the length byte, the postscript and the footer.
  size_t footer_at = file.size() - 1 - ps_len - ps->footer_length;
  std::string footer(file.begin() + ptrdiff_t(footer_at), file.begin() + ptrdiff_t(footer_at + ps->footer_length));
  auto parsed = parse_footer(footer);
  EXPECT_TRUE(parsed.ok());
  const StripeInformation& si = parsed->stripes.at(0);
  Pb extra;
  // Starts at 1 because the original entry stays in the footer. The added entries point at the
  // same offsets, so no stripe data is duplicated.
  for (int k = 1; k < copies; ++k) {
    Pb info;
    info.u(1, si.offset).u(2, si.index_length).u(3, si.data_length).u(4, si.footer_length).u(5, si.number_of_rows);
    extra.s(3, info.b);
  }
  extra.u(6, parsed->number_of_rows * uint64_t(copies));
  footer += extra.b;
  Pb new_ps;
  new_ps.b = as_string(ps_bytes);
  // Appended after the old footer length, which it overrides because the last value of a scalar
  // field wins.
  new_ps.u(1, footer.size());
  Bytes out(file.begin(), file.begin() + ptrdiff_t(footer_at));
  out.insert(out.end(), footer.begin(), footer.end());
  out.insert(out.end(), new_ps.b.begin(), new_ps.b.end());
  out.push_back(uint8_t(new_ps.b.size()));
  return out;
}

TEST(OrcReaderFile, StripesDecodeInParallelInFileOrder) {
  Bytes file = with_stripe_copies(fixture("codec_none.orc"), 5);
  auto reader = OrcReader::open(memory_source(std::make_shared<Bytes>(file)));
  ASSERT_TRUE(reader.ok()) << reader.error().display();
  EXPECT_EQ((*reader)->num_stripes(), 5);
  auto f = (*reader)->read(std::vector<std::string>{"id", "s", "m"});
  ASSERT_TRUE(f.ok()) << f.error().display();
  ASSERT_EQ(f->num_rows(), 1500);
  for (int64_t r = 0; r < 300; r += 7) {
    for (size_t c = 0; c < 3; ++c) {
      // Each copy has 300 rows, so row r + 1200 is row r of the fifth stripe.
      EXPECT_EQ(frame::value_to_text(f->column(c), r), frame::value_to_text(f->column(c), r + 1200)) << r;
    }
  }
  auto one = (*reader)->read_stripe(3, std::vector<std::string>{"id"});
  ASSERT_TRUE(one.ok());
  // Every copy carries the same ids, so the last row of stripe 3 reads 299 rather than a number
  // counted over the whole file.
  EXPECT_EQ(*frame::value_to_text(one->column(0), 299), "299");
}

TEST(OrcReaderFile, LyingCountsBombsAndDeepTypesAreRefused) {
  struct Case {
    std::string what;
    Bytes file;
    std::string error;  // a part of the message
  };
  std::string deep_types;
  std::vector<std::string> deep = {type(12, {1}, {"x"})};
  // Each list type names the next id as its element, giving a chain of 99 lists under the root
  // that ends in a long with id 100.
  for (uint32_t i = 1; i < 100; ++i) deep.push_back(type(10, {i + 1}));
  deep.push_back(type(4));
  Bytes zeros(size_t(8) << 20, 0);
  // Each file is well formed except for one lie. The sum of lengths that wraps comes to 1, exactly
  // the size of its data, so adding first and comparing afterwards would accept it. The dictionary
  // case asks for entry 5 of a dictionary with one. The last file declares blocks of 1 MiB, but
  // its single chunk expands to 8 MiB of zeros.
  const std::vector<Case> cases = {
      {"a billion rows in five bytes",
       build_file(1000000000, {type(12, {1}, {"n"}), type(4)}, {{1, 1, {0xfd, 0x01, 0x04, 0xe7, 0x07}}}, {{0, 0}, {0, 0}}),
       "counts more values than its streams can hold"},
      {"lengths beyond the data",
       build_file(3, {type(12, {1}, {"s"}), type(7)}, {{1, 1, {'a'}}, {2, 1, {0x00, 0x01, 0x01}}}, {{0, 0}, {0, 0}}),
       "lengths beyond its data"},
      {"lengths whose sum wraps to fit the data",  // 2^63-1, 2^63-1, 3: 1 modulo 2^64
       build_file(3, {type(12, {1}, {"s"}), type(7)},
                  {{1, 1, {'a'}},
                   {2, 1, {0xfd, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff,
                           0xff, 0xff, 0xff, 0x7f, 0x03}}},
                  {{0, 0}, {0, 0}}),
       "lengths beyond its data"},
      {"dictionary index out of range",
       build_file(1, {type(12, {1}, {"c"}), type(7)}, {{1, 1, {0xff, 0x05}}, {3, 1, {'x'}}, {2, 1, {0xff, 0x01}}},
                  {{0, 0}, {1, 1}}),
       "refers past its dictionary"},
      {"missing data stream", build_file(3, {type(12, {1}, {"n"}), type(4)}, {}, {{0, 0}, {0, 0}}), "lacks its DATA stream"},
      {"types nested 100 deep", build_file(0, deep, {}, {{0, 0}}), "nest deeper than 64"},
      {"a subtype pointing back", build_file(0, {type(12, {0}, {"x"})}, {}, {{0, 0}}), "bad subtype"},
      {"a chunk beyond its block size",
       build_file(8 << 20, {type(12, {1}, {"b"}), type(1)}, {{1, 1, zeros}}, {{0, 0}, {0, 0}}, true, 1 << 20),
       "does not decompress"},
  };
  for (const Case& c : cases) {
    auto f = read_bytes(c.file);
    ASSERT_FALSE(f.ok()) << c.what;
    EXPECT_NE(f.error().display().find(c.error), std::string::npos) << c.what << ": " << f.error().display();
  }
}

TEST(OrcReaderFile, TruncatedAndBitFlippedFixturesNeverCrash) {
  std::mt19937 rng(777);
  for (const char* name : {"codec_none.orc", "codec_zlib.orc", "codec_snappy.orc", "codec_lz4.orc", "codec_zstd.orc",
                           "dictionary.orc", "binary.orc", "zero_rows.orc"}) {
    SCOPED_TRACE(name);
    Bytes good = fixture(name);
    // The intact file must read first; otherwise the refusals of its shortened copies would prove
    // nothing.
    auto whole = read_bytes(good);
    ASSERT_TRUE(whole.ok()) << whole.error().display();
    // The step keeps this to about 200 prefixes a file: 1000 bytes give a step of 6. A prefix is
    // always shorter than the file, so its true ending is missing.
    for (size_t n = 0; n < good.size(); n += 1 + good.size() / 200) {
      EXPECT_FALSE(read_bytes(Bytes(good.begin(), good.begin() + n)).ok()) << n;
    }
    for (int trial = 0; trial < 200; ++trial) {
      Bytes bad = good;
      int flips = 1 + int(rng() % 4);
      // One to four flips at random places. The result is ignored, because a flipped bit may leave
      // a file that still reads; what counts is that the read returns.
      for (int k = 0; k < flips; ++k) bad[rng() % bad.size()] ^= uint8_t(1u << (rng() % 8));
      (void)read_bytes(bad);
    }
  }
  Bytes v1 = rle_v1_file();
  // This file is small enough to try every shorter length.
  for (size_t n = 0; n < v1.size(); ++n) EXPECT_FALSE(read_bytes(Bytes(v1.begin(), v1.begin() + n)).ok()) << n;
}

}  // namespace
}  // namespace vayl::orc
