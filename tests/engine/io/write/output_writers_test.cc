/*
 * Runs the rejected CSV, row-errors JSON and file-copy writers against a real temporary directory
 * and compares the bytes they leave with expected texts. The fixture names and clears a directory
 * per test but does not create it, so a test that seeds files makes it first and the others rely
 * on the writers to create missing parents. Rows reach the CSV writer as a whole frame or through
 * a RejectedRows callback, which yields frames until it returns an empty optional or an error. The
 * failure tests put an earlier file in place, break the write, then check that file's content and
 * the directory listing.
 */
#include "engine/io/write/output_writers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include <unistd.h>

#include "engine/core/core_error.h"
#include "engine/io/write/rejected_format.h"
#include "lib/formats/csv/writer.h"
#include "lib/formats/json/writer.h"
#include "lib/frame/compute.h"
#include "tests/engine/io/write/file_size_limit.h"

#include <simdjson.h>

namespace vayl {
namespace {

namespace fs = std::filesystem;
using frame::Frame;

// Binary mode keeps line endings as written. A file that cannot be opened gives an empty string
// rather than an error, so it shows up as a mismatch with the expected text.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SinkOutputWriters : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test processes running at once, and the test name separates the
    // tests inside one process.
    dir_ = fs::temp_directory_path() / ("vayl_writers_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed process may have left the same path behind, since process ids are reused. A missing
    // path is no error here.
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SinkOutputWriters, RejectedCsvQuotesOnlyWhatNeedsIt) {
  // The third row combines the hard cases: a null id gives an empty field, the inner quotes are
  // doubled, the line break stays inside the quoted field, and the null amount leaves a trailing
  // comma. The fourth row's empty text is written as "" so that it stays distinct from a null.
  Frame rows({"id", "note", "amount"},
             {frame::make_int64_column({1, 2, std::nullopt, 4}),
              frame::make_text_column({"plain", "a,b", "say \"hi\"\nbye", std::string()}),
              frame::make_float64_column({1.5, 2.0, std::nullopt, -0.25})});
  auto out = write_rejected_csv(rows, dir_ / "a/b/rejected.csv");
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(slurp(*out),
            "id,note,amount\n"
            "1,plain,1.5\n"
            "2,\"a,b\",2.0\n"
            ",\"say \"\"hi\"\"\nbye\",\n"
            "4,\"\",-0.25\n");
  // A directory in the way of the file is the system's error, unchanged.
  fs::create_directories(dir_ / "taken.csv");
  auto bad = write_rejected_csv(rows, dir_ / "taken.csv");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is_io());
}

TEST_F(SinkOutputWriters, RowErrorsJsonListsRowsWithErrors) {
  // row_index is the position in the vector, so skipped nulls leave gaps: entries 1 and 3 keep
  // those numbers. An empty error list is still a value and gets its own object.
  auto out = write_row_errors_json(dir_ / "x/errors.json",
                                   {std::nullopt, std::string("[{\"rule\":\"not_null\"}]"), std::nullopt,
                                    std::string("[]")});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(slurp(*out), "[{\"row_index\":1,\"errors\":[{\"rule\":\"not_null\"}]},{\"row_index\":3,\"errors\":[]}]");
  // With nothing but nulls the file is still written, and holds a valid empty array.
  auto none = write_row_errors_json(dir_ / "none.json", {std::nullopt});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(slurp(*none), "[]");
}

TEST_F(SinkOutputWriters, CopyCreatesDirectoriesAndReplaces) {
  fs::create_directories(dir_);
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the copy reads it.
  std::ofstream(dir_ / "src.txt") << "new";
  std::ofstream(dir_ / "old.txt") << "old content";
  auto out = copy_file_creating_dirs(dir_ / "src.txt", dir_ / "deep/er/copy.txt");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(slurp(dir_ / "deep/er/copy.txt"), "new");
  // The old text is longer than the new one, so a copy that overwrote without truncating would
  // leave a visible tail.
  ASSERT_TRUE(copy_file_creating_dirs(dir_ / "src.txt", dir_ / "old.txt").ok());
  EXPECT_EQ(slurp(dir_ / "old.txt"), "new");
  auto missing = copy_file_creating_dirs(dir_ / "absent.txt", dir_ / "y.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is_io());
  EXPECT_EQ(missing.error().display(), "failed to copy " + (dir_ / "absent.txt").string() + " to " +
                                           (dir_ / "y.txt").string() + ": No such file or directory");
}


TEST_F(SinkOutputWriters, RejectedCsvTimesHeaderOnlyAndTypedValues) {
  // Times come out with nine fractional digits whatever the input had: 01:02:03.25 becomes
  // 01:02:03.250000000, and one nanosecond survives. The dates include a leap day and a day before
  // 1970.
  auto times = frame::cast(frame::make_text_column({"10:20:30", "01:02:03.25", std::nullopt, "23:59:59.000000001"}),
                           frame::DataType::time());
  auto dates = frame::cast(frame::make_text_column({"2024-01-02", std::nullopt, "1969-12-31", "2000-02-29"}),
                           frame::DataType::of(frame::TypeId::Date));
  ASSERT_TRUE(times.ok() && dates.ok());
  Frame rows({"t", "d", "ok"}, {*times, *dates, frame::make_bool_column({true, false, std::nullopt, true})});
  auto out = write_rejected_csv(rows, dir_ / "typed.csv");
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(slurp(*out),
            "t,d,ok\n"
            "10:20:30.000000000,2024-01-02,true\n"
            "01:02:03.250000000,,false\n"
            ",1969-12-31,\n"
            "23:59:59.000000001,2000-02-29,true\n");
  // Zero rows: the header line alone.
  auto empty = write_rejected_csv(frame::slice(rows, 0, 0), dir_ / "empty.csv");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(slurp(*empty), "t,d,ok\n");
  // Nothing but the file itself is left in the directory (no temporary sibling).
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"typed.csv", "empty.csv"}));
}

