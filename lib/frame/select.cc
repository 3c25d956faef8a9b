// Row selection (filter, take, slice) and combination (concat, concat by name).
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "lib/frame/compute.h"
#include "lib/frame/kernel_util.h"

namespace vayl::frame {
namespace {

using detail::assemble;
using detail::bitmap_bytes;
using detail::chunk_count;
using detail::copy_bits;
using detail::for_chunks;

// With the width known at compile time, each memcpy has a fixed size. A negative index writes
// zeros, so the slot of a null row has defined bytes.
template <size_t W>
void gather_fixed(const uint8_t* src, uint8_t* dst, const int64_t* idx, int64_t b, int64_t e) {
  for (int64_t i = b; i < e; ++i) {
    const int64_t j = idx[i];
    if (j >= 0) std::memcpy(dst + size_t(i) * W, src + size_t(j) * W, W);
    else std::memset(dst + size_t(i) * W, 0, W);
  }
}

// Chooses the width once per range instead of once per row. Other widths go through the loop with
// a run-time size, with the same result.
void gather_width(size_t w, const uint8_t* src, uint8_t* dst, const int64_t* idx, int64_t b,
                  int64_t e) {
  switch (w) {
    case 1: gather_fixed<1>(src, dst, idx, b, e); return;
    case 2: gather_fixed<2>(src, dst, idx, b, e); return;
    case 4: gather_fixed<4>(src, dst, idx, b, e); return;
    case 8: gather_fixed<8>(src, dst, idx, b, e); return;
    case 16: gather_fixed<16>(src, dst, idx, b, e); return;
    default:
      for (int64_t i = b; i < e; ++i) {
        if (idx[i] >= 0) std::memcpy(dst + size_t(i) * w, src + size_t(idx[i]) * w, w);
        else std::memset(dst + size_t(i) * w, 0, w);
      }
  }
}

int64_t sum(const std::vector<int64_t>& v) { return std::accumulate(v.begin(), v.end(), int64_t{0}); }

Error type_clash(std::string_view name, const DataType& a, const DataType& b) {
  return Error::message(fmt::format("column {} has type {} in one frame and {} in another", name,
                                    a.to_string(), b.to_string()));
}

// 0 means "not an integer"; unify_types() relies on callers testing is_integer() or on the float
// cases being settled first.
int int_bits(TypeId id) {
  switch (id) {
    case TypeId::Int8: case TypeId::UInt8: return 8;
    case TypeId::Int16: case TypeId::UInt16: return 16;
    case TypeId::Int32: case TypeId::UInt32: return 32;
    case TypeId::Int64: case TypeId::UInt64: return 64;
    default: return 0;
  }
}

// Every width other than 8, 16 and 32 gives Int64, so the caller must rule out needs above 64 bits
// beforehand.
TypeId signed_of_bits(int bits) {
  switch (bits) {
    case 8: return TypeId::Int8;
    case 16: return TypeId::Int16;
    case 32: return TypeId::Int32;
    default: return TypeId::Int64;
  }
}

}  // namespace

// ---- take / filter / slice ----

Column take(const Column& column, std::span<const int64_t> indices) {
  const int64_t n = int64_t(indices.size());
  const DataType& t = column.type();
  if (t.id == TypeId::Null) return Column::nulls(t, n);
  // An index outside [0, length) gives a null row like -1, never a read out of bounds.
  const int64_t len = column.length();
  std::vector<int64_t> checked;
  const int64_t* idx = indices.data();
  // The indices are copied only when one of them is out of range. With 5 rows, the indices 3, 7,
  // -1 become 3, -1, -1, and the code below has just the sign to test.
  if (std::any_of(indices.begin(), indices.end(), [&](int64_t j) { return j < -1 || j >= len; })) {
    checked.assign(indices.begin(), indices.end());
    for (auto& j : checked) {
      if (j < 0 || j >= len) j = -1;
    }
    idx = checked.data();
  }
  const bool src_nulls = column.null_count() > 0;
  // The bitmap must start cleared, because the loop below only sets the bits of valid rows.
  Buffer validity(bitmap_bytes(n), true);
  uint8_t* vb = validity.data();
  std::vector<int64_t> nulls(size_t(chunk_count(n)), 0);
  // Validity first: it is shared by every layout.
  for_chunks(n, [&](int64_t c, int64_t b, int64_t e) {
    int64_t nn = 0;
    for (int64_t i = b; i < e; ++i) {
      const int64_t j = idx[i];
      // Valid only when the index names a row and that row is not null; the bitmap is not
      // consulted when the column has no nulls.
      if (j >= 0 && (!src_nulls || column.is_valid(j))) bit_set(vb, i);
      else ++nn;
    }
    // One slot per chunk, so parallel chunks never write to a common counter.
    nulls[size_t(c)] = nn;
  });
  const int64_t total_nulls = sum(nulls);

  if (t.id == TypeId::Boolean) {
    Buffer values(bitmap_bytes(n), true);
    uint8_t* out = values.data();
    const uint8_t* src = column.value_bytes();
    for_chunks(n, [&](int64_t, int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) {
        // A row with index -1 keeps the cleared bit, so its value reads as false beneath the null.
        if (idx[i] >= 0 && bit_get(src, idx[i])) bit_set(out, i);
      }
    });
    return assemble(t, n, total_nulls, std::move(validity), std::move(values));
  }
  if (t.is_variable_width()) {
    const int64_t* so = column.offsets();
    Buffer offsets(size_t(n + 1) * sizeof(int64_t), false);
    int64_t* oo = reinterpret_cast<int64_t*>(offsets.data());
    // Per-chunk byte totals, then each chunk's offsets from its start.
    const int64_t chunks = chunk_count(n);
    // Text takes two passes: the first measures each chunk's bytes, so that the second can copy
    // all chunks at once, each to a place known in advance.
    std::vector<int64_t> bytes(size_t(chunks), 0);
    for_chunks(n, [&](int64_t c, int64_t b, int64_t e) {
      int64_t s = 0;
      for (int64_t i = b; i < e; ++i) {
        const int64_t j = idx[i];
        if (j >= 0) s += so[j + 1] - so[j];
      }
      bytes[size_t(c)] = s;
    });
    // Running totals: chunks of 10, 4 and 7 bytes start at 0, 10 and 14, and the last entry, 21,
    // is the size of the whole text buffer.
    std::vector<int64_t> start(size_t(chunks) + 1, 0);
    for (int64_t c = 0; c < chunks; ++c) start[size_t(c) + 1] = start[size_t(c)] + bytes[size_t(c)];
    Buffer data(static_cast<size_t>(start.back()), false);
    const uint8_t* src = column.value_bytes();
    uint8_t* dst = data.data();
    oo[0] = 0;
    for_chunks(n, [&](int64_t c, int64_t b, int64_t e) {
      int64_t pos = start[size_t(c)];
      for (int64_t i = b; i < e; ++i) {
        const int64_t j = idx[i];
        if (j >= 0) {
          const int64_t len = so[j + 1] - so[j];
          if (len > 0) std::memcpy(dst + pos, src + so[j], size_t(len));
          pos += len;
        }
        // A row writes the offset of its end, so a chunk fills entries b + 1 to e and no two
        // chunks write the same one. Entry 0 belongs to none of them and is set above. A null
        // index repeats the previous offset, which gives it length 0.
        oo[i + 1] = pos;
      }
    });
    return assemble(t, n, total_nulls, std::move(validity), std::move(data), &offsets);
  }
  const size_t w = size_t(t.byte_width());
  Buffer values(size_t(n) * w, false);
  const uint8_t* src = column.value_bytes();
  uint8_t* dst = values.data();
  for_chunks(n, [&](int64_t, int64_t b, int64_t e) { gather_width(w, src, dst, idx, b, e); });
  // A null slot's value bytes are zero, also where the source row was null.
  if (src_nulls) {
    for_chunks(n, [&](int64_t, int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) {
        // gather_width() has already written zeros for the negative indices; this clears what was
        // copied from source rows that are null.
        if (!bit_get(vb, i)) std::memset(dst + size_t(i) * w, 0, w);
      }
    });
  }
  return assemble(t, n, total_nulls, std::move(validity), std::move(values));
}

