#include "lib/formats/csv/reader.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <unordered_set>

#if !defined(_WIN32)
#include <sys/mman.h>
#endif

#include <fmt/format.h>

#include "lib/base/file.h"
#include "lib/base/parallel.h"
#include "lib/base/text.h"
#include "lib/formats/csv/tokenizer.h"
#include "lib/formats/csv/value_parse.h"
#include "lib/frame/column.h"
#include "lib/frame/compute.h"

namespace vayl::csv {
namespace {

using frame::Buffer;
using frame::Column;
using frame::DataType;
using frame::TypeId;

// Scratch buffers are frame Buffers filled by append, so that a column parsed as one range is
// handed to the frame without a copy.

// One fixed-width value: a store through the buffer's pointer once its room is there (the room is
// reserved for the whole range after its first rows, so a grow is rare).
template <class T>
[[gnu::always_inline]] inline void push(Buffer& b, T v) {
  const size_t at = b.size();
  b.resize_uninitialized(at + sizeof(T));
  std::memcpy(b.data() + at, &v, sizeof(T));
}

[[gnu::always_inline]] inline void push_bytes(Buffer& b, const void* bytes, size_t n) {
  const size_t at = b.size();
  b.resize_uninitialized(at + n);
  if (n != 0) std::memcpy(b.data() + at, bytes, n);
}

inline void release(Buffer& b) { b = Buffer(); }

// Asks for transparent huge pages on the whole-page part of a large buffer: a column of a large
// range is written once from start to end, and 4 KiB faults would cost a third of the parse.
void prefer_huge_pages(Buffer& b) {
#if defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  if (b.capacity() < 2 * kHuge) return;
  uintptr_t lo = (reinterpret_cast<uintptr_t>(b.data()) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t hi = (reinterpret_cast<uintptr_t>(b.data()) + b.capacity()) & ~(kHuge - 1);
  if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
#else
  (void)b;
#endif
}

// ---------------------------------------------------------------------------------------------
// Column kinds as the hot loop sees them.

// Skip: a field checked as text and not kept (CsvField::skip).
enum class Kind : uint8_t { Text, Binary, Bool, I8, I16, I32, I64, U8, U16, U32, U64, F32, F64, Date, Time, Datetime, Decimal, Null, Skip };

Kind kind_of(const DataType& t) {
  switch (t.id) {
    case TypeId::Text: return Kind::Text;
    case TypeId::Binary: return Kind::Binary;
    case TypeId::Boolean: return Kind::Bool;
    case TypeId::Int8: return Kind::I8;
    case TypeId::Int16: return Kind::I16;
    case TypeId::Int32: return Kind::I32;
    case TypeId::Int64: return Kind::I64;
    case TypeId::UInt8: return Kind::U8;
    case TypeId::UInt16: return Kind::U16;
    case TypeId::UInt32: return Kind::U32;
    case TypeId::UInt64: return Kind::U64;
    case TypeId::Float32: return Kind::F32;
    case TypeId::Float64: return Kind::F64;
    case TypeId::Date: return Kind::Date;
    case TypeId::Time: return Kind::Time;
    case TypeId::Datetime: return Kind::Datetime;
    case TypeId::Decimal: return Kind::Decimal;
    case TypeId::Null: return Kind::Null;
  }
  return Kind::Text;
}

// Bytes per row in the scratch value buffer (Bool keeps one byte per row until assembly).
size_t scratch_width(Kind k) {
  switch (k) {
    case Kind::Bool: case Kind::I8: case Kind::U8: return 1;
    case Kind::I16: case Kind::U16: return 2;
    case Kind::I32: case Kind::U32: case Kind::F32: case Kind::Date: return 4;
    case Kind::I64: case Kind::U64: case Kind::F64: case Kind::Time: case Kind::Datetime: return 8;
    case Kind::Decimal: return 16;
    case Kind::Text: case Kind::Binary: case Kind::Null: case Kind::Skip: return 0;
  }
  return 0;
}

bool is_texty(Kind k) { return k == Kind::Text || k == Kind::Binary; }

// A typed kind whose field may fail to convert (its text is kept under keep_bad_texts).
bool may_fail(Kind k) { return !is_texty(k) && k != Kind::Null && k != Kind::Skip; }

struct ColumnPlan {
  std::string name;
  DataType type;
  Kind kind;
};

// ---------------------------------------------------------------------------------------------
// Null markers.

class NullMarkers {
 public:
  explicit NullMarkers(const std::vector<std::string>& values) {
    for (const auto& v : values) {
      if (v.empty()) {
        empty_ = true;
      } else {
        max_len_ = std::max(max_len_, v.size());
        others_.push_back(v);
      }
    }
  }
  bool match(std::string_view v) const {
    if (v.empty()) return empty_;
    if (v.size() > max_len_) return false;
    for (const auto& m : others_)
      if (m.size() == v.size() && std::memcmp(m.data(), v.data(), v.size()) == 0) return true;
    return false;
  }

 private:
  bool empty_ = false;
  size_t max_len_ = 0;
  std::vector<std::string> others_;
};

// ---------------------------------------------------------------------------------------------
// ASCII scans.

bool all_ascii(const uint8_t* p, size_t n) {
  uint64_t acc = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    acc |= w;
  }
  for (; i < n; ++i) acc |= p[i];
  return (acc & 0x8080808080808080ull) == 0;
}

// First byte >= 0x80 in [b, e), or e.
size_t first_non_ascii(const uint8_t* data, size_t b, size_t e) {
  size_t i = b;
#ifdef VAYL_CSV_SSE2
  for (; i + 64 <= e; i += 64) {
    const auto* p = reinterpret_cast<const __m128i*>(data + i);
    __m128i v = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(p), _mm_loadu_si128(p + 1)),
                             _mm_or_si128(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3)));
    if (_mm_movemask_epi8(v) != 0) break;
  }
#else
  for (; i + 64 <= e; i += 64)
    if (!all_ascii(data + i, 64)) break;
#endif
  for (; i < e; ++i)
    if (data[i] & 0x80) return i;
  return e;
}

