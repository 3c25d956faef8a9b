// Inputs read in morsels give the outputs of whole-file reads: a source adapter hands the real
// reader's rows on in pieces of a few rows (and can make an input unreadable after some of them),
// and every run is compared with the run that reads each input as one piece: accepted rows,
// rejected rows with their row indexes, errors files, file reports, unique-constraint reports and
// events.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <memory>
#include <regex>

#include "engine/core/core_error.h"
#include "engine/io/read/input_adapter.h"
#include "engine/io/read/read_output.h"
#include "engine/run/run_entry.h"
#include "lib/base/parallel.h"
#include "lib/frame/compute.h"
#include "tests/engine/run/run_test_util.h"

namespace vayl {
namespace {

using namespace run_test;
using ::testing::ElementsAre;

// How the slicing adapter delivers an input.
struct Slicing {
  int64_t rows = 0;                  // rows per morsel; 0: as the reader delivers them
  std::string fail_input;            // an input (file name) made unreadable ...
  size_t fail_after = 0;             // ... after this many morsels were delivered
  std::string silent_input;          // an input whose reader delivers no morsel at all
  std::string held_input;            // an input whose morsels wait (a few seconds at most) ...
  std::string ahead_input;           // ... until the read of this one has parsed a morsel
};

inline constexpr std::string_view kBrokenCode = "test_broken_region";

// Forwards everything to this build's adapter of the format, but delivers the morsels sliced.
class SlicingAdapter final : public InputAdapter {
 public:
  SlicingAdapter(const InputAdapter& inner, const Slicing& slicing) : inner_(inner), slicing_(slicing) {}

  std::string_view format_name() const override { return inner_.format_name(); }
  Result<std::vector<std::string>> default_globs() const override { return inner_.default_globs(); }
  Result<std::vector<std::string>> default_suffixes() const override { return inner_.default_suffixes(); }
  Result<LocalInputPaths> resolve_local_inputs(const std::filesystem::path& base_dir, std::string_view entity_name,
                                               const SourceConfig& source, std::string_view storage_name) const override {
    return inner_.resolve_local_inputs(base_dir, entity_name, source, storage_name);
  }
  InputColumns read_input_columns(const SourceConfig& source, const LocalInputFile& input,
                                  const std::vector<ColumnConfig>& declared) const override {
    return inner_.read_input_columns(source, input, declared);
  }
  Result<std::vector<ReadOutput>> read_inputs(const SourceConfig& source, const std::vector<LocalInputFile>& inputs,
                                              const std::vector<ColumnConfig>& declared,
                                              const std::optional<std::string>& strategy, bool keep_raw) const override {
    return inner_.read_inputs(source, inputs, declared, strategy, keep_raw);
  }
  Result<std::vector<ReadOutput>> read_inputs_with_columns(
      const SourceConfig& source, const std::vector<LocalInputFile>& inputs, const std::vector<ColumnConfig>& declared,
      const std::optional<std::string>& strategy, bool keep_raw,
      const std::optional<std::vector<std::string>>& input_columns) const override {
    return inner_.read_inputs_with_columns(source, inputs, declared, strategy, keep_raw, input_columns);
  }