// Each column is gathered by itself with the same indices, so the rows stay aligned across the
// columns.
Frame take(const Frame& frame, std::span<const int64_t> indices) {
  std::vector<Column> cols(frame.num_columns());
  vayl::parallel_for(int64_t(cols.size()), 1, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) cols[size_t(i)] = take(frame.column(size_t(i)), indices);
  });
  // Without columns the row count would be lost, so it is taken from the indices.
  if (cols.empty()) return Frame::with_rows(int64_t(indices.size()));
  return Frame(frame.names(), std::move(cols));
}

namespace {
// Row numbers of the non-zero mask bytes, ascending: the mask 0, 1, 0, 2 gives 1, 3. Counting
// first allows a single allocation.
std::vector<int64_t> mask_indices(std::span<const uint8_t> mask) {
  std::vector<int64_t> idx;
  idx.reserve(size_t(std::count_if(mask.begin(), mask.end(), [](uint8_t m) { return m != 0; })));
  for (size_t i = 0; i < mask.size(); ++i) {
    if (mask[i] != 0) idx.push_back(int64_t(i));
  }
  return idx;
}

// Runs this long on average are copied run by run (a memcpy each for the values and text bytes);
// shorter ones row by row (take).
constexpr int64_t kMinRunRows = 8;

// The rows of `runs` (n in all) of `column`, one copy per run: the result equals take() of the
// runs' row indices.
Column gather_runs(const Column& column, std::span<const RowRun> runs, int64_t n) {
  const DataType& t = column.type();
  if (t.id == TypeId::Null) return Column::nulls(t, n);
  const bool src_nulls = column.null_count() > 0;
  Buffer validity;
  int64_t nulls = 0;
  // The bitmap is built only when the source has nulls. Otherwise validity stays an empty buffer
  // and nulls stays 0, and assemble() drops the validity.
  if (src_nulls) {
    validity = Buffer(bitmap_bytes(n), true);
    int64_t at = 0;
    for (const RowRun& r : runs) {
      copy_bits(validity.data(), at, column.validity_bits(), r.from, r.rows);
      at += r.rows;
    }
    // Counted in the result, because the source's nulls may all lie outside the runs.
    nulls = n - detail::count_set_bits(validity.data(), n);
  }
  if (t.id == TypeId::Boolean) {
    Buffer values(bitmap_bytes(n), true);
    int64_t at = 0;
    for (const RowRun& r : runs) {
      copy_bits(values.data(), at, column.value_bytes(), r.from, r.rows);
      at += r.rows;
    }
    return assemble(t, n, nulls, std::move(validity), std::move(values));
  }
  const uint8_t* src = column.value_bytes();
  if (t.is_variable_width()) {
    const int64_t* so = column.offsets();
    int64_t bytes = 0;
    // Adjacent offsets span a whole run, so its text size comes from two reads, however many rows
    // it has.
    for (const RowRun& r : runs) bytes += so[r.from + r.rows] - so[r.from];
    Buffer offsets(size_t(n + 1) * sizeof(int64_t), false);
    Buffer data(size_t(bytes), false);
    int64_t* oo = reinterpret_cast<int64_t*>(offsets.data());
    uint8_t* dst = data.data();
    oo[0] = 0;
    int64_t at = 0, pos = 0;
    for (const RowRun& r : runs) {
      const int64_t base = so[r.from];
      const int64_t len = so[r.from + r.rows] - base;
      if (len > 0) std::memcpy(dst + pos, src + base, size_t(len));
      // The distance by which the run's offsets move. For a run whose text starts at 40 in the
      // source and goes to 10 in the output, shift is -30, and a source offset of 47 becomes 17.
      const int64_t shift = pos - base;
      // Both pointers skip the start offset: the run's first output offset is the end of the run
      // before it, or the 0 set above.
      const int64_t* s = so + r.from + 1;
      int64_t* o = oo + at + 1;
      for (int64_t i = 0; i < r.rows; ++i) o[i] = s[i] + shift;
      at += r.rows;
      pos += len;
    }
    return assemble(t, n, nulls, std::move(validity), std::move(data), &offsets);
  }
  const size_t w = size_t(t.byte_width());
  Buffer values(size_t(n) * w, false);
  uint8_t* dst = values.data();
  int64_t at = 0;
  for (const RowRun& r : runs) {
    // The rows of a run are adjacent in the source, so one copy moves them all. The runs must lie
    // within the column, as nothing here checks them.
    std::memcpy(dst + size_t(at) * w, src + size_t(r.from) * w, size_t(r.rows) * w);
    at += r.rows;
  }
  // A null slot's value bytes are zero, as take() leaves them.
  if (nulls > 0) {
    const uint8_t* vb = validity.data();
    for (int64_t i = 0; i < n; ++i) {
      if (!bit_get(vb, i)) std::memset(dst + size_t(i) * w, 0, w);
    }
  }
  return assemble(t, n, nulls, std::move(validity), std::move(values));
}
// Set bits among bits [from, from + n): bit by bit up to a byte boundary, then count_set_bits.
int64_t count_bits_in(const uint8_t* bits, int64_t from, int64_t n) {
  int64_t set = 0;
  int64_t i = from;
  const int64_t end = from + n;
  // For from = 5 and n = 10 this counts bits 5, 6 and 7, leaving 7 bits that start at byte 1. If
  // the range ends before a byte boundary, i reaches end and the call below counts 0 bits.
  for (; i < end && (i & 7) != 0; ++i) set += bit_get(bits, i);
  return set + detail::count_set_bits(bits + i / 8, end - i);
}

int64_t run_rows(std::span<const RowRun> runs) {
  int64_t n = 0;
  for (const RowRun& r : runs) n += r.rows;
  return n;
}
}  // namespace

