// PII masking: the columns an entity's `pii` section names are hashed (SHA-256, or HMAC-SHA-256
// under a key), masked by a pattern, redacted, nullified or dropped, in place, on every frame of
// rows about to be written (accepted and rejected alike).
//
// A masked column keeps its name and position; hash, mask and redact work on the column's text
// view and leave a text column; nullify keeps the type; drop removes the column. Nulls stay null;
// empty texts are values. The number of rows never changes and no other column is read.
//
// Secrets: a hash key (or the value of the variable it references) never appears in any message
// this code builds; messages name the column and, for an unset variable, the variable's name.
//
// Threading: apply_pii_masking changes one frame and must not race with other users of that
// frame; hashing runs in parallel chunks on the shared worker arena. Everything else is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/checks/column_names.h"
#include "engine/config/model.h"
#include "lib/base/result.h"
#include "lib/frame/column.h"
#include "lib/frame/frame.h"

namespace vayl {

// The redact value used when a column gives none.
inline constexpr std::string_view kDefaultRedactValue = "[REDACTED]";

// Masks each configured column of `frame` in configuration order. A column is found under its
// entry in `renames` (declared name -> output name) when it has one, else under its configured
// name; a column the frame lacks is skipped without error (also one that an earlier drop
// removed). The first error ends the call; columns handled before it stay masked. Keys are
// resolved anew on each call.
// Errors (Run unless noted; the first value is the column name):
//   "PII drop: failed to drop column {}: {}", "PII nullify: failed to replace column {}: {}",
//   "PII redact: ...", "PII mask: ...", "PII hash: failed to replace column {}: {}",
//   the errors of pii_string_column and of resolve_pii_key.
Status apply_pii_masking(frame::Frame& frame, const std::vector<PiiColumnConfig>& columns,
                         const ColumnRenameMap& renames);

// The text view of a column: its values in their text forms, nulls kept. Run errors
// "PII: failed to cast column {} to string: {}" and
// "PII: failed to access string chunked array for column {}: {}".
Result<frame::Column> pii_string_column(const frame::Column& column, std::string_view name);

// The key of a hash column: nothing for plain SHA-256; a key without "${" is itself; a key that is
// exactly "${NAME}" is the value of the process environment variable NAME. Errors:
//   Config "pii column {}: key must be a plain value or a single ${VAR_NAME} reference; mixing
//   literal text with ${...} is not supported"; Config "pii column {}: key has invalid placeholder
//   syntax"; Run "pii column {}: key references env var {} which is not set".
Result<std::optional<std::string>> resolve_pii_key(const std::optional<std::string>& key,
                                                   std::string_view column_name);

// Lower-case hexadecimal SHA-256 of the value (no key) or HMAC-SHA-256 under the key's bytes;
// nothing for a null value.
std::optional<std::string> pii_hash_hex(const std::optional<std::string_view>& value,
                                        const std::optional<std::string_view>& key);

// N of the first "{firstN}" token of a mask pattern (M of the first "{lastM}"): the text between
// the first opener and the next "}" read as an unsigned decimal with an optional '+'; nothing when
// the token is absent, empty, malformed, too large or 0. Only the first opener counts.
std::optional<uint64_t> mask_first_count(std::string_view pattern);
std::optional<uint64_t> mask_last_count(std::string_view pattern);

// The pattern filled from the value: every "{firstN}" replaced by the first characters of the
// value and then every "{lastM}" by its last characters (the last part takes precedence; parts
// never overlap; characters are Unicode scalar values). Nothing for a null value. The counts are
// those of mask_first_count and mask_last_count, read once per column.
std::optional<std::string> apply_mask_pattern(const std::optional<std::string_view>& value, std::string_view pattern,
                                              std::optional<uint64_t> first_count,
                                              std::optional<uint64_t> last_count);

// One value's text as the column's strategy would leave it in an output: hashed, masked or
// redacted text; nothing for nullify and drop; unchanged for tokenize. Used where a value of a
// PII column is shown outside the masked frame (duplicate-key samples in reports).
Result<std::optional<std::string>> pii_mask_text(const PiiColumnConfig& config, std::string_view column_name,
                                                 std::string_view value);

}  // namespace vayl
