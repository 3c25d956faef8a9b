#include "lib/formats/json/array_split.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>

#include "lib/base/parallel.h"

namespace vayl::json {

size_t piece_bytes(size_t size, size_t most) {
  return std::clamp<size_t>(size / (size_t(thread_count()) * 4), size_t(1) << 20, most);
}

namespace {

// JSON white space.
bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

#ifdef __SSE2__
// Bit i set when p[i] == c, for the 64 bytes at p.
inline uint64_t byte_mask(const char* p, __m128i c) {
  uint64_t m = 0;
  for (int k = 0; k < 4; ++k) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    m |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, c)))) << (16 * k);
  }
  return m;
}
#endif

// The masks of one 64-byte block: quotes, backslashes and the bytes [ ] { } ,.
struct BlockMasks {
  uint64_t quote = 0, backslash = 0, structural = 0;
};

BlockMasks block_masks(const char* p) {
  BlockMasks m;
#ifdef __SSE2__
  m.quote = byte_mask(p, _mm_set1_epi8('"'));
  m.backslash = byte_mask(p, _mm_set1_epi8('\\'));
  m.structural = byte_mask(p, _mm_set1_epi8(',')) | byte_mask(p, _mm_set1_epi8('[')) |
                 byte_mask(p, _mm_set1_epi8(']')) | byte_mask(p, _mm_set1_epi8('{')) | byte_mask(p, _mm_set1_epi8('}'));
#else
  for (int i = 0; i < 64; ++i) {
    const uint64_t bit = uint64_t(1) << i;
    switch (p[i]) {
      case '"': m.quote |= bit; break;
      case '\\': m.backslash |= bit; break;
      case ',': case '[': case ']': case '{': case '}': m.structural |= bit; break;
      default: break;
    }
  }
#endif
  return m;
}

// Bit i of the result is the parity of bits 0..i of m.
inline uint64_t prefix_xor(uint64_t m) {
  m ^= m << 1;
  m ^= m << 2;
  m ^= m << 4;
  m ^= m << 8;
  m ^= m << 16;
  m ^= m << 32;
  return m;
}

// One stretch of the separator scan, from a line start to the next stretch's start. Valid JSON
// has no raw line feed inside a string, so a stretch after a line feed starts outside strings;
// its nesting depth there is only known once the stretches before it are summed up.
struct ScanStretch {
  size_t begin = 0;
  size_t end = 0;
  int64_t delta = 0;            // depth at the end, relative to the start
  int64_t low = 0;              // lowest relative depth reached
  std::vector<size_t> commas;   // the commas at depth `low`
  bool ends_in_string = false;  // the stretch ended inside a string or after a backslash
};

// Follows strings (with their escapes) and nesting over one stretch.
void scan_stretch(std::string_view text, ScanStretch& out) {
  bool escape_next = false;  // the next block's first byte follows an unescaped backslash
  uint64_t in_string = 0;    // all ones when the next block starts inside a string
  int64_t depth = 0;
  char tail[64];
  for (size_t block = out.begin; block < out.end; block += 64) {
    const char* p = text.data() + block;
    if (out.end - block < 64) {
      std::memset(tail, ' ', sizeof tail);
      std::memcpy(tail, p, out.end - block);
      p = tail;
    }
    BlockMasks m = block_masks(p);
    uint64_t escaped = escape_next ? 1 : 0;
    escape_next = false;
    for (uint64_t b = m.backslash; b != 0; b &= b - 1) {
      const int at = std::countr_zero(b);
      const uint64_t bit = uint64_t(1) << at;
      if (escaped & bit) continue;
      if (at == 63) escape_next = true;
      else escaped |= bit << 1;
    }
    const uint64_t inside = prefix_xor(m.quote & ~escaped) ^ in_string;
    in_string = uint64_t(int64_t(inside) >> 63);
    for (uint64_t st = m.structural & ~inside; st != 0; st &= st - 1) {
      const size_t at = block + size_t(std::countr_zero(st));
      switch (text[at]) {
        case '[': case '{': ++depth; break;
        case ',':
          if (depth == out.low) out.commas.push_back(at);
          break;
        default:
          if (--depth < out.low) {
            out.low = depth;
            out.commas.clear();
          }
      }
    }
  }
  out.delta = depth;
  out.ends_in_string = in_string != 0 || escape_next;
}

}  // namespace

bool ArraySeparatorScan::start(std::string_view text) {
  text_ = text;
  finished_ = true;
  size_t open = 0;
  while (open < text.size() && is_json_blank(text[open])) ++open;
  size_t close = text.size();
  while (close > open && is_json_blank(text[close - 1])) --close;
  if (close - open < 2 || text[open] != '[' || text[close - 1] != ']') return false;
  open_ = open;
  close_ = close - 1;
  pos_ = open + 1;
  depth_ = 1;  // inside the root array
  finished_ = failed_ = false;
  step_ = piece_bytes(text.size());
  return true;
}