// Finds the longest stretches of non-zero mask bytes, in ascending order: 1, 1, 0, 0, 1 gives the
// runs {0, 2} and {4, 1} with 3 rows kept. Neighbouring runs are separated by at least one dropped
// row.
std::vector<RowRun> mask_runs(std::span<const uint8_t> mask, int64_t* kept) {
  std::vector<RowRun> runs;
  const int64_t n = int64_t(mask.size());
  int64_t total = 0;
  int64_t i = 0;
  while (i < n) {
    while (i < n && mask[size_t(i)] == 0) ++i;
    const int64_t from = i;
    while (i < n && mask[size_t(i)] != 0) ++i;
    // No rows follow when the mask ends in zeros, so no empty run is recorded.
    if (i > from) {
      runs.push_back({from, i - from});
      total += i - from;
    }
  }
  *kept = total;
  return runs;
}

// Copies the runs in the order given, one column per task. The row total is computed once here and
// passed on, because it sizes the buffers of every column.
Frame gather(const Frame& frame, std::span<const RowRun> runs) {
  const int64_t kept = run_rows(runs);
  if (frame.num_columns() == 0) return Frame::with_rows(kept);
  std::vector<Column> cols(frame.num_columns());
  vayl::parallel_for(int64_t(cols.size()), 1, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) cols[size_t(i)] = gather_runs(frame.column(size_t(i)), runs, kept);
  });
  return Frame(frame.names(), std::move(cols));
}

