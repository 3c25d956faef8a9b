/*
 * Checks the masking of personal data, from single values up to whole frames. pii_hash_hex and
 * apply_mask_pattern work on one value, resolve_pii_key turns a configured key into the one to
 * use, and apply_pii_masking runs a list of column configs in order and changes the frame in
 * place. The frame tests compute many expected cells with the single-value functions, so those are
 * pinned first against known digests and literal strings. Environment variables are shared by the
 * whole process, so each test sets or unsets the ones it relies on.
 */
#include "engine/checks/pii.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/core/core_error.h"
#include "lib/frame/compute.h"

namespace vayl {
namespace {

using frame::Column;
using frame::Frame;
using frame::TypeId;
using Texts = std::vector<std::optional<std::string>>;

// Nulls become nullopt and empty strings stay empty strings, a difference the masking tests depend
// on.
Texts texts_of(const Column& c) {
  Texts out;
  for (int64_t i = 0; i < c.length(); ++i) {
    out.push_back(c.is_null(i) ? std::nullopt : std::optional<std::string>(std::string(c.text(i))));
  }
  return out;
}

// Leaves key, mask_pattern and redact_value at their defaults; a test that needs one sets it
// afterwards.
PiiColumnConfig pii(std::string name, PiiStrategy strategy) {
  PiiColumnConfig c;
  c.name = std::move(name);
  c.strategy = strategy;
  return c;
}

// Without a key this is plain SHA-256, with one it is HMAC-SHA-256. The dereference relies on a
// present value giving a present digest.
std::string hex(std::string_view value, std::optional<std::string_view> key = std::nullopt) {
  return *pii_hash_hex(value, key);
}

// RFC 4231 test cases 1-4, 6 and 7 (case 5 truncates the output and does not apply).
TEST(PiiHash, HmacSha256MatchesRfc4231) {
  const std::string k20(20, '\x0b');
  EXPECT_EQ(hex("Hi There", k20), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hex("what do ya want for nothing?", "Jefe"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hex(std::string(50, '\xdd'), std::string(20, '\xaa')),
            "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe");
  std::string k25;
  // Builds the 25 key bytes 0x01 to 0x19 in order.
  for (int i = 1; i <= 25; ++i) k25.push_back(char(i));
  EXPECT_EQ(hex(std::string(50, '\xcd'), k25), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b");
  // At 131 bytes this key exceeds the 64-byte block of SHA-256, so HMAC hashes it first and uses
  // the digest as the key.
  const std::string k131(131, '\xaa');
  EXPECT_EQ(hex("Test Using Larger Than Block-Size Key - Hash Key First", k131),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(hex("This is a test using a larger than block-size key and a larger than block-size data. The key needs "
                "to be hashed before being used by the HMAC algorithm.",
                k131),
            "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2");
  // An empty key is a key (not plain SHA-256); a key of exactly one block is used as it is.
  EXPECT_EQ(hex("abc", ""), "fd7adb152c05ef80dccf50a1fa4c05d5a3ec6da95575fc312ae7c5d091836351");
  EXPECT_EQ(hex("abc", std::string(64, 'k')), "ae0c0e4a2340cf50185eb46aaa8723f4769153661612e212fb0d1fa3170c6202");
  // A null value stays null even when a key is given, so a null cell cannot be confused with the
  // digest of an empty string.
  EXPECT_EQ(pii_hash_hex(std::nullopt, "k"), std::nullopt);
}

TEST(PiiHash, Sha256KnownVectors) {
  EXPECT_EQ(hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // This message is 56 bytes long. The padding byte and the 8-byte length bring it to 65, one more
  // than a block holds, so a second block is needed.
  EXPECT_EQ(hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // The hash covers UTF-8 bytes: these 5 characters take 7 bytes.
  EXPECT_EQ(hex("Größe"), "aedc3f80989a6546962705852b2f4a481dbd1e490760693525c3724bacab3f50");
}

TEST(PiiMask, CountsAndPatterns) {
  // Pairs a pattern with the counts it should yield, where nullopt means the token gives no usable
  // count.
  struct CountCase {
    const char* pattern;
    std::optional<uint64_t> first;
    std::optional<uint64_t> last;
  };
  // A count of zero, a space, a missing closing brace and 18446744073709551616, which is 2^64 and
  // one too large for uint64_t, are all paired with no count. A leading zero or a plus sign is
  // paired with the number itself.
  const CountCase counts[] = {
      {"{first1}***{last2}", 1, 2}, {"{first12}-{first3}", 12, std::nullopt}, {"{first}", std::nullopt, std::nullopt},
      {"{first 2}", std::nullopt, std::nullopt}, {"{first0}-{last2}", std::nullopt, 2}, {"{first03}", 3, std::nullopt},
      {"{first+4}", 4, std::nullopt}, {"{first18446744073709551616}", std::nullopt, std::nullopt},
      {"{first2", std::nullopt, std::nullopt}, {"", std::nullopt, std::nullopt},
  };
  // Masking reads the counts itself: a value of 30 characters shows how many each token takes.
  const std::string value = "abcdefghijklmnopqrstuvwxyz0123";
  for (const CountCase& c : counts) {
    Frame f({"v"}, {frame::make_text_column({value})});
    PiiColumnConfig m = pii("v", PiiStrategy::Mask);
    m.mask_pattern = c.pattern;
    ASSERT_TRUE(apply_pii_masking(f, {m}, {}).ok());
    // The left side went through apply_pii_masking, which gets just the pattern, and the right
    // side is given the counts by hand, so they agree when the pattern was read as the table says.
    EXPECT_EQ(std::optional<std::string>(std::string(f.column(0).text(0))),
              apply_mask_pattern(value, c.pattern, c.first, c.last))
        << c.pattern;
  }

  struct MaskCase {
    const char* pattern;
    const char* value;
    const char* expected;
  };
  // The last characters are taken first and the first token gets what remains. For "abc" with 2
  // and 2, last takes "bc" and first is left with "a"; for "Al" with 1 and 2 nothing is left for
  // first. A repeated token repeats its text. Tokens written with a zero count or a leading zero
  // stay in the output as they stand, as does {other}. Counting goes by characters and not bytes,
  // so "ÄöÜßé" gives "Äö" and "ßé".
  const MaskCase masks[] = {
      {"{first1}***{last2}", "Alice", "A***ce"},
      {"{first1}***{last2}", "Al", "***Al"},
      {"{first1}***{last2}", "A", "***A"},
      {"{first1}***{last2}", "", "***"},
      {"{first2}-{last2}", "abc", "a-bc"},
      {"{first0}-{last2}", "abcd", "{first0}-cd"},
      {"{first03}|{first3}", "abcdef", "{first03}|abc"},
      {"{first2}{first2}#{last1}{last1}", "wxyz", "wxwx#zz"},
      {"{first2}**{last2}", "ÄöÜßé", "Äö**ßé"},
      {"x{first1}y{other}", "Bob", "xBy{other}"},
      {"fixed", "secret", "fixed"},
  };
  for (const MaskCase& m : masks) {
    Frame f({"v"}, {frame::make_text_column({std::string(m.value)})});
    PiiColumnConfig cfg = pii("v", PiiStrategy::Mask);
    cfg.mask_pattern = m.pattern;
    ASSERT_TRUE(apply_pii_masking(f, {cfg}, {}).ok());
    EXPECT_EQ(f.column(0).text(0), m.expected) << m.pattern << " " << m.value;
  }
  EXPECT_EQ(apply_mask_pattern(std::nullopt, "{first1}", 1, std::nullopt), std::nullopt);
}

TEST(PiiKey, Resolution) {
  ::setenv("VAYL_PII_TEST_KEY", "s3cr3t", 1);
  ::setenv("VAYL_PII_TEST_EMPTY", "", 1);
  ::unsetenv("VAYL_PII_TEST_UNSET");
  // The outer star unwraps the Result and leaves an optional: no configured key is a success
  // without a key, not an error.
  EXPECT_EQ(*resolve_pii_key(std::nullopt, "c"), std::nullopt);
  EXPECT_EQ(*resolve_pii_key(std::string("plain"), "c"), std::optional<std::string>("plain"));
  // Spaces are kept, and a dollar sign or braces on their own do not make a reference; that takes
  // the two characters "${" together.
  EXPECT_EQ(*resolve_pii_key(std::string(" $a{b}c "), "c"), std::optional<std::string>(" $a{b}c "));
  EXPECT_EQ(*resolve_pii_key(std::string("${VAYL_PII_TEST_KEY}"), "c"), std::optional<std::string>("s3cr3t"));
  // A variable that is set but empty gives an empty key, which still selects keyed hashing. An
  // unset variable is an error, as the table below shows.
  EXPECT_EQ(*resolve_pii_key(std::string("${VAYL_PII_TEST_EMPTY}"), "c"), std::optional<std::string>(""));

  struct Bad {
    const char* key;
    CoreErrorKind kind;
    const char* message;
  };
  // Needs to outlive the table, whose entries keep pointers into it through c_str().
  const std::string mixing =
      "pii column email: key must be a plain value or a single ${VAR_NAME} reference; mixing literal text with ${...} "
      "is not supported";
  // A key that starts with "${" and ends with "}" is treated as one reference, so "${a}b}" is read
  // as the name "a}b" and fails on the inner brace. A key with text outside the braces, or "${"
  // with no closing brace, gets the mixing message. An unset variable is a Run error and the
  // others are Config errors, because it depends on the environment and not on how the key is
  // written.
  const Bad bad[] = {
      {"${}", CoreErrorKind::Config, "pii column email: key has invalid placeholder syntax"},
      {"${a{b}", CoreErrorKind::Config, "pii column email: key has invalid placeholder syntax"},
      {"${a}b}", CoreErrorKind::Config, "pii column email: key has invalid placeholder syntax"},
      {"x${VAYL_PII_TEST_KEY}", CoreErrorKind::Config, mixing.c_str()},
      {"${VAYL_PII_TEST_KEY}x", CoreErrorKind::Config, mixing.c_str()},
      {"${", CoreErrorKind::Config, mixing.c_str()},
      {"${VAYL_PII_TEST_UNSET}", CoreErrorKind::Run,
       "pii column email: key references env var VAYL_PII_TEST_UNSET which is not set"},
  };
  for (const Bad& b : bad) {
    auto r = resolve_pii_key(std::string(b.key), "email");
    ASSERT_FALSE(r.ok()) << b.key;
    const CoreError* core = core_error_of(r.error());
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(core->kind(), b.kind) << b.key;
    EXPECT_EQ(core->message(), b.message);
    // The variable's value must not show up in an error message, including the cases that mix a
    // valid reference with other text.
    EXPECT_EQ(core->message().find("s3cr3t"), std::string::npos);
  }
}

// Nulls sit in different rows per column, and email has both a null and an empty string, so a
// strategy that treats the two alike shows up.
Frame sample_frame() {
  return Frame({"email", "age", "name", "note"},
               {frame::make_text_column({"ann@x.org", std::nullopt, "", "bob@y.org"}),
                frame::make_int64_column({42, 7, std::nullopt, -3}),
                frame::make_text_column({"Alice", "Al", "A", std::nullopt}),
                frame::make_text_column({"n1", "n2", "n3", "n4"})});
}

TEST(PiiMasking, EachStrategyOnASmallFrame) {
  ::setenv("VAYL_PII_TEST_KEY", "secret", 1);
  Frame f = sample_frame();
  PiiColumnConfig hash = pii("email", PiiStrategy::Hash);
  PiiColumnConfig keyed = pii("Age", PiiStrategy::Hash);  // declared name; normalised to "age"
  keyed.key = "${VAYL_PII_TEST_KEY}";
  PiiColumnConfig mask = pii("name", PiiStrategy::Mask);
  mask.mask_pattern = "{first1}***{last2}";
  // A config for a column the frame does not have is skipped without an error.
  PiiColumnConfig missing = pii("not_there", PiiStrategy::Drop);
  // Tokenize leaves the column as it was here, which the check on note below confirms.
  PiiColumnConfig tokenize = pii("note", PiiStrategy::Tokenize);
  // The map leads from declared to normalised names. Without it the config for "Age" would find no
  // column, be skipped, and leave the ages unmasked.
  ASSERT_TRUE(apply_pii_masking(f, {hash, keyed, mask, missing, tokenize}, {{"Age", "age"}}).ok());

  EXPECT_EQ(f.names(), (std::vector<std::string>{"email", "age", "name", "note"}));
  // The empty string in row 2 is hashed like other values, while the null in row 1 stays null.
  EXPECT_EQ(texts_of(*f.find("email")),
            (Texts{hex("ann@x.org"), std::nullopt, hex(""), hex("bob@y.org")}));
  // An integer column is hashed through its text form and becomes text.
  ASSERT_EQ(f.find("age")->type().id, TypeId::Text);
  // Row 0 is held to a literal digest, so the keyed path does not rest on the helper alone.
  EXPECT_EQ(texts_of(*f.find("age")), (Texts{"93c121e7aa437a1e01e3c512c6f0ce3c821a839025dca4408f85616de4aaee70",
                                             hex("7", "secret"), std::nullopt, hex("-3", "secret")}));
  EXPECT_EQ(texts_of(*f.find("name")), (Texts{"A***ce", "***Al", "***A", std::nullopt}));
  EXPECT_EQ(texts_of(*f.find("note")), (Texts{"n1", "n2", "n3", "n4"}));
}

TEST(PiiMasking, RedactNullifyDropAndMaskWithoutPattern) {
  Frame f = sample_frame();
  PiiColumnConfig redact = pii("email", PiiStrategy::Redact);
  PiiColumnConfig redact_custom = pii("note", PiiStrategy::Redact);
  redact_custom.redact_value = "<gone>";
  PiiColumnConfig nullify = pii("age", PiiStrategy::Nullify);
  PiiColumnConfig drop = pii("name", PiiStrategy::Drop);
  PiiColumnConfig drop_again = pii("name", PiiStrategy::Hash);  // skipped: dropped before
  // Configs run in list order against the frame as it stands by then, so by the second entry for
  // "name" the column is already gone.
  ASSERT_TRUE(apply_pii_masking(f, {redact, redact_custom, nullify, drop, drop_again}, {}).ok());
  EXPECT_EQ(f.names(), (std::vector<std::string>{"email", "age", "note"}));
  // Redacting replaces the empty string as well but keeps the null, so which rows had no value
  // remains visible.
  EXPECT_EQ(texts_of(*f.find("email")), (Texts{"[REDACTED]", std::nullopt, "[REDACTED]", "[REDACTED]"}));
  EXPECT_EQ(texts_of(*f.find("note")), (Texts{"<gone>", "<gone>", "<gone>", "<gone>"}));
  const Column& age = *f.find("age");
  // Nullify clears the values yet keeps the type and length, whereas hashing turns an integer
  // column into text.
  EXPECT_EQ(age.type().id, TypeId::Int64);
  EXPECT_EQ(age.length(), 4);
  EXPECT_EQ(age.null_count(), 4);

  Frame g = sample_frame();
  ASSERT_TRUE(apply_pii_masking(g, {pii("name", PiiStrategy::Mask)}, {}).ok());
  // With no pattern set, a mask turns each present value into an empty string and shows none of
  // the original.
  EXPECT_EQ(texts_of(*g.find("name")), (Texts{"", "", "", std::nullopt}));
}

TEST(PiiMasking, KeyErrorStopsAndKeepsEarlierMasks) {
  ::unsetenv("VAYL_PII_TEST_UNSET");
  Frame f = sample_frame();
  PiiColumnConfig bad = pii("note", PiiStrategy::Hash);
  bad.key = "${VAYL_PII_TEST_UNSET}";
  // The configs before the failing one have already changed the frame and those after it are not
  // run: email is redacted, name still reads "Alice". There is no rollback, so after an error the
  // frame is partly masked.
  Status s = apply_pii_masking(f, {pii("email", PiiStrategy::Redact), bad, pii("name", PiiStrategy::Redact)}, {});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().display(), "pii column note: key references env var VAYL_PII_TEST_UNSET which is not set");
  EXPECT_EQ(texts_of(*f.find("email"))[0], std::optional<std::string>("[REDACTED]"));
  EXPECT_EQ(texts_of(*f.find("name"))[0], std::optional<std::string>("Alice"));
}

// Larger than one worker chunk, with and without nulls: every row hashed and masked at its own
// place (masked values differ in length from row to row).
TEST(PiiMasking, HashAndMaskManyRowsInChunks) {
  Texts values, dense;
  for (int i = 0; i < 50000; ++i) {
    // Every seventh row is null, starting at row 3. The dense column has no nulls, and its 0 to 4
    // leading x characters vary the lengths: row 12 holds "xx12".
    values.push_back(i % 7 == 3 ? std::nullopt : std::optional(std::to_string(i)));
    dense.push_back(std::string(size_t(i % 5), 'x') + std::to_string(i));
  }
  Frame f({"v", "w", "m", "d"}, {frame::make_text_column(values), frame::make_text_column(values),
                                 frame::make_text_column(values), frame::make_text_column(dense)});
  PiiColumnConfig w = pii("w", PiiStrategy::Hash);
  w.key = "k";
  PiiColumnConfig m = pii("m", PiiStrategy::Mask);
  m.mask_pattern = "{first1}-{last2}";
  // The copy carries the pattern along, so m and d differ just in their column and can be checked
  // with the same counts.
  PiiColumnConfig d = m;
  d.name = "d";
  ASSERT_TRUE(apply_pii_masking(f, {pii("v", PiiStrategy::Hash), w, m, d}, {}).ok());
  const Column& v = *f.find("v");
  const Column& wc = *f.find("w");
  const Texts masked = texts_of(*f.find("m"));
  const Texts masked_dense = texts_of(*f.find("d"));
  for (int i = 0; i < 50000; ++i) {
    // Row 12 of the dense column, "xx12", becomes "x-12". In the other column row 5, "5", becomes
    // "-5", since the last token takes the one character there is.
    EXPECT_EQ(masked_dense[i], apply_mask_pattern(*dense[i], "{first1}-{last2}", 1, 2)) << i;
    EXPECT_EQ(masked[i], values[i] ? apply_mask_pattern(*values[i], "{first1}-{last2}", 1, 2) : std::nullopt) << i;
  }
  // Rows 3 and 16383 are null, as 16383 is 7 * 2340 + 3, so the sample has nulls both near the
  // start and right before a row with a value. Row 49999 is the last one.
  for (int i : {0, 3, 16383, 16384, 16385, 49999}) {
    if (!values[i]) {
      EXPECT_TRUE(v.is_null(i));
      EXPECT_TRUE(wc.is_null(i));
    } else {
      EXPECT_EQ(v.text(i), hex(*values[i])) << i;
      EXPECT_EQ(wc.text(i), hex(*values[i], "k")) << i;
    }
  }
}

TEST(PiiMasking, MaskTextForSamples) {
  PiiColumnConfig hash = pii("id", PiiStrategy::Hash);
  EXPECT_EQ(*pii_mask_text(hash, "id", "abc"), std::optional<std::string>(hex("abc")));
  PiiColumnConfig mask = pii("id", PiiStrategy::Mask);
  mask.mask_pattern = "{first1}***{last2}";
  EXPECT_EQ(*pii_mask_text(mask, "id", "Alice"), std::optional<std::string>("A***ce"));
  EXPECT_EQ(*pii_mask_text(pii("id", PiiStrategy::Redact), "id", "x"), std::optional<std::string>("[REDACTED]"));
  // For a single value, Nullify and Drop both come back as a success holding null; a lone value
  // has no column to remove.
  EXPECT_EQ(*pii_mask_text(pii("id", PiiStrategy::Nullify), "id", "x"), std::nullopt);
  EXPECT_EQ(*pii_mask_text(pii("id", PiiStrategy::Drop), "id", "x"), std::nullopt);
}

}  // namespace
}  // namespace vayl