// Strings and nesting are followed the way JSON reads them, in stretches on the worker pool.
bool ArraySeparatorScan::scan(size_t at_least, std::vector<size_t>& out) {
  if (finished_) return !failed_;
  size_t stop = close_;
  if (at_least < close_ - pos_) {
    const size_t from = pos_ + std::max<size_t>(at_least, 1);
    if (const void* hit = std::memchr(text_.data() + from, '\n', close_ - from)) {
      stop = size_t(static_cast<const char*>(hit) - text_.data()) + 1;
    }
  }
  std::vector<ScanStretch> stretches(1);
  stretches[0].begin = pos_;
  for (size_t at = pos_ + step_; at < stop; at += step_) {
    const void* hit = std::memchr(text_.data() + at, '\n', stop - at);
    if (hit == nullptr) break;
    at = size_t(static_cast<const char*>(hit) - text_.data()) + 1;
    if (at >= stop) break;
    stretches.back().end = at;
    stretches.emplace_back().begin = at;
  }
  stretches.back().end = stop;
  parallel_for(int64_t(stretches.size()), 1, [&](int64_t lo, int64_t hi) {
    for (int64_t k = lo; k < hi; ++k) scan_stretch(text_, stretches[size_t(k)]);
  });
  for (ScanStretch& stretch : stretches) {
    if (stretch.ends_in_string || depth_ + stretch.low < 1) {
      finished_ = failed_ = true;
      return false;
    }
    if (depth_ + stretch.low == 1) out.insert(out.end(), stretch.commas.begin(), stretch.commas.end());
    depth_ += stretch.delta;
  }
  pos_ = stop;
  if (stop == close_) {
    finished_ = true;
    if (depth_ != 1) {
      failed_ = true;
      return false;
    }
    out.push_back(close_);
  }
  return true;
}

std::optional<std::vector<size_t>> array_separators(std::string_view text) {
  ArraySeparatorScan scan;
  if (!scan.start(text)) return std::nullopt;
  std::vector<size_t> seps{scan.open()};
  if (!scan.scan(text.size(), seps)) return std::nullopt;
  return seps;
}

bool parse_array_elements(std::string_view all, std::span<const size_t> seps, size_t max_depth,
                          const std::function<void(size_t)>& start,
                          const std::function<void(size_t, uint64_t, const Element&)>& visit) {
  if (seps.size() < 2) return false;
  const size_t elements = seps.size() - 1;
  // Pieces by element: piece k holds elements first[k] .. first[k+1]-1.
  std::vector<size_t> first{0};
  const size_t step = piece_bytes(seps.back() - seps.front(), kArrayPieceMost);
  for (size_t e = 1; e < elements; ++e) {
    if (seps[e] - seps[first.back()] >= step) first.push_back(e);
  }
  first.push_back(elements);
  const size_t n = first.size() - 1;
  start(n);
  std::vector<uint8_t> unparsed(n, 0);
  parallel_for(int64_t(n), 1, [&](int64_t lo, int64_t hi) {
    for (int64_t k = lo; k < hi; ++k) {
      const size_t from = seps[first[size_t(k)]] + 1;
      const size_t to = seps[first[size_t(k) + 1]];
      PaddedBytes bytes(to - from + 2);
      if (bytes.data() == nullptr) {
        unparsed[size_t(k)] = 1;
        continue;
      }
      bytes.data()[0] = '[';
      std::memcpy(bytes.data() + 1, all.data() + from, to - from);
      bytes.data()[to - from + 1] = ']';
      ElementParser parser(max_depth);
      Result<Element> root = parser.parse(bytes.data(), bytes.size(), true);
      if (!root.ok() || !root->is_array() || root->size() != first[size_t(k) + 1] - first[size_t(k)]) {
        unparsed[size_t(k)] = 1;
        continue;
      }
      visit(size_t(k), first[size_t(k)], *root);
    }
  });
  // A piece that does not parse makes the document invalid, whatever the pieces before it.
  return std::find(unparsed.begin(), unparsed.end(), 1) == unparsed.end();
}

bool parse_array_pieces(std::string_view all, size_t max_depth, const std::function<void(size_t)>& start,
                        const std::function<void(size_t, uint64_t, const Element&)>& visit) {
  std::optional<std::vector<size_t>> seps = array_separators(all);
  if (!seps) return false;
  return parse_array_elements(all, *seps, max_depth, start, visit);
}

}  // namespace vayl::json
