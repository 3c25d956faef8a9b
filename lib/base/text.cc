/*
 * Validates, repairs, trims and folds text on raw bytes, without any locale. utf8_seq is the one
 * judge of well-formedness: the validator calls it where its ASCII fast path stops, utf8_lossy
 * also uses the ill-formed length it reports, and trim_unicode decodes only sequences it accepted.
 * The parallel check cuts large texts near fixed offsets, runs the serial validator on each piece
 * and takes the first failure in text order. The trims return views into the caller's bytes, which
 * must outlive them.
 */
#include "lib/base/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lib/base/parallel.h"

namespace vayl {
namespace {

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when ill-formed. `max_sub`
// receives the length of the maximal ill-formed subpart (at least 1) when 0 is returned.
inline size_t utf8_seq(const unsigned char* s, size_t n, size_t i, size_t* max_sub) {
  unsigned char c = s[i];
  if (c < 0x80) return 1;
  size_t len;
  // Only the second byte has a range that depends on the lead byte. The narrowed bounds shut out
  // overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4). ED A0 80 would be
  // U+D800: A0 exceeds 9F, so the loop stops at k = 1 and the ill-formed part is one byte.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    *max_sub = 1;
    return 0;
  }
  size_t k = 1;
  for (; k < len; ++k) {
    // A sequence cut off by the end of the text counts as ill-formed; E2 82 at the end reports a
    // subpart of 2.
    if (i + k >= n) break;
    unsigned char b = s[i + k];
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  if (k == len) return len;
  *max_sub = k;
  return 0;
}

// Decodes one code point from a valid sequence.
inline char32_t decode(const unsigned char* s, size_t len) {
  // Requires a length that utf8_seq returned as non-zero; the masks strip the marker bits without
  // checking them again.
  switch (len) {
    case 1: return s[0];
    case 2: return (char32_t(s[0] & 0x1F) << 6) | (s[1] & 0x3F);
    case 3: return (char32_t(s[0] & 0x0F) << 12) | (char32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
    default:
      return (char32_t(s[0] & 0x07) << 18) | (char32_t(s[1] & 0x3F) << 12) |
             (char32_t(s[2] & 0x3F) << 6) | (s[3] & 0x3F);
  }
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

}  // namespace

size_t utf8_valid_prefix(std::string_view text) {
  auto s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size(), i = 0;
  while (i < n) {
    // Fast path over ASCII: 32 bytes at a time (four words tested at once), then eight.
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    while (i + 32 <= n) {
      uint64_t w[4];
      std::memcpy(w, s + i, 32);
      // A high bit in any of the four words ends this loop; the eight-byte loop then narrows down
      // the place, and utf8_seq takes single characters until the outer loop tries the fast path
      // again.
      if ((w[0] | w[1] | w[2] | w[3]) & kHigh) break;
      i += 32;
    }
    while (i + 8 <= n) {
      uint64_t w;
      // memcpy allows a load from any alignment.
      std::memcpy(&w, s + i, 8);
      if (w & kHigh) break;
      i += 8;
    }
    if (i >= n) break;
    size_t sub;
    size_t len = utf8_seq(s, n, i, &sub);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

size_t utf8_valid_prefix_parallel(std::string_view text) {
  constexpr size_t kPiece = size_t(1) << 20;
  const size_t n = text.size();
  if (n <= 2 * kPiece) return utf8_valid_prefix(text);
  const size_t pieces = (n + kPiece - 1) / kPiece;
  // The extra last entry stays n, so piece k can always end at start[k + 1].
  std::vector<size_t> start(pieces + 1, n);
  for (size_t k = 0; k < pieces; ++k) {
    // If a three-byte character begins at byte 1048575, the cut at 1048576 moves on two bytes to
    // 1048578, and the whole character falls to the earlier piece.
    size_t at = k * kPiece;
    // Continuation bytes belong to the character before them; more than three in a row are
    // invalid wherever the piece starts, and then the piece's own check finds them.
    for (int step = 0; step < 3 && at < n && at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; ++step) ++at;
    start[k] = std::max(at, k > 0 ? start[k - 1] : size_t(0));
  }
  std::vector<size_t> bad(pieces, SIZE_MAX);
  parallel_for(int64_t(pieces), 1, [&](int64_t lo, int64_t hi) {
    for (int64_t k = lo; k < hi; ++k) {
      std::string_view piece = text.substr(start[size_t(k)], start[size_t(k) + 1] - start[size_t(k)]);
      size_t valid = utf8_valid_prefix(piece);
      // Each piece writes only its own slot, so the tasks need no lock. The offset is made
      // relative to the whole text here.
      if (valid != piece.size()) bad[size_t(k)] = start[size_t(k)] + valid;
    }
  });
  // Slots are in text order, so the first one set is the lowest invalid offset, whichever task
  // finished first.
  for (size_t b : bad)
    if (b != SIZE_MAX) return b;
  return n;
}

bool utf8_valid(std::string_view text) { return utf8_valid_prefix(text) == text.size(); }

// Each branch puts the top bits in the lead byte and six bits in each following byte: U+20AC
// becomes E2 82 AC.
void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

std::string utf8_lossy(std::string_view text) {
  size_t good = utf8_valid_prefix(text);
  if (good == text.size()) return std::string(text);
  auto s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  std::string out(text.substr(0, good));
  size_t i = good;
  while (i < n) {
    size_t sub = 1;
    size_t len = utf8_seq(s, n, i, &sub);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Skipping just the ill-formed subpart keeps the byte that broke the sequence: 61 E2 82 62
      // becomes "a", one U+FFFD, "b".
      i += sub;
    } else {
      out.append(text.data() + i, len);
      i += len;
    }
  }
  return out;
}

std::string_view trim_unicode(std::string_view text) {
  auto s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size(), b = 0;
  while (b < n) {
    size_t sub;
    size_t len = utf8_seq(s, n, b, &sub);
    // Ill-formed bytes are not white space, so they end the trimming and stay in the result.
    if (len == 0 || !is_unicode_space(decode(s + b, len))) break;
    b += len;
  }
  size_t e = n;
  while (e > b) {
    // Step back to the start of the last code point.
    size_t st = e - 1;
    while (st > b && (s[st] & 0xC0) == 0x80 && e - st < 4) --st;
    size_t sub;
    size_t len = utf8_seq(s, n, st, &sub);
    // The sequence must end exactly at e. For "x", a space and a stray 80, the step back reaches
    // the space, whose length 1 is not 2, so nothing is trimmed. The test also keeps decode from
    // seeing length 0.
    if (len != e - st || !is_unicode_space(decode(s + st, len))) break;
    e = st;
  }
  return text.substr(b, e - b);
}

std::string_view trim_ascii(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && is_ascii_space(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && is_ascii_space(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x + 32);
    if (y >= 'A' && y <= 'Z') y = char(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool iends_with_ascii(std::string_view text, std::string_view suffix) {
  // The size test must come first, or the subtraction would wrap when the suffix is longer.
  return text.size() >= suffix.size() &&
         iequals_ascii(text.substr(text.size() - suffix.size()), suffix);
}

std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) {
  // A lone "+" becomes empty and is refused; a second sign fails the digit test.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. At 1844674407370955161 a next digit 5 is accepted,
    // giving UINT64_MAX, while 6 lowers the limit to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace vayl