TEST_F(SinkOutputWriters, RowErrorsJsonParsesBackWithTextsUnchanged) {
  // The stored text is embedded as it stands, so its line breaks and spaces must reappear in the
  // file. A value that is a JSON string rather than an array is embedded in the same way.
  const std::string multi_line = "[\n  {\"rule\": \"not_null\", \"column\": \"a b\"}\n]";
  auto out = write_row_errors_json(dir_ / "orders_reject_errors.json",
                                   {std::string("\"csv text\""), std::nullopt, multi_line});
  ASSERT_TRUE(out.ok());
  const std::string text = slurp(*out);
  EXPECT_EQ(text, "[{\"row_index\":0,\"errors\":\"csv text\"},{\"row_index\":2,\"errors\":" + multi_line + "}]");
  // The parsed elements and the string views taken from them refer to memory the parser owns, so
  // it has to outlive them.
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(text).get(doc), simdjson::SUCCESS);
  simdjson::dom::array items = doc.get_array();
  ASSERT_EQ(items.size(), 2u);
  // Row 1 had no errors, so the second item carries index 2.
  EXPECT_EQ(uint64_t(items.at(1)["row_index"]), 2u);
  EXPECT_EQ(std::string_view(items.at(1)["errors"].at(0)["column"]), "a b");
  EXPECT_EQ(std::string_view(items.at(0)["errors"]), "csv text");
}

