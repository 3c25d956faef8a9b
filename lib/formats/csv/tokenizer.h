// Tokenizer: splits a byte range of delimited text into rows and fields.
//
// Internal to lib/formats/csv. It finds the structural bytes (separator, line feed, carriage return,
// quote, escape)
// of 64-byte blocks as bit masks and walks only those, so the cost per field is a few bit
// operations, not a loop over its bytes. The dialect rules are those of reader.h.
//
// A Sink receives, per field, its raw bytes and how to read them:
//   bool field(size_t col, const uint8_t* begin, const uint8_t* end, FieldForm form);
//   bool row_end(size_t fields, size_t next);  // fields of the row just ended (>= 1), next row start
// Either may return false to stop (the sink keeps its own reason). Not thread-safe per object;
// run one Tokenizer per thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>


#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define VAYL_CSV_SSE2 1
#endif

namespace vayl::csv {

inline unsigned lowest_bit(uint64_t m) { return unsigned(std::countr_zero(m)); }

enum class FieldForm : uint8_t {
  Plain,   // the raw bytes are the value
  Quoted,  // the value is the raw bytes without the first and the last byte (the quotes)
  Complex  // doubled quotes, escapes or bytes after the closing quote: decode_field() it
};

struct Dialect {
  uint8_t delimiter = ',';
  int quote = '"';   // -1: none
  int escape = -1;   // an escape byte other than the quote; -1: none
  bool doubled = true;  // a doubled quote inside quotes is one quote
};

// Outcome of a tokenize() call.
struct TokenizeEnd {
  size_t pos = 0;             // start of the first row not consumed
  bool stopped = false;       // a sink call returned false
  bool hit_end = false;       // the end of the input was reached (the last row had no line feed)
  bool unterminated = false;  // the input ended inside a quoted field
  size_t field_pos = 0;       // with unterminated: where that field starts
};

// Decodes a Complex field's raw bytes into `out` (cleared first).
inline void decode_field(const Dialect& d, const uint8_t* b, const uint8_t* e, std::string& out) {
  out.clear();
  bool in_quotes = false;
  if (b < e && int(*b) == d.quote) {
    in_quotes = true;
    ++b;
  }
  if (d.escape < 0) {
    // Doubled quotes only: copy the spans between quotes in bulk.
    while (in_quotes && b < e) {
      const void* hit = std::memchr(b, d.quote, size_t(e - b));
      const uint8_t* q = hit ? static_cast<const uint8_t*>(hit) : e;
      out.append(reinterpret_cast<const char*>(b), size_t(q - b));
      if (q == e) return;
      if (d.doubled && q + 1 < e && int(q[1]) == d.quote) {
        out.push_back(char(d.quote));
        b = q + 2;
      } else {
        in_quotes = false;
        b = q + 1;
      }
    }
    out.append(reinterpret_cast<const char*>(b), size_t(e - b));  // after the closing quote: literal
    return;
  }
  while (b < e) {
    int c = *b;
    if (c == d.escape && b + 1 < e) {
      out.push_back(char(b[1]));
      b += 2;
      continue;
    }
    if (in_quotes && c == d.quote) {
      if (d.doubled && b + 1 < e && int(b[1]) == d.quote) {
        out.push_back(char(c));
        b += 2;
        continue;
      }
      in_quotes = false;
      ++b;
      continue;
    }
    out.push_back(char(c));
    ++b;
  }
}

class Tokenizer {
 public:
  Tokenizer(const Dialect& d, const uint8_t* data, size_t size) : d_(d), data_(data), size_(size) {
    quote_byte_ = d.quote >= 0 ? uint8_t(d.quote) : d.delimiter;
    escape_byte_ = d.escape >= 0 ? uint8_t(d.escape) : d.delimiter;
#ifdef VAYL_CSV_SSE2
    vd_ = _mm_set1_epi8(char(d.delimiter));
    vn_ = _mm_set1_epi8('\n');
    vr_ = _mm_set1_epi8('\r');
    vq_ = _mm_set1_epi8(char(quote_byte_));
    ve_ = _mm_set1_epi8(char(escape_byte_));
#endif
  }

