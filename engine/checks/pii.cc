/*
 * Masks configured columns of a frame in place, and applies the same strategies to single values.
 * apply_pii_masking finds each column under its current frame name, converts it to text for
 * redact, mask and hash, builds a new column and swaps it in; null rows stay null. Values are
 * written in parallel chunks. Redact and hash know the width of a value beforehand, so they lay
 * out offsets first and bytes second, while mask collects bytes per chunk and joins them
 * afterwards.
 */
#include "engine/checks/pii.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/core_error.h"
#include "lib/base/parallel.h"
#include "lib/base/sha256.h"
#include "lib/base/text.h"
#include "lib/frame/compute.h"

namespace vayl {

namespace {

using frame::Buffer;
using frame::Column;
using frame::DataType;

constexpr int64_t kHashGrain = 16384;  // rows per worker chunk of hash, redact and mask

// A text column with the validity of `src` whose every non-null value is exactly `width` bytes,
// written by fill(begin, end, bytes, offsets) for the non-null rows of [begin, end), in parallel
// chunks; row i's value goes to bytes + offsets[i].
template <class Fill>
Column fixed_width_text(const Column& src, size_t width, Fill fill) {
  const int64_t n = src.length();
  auto offsets = std::make_shared<Buffer>(size_t(n + 1) * sizeof(int64_t), false);
  auto* off = reinterpret_cast<int64_t*>(offsets->data());
  off[0] = 0;
  if (src.null_count() == 0) {
    // Written (and so first touched) by the workers, like the values below.
    parallel_for(n, kHashGrain, [&](int64_t begin, int64_t end) {
      for (int64_t i = begin; i < end; ++i) off[i + 1] = int64_t(width) * (i + 1);
    });
  } else {
    // With nulls each offset depends on the one before it, so this loop runs in order. A null row
    // gets two equal offsets: width 3 with rows valid, null, valid gives 0, 3, 3, 6. The last
    // entry then sizes the data buffer.
    for (int64_t i = 0; i < n; ++i) off[i + 1] = off[i] + (src.is_valid(i) ? int64_t(width) : 0);
  }
  auto data = std::make_shared<Buffer>(size_t(off[n]), false);
  char* bytes = reinterpret_cast<char*>(data->data());
  parallel_for(n, kHashGrain, [&](int64_t begin, int64_t end) { fill(begin, end, bytes, off); });
  return Column(DataType::text(), n, src.null_count(), src.null_count() ? src.validity_buffer() : nullptr,
                std::move(data), std::move(offsets));
}

// Digests of the non-null values, two at a time (the hasher overlaps the two), one hasher shared
// by all chunks (it is immutable).
Column hash_text_column(const Column& text, const std::optional<std::string>& key) {
  const Sha256Hasher hasher(key ? std::optional<std::string_view>(*key) : std::nullopt);
  const bool all_valid = text.null_count() == 0;
  return fixed_width_text(text, kSha256HexSize, [&](int64_t begin, int64_t end, char* bytes, const int64_t* off) {
    // Row waiting for a partner, or -1. Nulls are skipped without breaking a pair: for valid,
    // null, valid, valid, rows 0 and 2 are hashed together and row 3 is left for the single call
    // after the loop. The variable belongs to one chunk, so no pair crosses a chunk border.
    int64_t pending = -1;
    for (int64_t i = begin; i < end; ++i) {
      if (!all_valid && !text.is_valid(i)) continue;
      if (pending < 0) {
        pending = i;
        continue;
      }
      hasher.hex2(text.text(pending), bytes + off[pending], text.text(i), bytes + off[i]);
      pending = -1;
    }
    if (pending >= 0) hasher.hex(text.text(pending), bytes + off[pending]);
  });
}

Column redact_text_column(const Column& text, std::string_view value) {
  const bool all_valid = text.null_count() == 0;
  return fixed_width_text(text, value.size(), [&](int64_t begin, int64_t end, char* bytes, const int64_t* off) {
    if (value.empty()) return;
    for (int64_t i = begin; i < end; ++i) {
      if (all_valid || text.is_valid(i)) std::memcpy(bytes + off[i], value.data(), value.size());
    }
  });
}

// Counting and cutting texts by Unicode scalar values (continuation bytes are 10xxxxxx).
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += is_continuation(c) ? 0 : 1;
  return n;
}

// Byte offset of the boundary before character k (k <= char_count).
size_t byte_offset_of_char(std::string_view s, size_t k) {
  // In "né!" the é takes two bytes, so character 2 begins at byte 3. When k equals the character
  // count no starting byte matches and the full size is returned, which gives substr the whole
  // text or an empty tail.
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!is_continuation(s[i])) {
      if (chars == k) return i;
      ++chars;
    }
  }
  return s.size();
}