// The buffers gather_runs makes: a validity bitmap where a kept row is null (every row of a Null
// column), and the values: a bitmap for booleans, the text bytes and n + 1 offsets for variable
// widths, n fixed-width values otherwise.
int64_t estimated_size_of_runs(const Frame& frame, std::span<const RowRun> runs) {
  const int64_t n = run_rows(runs);
  int64_t size = 0;
  for (size_t c = 0; c < frame.num_columns(); ++c) {
    const Column& column = frame.column(c);
    const DataType& t = column.type();
    if (t.id == TypeId::Null) {
      size += int64_t(bitmap_bytes(n));
      continue;
    }
    if (column.null_count() > 0) {
      int64_t valid = 0;
      // Counts the valid rows among the kept ones, since a column with nulls elsewhere gets no
      // bitmap in the result. This reads the bitmap without copying it.
      for (const RowRun& r : runs) valid += count_bits_in(column.validity_bits(), r.from, r.rows);
      if (valid < n) size += int64_t(bitmap_bytes(n));
    }
    if (t.id == TypeId::Boolean) {
      size += int64_t(bitmap_bytes(n));
    } else if (t.is_variable_width()) {
      const int64_t* o = column.offsets();
      for (const RowRun& r : runs) size += o[r.from + r.rows] - o[r.from];
      // One more offset than rows, as the end of the last row needs its own entry: 3 rows take 4 *
      // 8 = 32 bytes.
      size += (n + 1) * int64_t(sizeof(int64_t));
    } else {
      size += n * int64_t(t.byte_width());
    }
  }
  return size;
}

