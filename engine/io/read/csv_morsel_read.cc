// The CSV and TSV adapters' morsel read: regions of the body parsed on the shared pool by
// lib/formats/csv's CsvRegionReader, chained in order (a region whose guessed start differs from
// the end of the one before it is parsed again from that end), each cast and projected as the
// whole-file read does.
#include <fmt/format.h>

#include <deque>
#include <memory>

#include "engine/checks/column_names.h"
#include "engine/core/core_error.h"
#include "engine/io/read/csv_reader.h"
#include "engine/io/read/read_output.h"

namespace vayl {
namespace {

// How the rows of a region become a morsel: the columns of the whole read's plan.
struct MorselPlan {
  ReadSchema schema;                                   // input names with their engine types
  std::optional<std::vector<std::string>> projection;  // typed columns kept (keep_raw only)
};

// The raw and typed frames of a region's parsed frame, as read_csv_input makes them.
Result<MorselRows> morsel_rows(const CsvMorselRead& read, const MorselPlan& plan, frame::Frame parsed) {
  std::optional<frame::Frame> raw;
  frame::Frame typed;
  if (read.keep_raw) {
    VAYL_ASSIGN_OR_RETURN(typed, build_typed_frame(parsed, plan.schema));
    if (plan.projection) {
      auto projected = typed.select(*plan.projection);
      if (!projected.ok()) {
        return core_run(fmt::format("failed to project typed columns: {}", projected.error().display()));
      }
      typed = std::move(projected).value();
    }
    raw = std::move(parsed);
  } else {
    typed = std::move(parsed);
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
  CsvMorselSource(const CsvMorselRead& read, const MorselPlan& plan, csv::CsvRegionReader& reader,
                  uint64_t target_bytes)
      : read_(read), plan_(plan), reader_(reader), target_(std::max<uint64_t>(1, target_bytes)),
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
    auto region = reader_.parse(rec.start, rec.stop);
    if (!region.ok()) {
      VAYL_ASSIGN_OR_RETURN(FileReadError failed,
                            csv_file_failure(read_.failure_code, csv_scan_error(read_.input.local_path, region.error())));
      return MorselOutcome(std::move(failed));
    }
    rec.end = region->end;
    Result<MorselRows> rows = morsel_rows(read_, plan_, std::move(region->frame));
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
  size_t next_start_;
  bool planned_all_ = false;
  std::deque<std::shared_ptr<RegionRecord>> records_;
  bool chained_ = false;
  size_t chain_end_ = 0;
};

// A frame of no rows with the columns a region's parse gives.
frame::Frame empty_parse(const ReadSchema& scan_schema) {
  std::vector<std::string> names;
  std::vector<frame::Column> columns;
  for (const auto& [name, type] : scan_schema) {
    names.push_back(name);
    columns.push_back(frame::Column::nulls(type, 0));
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
  ReadSchema scan_schema;
  if (read.keep_raw) {
    plan.projection =
        select_declared_columns(read.input_names, input_side_names(read.declared, read.strategy), read.strategy);
    for (const auto& n : read.input_names) scan_schema.emplace_back(n, frame::DataType::text());
  } else {
    scan_schema = plan.schema;
  }
  // The casts and renames depend on the names alone: tried on no rows first, so that a failure
  // there is left to the whole read (which reports a damaged body before it).
  if (!morsel_rows(read, plan, empty_parse(scan_schema)).ok()) return Out();

  auto scan = csv_scan_options(path, read.options, scan_schema, !read.keep_raw);
  if (!scan.ok()) {
    VAYL_ASSIGN_OR_RETURN(FileReadError failed, csv_file_failure(read.failure_code, scan.take_error()));
    return Out(CsvMorselOutcome(std::move(failed)));
  }
  auto reader = csv::CsvRegionReader::open(path, *scan);
  if (!reader.ok()) {
    VAYL_ASSIGN_OR_RETURN(FileReadError failed,
                          csv_file_failure(read.failure_code, csv_scan_error(path, reader.error())));
    return Out(CsvMorselOutcome(std::move(failed)));
  }
  CsvMorselSource source(read, plan, **reader, options.target_bytes);
  VAYL_ASSIGN_OR_RETURN(std::optional<FileReadError> done, read_morsels(source, options, consumer));
  return Out(CsvMorselOutcome(std::move(done)));
}

}  // namespace vayl
