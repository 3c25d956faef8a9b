// The CSV and TSV adapters' morsel read: regions of the body parsed on the shared pool by
// lib/formats/csv's CsvRegionReader, chained in order (a region whose guessed start differs from
// the end of the one before it is parsed again from that end), each typed and projected as the
// whole-file read does.
//
// With keep_raw a region is parsed straight into the declared types (no text frame of the input
// is built and cast) and the reader keeps, beside the typed columns, the input texts of the
// fields whose cast failed. The raw frame of a morsel is therefore sparse: the columns and rows of
// the whole read's raw frame, with the texts of a typed column only where its cast failed (raw
// valid, typed null: exactly the cells the whole read's cast leaves null), a text column's values
// where the typed frame keeps that column, and nulls elsewhere. The checks read a raw frame only
// there: the cast masks (raw validity against typed validity of the declared non-text columns)
// and the failed-cast texts of rejected rows. Columns the typed frame does not keep are still
// checked as text (invalid UTF-8 under the strict encoding makes the input unreadable, as in the
// whole read) but not stored.
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "engine/checks/column_names.h"
#include "engine/core/core_error.h"
#include "engine/io/read/csv_reader.h"
#include "engine/io/read/read_output.h"
#include "lib/base/parallel.h"

namespace vayl {
namespace {

// How the rows of a region become a morsel: the columns of the whole read's plan.
struct MorselPlan {
  ReadSchema schema;                                   // input names with their engine types
  std::optional<std::vector<std::string>> projection;  // typed columns kept (keep_raw only)
};

// The raw and typed frames of a region's parsed frames (typed, and with keep_raw the kept texts of
// failed casts), as read_csv_input makes them but with the sparse raw frame.
Result<MorselRows> morsel_rows(const CsvMorselRead& read, const MorselPlan& plan, frame::Frame parsed,
                               frame::Frame bad_texts) {
  std::optional<frame::Frame> raw;
  frame::Frame typed = std::move(parsed);
  if (read.keep_raw) {
    if (plan.projection) {
      auto projected = typed.select(*plan.projection);
      if (!projected.ok()) {
        return core_run(fmt::format("failed to project typed columns: {}", projected.error().display()));
      }
      typed = std::move(projected).value();
    }
    raw = std::move(bad_texts);
  }
  VAYL_ASSIGN_OR_RETURN(ReadOutput out, finalize_read_output(read.input, std::move(raw), std::move(typed), read.strategy));
  ReadOutput::Read& r = *out.as_read();
  return MorselRows{std::move(r.raw), std::move(r.typed)};
}

// One planned region; `end` is written by its job before the job finishes.
struct RegionRecord {
  size_t start = 0;
  size_t stop = 0;
  size_t end = 0;
};

class CsvMorselSource final : public MorselSource {
 public:
  // With `split` each region is tokenised in parallel ranges (CsvRegionReader::parse); without,
  // in one range, as the read-ahead then keeps a region for every worker.
  CsvMorselSource(const CsvMorselRead& read, const MorselPlan& plan, csv::CsvRegionReader& reader,
                  uint64_t target_bytes, bool split)
      : read_(read), plan_(plan), reader_(reader), target_(std::max<uint64_t>(1, target_bytes)), split_(split),
        next_start_(reader.body_start()) {}

  Result<std::optional<MorselJob>> next() override {
    if (planned_all_) return std::optional<MorselJob>();
    auto rec = std::make_shared<RegionRecord>();
    rec->start = next_start_;
    const size_t size = reader_.size();
    const uint64_t cut = uint64_t(rec->start) + target_;
    rec->stop = cut >= size ? size : reader_.guess_region_end(size_t(cut));
    if (rec->stop >= size) {
      rec->stop = size;
      planned_all_ = true;
    }
    next_start_ = rec->stop;
    records_.push_back(rec);
    MorselJob job = [this, rec]() { return parse_region(*rec); };
    return std::optional<MorselJob>(std::move(job));
  }

  Result<MorselOutcome> settle(MorselOutcome outcome) override {
    std::shared_ptr<RegionRecord> rec = std::move(records_.front());
    records_.pop_front();
    if (chained_ && rec->start != chain_end_) {
      // The guessed start was not a row start (a quoted field ran across it): parse again from
      // where the previous region really ended.
      rec->start = chain_end_;
      VAYL_ASSIGN_OR_RETURN(outcome, parse_region(*rec));
    }
    if (std::holds_alternative<MorselRows>(outcome)) {
      chained_ = true;
      chain_end_ = rec->end;
    }
    return outcome;
  }

  void consumed() override { reader_.release_before(chain_end_); }