// Occurrences of byte c in [b, e). Each byte lane of four 16-byte counters takes one per hit (a
// compare gives -1, subtracted) for at most 255 blocks of 64 bytes, then the lanes are summed.
size_t count_byte(const uint8_t* b, const uint8_t* e, uint8_t c) {
  size_t n = 0;
#ifdef VAYL_CSV_SSE2
  const __m128i v = _mm_set1_epi8(char(c));
  const __m128i zero = _mm_setzero_si128();
  while (e - b >= 64) {
    const size_t blocks = std::min<size_t>(size_t(e - b) / 64, 255);
    __m128i a0 = zero, a1 = zero, a2 = zero, a3 = zero;
    for (size_t k = 0; k < blocks; ++k, b += 64) {
      const auto* p = reinterpret_cast<const __m128i*>(b);
      a0 = _mm_sub_epi8(a0, _mm_cmpeq_epi8(_mm_loadu_si128(p), v));
      a1 = _mm_sub_epi8(a1, _mm_cmpeq_epi8(_mm_loadu_si128(p + 1), v));
      a2 = _mm_sub_epi8(a2, _mm_cmpeq_epi8(_mm_loadu_si128(p + 2), v));
      a3 = _mm_sub_epi8(a3, _mm_cmpeq_epi8(_mm_loadu_si128(p + 3), v));
    }
    const __m128i sum = _mm_add_epi64(_mm_add_epi64(_mm_sad_epu8(a0, zero), _mm_sad_epu8(a1, zero)),
                                      _mm_add_epi64(_mm_sad_epu8(a2, zero), _mm_sad_epu8(a3, zero)));
    n += size_t(_mm_cvtsi128_si64(sum)) + size_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sum, sum)));
  }
#endif
  for (; b < e; ++b) n += *b == c;
  return n;
}

// count_byte of a long span in chunks of 1 MiB on the shared pool, so that the scan before a cut
// (the quote parity of everything up to it) is not the caller's alone: at many threads it would
// hold up the reads that wait for the cut.
size_t count_byte_on_pool(const uint8_t* b, const uint8_t* e, uint8_t c) {
  constexpr size_t kChunk = size_t(1) << 20;
  const size_t len = size_t(e - b);
  if (len <= kChunk) return count_byte(b, e, c);
  const int64_t chunks = int64_t((len + kChunk - 1) / kChunk);
  std::vector<size_t> counts(size_t(chunks), 0);
  parallel_for(chunks, 1, [&](int64_t lo, int64_t hi) {
    for (int64_t i = lo; i < hi; ++i) {
      const uint8_t* at = b + size_t(i) * kChunk;
      counts[size_t(i)] = count_byte(at, at + std::min(kChunk, size_t(e - at)), c);
    }
  });
  size_t n = 0;
  for (size_t k : counts) n += k;
  return n;
}

// ---------------------------------------------------------------------------------------------
// Failures found while parsing carry a byte offset, turned into a line number at the end.

struct ParseFailure {
  bool set = false;
  size_t pos = 0;
  std::string what;  // completed with the line number
};

// Lines end where rows may: at "\n", "\r\n" or a lone "\r".
size_t line_of(const uint8_t* data, size_t pos) {
  size_t lines = 1;
  for (size_t i = 0; i < pos; ++i) {
    if (data[i] == '\n' || (data[i] == '\r' && (i + 1 >= pos || data[i + 1] != '\n'))) ++lines;
  }
  return lines;
}

Error failure_error(const uint8_t* data, const ParseFailure& f) {
  return Error::message(fmt::format("{} at line {}", f.what, line_of(data, f.pos)));
}

// ---------------------------------------------------------------------------------------------
// Sink for the header row (or the first row): every field decoded into a string.

struct RowSink {
  const Dialect& d;
  const uint8_t* base;
  int64_t max_columns;
  std::vector<std::string> fields;
  bool done = false;
  bool too_wide = false;
  size_t too_wide_pos = 0;

  bool field(size_t col, const uint8_t* b, const uint8_t* e, FieldForm form) {
    if (int64_t(col) >= max_columns) {
      too_wide = true;
      too_wide_pos = size_t(b - base);
      return false;
    }
    std::string& out = fields.emplace_back();
    if (form == FieldForm::Plain) out.assign(reinterpret_cast<const char*>(b), size_t(e - b));
    else if (form == FieldForm::Quoted) out.assign(reinterpret_cast<const char*>(b + 1), size_t(e - b - 2));
    else decode_field(d, b, e, out);
    return true;
  }
  bool row_end(size_t, size_t) {
    done = true;
    return false;
  }
};

// ---------------------------------------------------------------------------------------------
// Sink for data rows of one byte range: appends straight into per-column scratch buffers.

struct ColumnScratch {
  Buffer values;               // fixed-width values (zero for nulls); Bool: one byte per row
  Buffer offsets;              // text: int64 offsets, starting with 0
  Buffer bytes;                // text: value bytes
  std::vector<int64_t> nulls;  // local rows that are null
  // keep_bad_texts: the local rows whose field did not convert, the end of each one's text in
  // bad_bytes, and the texts.
  std::vector<int64_t> bad_rows;
  std::vector<int64_t> bad_ends;
  std::string bad_bytes;
};

struct Settings {
  Dialect dialect;
  std::vector<ColumnPlan> columns;
  NullMarkers nulls{{}};
  Utf8Mode utf8 = Utf8Mode::Strict;
  bool null_on_bad_value = true;
  bool keep_bad_texts = false;
  LongRows long_rows = LongRows::Error;
  int64_t max_rows = -1;
  bool huge_pages = false;  // one range: its buffers become the columns
};

class ChunkSink {
 public:
  // Parses the rows of data[start, stop) (the last one may run on past stop).
  ChunkSink(const Settings& s, const uint8_t* data, size_t size, size_t start, size_t stop)
      : s_(s), data_(data), size_(size), start_(start), stop_(std::max(start, std::min(stop, size))),
        cols_(s.columns.size()), ncols_(s.columns.size()), keep_bad_texts_(s.keep_bad_texts) {
    for (const auto& c : s.columns) kinds_.push_back(c.kind);
    for (size_t i = 0; i < cols_.size(); ++i)
      if (is_texty(s.columns[i].kind)) push<int64_t>(cols_[i].offsets, 0);
  }

