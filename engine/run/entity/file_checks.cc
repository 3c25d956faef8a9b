#include "engine/run/entity/file_checks.h"

#include <algorithm>
#include <fmt/format.h>
#include <functional>
#include <set>

#include "engine/checks/frame_renames.h"
#include "engine/checks/pii.h"
#include "engine/checks/unique.h"
#include "engine/core/core_error.h"
#include "engine/io/read/typed_frame.h"
#include "engine/report/report_sections.h"
#include "engine/run/entity/accepted_writes.h"
#include "engine/run/perf.h"
#include "lib/base/env.h"
#include "lib/frame/compute.h"

namespace vayl {

namespace {

uint64_t sum_counts(const ColumnCounts& counts) {
  uint64_t n = 0;
  for (const auto& [name, count] : counts) n += count;
  return n;
}

// Output names, then PII masking: what every frame of rows goes through before it is written.
Status finish_frame(const EntityWork& work, frame::Frame& frame) {
  VAYL_TRY(rename_output_columns(frame, work.output_renames));
  if (work.entity.pii) VAYL_TRY(apply_pii_masking(frame, work.entity.pii->columns, work.declared_renames));
  return ok_status();
}

Result<frame::Frame> finished_accepted(const EntityWork& work, frame::Frame frame) {
  VAYL_TRY(finish_frame(work, frame));
  return order_accepted_columns(std::move(frame), work.output_order);
}

// The parts end to end (one part as it is).
Result<frame::Frame> joined_parts(std::vector<frame::Frame> parts) {
  if (parts.size() == 1) return std::move(parts.front());
  Result<frame::Frame> joined = frame::concat_rows(parts);
  if (joined.ok()) return joined;
  joined = frame::concat_by_name(parts);
  if (!joined.ok()) return core_run(fmt::format("failed to concat rejected rows: {}", joined.error().display()));
  return joined;
}

// A failed write or read of the kept rows' spool as the entity's Run error.
Error spool_error(const Error& error) { return core_run(fmt::format("rejected rows spill failed: {}", error.display())); }

// Whether two frames have the same column names and types, in the same order.
bool same_columns(const frame::Frame& a, const frame::Frame& b) {
  if (a.num_columns() != b.num_columns()) return false;
  for (size_t c = 0; c < a.num_columns(); ++c) {
    if (a.name(c) != b.name(c) || !(a.column(c).type() == b.column(c).type())) return false;
  }
  return true;
}

// Adds the declared non-text columns of `typed` that with_failed_cast_texts turns into text: a row
// with its raw value present and its typed value null. Columns it skips or refuses are left out
// (the refusal is its own to report).
void add_failed_cast_columns(const frame::Frame& typed, const frame::Frame& raw, const std::vector<ColumnPlan>& plans,
                             std::set<std::string>& out) {
  for (const ColumnPlan& plan : plans) {
    if (is_text_type(plan.type) || out.count(plan.name) > 0) continue;
    const frame::Column* r = raw.find(plan.name);
    const frame::Column* t = typed.find(plan.name);
    if (r == nullptr || t == nullptr || t->type().id == frame::TypeId::Text || r->type().id != frame::TypeId::Text) continue;
    if (t->null_count() == 0) continue;
    for (int64_t i = 0; i < t->length(); ++i) {
      if (r->is_valid(i) && !t->is_valid(i)) {
        out.insert(plan.name);
        break;
      }
    }
  }
}

std::vector<uint8_t> negated(const std::vector<uint8_t>& mask) {
  std::vector<uint8_t> out(mask.size());
  for (size_t i = 0; i < mask.size(); ++i) out[i] = mask[i] ? 0 : 1;
  return out;
}

}  // namespace

void merge_rule_summaries(std::vector<RuleSummary>& into, std::vector<RuleSummary> more) {
  for (RuleSummary& rule : more) {
    auto at = std::find_if(into.begin(), into.end(), [&](const RuleSummary& r) { return r.rule >= rule.rule; });
    if (at == into.end() || at->rule != rule.rule) {
      into.insert(at, std::move(rule));
      continue;
    }
    at->violations += rule.violations;
    for (ColumnViolation& c : rule.columns) {
      auto col = std::find_if(at->columns.begin(), at->columns.end(),
                              [&](const ColumnViolation& x) { return x.column >= c.column; });
      if (col != at->columns.end() && col->column == c.column) {
        col->violations += c.violations;
      } else {
        at->columns.insert(col, std::move(c));
      }
    }
  }
}

frame::FrameSpoolOptions rejected_rows_spool_options() {
  frame::FrameSpoolOptions options;
  // 16 MiB whatever the pool: the spool writes on a thread of its own, so the ordered step only
  // hands the rows over (a 2 GiB CSV at 8 threads ran as fast with 16 MiB as with 64 MiB, and an
  // 8 GiB one peaked ~100 MiB lower).
  options.memory_bytes = uint64_t(16) << 20;
  options.prefix = "vayl-rejected-";
  if (std::optional<uint64_t> v = env_u64("VAYL_REJECTED_MEMORY_BYTES"); v && *v > 0) options.memory_bytes = *v;
  return options;
}

FileChecks::FileChecks(EntityWork& work, const MismatchOutcome& mismatch, bool mark_now)
    : work_(work), mismatch_(mismatch), kept_(rejected_rows_spool_options()) {
  if (mark_now) mark();
}

void FileChecks::mark() { mark_unique_constraints(work_.constraints); }

void FileChecks::rollback() { rollback_unique_constraints(work_.constraints); }

bool FileChecks::accepting() const { return work_.entity.policy.severity != Severity::Abort || !failing(); }

// What a morsel's checks need that no earlier morsel decides, made by FileChecks::prepare.
struct PreparedMorselChecks final : MorselPrepared {
  // The first error of the schema mismatch, the raw frame's absence or the counts; the rest is
  // unset after one.
  Status checked = ok_status();
  uint64_t cast_total = 0;
  uint64_t null_total = 0;
  // The expression checks of the morsel alone, when it has a cast error or a required null: the
  // casts-only form under severity abort with a cast error, else the full form. Kept with its
  // error, which counts only where add uses the outcome.
  std::optional<Result<ExprCheckOutcome>> expr;
  std::vector<uint8_t> expr_accept;  // expr's accept values, one per row
  // Every row as an accepted output shows it (output names, PII masked, output order): accepted
  // rows are taken from it. Absent where no row can be accepted (severity abort, a cast error).
  std::optional<Result<frame::Frame>> finished;
};

std::shared_ptr<MorselPrepared> FileChecks::prepare(MorselRows& rows) const {
  auto out = std::make_shared<PreparedMorselChecks>();
  out->checked = prepare_checks(rows, *out);
  return out;
}

Status FileChecks::prepare_checks(MorselRows& rows, PreparedMorselChecks& out) const {
  const Severity severity = work_.entity.policy.severity;
  frame::Frame& typed = rows.typed;
  std::optional<frame::Frame>& raw = rows.raw;
  VAYL_TRY(apply_schema_mismatch(mismatch_, work_.plans, raw ? &*raw : nullptr, typed, column_dtype));
  if (!raw) return core_run(fmt::format("entity.name={} raw dataframe unavailable for rejection checks", work_.name()));
  if (work_.strict_cast) {
    VAYL_ASSIGN_OR_RETURN(ColumnCounts casts, cast_error_columns(*raw, typed, work_.plans));
    out.cast_total = sum_counts(casts);
  }
  VAYL_ASSIGN_OR_RETURN(ColumnCounts nulls, required_null_counts(typed, work_.required));
  out.null_total = sum_counts(nulls);
  const bool casts_only = severity == Severity::Abort && out.cast_total > 0;
  if (casts_only) {
    out.expr = run_expr_checks(typed, &*raw, {}, work_.plans, true);
  } else if (out.cast_total + out.null_total > 0) {
    // Cast checks only where this morsel has a cast error: elsewhere every row passes them.
    out.expr = run_expr_checks(typed, &*raw, work_.required, work_.plans, work_.strict_cast && out.cast_total > 0);
  }
  if (out.expr && out.expr->ok()) out.expr_accept = frame::bool_mask((*out.expr)->accept);
  // Renaming, masking and ordering change no row and look at no other row, so they commute with
  // the split: the accepted rows are the accepted part of this frame. The typed frame itself stays
  // unmasked for the checks and for the rejected rows, which get their failed-cast texts back
  // before they are masked (take_rejected_rows).
  if (!casts_only) out.finished = finished_accepted(work_, typed);
  return ok_status();
}

frame::Frame accepted_rows(AcceptedPiece piece) {
  if (piece.keep.empty()) return std::move(piece.rows);
  return frame::filter(piece.rows, piece.keep);
}

Result<std::optional<AcceptedPiece>> FileChecks::add(Morsel morsel) {
  const Severity severity = work_.entity.policy.severity;
  std::optional<PerfClock> checks_clock = PerfClock::start_if(work_.timings);
  std::shared_ptr<MorselPrepared> held = std::move(morsel.prepared);
  if (!dynamic_cast<PreparedMorselChecks*>(held.get())) {
    // Rows that came without this step (a whole-file read, say): prepared here.
    MorselRows rows{std::move(morsel.raw), std::move(morsel.typed), nullptr};
    held = prepare(rows);
    morsel.raw = std::move(rows.raw);
    morsel.typed = std::move(rows.typed);
  }
  PreparedMorselChecks& prepared = static_cast<PreparedMorselChecks&>(*held);
  VAYL_TRY(std::move(prepared.checked));
  frame::Frame typed = std::move(morsel.typed);
  std::optional<frame::Frame> raw = std::move(morsel.raw);
  const uint64_t rows = static_cast<uint64_t>(typed.num_rows());
  const uint64_t cast_total = prepared.cast_total;
  const uint64_t null_total = prepared.null_total;

  if (severity == Severity::Abort && cast_total > 0 && !casts_only_) {
    // From the first cast error on, the file is checked for casts alone. The morsels before had
    // no cast error, so under that check none of their rows fails: their findings go, and so do
    // their keys in the unique state, which this check never feeds.
    casts_only_ = true;
    rollback();
    rules_.clear();
    kept_.clear();
    kept_errors_ = 0;
    violations_ = 0;
    accepted_by_mask_ = rows_;
  }

  std::set<uint64_t> merge_duplicate_rows;
  RowErrorMap unique_errors;
  // The expression checks the file's state asks for: prepared for this morsel's own form, which
  // is the one asked for but under the casts-only check without a cast error (then none).
  bool use_expr = false;
  if (casts_only_) {
    use_expr = cast_total > 0;
  } else {
    if (!work_.constraints.empty()) {
      VAYL_ASSIGN_OR_RETURN(unique_errors, check_unique_constraints(work_.constraints, typed, merge_duplicate_rows));
    }
    use_expr = cast_total + null_total > 0;
  }
  const ExprCheckOutcome* expr = nullptr;
  if (use_expr) {
    if (!prepared.expr) return core_run("expression checks missing for a morsel with failing values");
    if (!prepared.expr->ok()) return prepared.expr->take_error();
    expr = &**prepared.expr;
  }

  // The accept values: the expression checks' column (all true without one), AND the rows the
  // unique checks flagged.
  std::vector<uint8_t> accept = expr ? std::move(prepared.expr_accept) : std::vector<uint8_t>(rows, 1);
  if (!unique_errors.empty()) {
    for (auto it = unique_errors.begin(); it != unique_errors.end() && it->first < rows; ++it) accept[it->first] = 0;
  }
  uint64_t violations = expr ? sum_counts(expr->error_counts) : 0;
  for (const auto& [row, list] : unique_errors) violations += list.size();
  const uint64_t accepted = static_cast<uint64_t>(std::count(accept.begin(), accept.end(), uint8_t(1)));
  const bool morsel_failing = accepted < rows;
  // What the morsel keeps for the input's end: its errors values first, then (severity reject)
  // its rejected rows.
  std::vector<frame::Frame> kept;
  if (morsel_failing) {
    static const std::vector<std::pair<std::string, frame::Column>> kNoMasks;
    static const ColumnCounts kNoCounts;
    SparseRowErrors entries;
    append_row_errors(entries, morsel.first_row, rows, bool_column(accept), expr ? expr->error_masks : kNoMasks,
                      unique_errors, *work_.formatter);
    kept_errors_ += entries.size();
    kept.push_back(row_errors_frame(entries));
    merge_rule_summaries(rules_, rule_violation_summary(expr ? expr->error_counts : kNoCounts, unique_errors,
                                                        work_.plans, severity, work_.sources));
  }
  rows_ += rows;
  accepted_by_mask_ += accepted;
  violations_ += violations;
  expr = nullptr;
  prepared.expr.reset();
  if (checks_clock) work_.phases.checks_validation += checks_clock->elapsed_ms();

  std::optional<PerfClock> split_clock = PerfClock::start_if(work_.timings);
  // The prepared accepted form of every row (made here where prepare saw no row to accept); asked
  // for only where some row is accepted.
  auto finished = [&]() -> Result<frame::Frame> {
    if (!prepared.finished) return finished_accepted(work_, typed);
    if (!prepared.finished->ok()) return prepared.finished->take_error();
    frame::Frame all = std::move(**prepared.finished);
    prepared.finished.reset();
    return all;
  };
  std::optional<AcceptedPiece> out;
  switch (severity) {
    case Severity::Warn: {
      // Every row is accepted but the repeats of a merge key.
      merge_duplicates_ += merge_duplicate_rows.size();
      VAYL_ASSIGN_OR_RETURN(frame::Frame all, finished());
      out = AcceptedPiece{std::move(all), {}};
      if (!merge_duplicate_rows.empty()) {
        out->keep.assign(rows, 1);
        for (uint64_t row : merge_duplicate_rows) {
          if (row < rows) out->keep[row] = 0;
        }
      }
      break;
    }
    case Severity::Reject: {
      VAYL_ASSIGN_OR_RETURN(frame::Frame all, finished());
      if (!morsel_failing) {
        out = AcceptedPiece{std::move(all), {}};
        break;
      }
      const std::vector<uint8_t> reject = negated(accept);
      keep_rejected(frame::filter(typed, reject), work_.strict_cast ? std::optional(frame::filter(*raw, reject)) : std::nullopt,
                    kept);
      typed = frame::Frame();
      out = AcceptedPiece{std::move(all), std::move(accept)};
      break;
    }
    case Severity::Abort:
      // A failing file accepts nothing.
      if (!failing()) {
        VAYL_ASSIGN_OR_RETURN(frame::Frame all, finished());
        out = AcceptedPiece{std::move(all), {}};
      }
      break;
  }
  if (!kept.empty()) {
    Status spooled = kept_.append(std::move(kept));
    if (!spooled.ok()) return spool_error(spooled.error());
  }
  if (split_clock) work_.phases.accept_reject_split += split_clock->elapsed_ms();
  return out;
}

void FileChecks::keep_rejected(frame::Frame typed, std::optional<frame::Frame> raw, std::vector<frame::Frame>& kept) {
  kept_typed_rows_ += uint64_t(typed.num_rows());
  if (!first_typed_) {
    first_typed_ = frame::slice(typed, 0, 0);
  } else if (!same_columns(*first_typed_, typed)) {
    like_parts_ = false;
  }
  if (raw) {
    kept_raw_rows_ += uint64_t(raw->num_rows());
    if (!first_raw_) {
      first_raw_ = frame::slice(*raw, 0, 0);
    } else if (!same_columns(*first_raw_, *raw)) {
      like_parts_ = false;
    }
    add_failed_cast_columns(typed, *raw, work_.plans, failed_casts_);
  }
  kept.push_back(std::move(typed));
  if (raw) kept.push_back(std::move(*raw));
}

RowErrorsPieces FileChecks::row_errors() const {
  return [this](const std::function<Status(const frame::Frame&)>& each) -> Status {
    for (size_t i = 0; i < kept_.size(); ++i) {
      Result<std::vector<frame::Frame>> group = kept_.read(i);
      if (!group.ok()) return spool_error(group.error());
      VAYL_TRY(each(group->front()));
    }
    return ok_status();
  };
}

namespace {

// The kept rejected rows of one input on their way to the writer: the spool's groups taken one at
// a time (or one part joined ahead), and where the next slice starts.
struct RejectedSliceState {
  frame::FrameSpool* spool = nullptr;
  size_t next_group = 0;  // the spool's next group to take
  bool strict_cast = false;
  // The part being sliced: its typed rows, raw rows (with strict casts) and errors values.
  frame::Frame typed;
  std::optional<frame::Frame> raw;
  frame::Frame errors;
  int64_t at = 0;  // first row of the next slice in the part
  // Declared columns with a failed cast in some rejected row of the input: with_failed_cast_texts
  // makes them text columns where a slice has a failure, and so does every other slice, as a
  // check of the whole rows would.
  std::set<std::string> failed_casts;
  std::optional<frame::Frame> first;  // the first slice, finished ahead
};

// One slice as the rejected output shows it: failed casts' input texts (and the text form of the
// input's other failed-cast columns), the internal columns from `errors` (row_errors_frame's),
// output names, masking.
Result<frame::Frame> finished_rejected_slice(const EntityWork& work, frame::Frame rejected, const frame::Frame* raw,
                                             const std::set<std::string>& failed_casts, const frame::Frame& errors) {
  if (raw != nullptr) {
    VAYL_ASSIGN_OR_RETURN(rejected, with_failed_cast_texts(std::move(rejected), *raw, work.plans));
    for (const std::string& name : failed_casts) {
      const frame::Column* c = rejected.find(name);
      if (c == nullptr || c->type().id == frame::TypeId::Text) continue;
      Status replaced = rejected.replace_column(name, frame::cast_to_text(*c));
      if (!replaced.ok()) return core_run(fmt::format("failed to keep input texts of {}: {}", name, replaced.error().display()));
    }
  }
  Status added = rejected.add_column(std::string(kRowIndexColumn), errors.column(0));
  if (!added.ok()) return core_run(fmt::format("failed to add __vayl_row_index: {}", added.error().display()));
  added = rejected.add_column(std::string(kErrorsColumn), errors.column(1));
  if (!added.ok()) return core_run(fmt::format("failed to add __vayl_errors: {}", added.error().display()));
  VAYL_TRY(finish_frame(work, rejected));
  return rejected;
}

// The next finished slice of `s`, absent after the last.
Result<std::optional<frame::Frame>> next_rejected_slice(const EntityWork& work, RejectedSliceState& s) {
  if (s.first) {
    std::optional<frame::Frame> out = std::move(s.first);
    s.first.reset();
    return out;
  }
  while (s.at >= s.typed.num_rows()) {
    // The part is written (or has no rows): its rows go, and the next group is read.
    s.typed = frame::Frame();
    s.raw.reset();
    s.errors = frame::Frame();
    s.at = 0;
    if (s.spool == nullptr || s.next_group >= s.spool->size()) return std::optional<frame::Frame>();
    Result<std::vector<frame::Frame>> group = s.spool->take(s.next_group++);
    if (!group.ok()) return spool_error(group.error());
    if (group->size() < (s.strict_cast ? 3u : 2u)) return core_run("rejected rows spill group lacks its rows");
    s.errors = std::move((*group)[0]);
    s.typed = std::move((*group)[1]);
    if (s.strict_cast) s.raw = std::move((*group)[2]);
  }
  const int64_t n = std::min(kRejectedSliceRows, s.typed.num_rows() - s.at);
  const bool whole = s.at == 0 && n == s.typed.num_rows();
  frame::Frame typed = whole ? s.typed : frame::slice(s.typed, s.at, n);
  std::optional<frame::Frame> raw;
  if (s.raw) raw = whole ? *s.raw : frame::slice(*s.raw, s.at, n);
  const frame::Frame errors = whole ? s.errors : frame::slice(s.errors, s.at, n);
  VAYL_ASSIGN_OR_RETURN(frame::Frame out,
                        finished_rejected_slice(work, std::move(typed), raw ? &*raw : nullptr, s.failed_casts, errors));
  s.at += n;
  return std::optional<frame::Frame>(std::move(out));
}

}  // namespace

Result<RejectedRows> FileChecks::take_rejected_rows() {
  auto s = std::make_shared<RejectedSliceState>();
  s->strict_cast = work_.strict_cast;
  const bool counts_match = kept_typed_rows_ > 0 && kept_typed_rows_ == kept_errors_ &&
                            (!work_.strict_cast || kept_raw_rows_ == kept_typed_rows_);
  if (like_parts_ && counts_match) {
    // The parts are sliced one group at a time as they come back from the spool.
    s->spool = &kept_;
    s->failed_casts = std::move(failed_casts_);
  } else {
    // Parts of unlike columns are joined first and sliced from there; rows that are not those the
    // errors describe (or none: a header alone) are finished at once, which reports the mismatch
    // as it always did. Either way every part is read back.
    std::vector<frame::Frame> typed;
    std::vector<frame::Frame> raw;
    std::vector<frame::Frame> errors;
    for (size_t i = 0; i < kept_.size(); ++i) {
      Result<std::vector<frame::Frame>> group = kept_.take(i);
      if (!group.ok()) return spool_error(group.error());
      for (size_t k = 0; k < group->size(); ++k) {
        std::vector<frame::Frame>& into = k == 0 ? errors : k == 1 ? typed : raw;
        into.push_back(std::move((*group)[k]));
      }
    }
    kept_.clear();
    VAYL_ASSIGN_OR_RETURN(frame::Frame joined, joined_parts(std::move(typed)));
    std::optional<frame::Frame> joined_raw;
    if (work_.strict_cast) {
      VAYL_ASSIGN_OR_RETURN(frame::Frame r, joined_parts(std::move(raw)));
      joined_raw = std::move(r);
    }
    frame::Frame joined_errors = row_errors_frame(SparseRowErrors{});
    if (!errors.empty()) {
      VAYL_ASSIGN_OR_RETURN(joined_errors, joined_parts(std::move(errors)));
    }
    if (!counts_match) {
      VAYL_ASSIGN_OR_RETURN(frame::Frame whole, finished_rejected_slice(work_, std::move(joined),
                                                                        joined_raw ? &*joined_raw : nullptr, {},
                                                                        joined_errors));
      auto held = std::make_shared<std::optional<frame::Frame>>(std::move(whole));
      return RejectedRows([held]() -> Result<std::optional<frame::Frame>> {
        std::optional<frame::Frame> out = std::move(*held);
        held->reset();
        return out;
      });
    }
    if (joined_raw) add_failed_cast_columns(joined, *joined_raw, work_.plans, s->failed_casts);
    s->typed = std::move(joined);
    s->raw = std::move(joined_raw);
    s->errors = std::move(joined_errors);
  }
  VAYL_ASSIGN_OR_RETURN(std::optional<frame::Frame> first, next_rejected_slice(work_, *s));
  s->first = std::move(first);
  return RejectedRows([this, s]() { return next_rejected_slice(work_, *s); });
}

}  // namespace vayl