Column filter(const Column& column, std::span<const uint8_t> mask) {
  // A longer mask has its excess ignored, and with a shorter one the rows past its end are
  // dropped. Cutting it here keeps every run and index inside the column.
  mask = mask.first(std::min(mask.size(), size_t(column.length())));
  int64_t kept = 0;
  const std::vector<RowRun> runs = mask_runs(mask, &kept);
  // 3 runs with 30 rows need 3 * 8 = 24 <= 30 and are copied as runs; 5 runs with 30 rows need 40
  // and go row by row. An empty result has 0 <= 0 and takes the run path with no runs.
  if (int64_t(runs.size()) * kMinRunRows <= kept) return gather_runs(column, runs, kept);
  return take(column, mask_indices(mask));
}

Frame filter(const Frame& frame, std::span<const uint8_t> mask) {
  mask = mask.first(std::min(mask.size(), size_t(frame.num_rows())));
  int64_t kept = 0;
  const std::vector<RowRun> runs = mask_runs(mask, &kept);
  // The same threshold as for a single column, but decided once for the whole frame, so the mask
  // is turned into runs or indices once and not for each column.
  if (int64_t(runs.size()) * kMinRunRows > kept) return take(frame, mask_indices(mask));
  return gather(frame, runs);
}

// Splits the rows into those the mask picks and the rest, both in their original order. Rows past
// the end of a short mask go to the rest, so together the two frames hold every row once.
FramePartition partition(const Frame& frame, std::span<const uint8_t> mask) {
  const size_t n = size_t(frame.num_rows());
  std::vector<int64_t> selected, rest;
  const size_t picked = size_t(std::count_if(mask.begin(), mask.begin() + std::min(mask.size(), n),
                                             [](uint8_t m) { return m != 0; }));
  selected.reserve(picked);
  rest.reserve(n - picked);
  for (size_t i = 0; i < n; ++i) (i < mask.size() && mask[i] != 0 ? selected : rest).push_back(int64_t(i));
  const size_t columns = frame.num_columns();
  // The first half holds the picked columns and the second half the rest, so one parallel loop
  // covers both. With 3 columns, k = 4 is column 1 of the rest.
  std::vector<Column> cols(2 * columns);
  vayl::parallel_for(int64_t(cols.size()), 1, [&](int64_t b, int64_t e) {
    for (int64_t k = b; k < e; ++k) {
      const size_t c = size_t(k) % columns;
      cols[size_t(k)] = take(frame.column(c), size_t(k) < columns ? selected : rest);
    }
  });
  if (columns == 0) return {Frame::with_rows(int64_t(selected.size())), Frame::with_rows(int64_t(rest.size()))};
  // The second half is moved out before the resize below destroys it.
  std::vector<Column> rest_cols(std::make_move_iterator(cols.begin() + std::ptrdiff_t(columns)),
                                std::make_move_iterator(cols.end()));
  cols.resize(columns);
  return {Frame(frame.names(), std::move(cols)), Frame(frame.names(), std::move(rest_cols))};
}