 private:
  Result<MorselOutcome> parse_region(RegionRecord& rec) const {
    auto region = reader_.parse(rec.start, rec.stop, split_);
    if (!region.ok()) {
      VAYL_ASSIGN_OR_RETURN(FileReadError failed,
                            csv_file_failure(read_.failure_code, csv_scan_error(read_.input.local_path, region.error())));
      return MorselOutcome(std::move(failed));
    }
    rec.end = region->end;
    Result<MorselRows> rows = morsel_rows(read_, plan_, std::move(region->frame), std::move(region->bad_texts));
    if (!rows.ok()) {
      VAYL_ASSIGN_OR_RETURN(FileReadError failed, csv_file_failure(read_.failure_code, rows.take_error()));
      return MorselOutcome(std::move(failed));
    }
    return MorselOutcome(std::move(rows).value());
  }

  const CsvMorselRead& read_;
  const MorselPlan& plan_;
  csv::CsvRegionReader& reader_;
  const uint64_t target_;
  const bool split_;
  size_t next_start_;
  bool planned_all_ = false;
  std::deque<std::shared_ptr<RegionRecord>> records_;
  bool chained_ = false;
  size_t chain_end_ = 0;
};

// A frame of no rows with the columns of `schema`, each of its type or (`as_text`) as text.
frame::Frame empty_parse(const ReadSchema& schema, bool as_text) {
  std::vector<std::string> names;
  std::vector<frame::Column> columns;
  for (const auto& [name, type] : schema) {
    names.push_back(name);
    columns.push_back(frame::Column::nulls(as_text ? frame::DataType::text() : type, 0));
  }
  return frame::Frame(std::move(names), std::move(columns));
}

}  // namespace

Result<std::optional<CsvMorselOutcome>> read_csv_input_morsels(const CsvMorselRead& read, const MorselOptions& options,
                                                               const MorselConsumer& consumer) {
  using Out = std::optional<CsvMorselOutcome>;
  const std::filesystem::path& path = read.input.local_path;
  MorselPlan plan;
  VAYL_ASSIGN_OR_RETURN(plan.schema, input_dtype_schema(read.input_names, read.declared, read.strategy));
  // With keep_raw every input name (a repeated one too, which the scan refuses as the whole
  // read's text scan does) with its type in the read schema; without, the read schema.
  ReadSchema scan_schema = plan.schema;
  if (read.keep_raw) {
    plan.projection =
        select_declared_columns(read.input_names, input_side_names(read.declared, read.strategy), read.strategy);
    std::unordered_map<std::string, frame::DataType> types(plan.schema.begin(), plan.schema.end());
    scan_schema.clear();
    for (const auto& n : read.input_names) scan_schema.emplace_back(n, types.at(n));
  }
  // The projection and renames depend on the names alone: tried on no rows first, so that a
  // failure there is left to the whole read (which reports a damaged body before it).
  if (!morsel_rows(read, plan, empty_parse(plan.schema, false), empty_parse(scan_schema, true)).ok()) return Out();

  auto scan = csv_scan_options(path, read.options, scan_schema, true);
  if (!scan.ok()) {
    VAYL_ASSIGN_OR_RETURN(FileReadError failed, csv_file_failure(read.failure_code, scan.take_error()));
    return Out(CsvMorselOutcome(std::move(failed)));
  }
  if (read.keep_raw) {
    scan->keep_bad_texts = true;
    if (plan.projection) {
      const std::unordered_set<std::string> kept(plan.projection->begin(), plan.projection->end());
      for (csv::CsvField& field : scan->schema) field.skip = !kept.count(field.name);
    }
  }
  auto reader = csv::CsvRegionReader::open(path, *scan);
  if (!reader.ok()) {
    VAYL_ASSIGN_OR_RETURN(FileReadError failed,
                          csv_file_failure(read.failure_code, csv_scan_error(path, reader.error())));
    return Out(CsvMorselOutcome(std::move(failed)));
  }
  // Regions are split only when they cannot keep every worker busy by themselves: fewer in flight
  // than the pool has workers, or fewer in the file (joining a region's ranges copies all its
  // columns once more).
  const uint64_t workers = uint64_t(std::max(1, thread_count()));
  const uint64_t body = (*reader)->size() - (*reader)->body_start();
  const bool split = options.max_in_flight < workers || body / workers < options.target_bytes;
  CsvMorselSource source(read, plan, **reader, options.target_bytes, split);
  VAYL_ASSIGN_OR_RETURN(std::optional<FileReadError> done, read_morsels(source, options, consumer));
  return Out(CsvMorselOutcome(std::move(done)));
}

}  // namespace vayl