TEST_F(SinkOutputWriters, RejectedPartFilesPerWriteMode) {
  const fs::path rejected = dir_ / "rejected";
  fs::create_directories(rejected);
  std::ofstream(rejected / "orders_reject_errors.json") << "[]";
  std::ofstream(rejected / "orders.csv") << "raw input";
  std::ofstream(rejected / "part-00000.csv") << "old run";
  std::ofstream(rejected / "part-0b6c.csv") << "old run";
  EntityConfig entity;
  entity.name = "orders";
  StorageTarget target{StorageTarget::Local{"local", "local://" + rejected.string(), rejected.string()}};
  StorageClientCache clients;
  StorageResolver storages;
  // Left unset: the writes to a local target below succeed without a staging directory.
  std::optional<fs::path> temp_dir;
  auto adapter = lookup_rejected_format("csv");
  ASSERT_TRUE(adapter.ok());
  Frame rows({"id", "__vayl_errors"}, {frame::make_int64_column({1}), frame::make_text_column({"[]"})});
  // The calls share one target, frame and entity and differ in the mode alone, so changes in the
  // directory come from the mode and from what earlier calls left.
  auto write = [&](WriteMode mode) {
    return (*adapter)->write_rejected(RejectedWriteRequest{target, rows, clients, storages, entity, temp_dir, mode});
  };
  // Two inputs of one overwrite run: the first clears the old parts, the second adds a UUID part.
  auto first = write(WriteMode::Overwrite);
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(*first, (rejected / "part-00000.csv").string());
  auto second = write(WriteMode::Append);
  ASSERT_TRUE(second.ok());
  const std::string uuid_name = fs::path(*second).filename().string();
  // "part-" is 5 characters, a hyphenated UUID 36 and ".csv" 4, so the name has 45.
  EXPECT_EQ(uuid_name.size(), 5 + 36 + 4u);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(rejected)) names.insert(e.path().filename().string());
  // part-0b6c.csv is gone although its suffix is no plain number, while orders.csv stays because
  // it lacks the part prefix.
  EXPECT_EQ(names, (std::set<std::string>{"orders_reject_errors.json", "orders.csv", "part-00000.csv", uuid_name}));
  EXPECT_EQ(slurp(rejected / "part-00000.csv"), "id,__vayl_errors\n1,[]\n");
  // The next overwrite run deletes both before writing its own part-00000.csv.
  ASSERT_TRUE(write(WriteMode::Overwrite).ok());
  names.clear();
  for (const auto& e : fs::directory_iterator(rejected)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"orders_reject_errors.json", "orders.csv", "part-00000.csv"}));
  // Merge modes add parts as append does.
  auto merged = write(WriteMode::MergeScd2);
  ASSERT_TRUE(merged.ok());
  EXPECT_NE(fs::path(*merged).filename(), "part-00000.csv");
}

TEST_F(SinkOutputWriters, FailedWritesLeaveThePreviousFileWhole) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "rejected.csv") << "id\n1\n";
  std::ofstream(dir_ / "errors.json") << "[]";
  std::vector<std::optional<std::string>> notes;
  // The rows come to well over 300,000 bytes of CSV, and the errors below to even more, so both
  // writes run past the 16,384-byte limit.
  for (int i = 0; i < 20000; ++i) notes.push_back("note number " + std::to_string(i));
  Frame rows({"note"}, {frame::make_text_column(notes)});
  std::vector<std::optional<std::string>> errors(20000, std::string("[{\"rule\":\"not_null\"}]"));
  // Declared outside the limited scope, with placeholder errors, so that the results can be
  // checked after the limit is gone.
  Result<fs::path> csv = Error::message("not run");
  Result<fs::path> json = Error::message("not run");
  {
    // Scoped to the two writes, so that the reads and assertions below run without the limit.
    testing::FileSizeLimit limit(16 * 1024);
    csv = write_rejected_csv(rows, dir_ / "rejected.csv");
    json = write_row_errors_json(dir_ / "errors.json", errors);
  }
  ASSERT_FALSE(csv.ok());
  EXPECT_TRUE(is_core_error(csv.error(), CoreErrorKind::Io));
  EXPECT_EQ(csv.error().display(), "rejected csv write failed: File too large");
  ASSERT_FALSE(json.ok());
  EXPECT_TRUE(json.error().is_io());
  EXPECT_EQ(slurp(dir_ / "rejected.csv"), "id\n1\n");
  EXPECT_EQ(slurp(dir_ / "errors.json"), "[]");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"rejected.csv", "errors.json"}));
}