  int64_t rows() const { return rows_; }
  std::vector<ColumnScratch>& columns() { return cols_; }
  const ParseFailure& failure() const { return failure_; }
  bool limit_reached() const { return limit_reached_; }

  // Inlined into the tokenizer's loop: the typed parsers' common forms are inline too, so a
  // typical field costs no call at all.
  [[gnu::always_inline]] bool field(size_t col, const uint8_t* b, const uint8_t* e, FieldForm form) {
    if (col >= ncols_) [[unlikely]] {
      if (s_.long_rows == LongRows::Truncate) return true;
      return fail(b, fmt::format("row has more than {} fields", cols_.size()));
    }
    std::string_view v;
    bool decoded = false;
    if (form == FieldForm::Plain) [[likely]] {
      v = {reinterpret_cast<const char*>(b), size_t(e - b)};
    } else if (form == FieldForm::Quoted) {
      v = {reinterpret_cast<const char*>(b + 1), size_t(e - b - 2)};
    } else {
      decode_field(s_.dialect, b, e, scratch_);
      v = scratch_;
      decoded = true;
    }
    ColumnScratch& c = cols_[col];
    const Kind kind = kinds_[col];
    if (s_.nulls.match(v)) {
      append_null(c, kind);
      return true;
    }
    if (kind == Kind::Skip) [[unlikely]] {
      // Checked as a text field would be, and not kept.
      if (text_ok(v, b, e, decoded) || s_.utf8 == Utf8Mode::Lossy) return true;
      return fail(b, "invalid UTF-8");
    }
    // A typed field's text is checked as a text field would be only when it does not convert
    // (bad_value): every text the typed parsers accept is ASCII, so one that converts is
    // well-formed, and one that is not well-formed (or its repaired form) never converts.
    field_ = {b, e, decoded};
    switch (kind) {
      case Kind::Text: {
        if (!text_ok(v, b, e, decoded)) [[unlikely]] return lossy_text(c, v, b);
        push_bytes(c.bytes, v.data(), v.size());
        push<int64_t>(c.offsets, int64_t(c.bytes.size()));
        return true;
      }
      case Kind::Binary:
        push_bytes(c.bytes, v.data(), v.size());
        push<int64_t>(c.offsets, int64_t(c.bytes.size()));
        return true;
      case Kind::I64: return short_int<int64_t>(c, v, e, form) || typed<TypeId::Int64>(c, v, col, b);
      case Kind::I32: return short_int<int32_t>(c, v, e, form) || typed<TypeId::Int32>(c, v, col, b);
      case Kind::I16: return typed<TypeId::Int16>(c, v, col, b);
      case Kind::I8: return typed<TypeId::Int8>(c, v, col, b);
      case Kind::U64: return typed<TypeId::UInt64>(c, v, col, b);
      case Kind::U32: return typed<TypeId::UInt32>(c, v, col, b);
      case Kind::U16: return typed<TypeId::UInt16>(c, v, col, b);
      case Kind::U8: return typed<TypeId::UInt8>(c, v, col, b);
      case Kind::F64: return typed<TypeId::Float64>(c, v, col, b);
      case Kind::F32: return typed<TypeId::Float32>(c, v, col, b);
      case Kind::Date: return typed<TypeId::Date>(c, v, col, b);
      case Kind::Time: return typed<TypeId::Time>(c, v, col, b);
      case Kind::Datetime: return typed<TypeId::Datetime>(c, v, col, b);
      case Kind::Decimal: return typed<TypeId::Decimal>(c, v, col, b);
      case Kind::Bool: return typed<TypeId::Boolean>(c, v, col, b);
      case Kind::Null:
        c.nulls.push_back(rows_);
        return true;
      case Kind::Skip:
        return true;
    }
    return true;
  }

  bool row_end(size_t fields, size_t next) {
    for (size_t i = fields; i < cols_.size(); ++i) append_null(cols_[i], kinds_[i]);
    ++rows_;
    if (rows_ == kProbeRows) reserve_for_range(next);
    if (s_.max_rows >= 0 && rows_ >= s_.max_rows) {
      limit_reached_ = true;
      return false;
    }
    return true;
  }

 private:
  void append_null(ColumnScratch& c, Kind k) {
    if (k == Kind::Skip) return;
    c.nulls.push_back(rows_);
    if (is_texty(k)) {
      push<int64_t>(c.offsets, int64_t(c.bytes.size()));
    } else {
      static const uint8_t kZero[16] = {};
      push_bytes(c.values, kZero, scratch_width(k));
    }
  }

  // A field of a typed column: its value from the declared type's parser, or a bad value.
  template <TypeId Id>
  [[gnu::always_inline]] bool typed(ColumnScratch& c, std::string_view v, size_t col, const uint8_t* at) {
    const bool ok = parse_text_as<Id>(s_.columns[col].type, v, [&](auto x) {
      if constexpr (std::is_same_v<decltype(x), bool>) {
        push<uint8_t>(c.values, uint8_t(x));
      } else {
        push(c.values, x);
      }
    });
    return ok || bad_value(c, s_.columns[col], v, at);
  }

  // A plain field of up to 8 digits after an optional '-', read with one load of the 8 input bytes
  // before its end (when there are 8): its value stored, true; false for anything else, which the
  // column's parser then reads.
  template <class T>
  [[gnu::always_inline]] bool short_int(ColumnScratch& c, std::string_view v, const uint8_t* e, FieldForm form) {
    const size_t n = v.size();
    if (form != FieldForm::Plain || n == 0 || n > 9 || size_t(e - data_) < 8) return false;
    const bool neg = v[0] == '-';
    const size_t digits = n - (neg ? 1 : 0);
    if (digits == 0 || digits > 8) return false;
    uint32_t x;
    if (!value_parse_detail::digits_before(reinterpret_cast<const char*>(e), digits, &x)) return false;
    push<T>(c.values, neg ? -T(x) : T(x));
    return true;
  }

