/*
 * Turns validity bitmaps and lists of rule violations into accept masks, error counts and per-row
 * error texts. Not-null and cast checks both become bitmaps in which a set bit means no error, so
 * accepting a row is a bitwise AND over them. Violations found elsewhere arrive in a RowErrorMap,
 * which accept_mask and and_mask combine with those bitmaps. The text collectors skip every row
 * the accept column holds as true, so that column must already reflect the map's rows before they
 * run. row_errors_frame then pairs the texts with row positions.
 */
#include "engine/checks/row_checks.h"

#include <fmt/format.h>

#include <bit>
#include <memory>

#include "engine/core/core_error.h"
#include "lib/base/bit_count.h"
#include "lib/frame/compute.h"

namespace vayl {

namespace {

using frame::Buffer;
using frame::Column;
using frame::DataType;
using frame::Frame;

// Rounds up to whole bytes: 8 rows need 1 byte, 9 rows need 2, 0 rows need none.
size_t bitmap_bytes(int64_t n) { return size_t((n + 7) / 8); }

// The frame's own message for a name it does not hold.
std::string missing_message(const Frame& f, const std::string& name) {
  // Selecting the missing name makes the frame produce its own error; the fixed text only serves
  // if the select succeeds.
  auto selected = f.select({name});
  return selected.ok() ? std::string("column not found") : selected.error().display();
}

// Validity bits of a column, or nullptr when every row is valid.
const uint8_t* validity_or_null(const Column& c) { return c.null_count() == 0 ? nullptr : c.validity_bits(); }

// The column is declared with zero nulls and no validity buffer, so readers here may use its value
// bytes directly. Bits past row n in the last byte carry no meaning.
Column bitmap_column(std::shared_ptr<const Buffer> bits, int64_t n) {
  return Column(DataType::boolean(), n, 0, nullptr, std::move(bits));
}

// Bits past row n in the last byte are set as well, so counting has to stop at n. With zero rows
// the buffer is empty and the fill is skipped.
std::shared_ptr<Buffer> ones_bitmap(int64_t n) {
  auto bits = std::make_shared<Buffer>(bitmap_bytes(n), false);
  if (bits->size() != 0) std::memset(bits->data(), 0xFF, bits->size());
  return bits;
}

Column all_true(int64_t n) { return bitmap_column(ones_bitmap(n), n); }

// Number of set bits among the first n bits.
uint64_t count_bits(const uint8_t* bits, int64_t n) {
  // Whole bytes are counted at once and the last n % 8 bits singly, because padding bits may be
  // set. For n = 10, byte 0 is counted whole, then bits 8 and 9.
  uint64_t total = 0;
  const int64_t full = n / 8;
  for (int64_t i = 0; i < full; ++i) total += bit_count(bits[i]);
  for (int64_t i = full * 8; i < n; ++i) total += frame::bit_get(bits, i);
  return total;
}

// The not-null mask of a column: its validity bits (true where valid), shared, not copied.
Column not_null_mask(const Column& c) {
  // Without nulls there may be no validity buffer to share, so a bitmap of ones is made instead.
  if (c.null_count() == 0) return all_true(c.length());
  return bitmap_column(c.validity_buffer(), c.length());
}

// Bits set where the row has no cast error (raw null or typed valid), and the error count.
std::pair<Column, uint64_t> cast_mask(const Column& raw, const Column& typed) {
  // The length comes from the typed column, and raw must hold the same rows, since its bitmap is
  // read over the same bytes.
  const int64_t n = typed.length();
  const uint8_t* r = validity_or_null(raw);
  const uint8_t* t = validity_or_null(typed);
  auto bits = std::make_shared<Buffer>(bitmap_bytes(n), false);
  uint8_t* out = bits->data();
  for (size_t i = 0; i < bits->size(); ++i) {
    // A missing bitmap stands for all rows valid, hence 0xFF.
    const uint8_t rv = r ? r[i] : 0xFF;
    const uint8_t tv = t ? t[i] : 0xFF;
    // A bit is cleared only where raw is valid and typed is null. With four rows, raw 0111 and
    // typed 0101 (row 0 rightmost) give 1000 | 0101 = 1101, so row 1 alone failed its cast and the
    // error count is 4 - 3 = 1.
    out[i] = uint8_t(~rv | tv);
  }
  const uint64_t ok = count_bits(out, n);
  return {bitmap_column(std::move(bits), n), uint64_t(n) - ok};
}

// A null counts as not true, so a row with an unknown accept value is treated as rejected.
bool mask_true(const Column& mask, int64_t i) { return mask.is_valid(i) && mask.boolean(i); }

}  // namespace

bool is_text_type(std::string_view type_word) {
  const std::string key = strategy_key(type_word);
  return key == "str" || key == "text" || key == "string";
}

Result<ColumnCounts> required_null_counts(const Frame& typed, const std::vector<std::string>& required) {
  ColumnCounts counts;
  for (const std::string& name : required) {
    const Column* c = typed.find(name);
    // The lookup comes before the row count test, so a missing required column is an error even
    // for an empty frame.
    if (c == nullptr) {
      return core_run(fmt::format("required column {} not found: {}", name, missing_message(typed, name)));
    }
    if (typed.num_rows() > 0 && c->null_count() > 0) counts.emplace_back(name, uint64_t(c->null_count()));
  }
  return counts;
}

Result<ColumnCounts> cast_error_columns(const Frame& raw, const Frame& typed, const std::vector<ColumnPlan>& declared) {
  ColumnCounts counts;
  if (typed.num_rows() == 0) return counts;
  for (const ColumnPlan& plan : declared) {
    // Text columns are passed over before any lookup, so they may be absent from either frame
    // without an error.
    if (is_text_type(plan.type)) continue;
    const Column* r = raw.find(plan.name);
    if (r == nullptr) {
      return core_run(fmt::format("raw column {} not found: {}", plan.name, missing_message(raw, plan.name)));
    }
    if (r->type().id != frame::TypeId::Text) {
      return core_run(fmt::format("raw column {} is not utf8: {}", plan.name,
                                  fmt::format("column has type {}", r->type().to_string())));
    }
    const Column* t = typed.find(plan.name);
    if (t == nullptr) {
      return core_run(fmt::format("typed column {} not found: {}", plan.name, missing_message(typed, plan.name)));
    }
    // A failure needs a raw value and a typed null in the same row; when either cannot occur, the
    // bitmap work is spared.
    if (r->null_count() == r->length() || t->null_count() == 0) continue;
    const uint64_t failures = cast_mask(*r, *t).second;
    if (failures > 0) counts.emplace_back(plan.name, failures);
  }
  return counts;
}

Result<Frame> with_failed_cast_texts(Frame typed, const Frame& raw, const std::vector<ColumnPlan>& declared) {
  for (const ColumnPlan& plan : declared) {
    if (is_text_type(plan.type)) continue;
    const Column* r = raw.find(plan.name);
    const Column* t = typed.find(plan.name);
    // A column missing from either frame is left alone here, unlike in cast_error_columns. One
    // that is already text needs no conversion, so running this twice changes nothing more.
    if (r == nullptr || t == nullptr || t->type().id == frame::TypeId::Text) continue;
    if (r->type().id != frame::TypeId::Text) {
      return core_run(fmt::format("raw column {} is not utf8: {}", plan.name,
                                  fmt::format("column has type {}", r->type().to_string())));
    }
    // A column without failures keeps its declared type, so the types of the resulting frame
    // depend on the data.
    if (t->null_count() == 0 || cast_mask(*r, *t).second == 0) continue;
    const Column typed_text = frame::cast_to_text(*t);
    const int64_t n = t->length();
    frame::ColumnBuilder out(DataType::text(), n);
    for (int64_t i = 0; i < n; ++i) {
      // The typed text wins over the raw one. Raw 007, x, null with typed 7, null, null gives 7,
      // x, null: only a null on both sides stays null.
      if (typed_text.is_valid(i)) {
        out.append_text(typed_text.text(i));
      } else if (r->is_valid(i)) {
        out.append_text(r->text(i));
      } else {
        out.append_null();
      }
    }
    // This replaces the column t points to, so t must not be used afterwards; the next pass looks
    // its columns up anew.
    Status replaced = typed.replace_column(plan.name, out.finish());
    if (!replaced.ok()) return core_run(fmt::format("failed to keep input texts of {}: {}", plan.name, replaced.error().display()));
  }
  return typed;
}

void push_row_error(RowErrorMap& map, uint64_t row, RuleError error) { map[row].push_back(std::move(error)); }

Result<ExprCheckOutcome> run_expr_checks(const Frame& typed, const Frame* raw, const std::vector<std::string>& required,
                                         const std::vector<ColumnPlan>& declared, bool cast_checks) {
  ExprCheckOutcome out;
  const int64_t n = typed.num_rows();
  for (const std::string& name : required) {
    const Column* c = typed.find(name);
    if (c == nullptr) {
      return core_run(fmt::format("run_expr_checks: not_null evaluation failed: {}", missing_message(typed, name)));
    }
    std::string error_name = std::string(kNotNullPrefix) + name;
    // The count takes a copy of the name before the next line moves it into the mask list, so
    // these two lines cannot be swapped. Unlike required_null_counts, columns with zero errors are
    // listed too.
    out.error_counts.emplace_back(error_name, uint64_t(c->null_count()));
    out.error_masks.emplace_back(std::move(error_name), not_null_mask(*c));
  }
  if (cast_checks) {
    for (const ColumnPlan& plan : declared) {
      if (is_text_type(plan.type)) continue;
      // A null raw frame is reported as an error only once a declared non-text column needs it.
      const Column* r = raw ? raw->find(plan.name) : nullptr;
      if (r == nullptr) {
        return core_run(fmt::format("run_expr_checks: raw column '{}' not found: {}", plan.name,
                                    raw ? missing_message(*raw, plan.name) : std::string("no raw frame")));
      }
      const Column* t = typed.find(plan.name);
      if (t == nullptr) {
        return core_run(fmt::format("run_expr_checks: typed column '{}' not found: {}", plan.name,
                                    missing_message(typed, plan.name)));
      }
      auto [mask, count] = cast_mask(*r, *t);
      std::string error_name = std::string(kCastErrorPrefix) + plan.name;
      out.error_counts.emplace_back(error_name, count);
      out.error_masks.emplace_back(std::move(error_name), std::move(mask));
    }
  }
  // With no checks there is nothing to combine, so every row is accepted.
  if (out.error_masks.empty()) {
    out.accept = all_true(n);
    return out;
  }
  auto bits = ones_bitmap(n);
  for (const auto& [name, mask] : out.error_masks) {
    // Value bytes are read without looking at validity, which works because each mask here comes
    // from bitmap_column and has no nulls. Masks 1101 and 0111 combine to 0101, so rows 1 and 3
    // are not accepted.
    const uint8_t* m = mask.value_bytes();
    for (size_t i = 0; i < bits->size(); ++i) bits->data()[i] &= m[i];
  }
  out.accept = bitmap_column(std::move(bits), n);
  return out;
}

std::vector<uint8_t> accept_mask(uint64_t row_count, const RowErrorMap& map) {
  std::vector<uint8_t> values(row_count, 1);
  // The map is ordered by row, so the loop can stop at the first key outside the range. With 4
  // rows and keys 1, 3 and 9 the result is 1, 0, 1, 0.
  for (auto it = map.begin(); it != map.end() && it->first < row_count; ++it) values[it->first] = 0;
  return values;
}

void and_mask(std::vector<uint8_t>& values, const Column& mask) {
  for (int64_t i = 0; i < mask.length() && size_t(i) < values.size(); ++i) {
    // A value can only go from 1 to 0, so several masks may be applied in any order.
    if (values[i] && !mask_true(mask, i)) values[i] = 0;
  }
}

Column bool_column(const std::vector<uint8_t>& values) {
  const int64_t n = int64_t(values.size());
  auto bits = std::make_shared<Buffer>(bitmap_bytes(n), true);
  for (int64_t i = 0; i < n; ++i) {
    // Only set bits are written, so the others rely on the buffer starting at zero. Any nonzero
    // value counts as true.
    if (values[i]) frame::bit_set(bits->data(), i);
  }
  return bitmap_column(std::move(bits), n);
}

AcceptRejectMasks accept_reject_masks(const std::vector<uint8_t>& accept) {
  std::vector<uint8_t> reject(accept.size());
  // Each row lands in exactly one of the two masks, whatever nonzero value marks it accepted.
  for (size_t i = 0; i < accept.size(); ++i) reject[i] = accept[i] ? 0 : 1;
  return {bool_column(accept), bool_column(reject)};
}

namespace {

// Calls emit(row, errors value) for every row of [0, row_count) whose accept value is not true and
// that has a violation, in row order.
template <class Emit>
void for_each_row_errors(uint64_t row_count, const Column& accept,
                         const std::vector<std::pair<std::string, Column>>& error_masks, const RowErrorMap& map,
                         const ErrorFormatter& formatter, Emit&& emit) {
  // One list is reused for all rows and cleared for each rejected one.
  std::vector<RuleError> errors;
  // Rows the accept column holds as true are skipped a byte of bits at a time where it has no nulls.
  const uint8_t* accept_bits = accept.null_count() == 0 ? accept.value_bytes() : nullptr;
  const uint64_t accept_rows = uint64_t(accept.length());
  for (uint64_t i = 0; i < row_count; ++i) {
    // The bound on accept_rows keeps padding bits from passing as accepted rows. At i = 8 with
    // byte 1 equal to 0xFF, i becomes 15 and the loop's own step moves it to 16.
    if (accept_bits != nullptr && i % 8 == 0 && i + 8 <= accept_rows && accept_bits[i / 8] == 0xFF) {
      i += 7;
      continue;
    }
    const int64_t row = int64_t(i);
    // A row beyond the accept column's end is handled as not accepted.
    if (row < accept.length() && mask_true(accept, row)) continue;
    errors.clear();
    for (const auto& [name, mask] : error_masks) {
      // A null in an error mask counts as a violation; a row beyond the mask's end does not.
      if (row >= mask.length() || mask_true(mask, row)) continue;
      const std::string_view n(name);
      // The prefix tells the rule and the rest is the column: _e_nn_id gives a not-null error on
      // id. A name with neither prefix adds nothing, so a new kind of check needs its own branch
      // here.
      if (n.substr(0, kNotNullPrefix.size()) == kNotNullPrefix) {
        errors.push_back({std::string(kRuleNotNull), std::string(n.substr(kNotNullPrefix.size())),
                          std::string(kMessageNotNull)});
      } else if (n.substr(0, kCastErrorPrefix.size()) == kCastErrorPrefix) {
        errors.push_back({std::string(kRuleCastError), std::string(n.substr(kCastErrorPrefix.size())),
                          std::string(kMessageCastError)});
      }
    }
    // Looked up by position within these row_count rows, before any offset is added.
    auto listed = map.find(i);
    if (listed != map.end()) errors.insert(errors.end(), listed->second.begin(), listed->second.end());
    if (!errors.empty()) emit(i, formatter.format_errors(errors));
  }
}

}  // namespace

PerRowErrors collect_row_errors(uint64_t row_count, const Column& accept,
                                const std::vector<std::pair<std::string, Column>>& error_masks, const RowErrorMap& map,
                                const ErrorFormatter& formatter) {
  PerRowErrors out(row_count);
  for_each_row_errors(row_count, accept, error_masks, map, formatter,
                      [&](uint64_t row, std::string errors) { out[row] = std::move(errors); });
  return out;
}

void append_row_errors(SparseRowErrors& out, uint64_t first_row, uint64_t row_count, const Column& accept,
                       const std::vector<std::pair<std::string, Column>>& error_masks, const RowErrorMap& map,
                       const ErrorFormatter& formatter) {
  // The accept column, masks and map all use positions within the piece; only the stored row is
  // shifted, so row 3 of a piece starting at 1000 becomes 1003. Pieces must be appended in
  // ascending order to keep the list sorted.
  for_each_row_errors(row_count, accept, error_masks, map, formatter, [&](uint64_t row, std::string errors) {
    out.push_back(RowErrorsEntry{first_row + row, std::move(errors)});
  });
}

Frame row_errors_frame(const PerRowErrors& errors, bool keep_all) {
  frame::ColumnBuilder index(DataType::uint64(), int64_t(errors.size()));
  frame::ColumnBuilder texts(DataType::text(), int64_t(errors.size()));
  for (size_t i = 0; i < errors.size(); ++i) {
    // The original position is kept when rows are left out: if only row 1 of three has errors, the
    // frame holds a single row with index 1, or indexes 0, 1 and 2 with keep_all.
    if (!errors[i] && !keep_all) continue;
    index.append_value<uint64_t>(uint64_t(i));
    texts.append_text(errors[i] ? std::string_view(*errors[i]) : std::string_view("[]"));
  }
  return Frame({std::string(kRowIndexColumn), std::string(kErrorsColumn)}, {index.finish(), texts.finish()});
}

Frame row_errors_frame(const SparseRowErrors& errors) {
  frame::ColumnBuilder index(DataType::uint64(), int64_t(errors.size()));
  frame::ColumnBuilder texts(DataType::text(), int64_t(errors.size()));
  for (const RowErrorsEntry& e : errors) {
    index.append_value<uint64_t>(e.row);
    texts.append_text(e.errors);
  }
  return Frame({std::string(kRowIndexColumn), std::string(kErrorsColumn)}, {index.finish(), texts.finish()});
}

}  // namespace vayl