Column slice(const Column& column, int64_t offset, int64_t length) {
  const int64_t n = column.length();
  // The offset is clamped first, so n - offset cannot be negative. For 10 rows, offset 8 and
  // length 5 give 2 rows. A negative offset becomes 0 without shortening the length: -2 and 5 give
  // rows 0 to 4.
  offset = std::clamp<int64_t>(offset, 0, n);
  length = std::clamp<int64_t>(length, 0, n - offset);
  // The whole column is asked for, so it is returned as it is, without new bitmaps or offsets.
  if (offset == 0 && length == n) return column;
  const DataType& t = column.type();
  if (t.id == TypeId::Null) return Column::nulls(t, length);
  int64_t nulls = 0;
  Buffer validity;
  // The bits are copied because a slice may start inside a byte, while a column's bitmap starts at
  // bit 0.
  if (column.null_count() > 0) {
    validity = Buffer(bitmap_bytes(length), true);
    copy_bits(validity.data(), 0, column.validity_bits(), offset, length);
    nulls = length - detail::count_set_bits(validity.data(), length);
  }
  if (t.id == TypeId::Boolean) {
    Buffer values(bitmap_bytes(length), true);
    copy_bits(values.data(), 0, column.value_bytes(), offset, length);
    return assemble(t, length, nulls, std::move(validity), std::move(values));
  }
  // Values and text bytes are shared with the column (views of its buffers); only the bitmaps and
  // the rebased offsets are new.
  std::shared_ptr<const Buffer> valid;
  // When the source's nulls all lie outside the slice, valid stays null and the result has no
  // bitmap.
  if (nulls > 0) valid = std::make_shared<const Buffer>(std::move(validity));
  if (t.is_variable_width()) {
    const int64_t* so = column.offsets();
    const int64_t base = so[offset];
    Buffer offsets(size_t(length + 1) * sizeof(int64_t), false);
    int64_t* oo = reinterpret_cast<int64_t*>(offsets.data());
    // The text view below starts at base, so the offsets must count from there: 12, 15, 20 become
    // 0, 3, 8. The loop includes length, since there is one more offset than rows.
    for (int64_t i = 0; i <= length; ++i) oo[i] = so[offset + i] - base;
    const size_t bytes = size_t(so[offset + length] - base);
    std::shared_ptr<const Buffer> data = column.values_buffer() != nullptr
                                             ? Buffer::view(column.values_buffer(), size_t(base), bytes)
                                             : std::make_shared<const Buffer>();
    return Column(t, length, nulls, std::move(valid), std::move(data),
                  std::make_shared<const Buffer>(std::move(offsets)));
  }
  const size_t w = size_t(t.byte_width());
  std::shared_ptr<const Buffer> values = column.values_buffer() != nullptr
                                             ? Buffer::view(column.values_buffer(), size_t(offset) * w, size_t(length) * w)
                                             : std::make_shared<const Buffer>(size_t(length) * w, true);
  return Column(t, length, nulls, std::move(valid), std::move(values));
}

Frame slice(const Frame& frame, int64_t offset, int64_t length) {
  const int64_t n = frame.num_rows();
  // Clamped here as well because a frame without columns has no column slice to do it.
  const int64_t off = std::clamp<int64_t>(offset, 0, n);
  const int64_t len = std::clamp<int64_t>(length, 0, n - off);
  if (frame.num_columns() == 0) return Frame::with_rows(len);
  // Columns side by side, as take does (a slice copies each column's bitmaps and offsets).
  std::vector<Column> cols(frame.num_columns());
  vayl::parallel_for(int64_t(cols.size()), 1, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) cols[size_t(i)] = slice(frame.column(size_t(i)), off, len);
  });
  return Frame(frame.names(), std::move(cols));
}

// ---- concat ----