// dst = src with every occurrence of `token` (left to right, not overlapping) replaced by `with`.
// dst keeps its capacity from call to call.
void replace_into(std::string_view src, std::string_view token, std::string_view with, std::string& dst) {
  // The token must not be empty, or find would match at the same place for ever, and src must not
  // view dst, which is cleared here. Inserted text is not searched again, because pos moves
  // through src alone.
  dst.clear();
  size_t pos = 0;
  while (true) {
    const size_t hit = src.find(token, pos);
    if (hit == std::string_view::npos) break;
    dst.append(src, pos, hit - pos);
    dst.append(with);
    pos = hit + token.size();
  }
  dst.append(src, pos, std::string_view::npos);
}

// N of the first "{firstN}" (M of "{lastM}"): the text between the first opener and the next "}"
// read by parse_u64_decimal, 0 counting as absent.
std::optional<uint64_t> mask_token_count(std::string_view pattern, std::string_view opener) {
  // For "{first2}***{last4}" and the opener "{first", start is 0, digits is 6 and close is 7, so
  // the text "2" is parsed.
  const size_t start = pattern.find(opener);
  if (start == std::string_view::npos) return std::nullopt;
  const size_t digits = start + opener.size();
  const size_t close = pattern.find('}', digits);
  if (close == std::string_view::npos) return std::nullopt;
  std::optional<uint64_t> value = parse_u64_decimal(pattern.substr(digits, close - digits));
  if (value == uint64_t(0)) return std::nullopt;
  return value;
}

// The tokens and counts of one mask pattern, read once per column.
struct MaskPlan {
  std::string pattern;
  std::optional<uint64_t> first;
  std::optional<uint64_t> last;
  std::string first_token;
  std::string last_token;

  explicit MaskPlan(std::string_view p)
      : pattern(p), first(mask_token_count(p, "{first")), last(mask_token_count(p, "{last")) {
    // The token is rebuilt from the parsed number, with doubled braces printing as single ones: 2
    // gives "{first2}". Just that exact text is replaced, so a further "{first3}" in the pattern
    // stays as written.
    if (first) first_token = fmt::format("{{first{}}}", *first);
    if (last) last_token = fmt::format("{{last{}}}", *last);
  }

  // Fills `out` from the value; `scratch` holds the text between the two replacements. Both
  // keep their capacity, so a column is masked without an allocation per value.
  void apply_into(std::string_view value, std::string& out, std::string& scratch) const {
    const uint64_t c = char_count(value);
    // The end of the value is served first and the start gets what is left, so the two ranges
    // never overlap. With "{first2}***{last4}", "abcdefgh" becomes "ab***efgh"; "abcde" has 5
    // characters, of which the end takes 4 and the start 1, giving "a***bcde".
    const uint64_t last_n = last ? std::min<uint64_t>(c, *last) : 0;
    const uint64_t first_n = first ? std::min<uint64_t>(c - last_n, *first) : 0;
    std::string_view current = pattern;
    if (first) {
      // This pass writes scratch and the next one reads it while writing out, so the caller must
      // pass two different strings.
      replace_into(current, first_token, value.substr(0, byte_offset_of_char(value, size_t(first_n))), scratch);
      current = scratch;
    }
    if (last) {
      replace_into(current, last_token, value.substr(byte_offset_of_char(value, size_t(c - last_n))), out);
    } else {
      out.assign(current);
    }
  }

  std::string apply(std::string_view value) const {
    std::string out, scratch;
    apply_into(value, out, scratch);
    return out;
  }
};