// Row counts around the slice size: the CSV written slice by slice (from a whole frame, and from a
// source of uneven slices) and the errors file equal the texts rendered at once, the header once.
TEST_F(SinkOutputWriters, SlicedWritesEqualOneShotTexts) {
  // The counts cover no rows, one row, one either side of a full slice, and two full slices with a
  // remainder of 3.
  const int64_t k = kRejectedSliceRows;
  for (const int64_t n : {int64_t(0), int64_t(1), k - 1, k, k + 1, 2 * k + 3}) {
    SCOPED_TRACE(n);
    std::vector<std::optional<int64_t>> ids;
    std::vector<std::optional<std::string>> notes;
    std::vector<std::optional<std::string>> times;
    for (int64_t i = 0; i < n; ++i) {
      // The periods 7, 5 and 3 share no factor, so nulls, empty texts and both time forms meet in
      // varying combinations. Row 10, for example, has a null id beside an empty note.
      ids.push_back(i % 7 == 3 ? std::nullopt : std::optional<int64_t>(i));
      notes.push_back(i % 5 == 0 ? std::string() : "n," + std::to_string(i));
      times.push_back(i % 3 == 0 ? "10:20:30" : "01:02:03.25");
    }
    auto t = frame::cast(frame::make_text_column(times), frame::DataType::time());
    ASSERT_TRUE(t.ok());
    Frame rows({"id", "note", "t"}, {frame::make_int64_column(ids), frame::make_text_column(notes), *t});
    csv::CsvWriteOptions options;
    // The rejected writer prints times with nine fractional digits, so the reference text needs
    // the same setting to match.
    options.nanosecond_times = true;
    std::string expected;
    csv::write_csv(rows, options, expected);

    auto whole = write_rejected_csv(rows, dir_ / "whole.csv");
    ASSERT_TRUE(whole.ok()) << whole.error().display();
    EXPECT_EQ(slurp(*whole), expected);
    // A source: an empty first slice, then slices of 1000 rows and the rest.
    int64_t at = -1;
    RejectedRows source([&]() -> Result<std::optional<Frame>> {
      // This test comes before the one for the first call, which works because at starts at -1:
      // with n = 0 the source still yields one empty frame, which carries the column names for the
      // header, and then ends.
      if (at >= n) return std::optional<Frame>();
      if (at < 0) {
        at = 0;
        return std::optional<Frame>(frame::slice(rows, 0, 0));
      }
      const int64_t len = std::min<int64_t>(1000, n - at);
      // The position moves on before the slice is taken, hence the start at - len.
      at += len;
      return std::optional<Frame>(frame::slice(rows, at - len, len));
    });
    auto sliced = write_rejected_csv(source, dir_ / "sliced.csv");
    ASSERT_TRUE(sliced.ok()) << sliced.error().display();
    EXPECT_EQ(slurp(*sliced), expected);

    std::vector<std::optional<std::string>> errors;
    json::Writer w(json::Layout::kCompact);
    w.begin_array();
    // Two entries more than n, so that even n = 0 gives one object (row 0) and one skipped null
    // (row 1).
    for (int64_t i = 0; i < n + 2; ++i) {
      if (i % 4 == 1) {
        errors.push_back(std::nullopt);
        continue;
      }
      errors.push_back("[{\"rule\":\"r" + std::to_string(i) + "\"}]");
      // The index is the loop position, not a count of objects written, and raw embeds the error
      // text without quoting it again.
      w.begin_object().field_uint("row_index", uint64_t(i)).key("errors").raw(*errors.back()).end_object();
    }
    w.end_array();
    auto text = std::move(w).finish();
    ASSERT_TRUE(text.ok());
    auto json = write_row_errors_json(dir_ / "errors.json", errors);
    ASSERT_TRUE(json.ok()) << json.error().display();
    EXPECT_EQ(slurp(*json), *text);
  }
}

// A source that fails part-way: its error, the previous file whole, no temporary sibling left.
TEST_F(SinkOutputWriters, ASourceFailingPartWayLeavesThePreviousFile) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "rejected.csv") << "id\n1\n";
  Frame rows({"id"}, {frame::make_int64_column({1, 2})});
  int calls = 0;
  RejectedRows failing([&]() -> Result<std::optional<Frame>> {
    // The first call delivers real rows, so the failure arrives after the writer has already
    // accepted data.
    if (calls++ == 0) return std::optional<Frame>(rows);
    return Error::message("masking failed");
  });
  auto out = write_rejected_csv(failing, dir_ / "rejected.csv");
  ASSERT_FALSE(out.ok());
  // The source's error comes through without the "rejected csv write failed" prefix that a failing
  // file write gets.
  EXPECT_EQ(out.error().display(), "masking failed");
  EXPECT_EQ(slurp(dir_ / "rejected.csv"), "id\n1\n");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"rejected.csv"}));
}

}  // namespace
}  // namespace vayl
