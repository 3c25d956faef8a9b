/*
 * Compiles a glob into a flat list of tokens and matches texts against it. compile walks the
 * pattern once and turns each literal, wildcard or class into one token, rejecting malformed input
 * with a position. matches decodes the text into code points and fills a table of token and
 * character positions from the end backwards, so its cost stays bounded however many stars the
 * pattern holds. Both sides decode through next_char, which keeps their idea of a character the
 * same.
 */
#include "engine/io/storage/ops/glob.h"

#include <fmt/format.h>

#include "lib/base/text.h"

namespace vayl {
namespace {

// Decodes one code point at `pos`, advancing it; an invalid byte decodes as itself.
char32_t next_char(std::string_view s, size_t& pos) {
  unsigned char c = static_cast<unsigned char>(s[pos]);
  // The high bits of the lead byte give the length: 0xC3 >> 5 is 0x6, so two bytes. A stray
  // continuation byte such as 0xA9 fits no case and gets 0.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || pos + len > s.size() || !utf8_valid(s.substr(pos, len))) {
    ++pos;
    return c;
  }
  // The lead byte gives its payload bits and each later byte adds six: C3 A9 becomes (0x03 << 6) |
  // 0x29 = 0xE9.
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  pos += len;
  return cp;
}

Error syntax_error(size_t pos, std::string_view what) {
  return Error::message(fmt::format("Pattern syntax error near position {}: {}", pos, what));
}

bool class_matches(const GlobPattern::Token& t, char32_t c) {
  // Tested before negation is applied; otherwise "[!a]" would match '/' and let a class cross into
  // the next component.
  if (c == U'/') return false;
  bool in = false;
  for (const auto& r : t.ranges) {
    if (c >= r.lo && c <= r.hi) {
      in = true;
      break;
    }
  }
  return in != t.negated;
}

}  // namespace

bool has_glob_chars(std::string_view text) {
  return text.find_first_of("*?[") != std::string_view::npos;
}

Result<GlobPattern> GlobPattern::compile(std::string_view p, bool backslash_escapes) {
  GlobPattern out;
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    // A '\' that ends the pattern has nothing to escape and falls through to the last line of the
    // loop, where it becomes an ordinary character.
    if (backslash_escapes && c == '\\' && i + 1 < p.size()) {
      ++i;
      out.tokens_.push_back(Token{Token::Char, next_char(p, i), false, {}});
      continue;
    }
    if (c == '*') {
      size_t start = i;
      while (i < p.size() && p[i] == '*') ++i;
      size_t n = i - start;
      if (n == 1) {
        out.tokens_.push_back(Token{Token::Star, 0, false, {}});
        continue;
      }
      if (n > 2) return syntax_error(start, "wildcards are either regular `*` or recursive `**`");
      bool at_start = start == 0 || p[start - 1] == '/';
      if (!at_start) return syntax_error(start, "recursive wildcards must form a single path component");
      if (i == p.size()) {
        out.tokens_.push_back(Token{Token::RecursiveTail, 0, false, {}});
      } else if (p[i] == '/') {
        ++i;
        out.tokens_.push_back(Token{Token::RecursiveDir, 0, false, {}});
      } else {
        return syntax_error(start, "recursive wildcards must form a single path component");
      }
      continue;
    }
    if (c == '?') {
      ++i;
      out.tokens_.push_back(Token{Token::AnyChar, 0, false, {}});
      continue;
    }
    if (c == '[') {
      size_t start = i;
      size_t j = i + 1;
      Token t{Token::Class, 0, false, {}};
      if (j < p.size() && p[j] == '!') {
        t.negated = true;
        ++j;
      }
      // Lets a ']' directly after '[' or '[!' count as a member: "[]]" matches ']', while "[]"
      // never closes and is an error.
      bool first = true;
      bool closed = false;
      while (j < p.size()) {
        if (p[j] == ']' && !first) {
          closed = true;
          ++j;
          break;
        }
        first = false;
        char32_t lo = next_char(p, j);
        char32_t hi = lo;
        // A '-' makes a range only when a member other than the closing ']' follows it, so "[a-]"
        // holds 'a' and '-'. Escapes are not read inside a class; a '\' there is a plain member.
        if (j + 1 < p.size() && p[j] == '-' && p[j + 1] != ']') {
          ++j;
          hi = next_char(p, j);
        }
        if (hi < lo) return syntax_error(start, "invalid range pattern");
        t.ranges.push_back(Range{lo, hi});
      }
      if (!closed) return syntax_error(start, "invalid range pattern");
      i = j;
      out.tokens_.push_back(std::move(t));
      continue;
    }
    out.tokens_.push_back(Token{Token::Char, next_char(p, i), false, {}});
  }
  return out;
}

bool GlobPattern::is_literal() const {
  for (const Token& t : tokens_) {
    if (t.kind != Token::Char) return false;
  }
  return true;
}

std::string GlobPattern::literal_text() const {
  std::string out;
  for (const Token& t : tokens_) {
    // Escapes were resolved by compile, so with them enabled the pattern "a\*b" gives "a*b".
    if (t.kind == Token::Char) utf8_append(out, t.ch);
  }
  return out;
}

bool GlobPattern::matches(std::string_view text) const {
  // Decode once; positions below are character indices.
  std::vector<char32_t> chars;
  // The byte count is an upper limit on the number of code points.
  chars.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) chars.push_back(next_char(text, pos));
  const size_t n = chars.size();
  const size_t m = tokens_.size();
  // reach[t][k]: tokens [t, m) can match chars [k, n). Filled backwards.
  std::vector<char> table((m + 1) * (n + 1), 0);
  auto reach = [&](size_t t) { return table.data() + t * (n + 1); };
  // The one success to start from: no tokens left and no characters left. This is what makes a
  // match cover the whole text.
  reach(m)[n] = 1;
  // Going down in both t and k matters: a cell reads the row of the next token, and for Star also
  // the next cell of its own row, so those must be filled already.
  for (size_t t = m; t-- > 0;) {
    const Token& tok = tokens_[t];
    for (size_t k = n + 1; k-- > 0;) {
      bool ok = false;
      switch (tok.kind) {
        case Token::Char:
          ok = k < n && chars[k] == tok.ch && reach(t + 1)[k + 1];
          break;
        case Token::AnyChar:
          ok = k < n && chars[k] != U'/' && reach(t + 1)[k + 1];
          break;
        case Token::Class:
          ok = k < n && class_matches(tok, chars[k]) && reach(t + 1)[k + 1];
          break;
        case Token::Star:
          // Zero characters, or one non-separator and again this star.
          ok = reach(t + 1)[k] || (k < n && chars[k] != U'/' && reach(t)[k + 1]);
          break;
        case Token::RecursiveTail:
          ok = true;
          break;
        case Token::RecursiveDir: {
          // Zero components, or any run ending in '/' (only at a component start).
          bool at_boundary = k == 0 || chars[k - 1] == U'/';
          if (!at_boundary) break;
          ok = reach(t + 1)[k];
          for (size_t e = k; !ok && e < n; ++e) {
            if (chars[e] == U'/' && reach(t + 1)[e + 1]) ok = true;
          }
          break;
        }
      }
      reach(t)[k] = ok ? 1 : 0;
    }
  }
  return reach(0)[0] != 0;
}

}  // namespace vayl
