#include "engine/io/read/columnar_morsels.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "engine/checks/column_names.h"
#include "engine/core/core_error.h"
#include "engine/io/read/read_output.h"
#include "engine/io/read/typed_frame.h"
#include "lib/frame/compute.h"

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

// `bytes` zero bytes, shared: a view of one zeroed buffer that grows to the largest request.
std::shared_ptr<const frame::Buffer> shared_zeros(size_t bytes) {
  static std::mutex mutex;
  static std::shared_ptr<const frame::Buffer> zeros;
  std::lock_guard<std::mutex> lock(mutex);
  if (!zeros || zeros->size() < bytes) zeros = std::make_shared<const frame::Buffer>(std::max<size_t>(bytes, 64), true);
  return frame::Buffer::view(zeros, 0, bytes);
}

// A text column of `rows` nulls on shared zero buffers: no memory of its own.
frame::Column null_texts(int64_t rows) {
  if (rows == 0) return frame::Column::nulls(frame::DataType::text(), 0);
  return frame::Column(frame::DataType::text(), rows, rows, shared_zeros(size_t((rows + 7) / 8)),
                       std::make_shared<const frame::Buffer>(), shared_zeros(size_t(rows + 1) * sizeof(int64_t)));
}

// The text form of `read` where its cast to `typed` failed (read valid, typed null), null
// elsewhere.
frame::Column failed_cast_texts(const frame::Column& read, const frame::Column& typed) {
  // A cast keeps every null a null, so as many nulls on both sides means no failure.
  if (typed.null_count() == read.null_count()) return null_texts(read.length());
  const std::vector<uint8_t> failed = frame::cast_failures(read, typed);
  if (std::find(failed.begin(), failed.end(), uint8_t(1)) == failed.end()) return null_texts(read.length());
  const frame::Column text = frame::cast_to_text(read);
  frame::ColumnBuilder out(frame::DataType::text(), read.length());
  for (int64_t i = 0; i < read.length(); ++i) {
    if (failed[size_t(i)]) {
      out.append_text(text.text(i));
    } else {
      out.append_null();
    }
  }
  return out.finish();
}

// The raw frame of a read run: the read's columns in order, as text, sparse. The row checks read
// a raw value only where its cast failed (raw present, typed null), to count the failure and to
// show the input's text in the rejected rows; so a column cast to a non-text type keeps its text
// form only there and is null elsewhere (all null, on shared buffers, where no cast failed), a
// column typed as text is its typed form, and one the typed frame lacks is all null.
Result<frame::Frame> raw_frame_of(const frame::Frame& read, const frame::Frame& typed) {
  frame::Frame raw = read;
  for (size_t i = 0; i < read.num_columns(); ++i) {
    const frame::Column& column = read.column(i);
    const frame::Column* cast = typed.find(read.name(i));
    frame::Column text;
    if (cast == nullptr) {
      text = null_texts(column.length());
    } else if (cast->type().id == frame::TypeId::Text) {
      text = *cast;
    } else {
      text = failed_cast_texts(column, *cast);
    }
    Status replaced = raw.replace_column(read.name(i), std::move(text));
    if (!replaced.ok()) {
      return core_config(fmt::format("failed to update input column {}: {}", read.name(i), replaced.error().display()));
    }
  }
  return raw;
}

// The raw and typed frames of a read run, as read_projected_inputs makes them but for the raw
// texts that no check reads (raw_frame_of).
Result<MorselRows> rows_of(const LocalInputFile& input, const Plan& plan, bool keep_raw,
                           const std::optional<std::string>& strategy, frame::Frame frame) {
  VAYL_ASSIGN_OR_RETURN(frame::Frame typed, build_typed_frame(frame, plan.schema));
  std::optional<frame::Frame> raw;
  if (keep_raw) {
    VAYL_ASSIGN_OR_RETURN(raw, raw_frame_of(frame, typed));
  }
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