Result<Column> concat(const std::vector<Column>& columns) {
  // With no columns there is no type to take over, so the result is a default column.
  if (columns.empty()) return Column();
  const DataType& t = columns[0].type();
  // The types must match exactly; nothing is converted here. concat_by_name() casts its parts
  // before it calls this.
  for (const auto& c : columns) {
    if (!(c.type() == t)) {
      return Error::message(fmt::format("cannot concatenate columns of types {} and {}",
                                        t.to_string(), c.type().to_string()));
    }
  }
  if (columns.size() == 1) return columns[0];
  const size_t k = columns.size();
  // row_start[i] is the output row where column i begins, and the last entry is the total: lengths
  // 5, 0 and 9 give 0, 5, 5, 14.
  std::vector<int64_t> row_start(k + 1, 0);
  int64_t nulls = 0;
  for (size_t i = 0; i < k; ++i) {
    row_start[i + 1] = row_start[i] + columns[i].length();
    nulls += columns[i].null_count();
  }
  const int64_t n = row_start[k];
  if (t.id == TypeId::Null) return Column::nulls(t, n);
  Buffer validity;
  if (nulls > 0) {
    validity = Buffer(bitmap_bytes(n), true);
    // One column after another on purpose: with lengths 5 and 9, both columns write bits of byte
    // 0, so parallel copies could lose bits. A column without a bitmap has no nulls, so its bits
    // are all set.
    for (size_t i = 0; i < k; ++i) {
      const Column& c = columns[i];
      if (c.has_validity()) copy_bits(validity.data(), row_start[i], c.validity_bits(), 0, c.length());
      else detail::set_bits(validity.data(), row_start[i], c.length());
    }
  }
  if (t.id == TypeId::Boolean) {
    Buffer values(bitmap_bytes(n), true);
    // In sequence for the same reason as the validity bits: neighbouring columns can share a byte.
    for (size_t i = 0; i < k; ++i) {
      copy_bits(values.data(), row_start[i], columns[i].value_bytes(), 0, columns[i].length());
    }
    return assemble(t, n, nulls, std::move(validity), std::move(values));
  }
  if (t.is_variable_width()) {
    std::vector<int64_t> byte_start(k + 1, 0);
    for (size_t i = 0; i < k; ++i) {
      const Column& c = columns[i];
      // The last offset is used as the column's text size, which relies on its offsets starting at
      // 0, as slice() and take() make them.
      byte_start[i + 1] = byte_start[i] + c.offsets()[c.length()];
    }
    Buffer offsets(size_t(n + 1) * sizeof(int64_t), false);
    int64_t* oo = reinterpret_cast<int64_t*>(offsets.data());
    oo[0] = 0;
    Buffer data(static_cast<size_t>(byte_start[k]), false);
    uint8_t* dst = data.data();
    vayl::parallel_for(int64_t(k), 1, [&](int64_t b, int64_t e) {
      for (int64_t p = b; p < e; ++p) {
        const Column& c = columns[size_t(p)];
        const int64_t* so = c.offsets();
        const int64_t len = so[c.length()];
        if (len > 0) std::memcpy(dst + byte_start[size_t(p)], c.value_bytes(), size_t(len));
        const int64_t base = byte_start[size_t(p)];
        int64_t* out = oo + row_start[size_t(p)] + 1;
        // Moves the column's offsets behind the text before it: if that text ends at 12, an offset
        // of 5 becomes 17. Each column writes only its own entries, so the columns can run in
        // parallel.
        for (int64_t i = 0; i < c.length(); ++i) out[i] = so[i + 1] + base;
      }
    });
    return assemble(t, n, nulls, std::move(validity), std::move(data), &offsets);
  }
  const size_t w = size_t(t.byte_width());
  Buffer values(size_t(n) * w, false);
  uint8_t* dst = values.data();
  // Values take whole bytes, so unlike the bitmaps the columns' output ranges never overlap and
  // can be copied side by side.
  vayl::parallel_for(int64_t(k), 1, [&](int64_t b, int64_t e) {
    for (int64_t p = b; p < e; ++p) {
      const Column& c = columns[size_t(p)];
      if (c.length() > 0) {
        std::memcpy(dst + size_t(row_start[size_t(p)]) * w, c.value_bytes(), size_t(c.length()) * w);
      }
    }
  });
  return assemble(t, n, nulls, std::move(validity), std::move(values));
}

// Finds one type that holds the values of both, or nothing when there is none. Null gives way to
// the other type. Types that are neither numeric nor Null must be equal.
std::optional<DataType> unify_types(const DataType& a, const DataType& b) {
  if (a == b) return a;
  if (a.id == TypeId::Null) return b;
  if (b.id == TypeId::Null) return a;
  if (a.is_integer() && b.is_integer()) {
    const int ba = int_bits(a.id), bb = int_bits(b.id);
    const bool sa = a.is_signed_integer(), sb = b.is_signed_integer();
    if (sa == sb) return ba >= bb ? a : b;
    // One signed, one unsigned: a signed type wider than the unsigned one holds both.
    const int ubits = sa ? bb : ba;
    const int sbits = sa ? ba : bb;
    // The largest 64-bit unsigned values need 65 bits with a sign, which no integer type here has.
    if (ubits == 64) return std::nullopt;
    // Doubling the unsigned width leaves room for the sign: Int8 with UInt16 needs max(8, 32) = 32
    // and gives Int32, while Int64 with UInt8 needs max(64, 16) = 64 and stays Int64.
    const int need = std::max(sbits, ubits * 2);
    return DataType::of(signed_of_bits(need));
  }
  if (a.is_float() && b.is_float()) return DataType::float64();
  // A double represents integers exactly up to 53 bits, so 32-bit ones fit and 64-bit ones do not.
  // A 64-bit integer with a float therefore has no common type.
  const auto exact_in_double = [](const DataType& t) {
    return t.is_float() || (t.is_integer() && int_bits(t.id) <= 32);
  };
  if ((a.is_float() || b.is_float()) && exact_in_double(a) && exact_in_double(b)) {
    // Float32 holds integers exactly up to 24 bits, so it is kept for 8-bit and 16-bit ones; Int32
    // with Float32 goes to Float64. Two floats were settled above, so the other side is an integer
    // here.
    if (a.id == TypeId::Float32 && int_bits(b.id) <= 16) return a;
    if (b.id == TypeId::Float32 && int_bits(a.id) <= 16) return b;
    return DataType::float64();
  }
  return std::nullopt;
}