  // Parses rows from `pos` (a row start) until a row ends at or after `stop_at`, a sink call stops,
  // or the input ends.
  template <class Sink>
  TokenizeEnd run(size_t pos, size_t stop_at, Sink& sink) {
    TokenizeEnd out;
    const uint8_t* data = data_;
    const size_t size = size_;
    const int quote = d_.quote;
    const int escape = d_.escape;
    const uint8_t delim = d_.delimiter;
    size_t field_start = pos;
    size_t col = 0;
    bool in_quotes = false;
    bool quoted = false;
    bool complex = false;
    size_t close_quote = 0;
    size_t skip_until = 0;
    if (pos >= size) {
      out.pos = pos;
      return out;
    }
    size_t block = pos & ~size_t(63);
    uint64_t mask = load(block) & (~uint64_t(0) << (pos - block));
    for (;;) {
      while (mask == 0) {
        block += 64;
        if (block >= size) goto at_end;
        mask = load(block);
      }
      size_t q = block + size_t(lowest_bit(mask));
      mask &= mask - 1;
      if (q < skip_until) continue;
      const int c = data[q];
      size_t end = q;
      bool row_end = false;
      // Most structural bytes are separators outside quotes: they end a field, and nothing else
      // needs a look.
      if (c != delim || in_quotes) [[unlikely]] {
        if (in_quotes) {
          if (c == escape) {
            skip_until = q + 2;
            complex = true;
          } else if (c == quote) {
            if (d_.doubled && q + 1 < size && int(data[q + 1]) == quote) {
              skip_until = q + 2;
              complex = true;
            } else {
              in_quotes = false;
              close_quote = q;
            }
          }
          continue;
        }
        if (c == quote) {
          if (q == field_start) {
            in_quotes = true;
            quoted = true;
          } else if (quoted) {
            complex = true;  // a literal quote after the closing one
          }
          continue;
        }
        if (c == escape) {
          skip_until = q + 2;
          complex = true;
          continue;
        }
        if (c == '\r') {
          // "\r\n" ends the row at its line feed; a carriage return alone ends it here.
          if (q + 1 < size && data[q + 1] == '\n') continue;
        } else if (c != '\n') {
          continue;
        }
        row_end = true;
        if (c == '\n' && end > field_start && data[end - 1] == '\r' && (!quoted || end - 1 > close_quote)) --end;
        if (col == 0 && end == field_start && !quoted) {
          // an empty line
          field_start = q + 1;
          if (q + 1 >= stop_at) {
            out.pos = q + 1;
            return out;
          }
          continue;
        }
      }
      {
        FieldForm form = FieldForm::Plain;
        if (quoted) form = (!complex && close_quote + 1 == end) ? FieldForm::Quoted : FieldForm::Complex;
        else if (complex) form = FieldForm::Complex;
        if (!sink.field(col, data + field_start, data + end, form)) {
          out.pos = q + 1;
          out.stopped = true;
          return out;
        }
        ++col;
        field_start = q + 1;
        quoted = complex = false;
        if (row_end) {
          if (!sink.row_end(col, q + 1)) {
            out.pos = q + 1;
            out.stopped = true;
            return out;
          }
          col = 0;
          if (q + 1 >= stop_at) {
            out.pos = q + 1;
            return out;
          }
        }
      }
    }
  at_end:
    out.hit_end = true;
    if (in_quotes) {
      out.unterminated = true;
      out.field_pos = field_start;
      out.pos = size;
      return out;
    }
    if (field_start < size || col > 0) {
      size_t end = size;
      if (end > field_start && data[end - 1] == '\r' && (!quoted || end - 1 > close_quote)) --end;
      if (!(col == 0 && end == field_start && !quoted)) {
        FieldForm form = FieldForm::Plain;
        if (quoted) form = (!complex && close_quote + 1 == end) ? FieldForm::Quoted : FieldForm::Complex;
        else if (complex) form = FieldForm::Complex;
        if (!sink.field(col, data + field_start, data + end, form) || !sink.row_end(col + 1, size)) {
          out.stopped = true;
        }
      }
    }
    out.pos = size;
    return out;
  }

 private:
  // Bit i set when byte block+i is structural. Bytes past the end never are.
  [[gnu::always_inline]] uint64_t load(size_t block) const {
    if (block + 64 <= size_) [[likely]] return mask64(data_ + block);
    return load_tail(block);
  }

  // load() of the last, partial block.
  [[gnu::noinline]] uint64_t load_tail(size_t block) const {
    const uint8_t* p = data_ + block;
    uint8_t tmp[64];
    size_t n = size_ - block;
    std::memcpy(tmp, p, n);
    std::memset(tmp + n, 0, 64 - n);
    uint64_t m = mask64(tmp);
    return n == 0 ? 0 : m & (~uint64_t(0) >> (64 - n));
  }

  [[gnu::always_inline]] uint64_t mask64(const uint8_t* p) const {
#ifdef VAYL_CSV_SSE2
    uint64_t m = 0;
    for (int k = 0; k < 4; ++k) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, vd_), _mm_cmpeq_epi8(v, vn_)),
                                 _mm_or_si128(_mm_cmpeq_epi8(v, vq_), _mm_cmpeq_epi8(v, ve_)));
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, vr_));
      m |= uint64_t(uint32_t(_mm_movemask_epi8(hit)) & 0xFFFFu) << (16 * k);
    }
    return m;
#else
    uint64_t m = 0;
    for (int i = 0; i < 64; ++i) {
      uint8_t c = p[i];
      if (c == d_.delimiter || c == '\n' || c == '\r' || c == quote_byte_ || c == escape_byte_) m |= uint64_t(1) << i;
    }
    return m;
#endif
  }

  Dialect d_;
  const uint8_t* data_;
  size_t size_;
  uint8_t quote_byte_;
  uint8_t escape_byte_;
#ifdef VAYL_CSV_SSE2
  __m128i vd_, vn_, vr_, vq_, ve_;
#endif
};

}  // namespace vayl::csv