  // A text field that is not well-formed UTF-8: an error (Strict) or its repaired text (Lossy).
  bool lossy_text(ColumnScratch& c, std::string_view v, const uint8_t* at) {
    if (s_.utf8 == Utf8Mode::Strict) return fail(at, "invalid UTF-8");
    std::string fixed = utf8_lossy(v);
    push_bytes(c.bytes, fixed.data(), fixed.size());
    push<int64_t>(c.offsets, int64_t(c.bytes.size()));
    return true;
  }

  // A typed field whose text did not convert: a failure, or a null cell (with its text kept
  // under keep_bad_texts).
  [[gnu::noinline]] bool bad_value(ColumnScratch& c, const ColumnPlan& plan, std::string_view v, const uint8_t* at) {
    if (!s_.null_on_bad_value) return fail(at, fmt::format("value of column \"{}\" is not a valid {}", plan.name, plan.type.to_string()));
    if (keep_bad_texts_) {
      // The text a text column would hold: checked, or repaired under Lossy.
      std::string fixed;
      if (!text_ok(v, field_.b, field_.e, field_.decoded)) {
        if (s_.utf8 == Utf8Mode::Strict) return fail(at, "invalid UTF-8");
        fixed = utf8_lossy(v);
        v = fixed;
      }
      append_null(c, plan.kind);
      c.bad_rows.push_back(rows_);
      c.bad_bytes.append(v);
      c.bad_ends.push_back(int64_t(c.bad_bytes.size()));
      return true;
    }
    append_null(c, plan.kind);
    return true;
  }

  // True when the field's text v (raw bytes [b, e) of the input unless decoded) is well-formed
  // UTF-8.
  [[gnu::always_inline]] bool text_ok(std::string_view v, const uint8_t* b, const uint8_t* e, bool decoded) {
    const bool ascii = decoded ? all_ascii(reinterpret_cast<const uint8_t*>(v.data()), v.size())
                               : range_ascii(size_t(b - data_), size_t(e - data_));
    return ascii || utf8_valid(v);
  }

  // True when data_[b, e) is ASCII, using a forward frontier so each byte is scanned about once.
  // The frontier runs 64 KiB ahead, so the bytes it scanned are still in cache when parsed.
  [[gnu::always_inline]] bool range_ascii(size_t b, size_t e) {
    if (b >= frontier_) frontier_ = first_non_ascii(data_, b, std::min(size_, b + (size_t(1) << 16)));
    if (e <= frontier_) return true;
    return all_ascii(data_ + b, e - b);
  }

  // After the first rows, reserves room for the whole range from their sizes, so that the buffers
  // seldom grow (a grow copies). Reserved but unused room is never touched.
  static constexpr int64_t kProbeRows = 256;
  void reserve_for_range(size_t next) {
    size_t used = next > start_ ? next - start_ : 0;
    if (used == 0 || stop_ <= next) return;
    double scale = double(stop_ - start_) / double(used) * 1.15;
    for (auto& c : cols_) {
      for (Buffer* b : {&c.values, &c.offsets, &c.bytes})
        if (b->size() > 0) {
          b->reserve(size_t(double(b->size()) * scale) + 64);
          if (s_.huge_pages) prefer_huge_pages(*b);
        }
    }
  }

  bool fail(const uint8_t* at, std::string what) {
    failure_.set = true;
    failure_.pos = size_t(at - data_);
    failure_.what = std::move(what);
    return false;
  }

