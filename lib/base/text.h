// Text helpers shared by every layer: UTF-8 validation and lossy decoding, Unicode white-space
// trimming and ASCII case folding.
//
// All functions are pure and thread-safe. They work on bytes; none allocates unless it returns a
// std::string, except utf8_valid_prefix_parallel (a few bookkeeping vectors).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vayl {

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool utf8_valid(std::string_view text);

// The byte length of the longest well-formed UTF-8 prefix of `text` (== size when valid).
size_t utf8_valid_prefix(std::string_view text);

// The same answer as utf8_valid_prefix, with large texts checked in pieces on the shared worker
// pool (lib/base/parallel.h). Pieces start at bytes that are no continuation byte, so each piece
// is checked from a character start and the first invalid byte is the same as in one pass.
size_t utf8_valid_prefix_parallel(std::string_view text);

// Decodes `text`, replacing each maximal ill-formed subsequence by U+FFFD (the WHATWG/Unicode
// "substitution of maximal subparts" rule). Returns `text` unchanged when it is valid.
std::string utf8_lossy(std::string_view text);

// Appends the UTF-8 encoding of `cp` (which must be a scalar value) to `out`.
void utf8_append(std::string& out, char32_t cp);

// The length of a leading UTF-8 byte-order mark (EF BB BF): 3 when `text` begins with one, else 0.
inline size_t utf8_bom_length(std::string_view text) {
  return text.size() >= 3 && text[0] == '\xEF' && text[1] == '\xBB' && text[2] == '\xBF' ? 3 : 0;
}

// Strips leading and trailing characters with the Unicode White_Space property (ASCII blanks,
// NEL, NBSP, the U+2000 block spaces, line/paragraph separators, ideographic space ...).
std::string_view trim_unicode(std::string_view text);

// Strips only ASCII blanks (space, \t, \n, \v, \f, \r).
std::string_view trim_ascii(std::string_view text);

// ASCII case folding: bytes A-Z / a-z change, every other byte is kept.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);
bool iends_with_ascii(std::string_view text, std::string_view suffix);

// An unsigned decimal that fits 64 bits: one optional leading '+', then one or more ASCII digits
// and nothing else. Nothing for any other text or on overflow.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);

}  // namespace vayl