// Masked values of different lengths: each worker chunk masks its rows into its own bytes, then
// the chunks are copied into place behind one offset array.
Column mask_text_column(const Column& text, const MaskPlan& plan) {
  const int64_t n = text.length();
  // Rounds up: 20000 rows make two chunks of 16384 and 3616 rows, and no rows make none. The
  // parallel_for ranges below count chunks, not rows, and each chunk writes only its own piece.
  const int64_t chunks = (n + kHashGrain - 1) / kHashGrain;
  struct Piece {
    std::string bytes;
    std::vector<int64_t> ends;  // per row of the chunk, in bytes
  };
  std::vector<Piece> pieces(static_cast<size_t>(chunks));
  const bool all_valid = text.null_count() == 0;
  parallel_for(chunks, 1, [&](int64_t first, int64_t last) {
    std::string out, scratch;  // keep their capacity from value to value
    for (int64_t k = first; k < last; ++k) {
      Piece& piece = pieces[size_t(k)];
      const int64_t begin = k * kHashGrain;
      const int64_t end = std::min(n, begin + kHashGrain);
      piece.ends.resize(size_t(end - begin));
      for (int64_t i = begin; i < end; ++i) {
        if (all_valid || text.is_valid(i)) {
          plan.apply_into(text.text(i), out, scratch);
          piece.bytes += out;
        }
        // Recorded for null rows too: nothing was appended, so the end repeats the previous one
        // and the row has no bytes.
        piece.ends[size_t(i - begin)] = int64_t(piece.bytes.size());
      }
    }
  });
  // Running sum of the piece sizes: pieces of 10 and 7 bytes give 0, 10, 17. Entry k is where
  // piece k starts in the joined data, and the last entry is the total size.
  std::vector<int64_t> bases(static_cast<size_t>(chunks) + 1, 0);
  for (int64_t k = 0; k < chunks; ++k) bases[size_t(k) + 1] = bases[size_t(k)] + int64_t(pieces[size_t(k)].bytes.size());
  auto offsets = std::make_shared<Buffer>(size_t(n + 1) * sizeof(int64_t), false);
  auto* off = reinterpret_cast<int64_t*>(offsets->data());
  off[0] = 0;
  auto data = std::make_shared<Buffer>(size_t(bases[size_t(chunks)]), false);
  char* bytes = reinterpret_cast<char*>(data->data());
  parallel_for(chunks, 1, [&](int64_t first, int64_t last) {
    for (int64_t k = first; k < last; ++k) {
      const Piece& piece = pieces[size_t(k)];
      const int64_t base = bases[size_t(k)];
      if (!piece.bytes.empty()) std::memcpy(bytes + base, piece.bytes.data(), piece.bytes.size());
      // Entry i + 1 of the offsets holds the end of row i, hence the + 1: chunk 1 starts at entry
      // 16385. Ends count from the start of their piece, so base is added to each.
      int64_t* o = off + k * kHashGrain + 1;
      for (size_t j = 0; j < piece.ends.size(); ++j) o[j] = base + piece.ends[j];
    }
  });
  return Column(DataType::text(), n, text.null_count(), text.null_count() ? text.validity_buffer() : nullptr,
                std::move(data), std::move(offsets));
}

Status replace_masked(frame::Frame& frame, const std::string& name, Column column, const char* strategy) {
  Status replaced = frame.replace_column(name, std::move(column));
  if (!replaced.ok()) {
    return core_run(fmt::format("PII {}: failed to replace column {}: {}", strategy, name, replaced.error().display()));
  }
  return ok_status();
}

}  // namespace

std::optional<uint64_t> mask_first_count(std::string_view pattern) { return mask_token_count(pattern, "{first"); }

std::optional<uint64_t> mask_last_count(std::string_view pattern) { return mask_token_count(pattern, "{last"); }

std::optional<std::string> apply_mask_pattern(const std::optional<std::string_view>& value, std::string_view pattern,
                                              std::optional<uint64_t> first_count,
                                              std::optional<uint64_t> last_count) {
  if (!value) return std::nullopt;
  // Starts without tokens and takes the counts from the caller instead of parsing them. They must
  // match the numbers in the pattern: a first_count of 3 searches for "{first3}" and leaves
  // "{first2}" as plain text.
  MaskPlan plan(std::string_view{});
  plan.pattern = std::string(pattern);
  plan.first = first_count;
  plan.last = last_count;
  if (first_count) plan.first_token = fmt::format("{{first{}}}", *first_count);
  if (last_count) plan.last_token = fmt::format("{{last{}}}", *last_count);
  return plan.apply(*value);
}

std::optional<std::string> pii_hash_hex(const std::optional<std::string_view>& value,
                                        const std::optional<std::string_view>& key) {
  if (!value) return std::nullopt;
  const Sha256Hasher hasher(key);
  std::string out(kSha256HexSize, '0');
  hasher.hex(*value, out.data());
  return out;
}

Result<std::optional<std::string>> resolve_pii_key(const std::optional<std::string>& key,
                                                   std::string_view column_name) {
  if (!key) return std::optional<std::string>();
  const std::string& k = *key;
  if (k.find("${") == std::string::npos) return std::optional<std::string>(k);
  if (k.size() <= 2 || k.compare(0, 2, "${") != 0 || k.back() != '}') {
    return core_config(fmt::format(
        "pii column {}: key must be a plain value or a single ${{VAR_NAME}} reference; mixing literal text with "
        "${{...}} is not supported",
        column_name));
  }
  const std::string var = k.substr(2, k.size() - 3);
  // "${A}${B}" passes the check above, since it starts with "${" and ends with "}", but its inner
  // part "A}${B" is refused here for its braces, as "${}" is for being empty.
  if (var.empty() || var.find_first_of("{}") != std::string::npos) {
    return core_config(fmt::format("pii column {}: key has invalid placeholder syntax", column_name));
  }
  const char* value = std::getenv(var.c_str());
  // A value that is not valid UTF-8 gets the same error as an unset variable. Below, the text is
  // copied, because later changes to the environment can invalidate the pointer from getenv.
  if (value == nullptr || !utf8_valid(value)) {
    return core_run(fmt::format("pii column {}: key references env var {} which is not set", column_name, var));
  }
  return std::optional<std::string>(std::string(value));
}

