// Unique constraints of an entity: the columns that, alone or together, identify a row (a column
// with `unique: true`, the lists of `schema.unique_keys`, `schema.primary_key`). Every row whose
// key was already met, earlier in this run's inputs or in the seed read from the accepted target,
// gets a `unique` RuleError; each constraint counts its duplicates and keeps the duplicate keys
// for the report samples.
//
// One list of UniqueConstraint lives for one entity run, in constraint order: the seed readers
// fill it with seed_unique_keys, the row stage calls check_unique_constraints on every piece of
// every input, in row order (keys are remembered across pieces and inputs), and
// unique_constraint_reports gives the report entries. An input whose rows must leave no trace (it
// turned out unreadable part-way, or it is aborted before its keys count) is undone with
// mark_unique_constraints before its first piece and rollback_unique_constraints after.
//
// Memory: the remembered keys of a one-column constraint over signed integers start as bits, one
// per value of 65,536-value pages of the key's range, while those pages fit the constraint's
// budget (a dense id column takes about one bit per key, and a lookup is a bit test); the first
// input that would pass it, or a key column of another type, moves them into the general store.
// That store, for every other constraint, is a SpillingKeySet: in flat tables, one per hash partition (an encoded byte string per key, a flag
// and a 4-byte slot: about 18 bytes for an int64 key) up to the constraint's budget
// (VAYL_UNIQUE_MEMORY_BYTES, default 8 MiB per pool thread, between 32 and 64 MiB), beyond it in
// sorted runs in temporary files with about 1.4 bytes per key in memory, written and merged beside
// the scan; the answers are the same either way. The duplicate keys with their counts stay in
// memory. A scan holds the encoded keys of about a million rows at a time (fewer under a small
// budget).
//
// Threading: a constraint list belongs to one entity run and is used from one thread at a time;
// seeding and checking run their key encoding and table inserts in parallel on the shared worker
// arena, with results identical to a scan of the rows in order.
// Errors are Run CoreErrors without entity and rule.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/checks/row_checks.h"
#include "engine/config/model.h"
#include "lib/base/flat_key_table.h"
#include "lib/base/result.h"
#include "lib/base/spilling_key_set.h"
#include "lib/frame/column.h"
#include "lib/frame/frame.h"

namespace vayl {

// The variant of one key part. Parts compare by variant and content: I64 5 and U64 5 differ, so do
// F64 0.0 and -0.0 (F64 compares its 64-bit pattern).
enum class KeyKind : uint8_t { Bool = 0, I64 = 1, U64 = 2, F64 = 3, String = 4, Other = 5 };

// One part of a key. `bits` holds Bool (0/1), I64 (two's complement), U64 and F64 (the double's
// bit pattern); `text` holds String and Other (the display text of any other type).
struct KeyValue {
  KeyKind kind = KeyKind::Bool;
  uint64_t bits = 0;
  std::string text;

  static KeyValue boolean(bool v) { return {KeyKind::Bool, v ? 1u : 0u, {}}; }
  static KeyValue i64(int64_t v) { return {KeyKind::I64, static_cast<uint64_t>(v), {}}; }
  static KeyValue u64(uint64_t v) { return {KeyKind::U64, v, {}}; }
  static KeyValue f64(double v);
  static KeyValue string(std::string v) { return {KeyKind::String, 0, std::move(v)}; }
  static KeyValue other(std::string v) { return {KeyKind::Other, 0, std::move(v)}; }
  bool operator==(const KeyValue&) const = default;
};

// The text of a part: "true"/"false"; decimal integers; F64 as the shortest decimal that reads
// back to the same double, without exponent (1.0 -> "1", 1e20 -> 21 digits), "NaN", "inf", "-inf";
// String and Other unchanged.
std::string key_value_text(const KeyValue& value);

// A whole key: its parts in the constraint's column order, held as one canonical byte string
// (equal keys have equal bytes).
class CompositeKey {
 public:
  CompositeKey() = default;
  explicit CompositeKey(const std::vector<KeyValue>& parts);
  static CompositeKey from_bytes(std::string bytes);

