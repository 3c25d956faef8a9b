#include "engine/io/read/columnar_morsels.h"

#include <deque>
#include <memory>
#include <unordered_set>

#include "engine/checks/column_names.h"
#include "engine/io/read/read_output.h"
#include "engine/io/read/typed_frame.h"

namespace vayl {
namespace {

// The projection and read schema of read_projected_inputs for an input of these names.
struct Plan {
  std::optional<std::vector<std::string>> projection;
  ReadSchema schema;
};

Result<Plan> plan_of(const std::vector<std::string>& names, const std::vector<ColumnConfig>& declared,
                     const std::optional<std::string>& strategy) {
  const std::vector<std::string> side_names = input_side_names(declared, strategy);
  const std::unordered_set<std::string> declared_names(side_names.begin(), side_names.end());
  std::vector<std::string> kept;
  for (const std::string& name : names) {
    if (declared_names.count(normalize_optional(name, strategy))) kept.push_back(name);
  }
  Plan plan;
  if (!kept.empty() && kept.size() != names.size()) plan.projection = kept;
  VAYL_ASSIGN_OR_RETURN(plan.schema, input_dtype_schema(plan.projection ? *plan.projection : names, declared, strategy));
  return plan;
}

// The raw and typed frames of a read run, as read_projected_inputs makes them.
Result<MorselRows> rows_of(const LocalInputFile& input, const Plan& plan, bool keep_raw,
                           const std::optional<std::string>& strategy, frame::Frame frame) {
  std::optional<frame::Frame> raw;
  if (keep_raw) {
    VAYL_ASSIGN_OR_RETURN(raw, raw_text_frame(frame));
  }
  VAYL_ASSIGN_OR_RETURN(frame::Frame typed, build_typed_frame(frame, plan.schema));
  VAYL_ASSIGN_OR_RETURN(ReadOutput out, finalize_read_output(input, std::move(raw), std::move(typed), strategy));
  ReadOutput::Read& r = *out.as_read();
  return MorselRows{std::move(r.raw), std::move(r.typed)};
}

class ColumnarSource final : public MorselSource {
 public:
  ColumnarSource(const ColumnarUnits& units, const Plan& plan,
                 std::function<Result<MorselRows>(frame::Frame)> convert, uint64_t target)
      : units_(units), plan_(plan), convert_(std::move(convert)), target_(std::max<uint64_t>(1, target)) {}

  Result<std::optional<MorselJob>> next() override {
    const int count = units_.count();
    if (planned_all_) return std::optional<MorselJob>();
    auto run = std::make_shared<Run>();
    run->first = next_;
    uint64_t bytes = 0;
    int last = next_;
    while (last < count && (last == next_ || bytes < target_)) bytes += units_.stored_bytes(last++);
    run->last = last;
    next_ = last;
    planned_all_ = next_ >= count;
    runs_.push_back(run);
    MorselJob job = [this, run]() -> Result<MorselOutcome> {
      Result<frame::Frame> read = units_.read_units(run->first, run->last, plan_.projection);
      if (!read.ok()) {
        run->failed = read.take_error();
        return MorselOutcome(FileReadError{});  // worded in settle
      }
      VAYL_ASSIGN_OR_RETURN(MorselRows rows, convert_(std::move(read).value()));
      return MorselOutcome(std::move(rows));
    };
    return std::optional<MorselJob>(std::move(job));
  }

  Result<MorselOutcome> settle(MorselOutcome outcome) override {
    std::shared_ptr<Run> run = std::move(runs_.front());
    runs_.pop_front();
    if (run->failed) return MorselOutcome(units_.whole_read_error(run->first, plan_.projection, std::move(*run->failed)));
    return outcome;
  }

 private:
  struct Run {
    int first = 0;
    int last = 0;
    std::optional<Error> failed;
  };
  const ColumnarUnits& units_;
  const Plan& plan_;
  const std::function<Result<MorselRows>(frame::Frame)> convert_;
  const uint64_t target_;
  int next_ = 0;
  bool planned_all_ = false;
  std::deque<std::shared_ptr<Run>> runs_;
};

}  // namespace

Result<std::optional<std::optional<FileReadError>>> read_columnar_morsels(
    const LocalInputFile& input, const std::vector<ColumnConfig>& declared, const std::optional<std::string>& strategy,
    bool keep_raw, const std::vector<std::string>& names, const ColumnarUnits& units, const MorselOptions& options,
    const MorselConsumer& consumer) {
  using Out = std::optional<std::optional<FileReadError>>;
  Result<Plan> plan = plan_of(names, declared, strategy);
  if (!plan.ok()) return Out();
  auto convert = [&](frame::Frame frame) { return rows_of(input, *plan, keep_raw, strategy, std::move(frame)); };
  // The casts and renames depend on the names and types alone: tried on no rows first.
  Result<frame::Frame> empty = units.read_units(0, 0, plan->projection);
  if (!empty.ok() || !convert(std::move(empty).value()).ok()) return Out();
  ColumnarSource source(units, *plan, convert, options.target_bytes);
  VAYL_ASSIGN_OR_RETURN(std::optional<FileReadError> done, read_morsels(source, options, consumer));
  return Out(std::move(done));
}

Result<std::optional<FileReadError>> read_columnar_input_morsels(
    const InputAdapter& adapter, const SourceConfig& source, const LocalInputFile& input,
    const std::vector<ColumnConfig>& declared, const std::optional<std::string>& strategy, bool keep_raw,
    const std::optional<std::vector<std::string>>& input_columns, const std::vector<std::string>& names,
    const ColumnarUnits& units, const MorselOptions& options, const MorselConsumer& consumer) {
  VAYL_ASSIGN_OR_RETURN(auto read,
                        read_columnar_morsels(input, declared, strategy, keep_raw, names, units, options, consumer));
  if (read) return std::move(*read);
  return adapter.InputAdapter::read_input_morsels(source, input, declared, strategy, keep_raw, input_columns, options,
                                                  consumer);
}

}  // namespace vayl