  const Settings& s_;
  const uint8_t* data_;
  size_t size_;
  size_t start_;
  size_t stop_;
  std::vector<ColumnScratch> cols_;
  size_t ncols_;
  bool keep_bad_texts_;
  std::vector<Kind> kinds_;
  int64_t rows_ = 0;
  bool limit_reached_ = false;
  ParseFailure failure_;
  std::string scratch_;
  // The typed field at hand: its raw bytes and whether its text was decoded (into scratch_).
  struct FieldAt {
    const uint8_t* b = nullptr;
    const uint8_t* e = nullptr;
    bool decoded = false;
  } field_;
  size_t frontier_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Assembly of the per-range scratch buffers into frame columns.

struct RangeResult {
  size_t start = 0;
  size_t stop = 0;  // the guessed start of the next range
  TokenizeEnd end;
  std::unique_ptr<ChunkSink> sink;
};

Column assemble_column(const ColumnPlan& plan, std::vector<RangeResult>& ranges, size_t col,
                       const std::vector<int64_t>& row_base, int64_t total) {
  Kind k = plan.kind;
  if (k == Kind::Skip) return Column::nulls(DataType::text(), total);
  int64_t null_count = 0;
  for (auto& r : ranges) null_count += int64_t(r.sink->columns()[col].nulls.size());
  if (k == Kind::Null) return Column::nulls(plan.type, total);

  std::shared_ptr<Buffer> validity;
  if (null_count > 0) {
    size_t nb = size_t((total + 7) / 8);
    validity = std::make_shared<Buffer>(nb, false);
    std::memset(validity->data(), 0xFF, nb);
    if (total % 8) validity->data()[nb - 1] = uint8_t((1u << (total % 8)) - 1);
    for (size_t i = 0; i < ranges.size(); ++i) {
      ColumnScratch& c = ranges[i].sink->columns()[col];
      for (int64_t r : c.nulls) frame::bit_clear(validity->data(), row_base[i] + r);
      std::vector<int64_t>().swap(c.nulls);
    }
  }
  std::shared_ptr<Buffer> values;
  std::shared_ptr<Buffer> offsets;
  if (k == Kind::Bool) {
    // Two ranges may share a bitmap byte: packed in order, on this thread.
    values = std::make_shared<Buffer>(size_t((total + 7) / 8), true);
    for (size_t i = 0; i < ranges.size(); ++i) {
      ColumnScratch& c = ranges[i].sink->columns()[col];
      const uint8_t* src = c.values.data();
      for (int64_t j = 0, n = row_base[i + 1] - row_base[i]; j < n; ++j)
        if (src[j]) frame::bit_set(values->data(), row_base[i] + j);
      release(c.values);
    }
    return Column(plan.type, total, null_count, validity, values, nullptr);
  }
  if (ranges.size() == 1) {  // one range: its buffers are the column's
    ColumnScratch& c = ranges[0].sink->columns()[col];
    values = std::make_shared<Buffer>(std::move(is_texty(k) ? c.bytes : c.values));
    if (is_texty(k)) offsets = std::make_shared<Buffer>(std::move(c.offsets));
    return Column(plan.type, total, null_count, validity, values, offsets);
  }
  std::vector<int64_t> byte_base(ranges.size() + 1, 0);
  if (is_texty(k)) {
    for (size_t i = 0; i < ranges.size(); ++i)
      byte_base[i + 1] = byte_base[i] + int64_t(ranges[i].sink->columns()[col].bytes.size());
    values = std::make_shared<Buffer>(size_t(byte_base.back()), false);
    offsets = std::make_shared<Buffer>(size_t(total + 1) * 8, false);
    reinterpret_cast<int64_t*>(offsets->data())[0] = 0;
  } else {
    values = std::make_shared<Buffer>(size_t(total) * scratch_width(k), false);
  }
  parallel_for(int64_t(ranges.size()), 1, [&](int64_t lo, int64_t hi) {
    for (int64_t i = lo; i < hi; ++i) {
      ColumnScratch& c = ranges[size_t(i)].sink->columns()[col];
      int64_t base = row_base[size_t(i)];
      int64_t n = row_base[size_t(i) + 1] - base;
      if (is_texty(k)) {
        if (c.bytes.size()) std::memcpy(values->data() + byte_base[size_t(i)], c.bytes.data(), c.bytes.size());
        const int64_t* src = reinterpret_cast<const int64_t*>(c.offsets.data()) + 1;
        int64_t* dst = reinterpret_cast<int64_t*>(offsets->data()) + base + 1;
        int64_t add = byte_base[size_t(i)];
        for (int64_t j = 0; j < n; ++j) dst[j] = src[j] + add;
        release(c.bytes);
        release(c.offsets);
      } else {
        size_t w = scratch_width(k);
        if (n) std::memcpy(values->data() + size_t(base) * w, c.values.data(), size_t(n) * w);
        release(c.values);
      }
    }
  });
  return Column(plan.type, total, null_count, validity, values, offsets);
}

// The keep_bad_texts column of a typed column: its kept texts at their rows, null elsewhere.
Column assemble_bad_texts(std::vector<RangeResult>& ranges, size_t col, const std::vector<int64_t>& row_base,
                          int64_t total) {
  size_t count = 0;
  size_t bytes = 0;
  for (auto& r : ranges) {
    count += r.sink->columns()[col].bad_rows.size();
    bytes += r.sink->columns()[col].bad_bytes.size();
  }
  if (count == 0) return Column::nulls(DataType::text(), total);
  auto validity = std::make_shared<Buffer>(size_t((total + 7) / 8), true);
  auto offsets = std::make_shared<Buffer>(size_t(total + 1) * 8, false);
  auto values = std::make_shared<Buffer>(bytes, false);
  int64_t* off = reinterpret_cast<int64_t*>(offsets->data());
  int64_t at = 0;  // bytes written
  int64_t row = 0;  // rows whose offsets are written
  off[0] = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    ColumnScratch& c = ranges[i].sink->columns()[col];
    int64_t begin = 0;
    for (size_t j = 0; j < c.bad_rows.size(); ++j) {
      const int64_t r = row_base[i] + c.bad_rows[j];
      for (; row < r; ++row) off[row + 1] = at;
      const int64_t len = c.bad_ends[j] - begin;
      if (len > 0) std::memcpy(values->data() + at, c.bad_bytes.data() + begin, size_t(len));
      at += len;
      begin = c.bad_ends[j];
      frame::bit_set(validity->data(), r);
      off[r + 1] = at;
      row = r + 1;
    }
    std::vector<int64_t>().swap(c.bad_rows);
    std::vector<int64_t>().swap(c.bad_ends);
    std::string().swap(c.bad_bytes);
  }
  for (; row < total; ++row) off[row + 1] = at;
  return Column(DataType::text(), total, total - int64_t(count), validity, values, offsets);
}

// ---------------------------------------------------------------------------------------------
// Range starts: quote parity gives whether a range begins inside quotes; the first line feed
// outside quotes after that is the guessed row start.

size_t guess_row_start(const uint8_t* data, size_t size, size_t from, bool in_quotes, int quote) {
  size_t i = from;
  while (i < size) {
    if (in_quotes) {
      const void* q = std::memchr(data + i, quote, size - i);
      if (!q) return size;
      i = size_t(static_cast<const uint8_t*>(q) - data) + 1;
      in_quotes = false;
      continue;
    }
    size_t j = i;
    while (j < size && data[j] != '\n' && int(data[j]) != quote) ++j;
    if (j >= size) return size;
    if (data[j] == '\n') return j + 1;
    in_quotes = true;
    i = j + 1;
  }
  return size;
}

std::vector<std::string> unique_names(std::vector<std::string> names) {
  std::unordered_set<std::string> seen;
  for (auto& n : names) {
    if (seen.insert(n).second) continue;
    for (int k = 2;; ++k) {
      std::string cand = fmt::format("{}_{}", n, k);
      if (seen.insert(cand).second) {
        n = std::move(cand);
        break;
      }
    }
  }
  return names;
}

Dialect dialect_of(const CsvReadOptions& o) {
  Dialect d;
  d.delimiter = uint8_t(o.delimiter);
  d.quote = o.quote ? int(uint8_t(o.quote)) : -1;
  d.doubled = o.quote && o.escape == o.quote;
  d.escape = (o.escape && o.escape != o.quote) ? int(uint8_t(o.escape)) : -1;
  return d;
}

// Reads the first row at `pos`: its decoded fields and where the next row starts.
struct FirstRow {
  std::vector<std::string> fields;
  size_t next = 0;
  bool found = false;
  bool at_eof = false;  // the row (if any) ended at the end of the input, not at a line feed
};