  std::vector<KeyValue> parts() const;
  const std::string& bytes() const { return bytes_; }
  // CompositeKey([I64(5), String("a")]): orders report samples of equal count.
  std::string diagnostic_text() const;
  bool operator==(const CompositeKey&) const = default;

 private:
  std::string bytes_;
};

// What the entity pipeline knows of one constraint: the configured names (trimmed), the same
// columns by input-side name, and whether it is the primary key under a merge write mode.
struct UniqueKeySpec {
  std::vector<std::string> columns;
  std::vector<std::string> input_columns;
  bool merge_key = false;
};

// The flag of a remembered key that was seeded from the accepted target.
inline constexpr uint8_t kTargetKeyFlag = 1;

struct UniqueConstraintEntry;
class DenseIntKeys;

// The memory budget of one constraint's remembered keys: VAYL_UNIQUE_MEMORY_BYTES when it is a
// positive whole number, else 8 MiB per pool thread, between 32 and 64 MiB; run files in the
// system's temporary directory.
KeySpillOptions unique_key_spill_options();

// The state of one constraint during an entity run.
class UniqueConstraint {
 public:
  explicit UniqueConstraint(UniqueKeySpec spec) : UniqueConstraint(std::move(spec), unique_key_spill_options()) {}
  UniqueConstraint(UniqueKeySpec spec, KeySpillOptions spill);
  ~UniqueConstraint();
  UniqueConstraint(UniqueConstraint&&) noexcept;
  UniqueConstraint& operator=(UniqueConstraint&&) noexcept;

  std::vector<std::string> columns;        // as configured
  std::vector<std::string> input_columns;  // input-side names
  bool merge_key = false;
  uint64_t duplicates_count = 0;
  uint64_t batch_duplicates_count = 0;
  uint64_t target_duplicates_count = 0;

  // Keys of the seed and of every row met so far (seen_keys), and of the seed alone (target_keys).
  size_t seen_keys_count() const;
  size_t target_keys_count() const { return target_count_; }
  // For tests and diagnostics: a key whose spilled run cannot be read back counts as absent.
  bool seen(const CompositeKey& key) const;
  bool in_target(const CompositeKey& key) const;
  // The remembered keys in the general store (for their memory and spill figures), and whether
  // they are still held as bits over the integer range instead.
  const SpillingKeySet& keys() const { return keys_; }
  bool dense() const { return dense_ != nullptr; }
  // Flagged rows per duplicate key.
  std::vector<std::pair<CompositeKey, uint64_t>> duplicate_keys() const;

  // Remembers the present state; rollback_to_mark returns to it, undoing every check since (keys,
  // counts, duplicate keys). A later mark replaces the earlier one. The undo record grows with the
  // duplicates found after the mark. REQUIRES: no seed_unique_keys after the mark.
  void mark();
  // Returns to the state of the last mark, which stays set. No effect without a mark.
  void rollback_to_mark();

 private:
  friend Status seed_unique_keys(std::vector<UniqueConstraint>& constraints, const frame::Frame& frame);
  friend Result<RowErrorMap> check_unique_constraints(std::vector<UniqueConstraint>& constraints,
                                                      const frame::Frame& frame, std::set<uint64_t>& merge_duplicate_rows);
  friend std::vector<UniqueConstraintEntry> unique_constraint_reports(const std::vector<UniqueConstraint>&,
                                                                      const std::vector<PiiColumnConfig>&);
  // Keeps the keys as bits when rows [0, rows) of the key column can join them there, else moves
  // them into keys_ first.
  Status hold_dense(const std::vector<frame::Column>& series, int64_t rows, bool seed);
  // Moves the keys held as bits into keys_ (the mark too) and stops holding them so.
  Status leave_dense();