Result<Column> pii_string_column(const Column& column, std::string_view name) {
  if (column.type().id == frame::TypeId::Text) return column;
  auto cast = frame::cast(column, DataType::text());
  if (!cast.ok()) {
    return core_run(fmt::format("PII: failed to cast column {} to string: {}", name, cast.error().display()));
  }
  // Callers read the rows as text, so the type the cast produced is checked, not assumed.
  if (cast->type().id != frame::TypeId::Text) {
    return core_run(fmt::format("PII: failed to access string chunked array for column {}: {}", name,
                                fmt::format("cast produced {}", cast->type().to_string())));
  }
  return std::move(cast).value();
}

Status apply_pii_masking(frame::Frame& frame, const std::vector<PiiColumnConfig>& columns,
                         const ColumnRenameMap& renames) {
  for (const PiiColumnConfig& config : columns) {
    // The map must lead from the configured name to the name the frame has now. A name the frame
    // lacks is passed over without an error, so a map that does not fit leaves the column as it
    // was. An error further down returns at once, with the columns handled earlier already
    // changed.
    auto renamed = renames.find(config.name);
    const std::string& name = renamed != renames.end() ? renamed->second : config.name;
    const Column* column = frame.find(name);
    if (column == nullptr) continue;
    switch (config.strategy) {
      case PiiStrategy::Drop:
        frame.drop_column(name);
        break;
      case PiiStrategy::Nullify:
        // The new column keeps the old type and length, whereas redact, mask and hash turn a
        // column of another type into text.
        VAYL_TRY(replace_masked(frame, name, Column::nulls(column->type(), column->length()), "nullify"));
        break;
      case PiiStrategy::Redact: {
        VAYL_ASSIGN_OR_RETURN(Column text, pii_string_column(*column, name));
        const std::string_view value = config.redact_value ? std::string_view(*config.redact_value) : kDefaultRedactValue;
        VAYL_TRY(replace_masked(frame, name, redact_text_column(text, value), "redact"));
        break;
      }
      case PiiStrategy::Mask: {
        VAYL_ASSIGN_OR_RETURN(Column text, pii_string_column(*column, name));
        const MaskPlan plan(config.mask_pattern.value_or(std::string()));
        VAYL_TRY(replace_masked(frame, name, mask_text_column(text, plan), "mask"));
        break;
      }
      case PiiStrategy::Hash: {
        VAYL_ASSIGN_OR_RETURN(Column text, pii_string_column(*column, name));
        VAYL_ASSIGN_OR_RETURN(std::optional<std::string> key, resolve_pii_key(config.key, name));
        Column hashed = hash_text_column(text, key);
        // The hasher lived only inside hash_text_column, so this copy of the key is no longer
        // needed. A plain memset just before destruction could be optimised away.
        if (key) OPENSSL_cleanse(key->data(), key->size());
        VAYL_TRY(replace_masked(frame, name, std::move(hashed), "hash"));
        break;
      }
      case PiiStrategy::Tokenize:
        break;
    }
  }
  return ok_status();
}

// A single value has no column to remove, so Drop gives null just as Nullify does. column_name
// serves the error messages alone. The pattern is parsed or the key resolved on each call, whereas
// apply_pii_masking does so once per column.
Result<std::optional<std::string>> pii_mask_text(const PiiColumnConfig& config, std::string_view column_name,
                                                 std::string_view value) {
  switch (config.strategy) {
    case PiiStrategy::Drop:
    case PiiStrategy::Nullify:
      return std::optional<std::string>();
    case PiiStrategy::Redact:
      return std::optional<std::string>(config.redact_value.value_or(std::string(kDefaultRedactValue)));
    case PiiStrategy::Mask:
      return std::optional<std::string>(MaskPlan(config.mask_pattern.value_or(std::string())).apply(value));
    case PiiStrategy::Hash: {
      VAYL_ASSIGN_OR_RETURN(std::optional<std::string> key, resolve_pii_key(config.key, column_name));
      return pii_hash_hex(value, key ? std::optional<std::string_view>(*key) : std::nullopt);
    }
    case PiiStrategy::Tokenize:
      break;
  }
  return std::optional<std::string>(std::string(value));
}

}  // namespace vayl