Result<FirstRow> first_row(const Dialect& d, const uint8_t* data, size_t size, size_t pos, int64_t max_columns) {
  Tokenizer tok(d, data, size);
  RowSink sink{d, data, max_columns, {}};
  TokenizeEnd end = tok.run(pos, size, sink);
  if (sink.too_wide) {
    ParseFailure f{true, sink.too_wide_pos, fmt::format("row has more than {} fields", max_columns)};
    return failure_error(data, f);
  }
  if (end.unterminated) return failure_error(data, {true, end.field_pos, "unterminated quoted field"});
  FirstRow r;
  r.found = sink.done;
  r.fields = std::move(sink.fields);
  r.next = end.pos;
  r.at_eof = end.hit_end;
  return r;
}

struct Parsed {
  frame::Frame frame;
  bool need_more = false;  // a prefix read could not satisfy the request
};

Result<std::vector<std::string>> header_names(const CsvReadOptions& o, std::vector<std::string> fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (utf8_valid(fields[i])) continue;
    if (o.utf8 == Utf8Mode::Strict) return Error::message(fmt::format("invalid UTF-8 in the name of column {}", i + 1));
    fields[i] = utf8_lossy(fields[i]);
  }
  return unique_names(std::move(fields));
}

// The header plan of an input: the columns to fill and where the first data row starts, or
// need_more when a prefix read ended inside the header row.
struct HeaderPlan {
  Settings settings;
  size_t body_start = 0;
  bool need_more = false;
};

Result<HeaderPlan> plan_header(std::string_view input, const CsvReadOptions& o, bool is_prefix) {
  const auto* data = reinterpret_cast<const uint8_t*>(input.data());
  const size_t size = input.size();
  HeaderPlan plan;
  Settings& s = plan.settings;
  const Dialect d = dialect_of(o);
  s.dialect = d;
  s.nulls = NullMarkers(o.null_values);
  s.utf8 = o.utf8;
  s.null_on_bad_value = o.null_on_bad_value;
  s.keep_bad_texts = o.keep_bad_texts && o.null_on_bad_value;
  s.long_rows = o.long_rows;
  s.max_rows = o.max_rows;
  size_t pos = utf8_bom_length(input);

  if (!o.schema.empty()) {
    for (const auto& f : o.schema) {
      if (f.skip) s.columns.push_back({f.name, DataType::text(), Kind::Skip});
      else s.columns.push_back({f.name, f.type, kind_of(f.type)});
    }
    if (o.has_header) {
      VAYL_ASSIGN_OR_RETURN(FirstRow h, first_row(d, data, size, pos, o.max_columns));
      if (is_prefix && h.at_eof) {
        plan.need_more = true;
        return plan;
      }
      if (!h.found) return Error::message("the input is empty: no header row");
      pos = h.next;
    }
  } else {
    VAYL_ASSIGN_OR_RETURN(FirstRow h, first_row(d, data, size, pos, o.max_columns));
    if (is_prefix && h.at_eof) {
      plan.need_more = true;
      return plan;
    }
    if (!h.found) return Error::message(o.has_header ? "the input is empty: no header row" : "the input is empty");
    std::vector<std::string> names;
    if (o.has_header) {
      VAYL_ASSIGN_OR_RETURN(names, header_names(o, std::move(h.fields)));
      pos = h.next;
    } else {
      for (size_t i = 0; i < h.fields.size(); ++i) names.push_back(fmt::format("column_{}", i + 1));
    }
    for (auto& n : names) s.columns.push_back({std::move(n), DataType::text(), Kind::Text});
  }
  plan.body_start = pos;
  return plan;
}

// [pos, stop) as one range, whose buffers become the columns. `huge_pages` marks them for huge
// pages in `s`: for a whole input's columns; a region's are a few MiB, where the hint measured no
// faster and its runs kept ~25 MiB more.
std::vector<RangeResult> one_range(const uint8_t* data, size_t size, size_t pos, size_t stop, Settings& s,
                                   bool huge_pages) {
  std::vector<RangeResult> ranges;
  s.huge_pages = huge_pages;
  ranges.push_back({pos, stop, {}, std::make_unique<ChunkSink>(s, data, size, pos, stop)});
  return ranges;
}

// The byte ranges of the rows that start in [pos, stop) (stop == size: the whole body): one range
// for a sequential parse, else chunks whose
// starts are guessed from the quote parity before them (the checked pass below mends wrong
// guesses). `s` gains huge pages for the one sequential range.
std::vector<RangeResult> split_ranges(const uint8_t* data, size_t size, size_t pos, size_t stop,
                                      const CsvReadOptions& o, Settings& s) {
  std::vector<RangeResult> ranges;
  const Dialect& d = s.dialect;
  stop = std::min(stop, size);
  const size_t body = stop - std::min(pos, stop);
  const bool sequential = o.threads == 1 || o.max_rows >= 0 || thread_count() == 1 ||
                          (o.chunk_bytes == 0 && body < (size_t(4) << 20));
  if (o.max_rows == 0) {
    ranges.push_back({pos, stop, {}, std::make_unique<ChunkSink>(s, data, size, pos, stop)});
    ranges.back().end.pos = pos;
    return ranges;
  }
  if (sequential) return one_range(data, size, pos, stop, s, true);
  const size_t chunk = o.chunk_bytes > 0 ? size_t(o.chunk_bytes)
                                         : std::clamp<size_t>(body / (size_t(thread_count()) * 8), size_t(1) << 20,
                                                              size_t(16) << 20);
  const size_t n = std::max<size_t>(1, (body + chunk - 1) / chunk);
  std::vector<size_t> cut(n + 1);
  for (size_t i = 0; i <= n; ++i) cut[i] = std::min(stop, pos + i * chunk);
  std::vector<uint8_t> inside(n, 0);
  if (d.quote >= 0) {
    std::vector<size_t> quotes(n, 0);
    parallel_for(int64_t(n), 1, [&](int64_t lo, int64_t hi) {
      for (int64_t i = lo; i < hi; ++i)
        quotes[size_t(i)] = count_byte(data + cut[size_t(i)], data + cut[size_t(i) + 1], uint8_t(d.quote));
    });
    size_t parity = 0;
    for (size_t i = 0; i < n; ++i) {
      inside[i] = uint8_t(parity & 1);
      parity += quotes[i];
    }
  }
  std::vector<size_t> starts(n + 1);
  starts[0] = pos;
  starts[n] = stop;
  parallel_for(int64_t(n) - 1, 1, [&](int64_t lo, int64_t hi) {
    for (int64_t i = lo; i < hi; ++i) {
      size_t k = size_t(i) + 1;
      starts[k] = std::min(stop, guess_row_start(data, size, cut[k], inside[k] != 0, d.quote));
    }
  });
  for (size_t i = 1; i <= n; ++i) starts[i] = std::max(starts[i], starts[i - 1]);
  for (size_t i = 0; i < n; ++i)
    ranges.push_back({starts[i], starts[i + 1], {}, std::make_unique<ChunkSink>(s, data, size, starts[i], starts[i + 1])});
  return ranges;
}