  // The remembered keys, split by hash into partitions that are filled in parallel; empty while
  // dense_ holds them.
  SpillingKeySet keys_;
  std::unique_ptr<DenseIntKeys> dense_;
  uint64_t target_count_ = 0;
  // Per partition: the repeated keys, and the flagged rows of each (by entry).
  std::vector<FlatKeyTable> duplicate_keys_;
  std::vector<std::vector<uint64_t>> duplicate_counts_;
  // The last mark: the remembered keys, the duplicate tables' sizes and the counts then, and per
  // partition the duplicate entries whose count grew since, once per increment.
  struct Mark {
    SpillingKeySet::Mark keys;
    std::vector<uint32_t> duplicate_sizes;
    uint64_t duplicates_count = 0;
    uint64_t batch_duplicates_count = 0;
    uint64_t target_duplicates_count = 0;
    std::vector<std::vector<uint32_t>> counted;
  };
  std::optional<Mark> mark_;
};

// One report sample: each configured column name -> the text of its key part; rows flagged.
struct DuplicateSample {
  std::map<std::string, std::string> values;
  uint64_t count = 0;
  bool operator==(const DuplicateSample&) const = default;
};

// The report entry of one constraint.
struct UniqueConstraintEntry {
  std::vector<std::string> columns;
  std::vector<DuplicateSample> samples;  // at most 5
  uint64_t duplicates_count = 0;
  uint64_t batch_duplicates_count = 0;
  uint64_t target_duplicates_count = 0;
  uint64_t affected_rows_count = 0;  // equal to duplicates_count
  bool operator==(const UniqueConstraintEntry&) const = default;
};

// The constraints of a schema, as lists of trimmed column names: without `unique_keys` one list per
// column with `unique: true` (in declared order), else one per `unique_keys` list; then
// `primary_key`; empty lists and repeats of an earlier list are dropped.
std::vector<std::vector<std::string>> collect_unique_constraints(const SchemaConfig& schema);

// The input-side columns of all constraints, each once, in order of first appearance.
std::vector<std::string> unique_key_columns(const std::vector<UniqueConstraint>& constraints);

// The frame's columns of those names, in order. "unique constraint column {} not found: {}".
Result<std::vector<frame::Column>> unique_key_series(const frame::Frame& frame, const std::vector<std::string>& names);

// The key at a row, absent when any part is null. "unique constraint read failed at row {}: {}".
Result<std::optional<CompositeKey>> unique_key_at_row(const std::vector<frame::Column>& columns, uint64_t row);

// Adds every present key of the frame (input-side names) to the target and seen keys.
Status seed_unique_keys(std::vector<UniqueConstraint>& constraints, const frame::Frame& frame);

// Flags the rows of one input whose key was met before (this run or the seed): one RuleError per
// constraint and flagged row ("unique"; the column name and "duplicate value", or "[a,b]" and
// "duplicate key"); merge-key duplicates also enter `merge_duplicate_rows`. States keep what was
// recorded before an error.
Result<RowErrorMap> check_unique_constraints(std::vector<UniqueConstraint>& constraints, const frame::Frame& frame,
                                             std::set<uint64_t>& merge_duplicate_rows);

// mark() and rollback_to_mark() of every constraint.
void mark_unique_constraints(std::vector<UniqueConstraint>& constraints);
void rollback_unique_constraints(std::vector<UniqueConstraint>& constraints);

// One entry per constraint, in order. Samples: the 5 most frequent duplicate keys (equal counts in
// ascending diagnostic-text order). A sample value of a column named in `pii_columns` is shown as
// that column's strategy masks it (hash, mask, redact); nullify and drop show "[REDACTED]", and so
// does a hash whose key cannot be resolved: clear values of PII columns never reach a report.
std::vector<UniqueConstraintEntry> unique_constraint_reports(const std::vector<UniqueConstraint>& constraints,
                                                             const std::vector<PiiColumnConfig>& pii_columns);

}  // namespace vayl