// Works in two passes: the first collects the names in order of first appearance and widens each
// column's type over all frames, the second casts the parts to that final type and joins them. The
// casts must wait, because a later frame can still widen the type.
Result<Frame> concat_by_name(const std::vector<Frame>& frames) {
  std::vector<std::string> names;
  std::vector<DataType> types;
  std::unordered_map<std::string, size_t> pos;
  int64_t rows = 0;
  for (const Frame& f : frames) {
    rows += f.num_rows();
    for (size_t i = 0; i < f.num_columns(); ++i) {
      const std::string& name = f.name(i);
      const DataType& t = f.column(i).type();
      auto it = pos.find(name);
      if (it == pos.end()) {
        pos.emplace(name, names.size());
        names.push_back(name);
        types.push_back(t);
        continue;
      }
      auto u = unify_types(types[it->second], t);
      if (!u) return type_clash(name, types[it->second], t);
      types[it->second] = *u;
    }
  }
  if (names.empty()) return Frame::with_rows(rows);
  std::vector<Column> out(names.size());
  // One slot per output column, so the parallel tasks can report errors without a lock.
  std::vector<std::optional<Error>> errors(names.size());
  vayl::parallel_for(int64_t(names.size()), 1, [&](int64_t b, int64_t e) {
    for (int64_t c = b; c < e; ++c) {
      std::vector<Column> parts;
      parts.reserve(frames.size());
      for (const Frame& f : frames) {
        const Column* col = f.find(names[size_t(c)]);
        if (col == nullptr) {
          // A frame without this column still adds its rows, as nulls. Without them the following
          // parts would move up and the columns would differ in length.
          parts.push_back(Column::nulls(types[size_t(c)], f.num_rows()));
          continue;
        }
        auto casted = cast(*col, types[size_t(c)]);
        if (!casted.ok()) {
          errors[size_t(c)] = casted.take_error();
          return;
        }
        parts.push_back(std::move(casted).value());
      }
      auto joined = concat(parts);
      if (!joined.ok()) {
        errors[size_t(c)] = joined.take_error();
        return;
      }
      out[size_t(c)] = std::move(joined).value();
    }
  });
  // The slots are searched in column order, so among the recorded errors the leftmost column's is
  // returned, whichever task failed first.
  for (auto& e : errors) {
    if (e) return std::move(*e);
  }
  // The unchecked constructor fits: pos kept the names unique, and each column got f.num_rows()
  // rows from every frame.
  return Frame(std::move(names), std::move(out));
}

// The strict form: every frame must have the same names in the same order and the same types,
// where concat_by_name() would add nulls or widen.
Result<Frame> concat_rows(const std::vector<Frame>& frames) {
  if (frames.empty()) return Frame();
  if (frames.size() == 1) return frames[0];
  const Frame& first = frames[0];
  for (const Frame& f : frames) {
    if (f.names() != first.names()) {
      return Error::message(fmt::format("cannot concatenate frames with different columns: [{}] and [{}]",
                                        fmt::join(first.names(), ", "), fmt::join(f.names(), ", ")));
    }
    for (size_t i = 0; i < f.num_columns(); ++i) {
      if (!(f.column(i).type() == first.column(i).type())) {
        return type_clash(f.name(i), first.column(i).type(), f.column(i).type());
      }
    }
  }
  // With names and types known to match, no column is missing and no type changes, so this only
  // joins the rows. Frames without columns have their row counts added up.
  return concat_by_name(frames);
}

}  // namespace vayl::frame