// Tokenises the rows that start in range `i` (the last one may run on past its stop, and the last
// range of the input runs to the end). A range that starts at or after its stop ends where it
// starts.
void tokenize_range(const Dialect& d, const uint8_t* data, size_t size, std::vector<RangeResult>& ranges, size_t i) {
  RangeResult& r = ranges[i];
  if (r.start >= r.stop) {
    r.end = TokenizeEnd{};
    r.end.pos = r.start;
    return;
  }
  Tokenizer tok(d, data, size);
  r.end = tok.run(r.start, r.stop, *r.sink);
}

// Checks every range against the end of the one before it, in order, and re-parses a range whose
// guessed start was wrong. Returns the first failure in file order, if any.
std::optional<ParseFailure> first_failure(const Settings& s, const uint8_t* data, size_t size,
                                          std::vector<RangeResult>& ranges) {
  for (size_t i = 0; i < ranges.size(); ++i) {
    RangeResult& r = ranges[i];
    if (i > 0 && r.start != ranges[i - 1].end.pos) {
      r.start = ranges[i - 1].end.pos;
      r.sink = std::make_unique<ChunkSink>(s, data, size, r.start, r.stop);
      tokenize_range(s.dialect, data, size, ranges, i);
    }
    if (r.sink->failure().set) return r.sink->failure();
    if (r.end.unterminated) return ParseFailure{true, r.end.field_pos, "unterminated quoted field"};
  }
  return std::nullopt;
}

// first_failure as an error; in a prefix read the failure may lie in a row the prefix cut, so the
// result asks for more input instead (true).
Result<bool> verify_ranges(const Settings& s, const uint8_t* data, size_t size, std::vector<RangeResult>& ranges,
                           bool is_prefix) {
  std::optional<ParseFailure> failure = first_failure(s, data, size, ranges);
  if (!failure) return false;
  if (is_prefix) return true;
  return failure_error(data, *failure);
}

// The frame of the parsed ranges: columns in parallel, and the ranges of each column in parallel
// within it. With keep_bad_texts and `bad_texts` given, also the Region::bad_texts frame.
Result<frame::Frame> assemble_frame(const Settings& s, std::vector<RangeResult>& ranges,
                                    frame::Frame* bad_texts = nullptr) {
  std::vector<int64_t> row_base(ranges.size() + 1, 0);
  for (size_t i = 0; i < ranges.size(); ++i) row_base[i + 1] = row_base[i] + ranges[i].sink->rows();
  const int64_t total = row_base.back();
  std::vector<std::string> names;
  std::vector<Column> columns(s.columns.size());
  for (const auto& c : s.columns) names.push_back(c.name);
  const bool keep_bad = bad_texts != nullptr && s.keep_bad_texts;
  std::vector<Column> bad(keep_bad ? s.columns.size() : 0);
  parallel_for(int64_t(s.columns.size()), 1, [&](int64_t lo, int64_t hi) {
    for (int64_t c = lo; c < hi; ++c) {
      const ColumnPlan& plan = s.columns[size_t(c)];
      columns[size_t(c)] = assemble_column(plan, ranges, size_t(c), row_base, total);
      if (!keep_bad) continue;
      if (plan.kind == Kind::Text) bad[size_t(c)] = columns[size_t(c)];
      else if (may_fail(plan.kind)) bad[size_t(c)] = assemble_bad_texts(ranges, size_t(c), row_base, total);
      else bad[size_t(c)] = Column::nulls(DataType::text(), total);
    }
  });
  if (keep_bad) {
    if (bad.empty()) {
      *bad_texts = frame::Frame::with_rows(total);
    } else {
      VAYL_ASSIGN_OR_RETURN(*bad_texts, frame::Frame::make(names, std::move(bad)));
    }
  }
  if (columns.empty()) return frame::Frame::with_rows(total);
  return frame::Frame::make(std::move(names), std::move(columns));
}

// Parses the whole input: header plan, range split, tokenising, re-verification, assembly.
// `release_input` is called once the input bytes are no longer needed (before the columns are
// assembled), so that a mapped file is unmapped early.
Result<Parsed> parse_all(std::string_view input, const CsvReadOptions& o, bool is_prefix,
                         const std::function<void()>& release_input = {}) {
  VAYL_TRY(validate_options(o));
  const auto* data = reinterpret_cast<const uint8_t*>(input.data());
  const size_t size = input.size();
  Parsed out;
  VAYL_ASSIGN_OR_RETURN(HeaderPlan plan, plan_header(input, o, is_prefix));
  if (plan.need_more) {
    out.need_more = true;
    return out;
  }
  Settings& s = plan.settings;
  std::vector<RangeResult> ranges = split_ranges(data, size, plan.body_start, size, o, s);
  if (o.max_rows != 0) {
    parallel_for(int64_t(ranges.size()), 1, [&](int64_t lo, int64_t hi) {
      for (int64_t i = lo; i < hi; ++i) tokenize_range(s.dialect, data, size, ranges, size_t(i));
    });
  }
  VAYL_ASSIGN_OR_RETURN(bool need_more, verify_ranges(s, data, size, ranges, is_prefix));
  if (!need_more && is_prefix) {
    need_more = !(o.max_rows == 0 || (ranges.back().sink->limit_reached() && !ranges.back().end.hit_end));
  }
  if (need_more) {
    out.need_more = true;
    return out;
  }
  if (release_input) release_input();
  VAYL_ASSIGN_OR_RETURN(out.frame, assemble_frame(s, ranges));
  return out;
}

}  // namespace