  Result<std::optional<FileReadError>> read_input_morsels(
      const SourceConfig& source, const LocalInputFile& input, const std::vector<ColumnConfig>& declared,
      const std::optional<std::string>& strategy, bool keep_raw,
      const std::optional<std::vector<std::string>>& input_columns, const MorselOptions& options,
      const MorselConsumer& consumer) const override {
    const std::string name = std::filesystem::path(input.local_path).filename().string();
    const bool failing = name == slicing_.fail_input;
    const bool silent = name == slicing_.silent_input;
    size_t delivered = 0;
    bool broken = false;
    const bool held = name == slicing_.held_input;
    auto deliver = [&](Morsel m) -> Status {
      if (silent) return ok_status();
      if (held) {
        for (int i = 0; i < 1000 && !ahead_parsed_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (failing && delivered == slicing_.fail_after) {
        broken = true;
        return core_run("broken region reached");  // stops the inner read
      }
      ++delivered;
      return consumer(std::move(m));
    };
    auto sliced = [&](Morsel m) -> Status {
      if (name == slicing_.ahead_input) ahead_parsed_ = true;
      const int64_t n = m.typed.num_rows();
      if (slicing_.rows <= 0 || n <= slicing_.rows) return deliver(std::move(m));
      for (int64_t at = 0; at < n; at += slicing_.rows) {
        Morsel piece;
        piece.first_row = m.first_row + uint64_t(at);
        piece.typed = frame::slice(m.typed, at, slicing_.rows);
        if (m.raw) piece.raw = frame::slice(*m.raw, at, slicing_.rows);
        VAYL_TRY(deliver(std::move(piece)));
        if (broken) break;
      }
      return ok_status();
    };
    // Pieces are prepared by the row stage itself: the reader's prepare step would have run on
    // the whole morsel.
    MorselOptions inner_options = options;
    if (slicing_.rows > 0) inner_options.prepare = nullptr;
    Result<std::optional<FileReadError>> read =
        inner_.read_input_morsels(source, input, declared, strategy, keep_raw, input_columns, inner_options, sliced);
    if (broken) return std::optional<FileReadError>(FileReadError{std::string(kBrokenCode), "damaged region"});
    if (read.ok() && !*read && failing) {
      // The failure lies past the last morsel.
      return std::optional<FileReadError>(FileReadError{std::string(kBrokenCode), "damaged region"});
    }
    return read;
  }

  // A morsel of slicing.ahead_input was parsed (its read ran ahead of its turn).
  mutable std::atomic<bool> ahead_parsed_{false};

 private:
  const InputAdapter& inner_;
  const Slicing& slicing_;
};

class SlicingRegistry final : public ForwardingRegistry {
 public:
  Slicing slicing;

  Result<const InputAdapter*> lookup_source_format(std::string_view name) const override {
    VAYL_ASSIGN_OR_RETURN(const InputAdapter* inner, ForwardingRegistry::lookup_source_format(name));
    std::unique_ptr<SlicingAdapter>& a = adapters_[std::string(name)];
    if (!a) a = std::make_unique<SlicingAdapter>(*inner, slicing);
    return a.get();
  }
  bool ahead_parsed() const {
    for (const auto& [name, a] : adapters_) {
      if (a->ahead_parsed_.load()) return true;
    }
    return false;
  }

 private:
  mutable std::map<std::string, std::unique_ptr<SlicingAdapter>> adapters_;
};

// A name with the random part of an appended part file's name ("part-<uuid>.csv") in a fixed form.
std::string without_uuid(const std::string& name) {
  static const std::regex kUuid("part-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  return std::regex_replace(name, kUuid, "part-UUID");
}

// Everything a run leaves that the comparison covers.
struct Outcome {
  std::vector<std::string> accepted;
  std::map<std::string, std::string> rejected;  // file name -> content
  std::vector<FileReport> files;
  std::vector<UniqueConstraintReport> unique;
  RunTotals totals;
  std::vector<std::string> events;
  bool ahead_parsed = false;  // the read of slicing.ahead_input parsed a morsel
};

// Two runs left the same: rows, rejected files, reports, unique reports, totals and events.
void expect_same_outcome(const Outcome& got, const Outcome& want, const std::string& what) {
  EXPECT_EQ(got.accepted, want.accepted) << what;
  EXPECT_EQ(got.rejected, want.rejected) << what;
  EXPECT_EQ(got.files, want.files) << what;
  EXPECT_EQ(got.unique, want.unique) << what;
  EXPECT_EQ(got.totals, want.totals) << what;
  EXPECT_EQ(got.events, want.events) << what;
}

class MorselPipeline : public RunTest {
 protected:
  Outcome run_sliced(const Slicing& slicing) {
    std::filesystem::remove_all(ws.path("out"));
    std::filesystem::remove_all(ws.path("rejected"));
    SlicingRegistry registry;
    registry.slicing = slicing;
    Result<RunResult> r = run_with_registry(ws.config_path(), local_config_base(ws.config_path()), {}, registry);
    events = recorder().take();
    Outcome o;
    o.ahead_parsed = registry.ahead_parsed();
    EXPECT_TRUE(r.ok()) << r.error().display();
    if (!r.ok()) return o;
    if (ws.exists("out/items")) o.accepted = parquet_rows(ws.path("out/items"));
    if (ws.exists("rejected/items")) {
      for (const std::string& name : ws.files("rejected/items")) {
        o.rejected[without_uuid(name)] = ws.read("rejected/items/" + name);
      }
    }
    EXPECT_EQ(r->entity_reports.size(), 1u);
    if (r->entity_reports.size() != 1) return o;
    o.files = r->entity_reports[0].files;
    for (FileReport& f : o.files) {
      if (f.output.rejected_path) f.output.rejected_path = without_uuid(*f.output.rejected_path);
    }
    o.unique = r->entity_reports[0].unique_constraints;
    o.totals = r->entity_reports[0].results;
    o.events = event_lines(events, true);
    return o;
  }

  // The run with whole inputs, then with morsels of 1, 2 and 3 rows: all equal. Returns the first.
  Outcome expect_same_in_morsels(Slicing slicing = {}) {
    slicing.rows = 0;
    const Outcome whole = run_sliced(slicing);
    for (const int64_t rows : {1, 2, 3}) {
      slicing.rows = rows;
      expect_same_outcome(run_sliced(slicing), whole, std::to_string(rows));
    }
    return whole;
  }

  void write_config(const std::string& severity, const std::string& extra = "", const std::string& root_extra = "") {
    ws.write("vayl.yaml",
             "version: \"1.0\"\n" + root_extra + "entities:\n  - name: items\n"
             "    source: {format: csv, path: in/items, options: {separator: \",\"}}\n"
             "    sink:\n      accepted: {format: parquet, path: out/items}\n"
             "      rejected: {format: csv, path: rejected/items}\n"
             "    policy: {severity: " + severity + "}\n" + extra +
             "    schema:\n      columns:\n"
             "        - {name: id, type: int64, nullable: false, unique: true}\n"
             "        - {name: note, type: string}\n"
             "        - {name: qty, type: int64}\n");
  }
};

// Failing rows of every kind spread over the morsels: a missing id, values that do not cast (in
// one morsel only of the qty column), ids repeated within and across morsels and inputs.
const char* const kInputA = "id,note,qty\n1,x,2\n2,y,\n,z,3\n3,w,oops\n2,v,4\n4,u,5\n5,t,6\n";
const char* const kInputB = "id,note,qty\n4,t,1\n6,s,2\n7,r,3\n1,q,3\n8,p,9\n";

TEST_F(MorselPipeline, EverySeverityGivesTheOutputsOfWholeReads) {
  ws.write("in/items/a.csv", kInputA);
  ws.write("in/items/b.csv", kInputB);
  for (const char* severity : {"warn", "reject"}) {
    write_config(severity);
    const Outcome whole = expect_same_in_morsels();
    ASSERT_EQ(whole.files.size(), 2u) << severity;
    EXPECT_EQ(whole.files[0].row_count, 7u) << severity;
  }
  // Under reject the row indexes count from the start of each input, whatever morsel holds them.
  write_config("reject");
  Outcome o = run_sliced(Slicing{2, "", 0});
  ASSERT_TRUE(o.rejected.count("part-00000.csv"));
  EXPECT_THAT(o.accepted, ElementsAre("1|x|2", "2|y|null", "4|u|5", "5|t|6", "6|s|2", "7|r|3", "8|p|9"));
  const std::string& csv = o.rejected["part-00000.csv"];
  EXPECT_NE(csv.find(",z,3,2,"), std::string::npos) << csv;      // the missing id, row 2
  EXPECT_NE(csv.find("3,w,oops,3,"), std::string::npos) << csv;  // its input text kept, row 3
  EXPECT_NE(csv.find("2,v,4,4,"), std::string::npos) << csv;     // the repeated id, row 4
}

TEST_F(MorselPipeline, PiiMaskingAndTheErrorFormatterAreAppliedPerMorsel) {
  ws.write("in/items/a.csv", kInputA);
  write_config("reject", "    pii:\n      columns:\n        - {name: note, strategy: mask, mask_pattern: \"{first1}*\"}\n",
               "report: {path: reports, formatter: text}\n");
  expect_same_in_morsels();
}

TEST_F(MorselPipeline, AbortWithACastErrorChecksCastsAloneAndForgetsTheInputsKeys) {
  // b.csv: a missing id and a repeated id before the morsel with the cast error. The whole-file
  // check of an input with a cast error checks casts alone, so neither shows and the unique state
  // keeps none of b's keys.
  ws.write("in/items/a.csv", "id,note,qty\n1,x,2\n2,y,3\n");
  ws.write("in/items/b.csv", "id,note,qty\n,n,1\n1,d,2\n9,e,3\n10,f,bad\n11,g,4\n");
  write_config("abort");
  const Outcome whole = expect_same_in_morsels();
  ASSERT_EQ(whole.files.size(), 2u);
  EXPECT_EQ(whole.files[1].status, FileStatus::Aborted);
  ASSERT_EQ(whole.files[1].validation.rules.size(), 1u);
  EXPECT_EQ(whole.files[1].validation.rules[0].rule, RuleKind::CastError);
  ASSERT_EQ(whole.unique.size(), 1u);
  EXPECT_EQ(whole.unique[0].duplicates_count, 0u);
  EXPECT_EQ(whole.rejected.at("b_reject_errors.json"),
            "[{\"row_index\":3,\"errors\":[{\"rule\":\"cast_error\",\"column\":\"qty\",\"message\":\"invalid value "
            "for target type\"}]}]");
  EXPECT_THAT(whole.accepted, ElementsAre("1|x|2", "2|y|3"));  // the input before the abort

  // Without a cast error every check runs and the repeated key is reported.
  ws.write("in/items/b.csv", "id,note,qty\n,n,1\n1,d,2\n9,e,3\n");
  const Outcome no_casts = expect_same_in_morsels();
  ASSERT_EQ(no_casts.unique.size(), 1u);
  EXPECT_EQ(no_casts.unique[0].duplicates_count, 1u);
}

TEST_F(MorselPipeline, AReaderThatDeliversNoMorselGetsTheWholeFileRead) {
  // A header alone (no rows, the columns still written to an empty overwrite), and rows.
  for (const char* input : {"id,note,qty\n", kInputB}) {
    std::filesystem::remove_all(ws.path("in"));
    ws.write("in/items/a.csv", input);
    write_config("reject");
    const Outcome whole = run_sliced(Slicing{});
    const Outcome silent = run_sliced(Slicing{0, "", 0, "a.csv"});
    EXPECT_EQ(silent.accepted, whole.accepted) << input;
    EXPECT_EQ(silent.rejected, whole.rejected) << input;
    EXPECT_EQ(silent.files, whole.files) << input;
    EXPECT_EQ(silent.events, whole.events) << input;
  }
  ASSERT_EQ(ws.files("out/items").size(), 1u);  // the last run: rows
}

TEST_F(MorselPipeline, AnInputUnreadablePartWayLeavesNoRowsAndNoKeys) {
  // b.csv fails after some of its morsels were delivered; c.csv repeats b's ids, which must not
  // count as duplicates, as when b fails before any morsel.
  ws.write("in/items/a.csv", "id,note,qty\n1,x,2\n2,y,3\n");
  ws.write("in/items/b.csv", "id,note,qty\n3,a,1\n4,b,2\n5,c,3\n6,d,4\n2,e,5\n");
  ws.write("in/items/c.csv", "id,note,qty\n3,f,1\n5,g,2\n1,h,3\n");
  for (const char* severity : {"warn", "reject"}) {
    write_config(severity);
    const Outcome before_any = run_sliced(Slicing{0, "b.csv", 0});
    ASSERT_EQ(before_any.files.size(), 3u) << severity;
    EXPECT_EQ(before_any.files[1].status, FileStatus::Rejected) << severity;
    ASSERT_EQ(before_any.unique.size(), 1u);
    EXPECT_EQ(before_any.unique[0].duplicates_count, 1u) << severity;  // c's id 1 only
    for (const size_t after : {size_t(1), size_t(2), size_t(5)}) {
      for (const int64_t rows : {1, 2}) {
        expect_same_outcome(run_sliced(Slicing{rows, "b.csv", after}), before_any,
                            std::string(severity) + " " + std::to_string(after) + " " + std::to_string(rows));
      }
    }
  }
}

// The next input's read runs ahead while an input is checked (more than one pool thread): when
// that input ends aborted, or unreadable part-way, the run leaves what it leaves without the read
// ahead. Nothing of the input read ahead of an abort shows (no rows, keys, report or events but its
// skip), and one read ahead of an unreadable input goes on as its turn comes.
TEST_F(MorselPipeline, AnInputReadAheadOfAnAbortOrAFailureLeavesNoTrace) {
  if (thread_count() < 2) GTEST_SKIP() << "one pool thread: no read ahead";
  struct Case {
    std::string name;
    std::string severity;
    std::string b;  // a.csv before and c.csv after are good
    Slicing slicing;
    size_t reports;
  };
  const std::vector<Case> cases = {
      {"abort at a missing id", "abort", "id,note,qty\n5,a,1\n,b,2\n6,c,3\n", {}, 2},
      {"abort at a cast error", "abort", "id,note,qty\n5,a,1\n6,b,oops\n", {}, 2},
      {"abort at a repeated key", "abort", "id,note,qty\n5,a,1\n1,b,2\n", {}, 2},
      {"unreadable part-way", "reject", "id,note,qty\n5,a,1\n6,b,2\n7,c,3\n", {1, "b.csv", 2}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(ws.path("in"));
    ws.write("in/items/a.csv", "id,note,qty\n1,x,2\n2,y,3\n");
    ws.write("in/items/b.csv", c.b);
    ws.write("in/items/c.csv", "id,note,qty\n5,f,1\n2,g,2\n8,h,3\n");  // repeats keys of a and b
    write_config(c.severity);
    Slicing slicing = c.slicing;
    const Outcome plain = run_sliced(slicing);
    slicing.held_input = "b.csv";
    slicing.ahead_input = "c.csv";
    const Outcome ahead = run_sliced(slicing);
    EXPECT_TRUE(ahead.ahead_parsed);
    expect_same_outcome(ahead, plain, "read ahead");
    ASSERT_EQ(ahead.files.size(), c.reports);
    size_t c_events = 0;
    for (const std::string& e : ahead.events) c_events += e.find("c.csv") != std::string::npos ? 1 : 0;
    if (c.severity == "abort") {
      EXPECT_EQ(ahead.files[1].status, FileStatus::Aborted);
      EXPECT_THAT(ahead.accepted, ElementsAre("1|x|2", "2|y|3"));
      EXPECT_EQ(c_events, 2u);  // announced, then skipped
      ASSERT_EQ(ahead.unique.size(), 1u);
      EXPECT_EQ(ahead.unique[0].duplicates_count, c.name == "abort at a repeated key" ? 1u : 0u);
    } else {
      EXPECT_EQ(ahead.files[1].status, FileStatus::Rejected);
      EXPECT_EQ(ahead.files[2].status, FileStatus::Rejected);  // c's id 2 repeats a's; b left no key
      EXPECT_EQ(ahead.files[2].accepted_count, 2u);
    }
  }
}

// Sets VAYL_MORSEL_BYTES for one scope: the row stage reads it when it starts.
class MorselBytes {
 public:
  explicit MorselBytes(const char* bytes) { setenv("VAYL_MORSEL_BYTES", bytes, 1); }
  ~MorselBytes() { unsetenv("VAYL_MORSEL_BYTES"); }
};

// The reader's own morsels of a few bytes: many parsed and prepared on the pool at once, ahead
// of the ordered checks, give what whole inputs give, also with an input failing part-way, a
// late cast error under abort, and a PII column whose value failed its cast.
TEST_F(MorselPipeline, ManyMorselsInFlightGiveTheOutputsOfWholeReads) {
  struct Case {
    std::string name;
    std::string severity;
    std::string extra;
    std::vector<std::pair<std::string, std::string>> inputs;
    Slicing slicing;
  };
  const std::string pii_qty = "    pii:\n      columns:\n        - {name: qty, strategy: nullify}\n";
  const std::string late_cast = "id,note,qty\n,n,1\n1,d,2\n9,e,3\n12,h,5\n13,i,6\n10,f,bad\n11,g,4\n";
  const std::vector<Case> cases = {
      {"reject", "reject", "", {{"a.csv", kInputA}, {"b.csv", kInputB}}, {}},
      {"warn", "warn", "", {{"a.csv", kInputA}, {"b.csv", kInputB}}, {}},
      {"failing part-way", "reject", "", {{"a.csv", kInputA}, {"b.csv", kInputB}, {"c.csv", kInputA}}, {0, "b.csv", 2}},
      {"late cast under abort", "abort", "", {{"a.csv", "id,note,qty\n1,x,2\n2,y,3\n"}, {"b.csv", late_cast}}, {}},
      {"pii cast", "reject", pii_qty, {{"a.csv", kInputA}, {"b.csv", kInputB}}, {}},
      {"pii cast under warn", "warn", pii_qty, {{"a.csv", kInputA}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(ws.path("in"));
    for (const auto& [name, text] : c.inputs) ws.write("in/items/" + name, text);
    write_config(c.severity, c.extra);
    const Outcome whole = run_sliced(c.slicing);
    for (const char* bytes : {"1", "9", "24"}) {
      MorselBytes env(bytes);
      expect_same_outcome(run_sliced(c.slicing), whole, bytes);
    }
    if (c.extra == pii_qty) {
      // The value that failed its cast reaches the rejected rows masked, never in the clear.
      for (const auto& [name, text] : whole.rejected) EXPECT_EQ(text.find("oops"), std::string::npos) << name;
      for (const std::string& e : whole.events) EXPECT_EQ(e.find("oops"), std::string::npos) << e;
      if (c.severity == "reject") {
        ASSERT_TRUE(whole.rejected.count("part-00000.csv"));
        EXPECT_NE(whole.rejected.at("part-00000.csv").find("\n3,w,,3,"), std::string::npos)
            << whole.rejected.at("part-00000.csv");
      }
    }
  }
}

}  // namespace
}  // namespace vayl
