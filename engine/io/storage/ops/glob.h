// Glob patterns over '/'-separated texts: '*' (any run of characters within one component), '?'
// (one character), '[...]' classes ('[!...]' negated, ranges a-z, a ']' first in the class is
// literal) and "**" as a whole component (any number of components, none included).
// Matching is case-sensitive; '*', '?' and classes never match '/'. Characters are UTF-8 code
// points (a byte that is not valid UTF-8 counts as one character).
//
// With `backslash_escapes` a '\' makes the next character literal (cloud keys); without it '\'
// is an ordinary character.
//
// Compilation rejects an unclosed class and "**" that does not form a whole component; the
// error is a plain message with the reason. Pure; a compiled pattern may be shared by threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace vayl {

class GlobPattern {
 public:
  static Result<GlobPattern> compile(std::string_view pattern, bool backslash_escapes = false);

  bool matches(std::string_view text) const;
  // True when the pattern holds no wildcard, class or "**" (escapes removed).
  bool is_literal() const;
  // The literal text of a pattern for which is_literal() holds.
  std::string literal_text() const;

  struct Range {
    char32_t lo;
    char32_t hi;
  };
  struct Token {
    enum Kind { Char, AnyChar, Star, RecursiveDir, RecursiveTail, Class } kind;
    char32_t ch = 0;
    bool negated = false;
    std::vector<Range> ranges;
  };

 private:
  std::vector<Token> tokens_;
};

// True when `text` holds '*', '?' or '[' (the test that makes a local source path a glob).
bool has_glob_chars(std::string_view text);

}  // namespace vayl