Status validate_options(const CsvReadOptions& o) {
  auto line_end = [](char c) { return c == '\n' || c == '\r'; };
  if (o.delimiter == '\0' || line_end(o.delimiter)) return Error::message("csv separator must not be a line end or NUL");
  if (o.quote != '\0' && (line_end(o.quote) || o.quote == o.delimiter))
    return Error::message("csv quote must differ from the separator and from line ends");
  if (o.escape != '\0' && (line_end(o.escape) || o.escape == o.delimiter))
    return Error::message("csv escape must differ from the separator and from line ends");
  if (o.max_columns < 1) return Error::message("csv max_columns must be positive");
  std::unordered_set<std::string> seen;
  for (const auto& f : o.schema)
    if (!seen.insert(f.name).second) return Error::message(fmt::format("duplicate column name in csv schema: {}", f.name));
  return ok_status();
}

Result<frame::Frame> read_csv(std::string_view data, const CsvReadOptions& options) {
  VAYL_ASSIGN_OR_RETURN(Parsed p, parse_all(data, options, false));
  return std::move(p.frame);
}

Result<frame::Frame> read_csv_file(const std::filesystem::path& path, const CsvReadOptions& options) {
  if (options.max_rows < 0) {
    // One sequential reader maps every page at once; otherwise the parallel first pass faults the
    // pages in from all threads.
    const bool sequential = options.threads == 1 || thread_count() == 1;
    VAYL_ASSIGN_OR_RETURN(MappedFile file,
                          MappedFile::open(path, sequential ? MapAccess::Sequential : MapAccess::Random));
    VAYL_ASSIGN_OR_RETURN(Parsed p, parse_all(file.bytes(), options, false, [&] { file.close(); }));
    return std::move(p.frame);
  }
  for (size_t limit = size_t(1) << 16;; limit *= 4) {
    bool whole = false;
    VAYL_ASSIGN_OR_RETURN(std::string prefix, read_file_prefix(path, limit, &whole));
    VAYL_ASSIGN_OR_RETURN(Parsed p, parse_all(prefix, options, !whole));
    if (!p.need_more) return std::move(p.frame);
  }
}

struct CsvRegionReader::State {
  MappedFile file;
  CsvReadOptions options;
  Settings settings;
  size_t body_start = 0;
  size_t parity_pos = 0;  // quotes in [body_start, parity_pos) counted in `quotes`
  size_t quotes = 0;
  size_t released = 0;  // pages before this offset given back
};

CsvRegionReader::CsvRegionReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
CsvRegionReader::~CsvRegionReader() = default;

Result<std::unique_ptr<CsvRegionReader>> CsvRegionReader::open(const std::filesystem::path& path,
                                                               const CsvReadOptions& options) {
  VAYL_TRY(validate_options(options));
  auto state = std::make_unique<State>();
  VAYL_ASSIGN_OR_RETURN(state->file, MappedFile::open(path, MapAccess::Random));
  state->options = options;
  state->options.max_rows = -1;
  VAYL_ASSIGN_OR_RETURN(HeaderPlan plan, plan_header(state->file.bytes(), state->options, false));
  state->settings = std::move(plan.settings);
  state->body_start = std::min(plan.body_start, state->file.bytes().size());
  state->parity_pos = state->body_start;
  return std::unique_ptr<CsvRegionReader>(new CsvRegionReader(std::move(state)));
}

size_t CsvRegionReader::body_start() const { return state_->body_start; }
size_t CsvRegionReader::size() const { return state_->file.bytes().size(); }

size_t CsvRegionReader::guess_region_end(size_t cut) {
  State& st = *state_;
  const auto* data = reinterpret_cast<const uint8_t*>(st.file.bytes().data());
  const size_t n = size();
  cut = std::clamp(cut, st.body_start, n);
  const int quote = st.settings.dialect.quote;
  if (quote >= 0 && cut > st.parity_pos) {
    st.quotes += count_byte_on_pool(data + st.parity_pos, data + cut, uint8_t(quote));
    st.parity_pos = cut;
  }
  const bool inside = quote >= 0 && (st.quotes & 1) != 0;
  return guess_row_start(data, n, cut, inside, quote);
}

Result<CsvRegionReader::Region> CsvRegionReader::parse(size_t start, size_t stop, bool split) const {
  const State& st = *state_;
  const auto* data = reinterpret_cast<const uint8_t*>(st.file.bytes().data());
  const size_t n = size();
  Settings s = st.settings;  // split_ranges may mark it for huge pages
  stop = std::min(stop, n);
  std::vector<RangeResult> ranges = split ? split_ranges(data, n, start, stop, st.options, s)
                                          : one_range(data, n, start, stop, s, false);
  parallel_for(int64_t(ranges.size()), 1, [&](int64_t lo, int64_t hi) {
    for (int64_t i = lo; i < hi; ++i) tokenize_range(s.dialect, data, n, ranges, size_t(i));
  });
  if (std::optional<ParseFailure> failure = first_failure(s, data, n, ranges)) return failure_error(data, *failure);
  Region out;
  out.end = ranges.back().end.pos;
  VAYL_ASSIGN_OR_RETURN(out.frame, assemble_frame(s, ranges, &out.bad_texts));
  return out;
}

void CsvRegionReader::release_before(size_t pos) {
  State& st = *state_;
  if (pos <= st.released) return;
  st.file.release_pages(st.released, pos);
  st.released = pos;
}

Result<std::vector<std::string>> read_csv_header(std::string_view input, const CsvReadOptions& o) {
  VAYL_TRY(validate_options(o));
  const auto* data = reinterpret_cast<const uint8_t*>(input.data());
  size_t pos = utf8_bom_length(input);
  VAYL_ASSIGN_OR_RETURN(FirstRow h, first_row(dialect_of(o), data, input.size(), pos, o.max_columns));
  if (!h.found) return Error::message(o.has_header ? "the input is empty: no header row" : "the input is empty");
  if (!o.has_header) {
    std::vector<std::string> names;
    for (size_t i = 0; i < h.fields.size(); ++i) names.push_back(fmt::format("column_{}", i + 1));
    return names;
  }
  return header_names(o, std::move(h.fields));
}

}  // namespace vayl::csv
