// The Parquet accepted sink on local directories and on an object store kept in a directory:
// part naming and counts, overwrite touching only part files, append, empty frames, size metrics,
// the seed read, and writes that fail half way.
#include "engine/io/write/parquet_sink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include "engine/core/core_error.h"
#include "engine/io/read/parquet_reader.h"
#include "engine/io/write/local_staging.h"
#include "engine/io/write/part_files.h"
#include "engine/io/write/rejected_format.h"
#include "lib/base/file.h"
#include "tests/engine/io/read/read_test_util.h"
#include "tests/engine/io/write/file_size_limit.h"
#include "tests/engine/io/storage/dir_object_store.h"

namespace vayl {
namespace {

namespace fs = std::filesystem;
using frame::Frame;
using testing_read::cells;
using testing_read::TempDir;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

bool is_uuid_part(const std::string& name, std::string_view ext) {
  // "part-" + 36 characters of a hyphenated UUID + "." + ext
  return is_part_file(name, ext) && name.size() == 5 + 36 + 1 + ext.size() && name[5 + 8] == '-';
}

Frame ids(std::int64_t n, std::int64_t start = 0) {
  std::vector<std::optional<std::int64_t>> v;
  std::vector<std::optional<std::string>> t;
  for (std::int64_t i = 0; i < n; ++i) {
    v.push_back(start + i);
    t.push_back("row-" + std::to_string(start + i));
  }
  return Frame({"id", "note"}, {frame::make_int64_column(v), frame::make_text_column(t)});
}

// One entity's write context.
struct Sink {
  EntityConfig entity;
  StorageTarget target;
  StorageClientCache clients;
  StorageResolver storages;
  CatalogRegistry catalogs;
  std::optional<fs::path> temp_dir;

  explicit Sink(const fs::path& dir) {
    entity.name = "orders";
    entity.sink.accepted.format = "parquet";
    target.value = StorageTarget::Local{"local", "local://" + dir.string(), dir.string()};
  }
  void max_size(std::uint64_t bytes) {
    if (!entity.sink.accepted.options) entity.sink.accepted.options = SinkOptions{};
    entity.sink.accepted.options->max_size_per_file = bytes;
  }
  Result<AcceptedWriteResult> write(Frame frame, WriteMode mode) {
    AcceptedWriteRequest r{target, frame, clients, storages, catalogs, entity, temp_dir, mode};
    return parquet_sink_adapter().write_accepted(r);
  }
  Result<std::vector<UniqueConstraint>> seed(const std::vector<std::string>& columns,
                                             const ColumnRenameMap& renames = {}) {
    std::vector<UniqueConstraint> cs;
    cs.emplace_back(UniqueKeySpec{{"id"}, {"id"}, false});
    SeedRequest r{target, clients, storages, catalogs, entity, columns, renames, temp_dir};
    VAYL_TRY(parquet_sink_adapter().load_seed(cs, r));
    return cs;
  }
};

TEST(ParquetSink, OverwriteRemovesOnlyPartFilesAndNumbersFromZero) {
  TempDir dir;
  const fs::path out = dir.path() / "accepted";
  fs::create_directories(out / "part-00001.parquet");  // a directory of a part's name stays
  for (std::string name : {"part-00003.parquet", "notes.txt", "part-.parquet", "part-7.csv", "Part-1.parquet"}) {
    std::ofstream(out / name) << "x";
  }
  Sink sink(out);
  auto r = sink.write(ids(3), WriteMode::Overwrite);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(names_in(out), (std::set<std::string>{"part-00000.parquet", "part-00001.parquet", "notes.txt",
                                                  "part-.parquet", "part-7.csv", "Part-1.parquet"}));
  EXPECT_EQ(r->files_written, std::optional<std::uint64_t>(1));
  EXPECT_EQ(r->parts_written, 1u);
  EXPECT_EQ(r->part_files, std::vector<std::string>{"part-00000.parquet"});
  const auto size = fs::file_size(out / "part-00000.parquet");
  EXPECT_EQ(r->total_bytes_written, std::optional<std::uint64_t>(size));
  EXPECT_EQ(r->small_files_count, std::optional<std::uint64_t>(1));  // below 128 MiB
  EXPECT_EQ(r->avg_file_size_mb, std::optional<double>(double(size) / 1048576.0));
  EXPECT_EQ(r->schema_evolution, (SchemaEvolutionOutcome{false, "strict", false, {}, false}));
  EXPECT_EQ(r->table_version, std::nullopt);
  EXPECT_EQ(r->write_breakdown, std::nullopt);
  auto back = scan_parquet_input(out / "part-00000.parquet", std::nullopt);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(cells(*back, "note"), (testing_read::Cells{"row-0", "row-1", "row-2"}));
}

TEST(ParquetSink, AppendAddsUuidPartsBesideExistingOnes) {
  TempDir dir;
  Sink sink(dir.path());
  ASSERT_TRUE(sink.write(ids(2), WriteMode::Overwrite).ok());
  sink.entity.schema.schema_evolution = SchemaEvolutionConfig{SchemaEvolutionMode::AddColumns};
  auto r = sink.write(ids(2, 10), WriteMode::Append);
  ASSERT_TRUE(r.ok()) << r.error().display();
  ASSERT_EQ(r->part_files.size(), 1u);
  EXPECT_TRUE(is_uuid_part(r->part_files[0], "parquet")) << r->part_files[0];
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"part-00000.parquet", r->part_files[0]}));
  EXPECT_EQ(r->schema_evolution.mode, "add_columns");
  EXPECT_FALSE(r->schema_evolution.enabled);  // only a Delta sink evolves its schema
}

TEST(ParquetSink, ZeroRowFrameIsOneSchemaOnlyPart) {
  TempDir dir;
  std::ofstream(dir.path() / "part-00000.parquet") << "old";
  std::ofstream(dir.path() / "part-00004.parquet") << "old";
  Sink sink(dir.path());
  Frame empty = ids(0);
  AcceptedWriteRequest req{sink.target, empty, sink.clients, sink.storages, sink.catalogs,
                           sink.entity, sink.temp_dir, WriteMode::Overwrite};
  auto r = parquet_sink_adapter().write_accepted(req);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(empty.num_columns(), 0u);  // the sink consumed the frame
  EXPECT_EQ(r->files_written, std::optional<std::uint64_t>(1));
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"part-00000.parquet"});
  auto schema = read_parquet_schema(dir.path() / "part-00000.parquet");
  ASSERT_TRUE(schema.ok());
  EXPECT_EQ(*schema, (std::vector<std::string>{"id", "note"}));
}

TEST(ParquetSink, PartsAreCutNearTheTargetSize) {
  TempDir dir;
  Frame big = ids(20000);
  const std::uint64_t estimate = std::uint64_t(big.estimated_size());
  struct Case {
    std::uint64_t max_size;
    std::uint64_t parts;
  };
  // Bytes per row = ceil(estimate / rows); a part holds floor(target / bytes per row) rows.
  const std::uint64_t per_row = (estimate + 19999) / 20000;
  for (const Case& c : {Case{estimate * 2, 1}, Case{per_row * 20000, 1}, Case{per_row * 20000 - 1, 2},
                        Case{per_row * 5000, 4}, Case{per_row * 3000 + per_row - 1, 7}}) {
    Sink sink(dir.path() / std::to_string(c.max_size));
    sink.max_size(c.max_size);
    auto r = sink.write(big, WriteMode::Overwrite);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->parts_written, c.parts) << c.max_size;
    auto parts = list_part_files(dir.path() / std::to_string(c.max_size), "parquet");
    ASSERT_TRUE(parts.ok());
    EXPECT_EQ(parts->size(), c.parts);
    // Every row is written once, in order, across the numbered parts.
    std::int64_t next = 0;
    for (const fs::path& p : *parts) {
      auto back = scan_parquet_input(p, std::vector<std::string>{"id"});
      ASSERT_TRUE(back.ok());
      for (const auto& cell : cells(*back, "id")) EXPECT_EQ(cell, std::to_string(next++));
    }
    EXPECT_EQ(next, 20000);
  }
}

TEST(ParquetSink, OneRowPerPartAtSizeOneAndFiftyNamesKept) {
  TempDir dir;
  Sink sink(dir.path());
  sink.max_size(1);
  auto r = sink.write(ids(60), WriteMode::Overwrite);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->parts_written, 60u);
  EXPECT_EQ(r->files_written, std::optional<std::uint64_t>(60));
  ASSERT_EQ(r->part_files.size(), 50u);
  EXPECT_EQ(r->part_files.front(), "part-00000.parquet");
  EXPECT_EQ(r->part_files.back(), "part-00049.parquet");
  EXPECT_TRUE(fs::exists(dir.path() / "part-00059.parquet"));
  EXPECT_EQ(r->small_files_count, std::optional<std::uint64_t>(0));  // threshold 1
  EXPECT_EQ(parquet_small_file_threshold(1), 1u);
  EXPECT_EQ(parquet_small_file_threshold(3), 1u);
  EXPECT_EQ(parquet_small_file_threshold(268435456), 134217728u);
}

TEST(ParquetSink, OverwriteOfAFileReplacesItByADirectory) {
  TempDir dir;
  const fs::path target = dir.path() / "accepted";
  std::ofstream(target) << "a plain file";
  Sink sink(target);
  ASSERT_TRUE(sink.write(ids(1), WriteMode::Overwrite).ok());
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(names_in(target), std::set<std::string>{"part-00000.parquet"});

  // An append keeps what is there, so a file at the target path is an error naming the path.
  const fs::path file = dir.path() / "plain";
  std::ofstream(file) << "a plain file";
  Sink appender(file);
  auto r = appender.write(ids(1), WriteMode::Append);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "failed to write " + file.string() + ": Not a directory");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"accepted", "plain"}));
}

TEST(ParquetSink, CompressionWordsAreExact) {
  TempDir dir;
  Sink sink(dir.path());
  sink.entity.sink.accepted.options = SinkOptions{"ZSTD", {}, {}};
  auto r = sink.write(ids(2), WriteMode::Overwrite);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_core_error(r.error(), CoreErrorKind::Config));
  EXPECT_EQ(r.error().display(), "unsupported parquet compression: ZSTD");
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(ParquetSink, SeedFindsDuplicatesAgainstExistingParts) {
  TempDir dir;
  Sink sink(dir.path());
  // Two parts already in the target, written under the output name "order_id".
  Frame a({"order_id", "x"}, {frame::make_int64_column({1, 2}), frame::make_int64_column({0, 0})});
  Frame b({"order_id", "x"}, {frame::make_int64_column({3, std::nullopt}), frame::make_int64_column({0, 0})});
  ASSERT_TRUE(sink.write(a, WriteMode::Overwrite).ok());
  ASSERT_TRUE(sink.write(b, WriteMode::Append).ok());
  std::ofstream(dir.path() / "part-9.parquet.tmp") << "not a part";
  auto cs = sink.seed({"order_id"}, {{"order_id", "id"}});
  ASSERT_TRUE(cs.ok()) << cs.error().display();
  EXPECT_EQ((*cs)[0].target_keys_count(), 3u);  // the null key is not a key
  std::set<std::uint64_t> merge_rows;
  auto errors = check_unique_constraints(*cs, Frame({"id"}, {frame::make_int64_column({2, 4, 3})}), merge_rows);
  ASSERT_TRUE(errors.ok());
  EXPECT_EQ((*cs)[0].target_duplicates_count, 2u);
  EXPECT_EQ(errors->size(), 2u);

  // A target that does not exist yet seeds nothing.
  Sink fresh(dir.path() / "absent");
  auto none = fresh.seed({"id"});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ((*none)[0].target_keys_count(), 0u);
  // A column missing from the parts is the reader's error.
  EXPECT_FALSE(sink.seed({"missing"}).ok());
}

TEST(ParquetSink, WriteFailingHalfWayLeavesNoHalfPart) {
  TempDir dir;
  Sink sink(dir.path());
  Frame small = ids(10);
  ASSERT_TRUE(sink.write(small, WriteMode::Overwrite).ok());
  const auto first_size = fs::file_size(dir.path() / "part-00000.parquet");
  // Parts of the big frame exceed the limit; the earlier small part stays as it was.
  sink.entity.sink.accepted.options = SinkOptions{"uncompressed", {}, {}};
  Result<AcceptedWriteResult> r = core_run("not run");
  {
    testing::FileSizeLimit limit(64 * 1024);
    r = sink.write(ids(200000), WriteMode::Append);
  }
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_core_error(r.error(), CoreErrorKind::Io)) << r.error().display();
  EXPECT_TRUE(r.error().display().starts_with("parquet write failed: ")) << r.error().display();
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"part-00000.parquet"});
  EXPECT_EQ(fs::file_size(dir.path() / "part-00000.parquet"), first_size);
}

TEST(ParquetSink, AFailedOverwriteLeavesTheOldPartsWhole) {
  // Parts are written a few at a time into the staging directory; whichever fails, the target
  // keeps its old parts exactly and nothing of the failed write stays beside it.
  TempDir dir;
  const fs::path target = dir.path() / "out";
  Sink sink(target);
  Frame big = ids(10000);
  sink.max_size((std::uint64_t(big.estimated_size()) + 9999) / 10000 * 1000);
  ASSERT_TRUE(sink.write(ids(10000, 5), WriteMode::Overwrite).ok());
  const std::set<std::string> old_names = names_in(target);
  ASSERT_EQ(old_names.size(), 10u);
  const auto old_size = fs::file_size(target / "part-00003.parquet");
  const auto small_parts = sink.entity.sink.accepted.options->max_size_per_file;
  sink.entity.sink.accepted.options = SinkOptions{"uncompressed", {}, {}};
  {
    testing::FileSizeLimit limit(24 * 1024);
    auto r = sink.write(ids(200000), WriteMode::Overwrite);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().display().starts_with("parquet write failed: ")) << r.error().display();
  }
  EXPECT_EQ(names_in(target), old_names);
  EXPECT_EQ(fs::file_size(target / "part-00003.parquet"), old_size);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out"});

  // A directory where a new part goes fails the write before anything is swapped.
  fs::create_directories(target / "part-00012.parquet");
  sink.entity.sink.accepted.options = SinkOptions{{}, {}, small_parts};
  auto blocked = sink.write(ids(13000), WriteMode::Overwrite);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(names_in(target).size(), 11u);
  fs::remove(target / "part-00012.parquet");
  auto ok = sink.write(big, WriteMode::Overwrite);
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  EXPECT_EQ(ok->parts_written, 10u);
  EXPECT_EQ(ok->part_files[9], "part-00009.parquet");
  auto back = scan_parquet_input(target / "part-00001.parquet", std::vector<std::string>{"id"});
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(cells(*back, "id").front(), "1000");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out"});
}

// ---- staged writes ----

// Every id in the part files directly under `dir`, sorted.
std::vector<std::int64_t> ids_in(const fs::path& dir) {
  std::vector<std::int64_t> out;
  auto parts = list_part_files(dir, "parquet");
  if (!parts.ok()) return out;
  for (const fs::path& p : *parts) {
    auto f = scan_parquet_input(p, std::vector<std::string>{"id"});
    if (!f.ok()) continue;
    for (const auto& c : cells(*f, "id")) out.push_back(std::stoll(*c));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::int64_t> range_of(std::int64_t start, std::int64_t n) {
  std::vector<std::int64_t> v;
  for (std::int64_t i = 0; i < n; ++i) v.push_back(start + i);
  return v;
}

class ParquetSinkStaged : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { use_two_rename_swap_for_testing(GetParam()); }
  void TearDown() override { use_two_rename_swap_for_testing(false); }
};

// With the one-step exchange of directories, and with the two renames of platforms without it.
INSTANTIATE_TEST_SUITE_P(Swap, ParquetSinkStaged, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TwoRenames" : "Exchange"; });

TEST_P(ParquetSinkStaged, ChunksAppearOnlyAtCommitAndAbortLeavesTheTarget) {
  TempDir dir;
  const fs::path target = dir.path() / "out";
  Sink sink(target);
  ASSERT_TRUE(sink.write(ids(3), WriteMode::Overwrite).ok());
  fs::create_directories(target / "notes");
  ASSERT_TRUE(write_file_replacing(target / "README.txt", "kept").ok());
  auto begin = [&](WriteMode mode) {
    auto w = parquet_sink_adapter().begin_write(
        AcceptedWriteContext{sink.target, sink.clients, sink.storages, sink.catalogs, sink.entity, sink.temp_dir, mode});
    EXPECT_TRUE(w.ok()) << w.error().display();
    return std::move(w).value();
  };
  auto stage = [](AcceptedStagedWrite& w, Frame f) { ASSERT_TRUE(w.stage(f).ok()); };

  {
    auto w = begin(WriteMode::Overwrite);
    stage(*w, ids(4, 100));
    const StageMark mark = w->mark();
    stage(*w, ids(5, 200));
    EXPECT_EQ(ids_in(target), range_of(0, 3));  // nothing visible before the commit
    ASSERT_TRUE(w->rollback_to(mark).ok());
    stage(*w, ids(2, 300));
    auto r = w->commit();
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->parts_written, 2u);
    EXPECT_EQ(r->part_files.front(), "part-00000.parquet");
    EXPECT_TRUE(is_uuid_part(r->part_files.back(), "parquet")) << r->part_files.back();
  }
  std::vector<std::int64_t> want = range_of(100, 4);
  for (std::int64_t i : range_of(300, 2)) want.push_back(i);
  EXPECT_EQ(ids_in(target), want);
  // Files that are no parts of this sink stay, and nothing is left beside the target.
  EXPECT_TRUE(fs::is_directory(target / "notes"));
  EXPECT_EQ(read_file_bytes(target / "README.txt").value(), "kept");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out"});

  // Aborted, dropped open, or committed with nothing staged: the target stays as it was.
  for (int how = 0; how < 3; ++how) {
    auto w = begin(how == 1 ? WriteMode::Append : WriteMode::Overwrite);
    if (how < 2) stage(*w, ids(7, 900));
    if (how == 0) w->abort();
    if (how == 2) {
      auto r = w->commit();
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->files_written, std::optional<std::uint64_t>(0));
    }
    w.reset();
    EXPECT_EQ(ids_in(target), want) << how;
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out"}) << how;
  }

  // An append keeps every old part and adds the new ones at commit.
  auto a = begin(WriteMode::Append);
  stage(*a, ids(1, 500));
  ASSERT_TRUE(a->commit().ok());
  want.push_back(500);
  EXPECT_EQ(ids_in(target), want);
}

TEST_P(ParquetSinkStaged, TheNextWriteFinishesOrUndoesWhatACrashedWriteLeft) {
  // The states a writer killed at some step leaves, built by hand for a write of id U; the next
  // write of the target (here an append of id 7) must find the old or the new output whole.
  const std::string u = "0123abcd-0000-4000-8000-000000000000";
  struct Case {
    std::string name;
    std::function<void(const fs::path& target, const fs::path& beside)> make;
    std::vector<std::int64_t> before_append;  // the whole output the crash left
  };
  auto write_ids = [](const fs::path& dir, std::int64_t n, std::int64_t start) {
    Sink s(dir);
    ASSERT_TRUE(s.write(ids(n, start), WriteMode::Overwrite).ok());
  };
  const std::vector<Case> cases = {
      {"killed while staging",
       [&](const fs::path& t, const fs::path& b) {
         write_ids(b / ("." + t.filename().string() + ".vayl-" + u + ".stage"), 4, 100);
         ASSERT_TRUE(write_file_replacing(b / ("." + t.filename().string() + ".vayl-" + u + ".owner"), "").ok());
       },
       range_of(0, 3)},
      {"killed after the exchange, before the old content was moved back",
       [&](const fs::path& t, const fs::path& b) {
         const fs::path stage = b / ("." + t.filename().string() + ".vayl-" + u + ".stage");
         write_ids(b / "new", 4, 100);
         fs::rename(t, stage);  // the old content, with its subdirectory
         fs::rename(b / "new", t);
         ASSERT_TRUE(write_file_replacing(t / (".vayl-" + u + ".commit"), "overwrite").ok());
       },
       range_of(100, 4)},
      {"killed between the two renames where no exchange exists",
       [&](const fs::path& t, const fs::path& b) {
         const fs::path stage = b / ("." + t.filename().string() + ".vayl-" + u + ".stage");
         write_ids(stage, 4, 100);
         ASSERT_TRUE(write_file_replacing(stage / (".vayl-" + u + ".commit"), "overwrite").ok());
         fs::rename(t, b / ("." + t.filename().string() + ".vayl-" + u + ".old"));
       },
       range_of(100, 4)},
      {"parts written in place by an older writer",
       [&](const fs::path& t, const fs::path&) {
         ASSERT_TRUE(write_file_replacing(t / "part-00000.parquet.tmp-0-1a2b3c4d", "half").ok());
       },
       range_of(0, 3)},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path target = dir.path() / "out";
    write_ids(target, 3, 0);
    fs::create_directories(target / "notes");
    c.make(target, dir.path());
    Sink sink(target);
    ASSERT_TRUE(sink.write(ids(1, 7), WriteMode::Append).ok()) << c.name;
    std::vector<std::int64_t> want = c.before_append;
    want.push_back(7);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids_in(target), want) << c.name;
    EXPECT_TRUE(fs::is_directory(target / "notes")) << c.name;
    std::set<std::string> inside = names_in(target);
    for (const std::string& n : inside) EXPECT_TRUE(n == "notes" || is_part_file(n, "parquet")) << c.name << ": " << n;
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out"}) << c.name;
  }
}

// ---- object stores ----

struct CloudSink : Sink {
  testing::DirObjectStore* store = nullptr;
  CloudSink(const fs::path& root, std::string key, const fs::path& tmp) : Sink(root) {
    auto s = std::make_unique<testing::DirObjectStore>(root / "store", testing::DirObjectStore::Kind::S3, "bkt");
    store = s.get();
    clients.insert("lake", std::move(s));
    target.value = StorageTarget::S3{"lake", store->uri_of(key), "bkt", key};
    temp_dir = tmp;
  }
};

// ---- streamed writes ----

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// `got` holds the files of `want`, byte for byte, and no others; `what` names the case.
void expect_same_files(const fs::path& got, const fs::path& want, const std::string& what) {
  EXPECT_EQ(names_in(got), names_in(want)) << what;
  for (const std::string& name : names_in(want)) {
    EXPECT_EQ(file_bytes(got / name), file_bytes(want / name)) << what << ": " << name;
  }
}

// Two fixed-width columns without nulls: 16 estimated bytes a row, however the rows are cut.
Frame fixed_rows(std::int64_t n, std::int64_t start = 0) {
  std::vector<std::optional<std::int64_t>> id;
  std::vector<std::optional<double>> half;
  for (std::int64_t i = start; i < start + n; ++i) {
    id.push_back(i);
    half.push_back(double(i % 97) * 0.5);
  }
  return Frame({"id", "half"}, {frame::make_int64_column(id), frame::make_float64_column(half)});
}

// Sets the hold limit of streamed writes for a scope.
struct HoldLimit {
  explicit HoldLimit(std::optional<std::uint64_t> bytes) { set_parquet_stream_hold_limit_for_testing(bytes); }
  ~HoldLimit() { set_parquet_stream_hold_limit_for_testing(std::nullopt); }
};
const std::vector<std::optional<std::uint64_t>> kHoldLimits = {std::nullopt, 0};

std::unique_ptr<AcceptedStagedWrite> begin_stream(Sink& sink, WriteMode mode) {
  auto w = parquet_sink_adapter().begin_write(
      AcceptedWriteContext{sink.target, sink.clients, sink.storages, sink.catalogs, sink.entity, sink.temp_dir, mode});
  EXPECT_TRUE(w.ok()) << w.error().display();
  return w.ok() ? std::move(w).value() : nullptr;
}

// Rows handed over in pieces of any size give the part files (names and bytes) of the same rows
// staged as one chunk: the same row groups, and parts cut at the same rows. A chunk held whole
// is cut exactly so; a streamed one at the bytes per row of its first rows (the same for
// fixed-width rows).
TEST(ParquetSinkStream, PiecesGiveTheFilesOfTheWholeChunk) {
  struct Case {
    const char* name;
    bool fixed;                       // fixed_rows, else ids (text)
    std::int64_t rows;
    std::vector<std::int64_t> pieces;  // piece sizes, repeated until the rows are handed over
    std::uint64_t row_group_size;
    std::uint64_t max_size;
    std::optional<std::uint64_t> hold;  // the hold limit
  };
  const std::vector<Case> cases = {
      {"one row at a time", false, 300, {1}, 64, 268435456, 0},
      {"pieces across row groups", false, 1000, {7, 300, 1, 129}, 128, 268435456, 0},
      {"pieces of a row group each", true, 512, {128}, 128, 268435456, 0},
      {"parts rolled inside pieces", true, 5000, {333, 1, 2000}, 100, 16 * 700, 0},
      {"parts of exactly one piece", true, 1200, {300}, 64, 16 * 300, 0},
      {"one row per part", true, 9, {4, 5}, 64, 1, 0},
      {"texts rolled, the chunk held whole", false, 3000, {1, 7, 50}, 64, 20000, std::nullopt},
      {"held until the limit, then streamed", true, 4000, {100}, 64, 16 * 900, 16 * 1000},
  };
  for (const Case& c : cases) {
    HoldLimit hold(c.hold);
    TempDir dir;
    const Frame all = c.fixed ? fixed_rows(c.rows) : ids(c.rows);
    if (c.fixed) {
      ASSERT_EQ(all.estimated_size(), 16 * c.rows) << c.name;
    }
    Sink whole(dir.path() / "whole"), streamed(dir.path() / "streamed");
    for (Sink* s : {&whole, &streamed}) {
      s->max_size(c.max_size);
      s->entity.sink.accepted.options->row_group_size = c.row_group_size;
    }
    auto want = whole.write(all, WriteMode::Overwrite);
    ASSERT_TRUE(want.ok()) << want.error().display();
    auto w = begin_stream(streamed, WriteMode::Overwrite);
    ASSERT_TRUE(w && w->streams());
    std::int64_t at = 0;
    for (size_t k = 0; at < c.rows; ++k) {
      const std::int64_t n = std::min(c.pieces[k % c.pieces.size()], c.rows - at);
      Frame piece = c.fixed ? fixed_rows(n, at) : ids(n, at);
      ASSERT_TRUE(w->stage_rows(piece).ok()) << c.name;
      at += n;
    }
    auto got = w->commit();
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(got->part_files, want->part_files) << c.name;
    EXPECT_EQ(got->parts_written, want->parts_written) << c.name;
    EXPECT_EQ(got->total_bytes_written, want->total_bytes_written) << c.name;
    EXPECT_EQ(got->small_files_count, want->small_files_count) << c.name;
    expect_same_files(dir.path() / "streamed", dir.path() / "whole", c.name);
  }
}

// The pieces held until the limit go on one after another as they are: the files (row groups,
// part cuts at the held rows' bytes per row) are those of the same rows handed over with the
// held pieces joined into one, as they were before, for texts of varying length too.
TEST(ParquetSinkStream, HeldPiecesStreamAsTheirJoinedFrameWould) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> pieces;  // sizes, in order
    std::uint64_t hold;
    std::uint64_t max_size;
  };
  const std::vector<Case> cases = {
      {"held over several pieces", {90, 7, 300, 1, 55, 600, 40, 900}, 3000, 6000},
      {"parts cut inside the held pieces", {500, 500, 500, 700}, 30000, 2500},
      {"one row per part", {3, 4, 5, 6}, 200, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HoldLimit hold(c.hold);
    TempDir dir;
    std::vector<Frame> pieces;
    std::int64_t at = 0;
    for (std::int64_t n : c.pieces) {
      pieces.push_back(ids(n, at * 37));  // ids far apart: texts of several lengths
      at += n;
    }
    // The pieces the hold takes before it streams: until their estimate passes the limit.
    size_t held = 0;
    for (std::uint64_t estimate = 0; held < pieces.size() && estimate <= c.hold; ++held) {
      estimate += std::uint64_t(pieces[held].estimated_size()) + 1;
    }
    ASSERT_GT(held, 1u);
    ASSERT_LT(held, pieces.size());
    auto joined = frame::concat_rows(std::vector<Frame>(pieces.begin(), pieces.begin() + std::ptrdiff_t(held)));
    ASSERT_TRUE(joined.ok());
    std::vector<Frame> as_joined = {*joined};
    as_joined.insert(as_joined.end(), pieces.begin() + std::ptrdiff_t(held), pieces.end());

    Sink want_sink(dir.path() / "joined"), got_sink(dir.path() / "pieces");
    for (Sink* s : {&want_sink, &got_sink}) {
      s->max_size(c.max_size);
      s->entity.sink.accepted.options->row_group_size = 128;
    }
    std::vector<std::optional<AcceptedWriteResult>> results;
    for (auto [sink, frames] : {std::pair{&want_sink, &as_joined}, std::pair{&got_sink, &pieces}}) {
      auto w = begin_stream(*sink, WriteMode::Overwrite);
      ASSERT_TRUE(w);
      for (Frame f : *frames) ASSERT_TRUE(w->stage_rows(f).ok());
      auto r = w->commit();
      ASSERT_TRUE(r.ok()) << r.error().display();
      results.push_back(*r);
    }
    EXPECT_EQ(results[1]->part_files, results[0]->part_files);
    EXPECT_GT(results[0]->part_files.size(), 1u);
    expect_same_files(dir.path() / "pieces", dir.path() / "joined", c.name);
  }
}

// Rows handed over as runs of larger frames (the accepted rows of a morsel with rejected ones)
// give the files of the same runs gathered into frames of their own: held, streamed, or held and
// then streamed, with parts and row groups cut inside runs, and across a mark rolled back to.
TEST(ParquetSinkStream, RowRunsGiveTheFilesOfTheGatheredRows) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> hold;
    std::uint64_t max_size;
  };
  const std::vector<Case> cases = {
      {"held whole", std::nullopt, 6000},
      {"streamed from the first rows", 0, 6000},
      {"held, then streamed", 4000, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HoldLimit hold(c.hold);
    TempDir dir;
    Sink gathered_sink(dir.path() / "gathered"), runs_sink(dir.path() / "runs");
    for (Sink* s : {&gathered_sink, &runs_sink}) {
      s->max_size(c.max_size);
      s->entity.sink.accepted.options->row_group_size = 50;
    }
    ASSERT_TRUE(parquet_sink_adapter().takes_row_runs());
    std::vector<std::optional<AcceptedWriteResult>> results;
    for (bool as_runs : {false, true}) {
      auto w = begin_stream(as_runs ? runs_sink : gathered_sink, WriteMode::Overwrite);
      ASSERT_TRUE(w);
      std::int64_t at = 0;
      auto stage = [&](std::int64_t n, std::vector<frame::RowRun> runs) {
        Frame piece = ids(n, at * 37);  // ids far apart: texts of several lengths
        at += n;
        Frame gathered = frame::gather(piece, runs);
        return as_runs ? w->stage_row_runs(piece, runs) : w->stage_rows(gathered);
      };
      ASSERT_TRUE(stage(400, {{0, 120}, {121, 200}, {330, 70}}).ok());
      ASSERT_TRUE(stage(90, {{3, 87}}).ok());
      const StageMark mark = w->mark();
      ASSERT_TRUE(stage(300, {{0, 299}}).ok());
      ASSERT_TRUE(w->rollback_to(mark).ok());
      ASSERT_TRUE(stage(1000, {{0, 1}, {2, 500}, {503, 497}}).ok());
      auto r = w->commit();
      ASSERT_TRUE(r.ok()) << r.error().display();
      results.push_back(*r);
    }
    EXPECT_EQ(results[1]->part_files, results[0]->part_files);
    EXPECT_GT(results[0]->part_files.size(), 1u);
    expect_same_files(dir.path() / "runs", dir.path() / "gathered", c.name);
  }
}

TEST(ParquetSinkStream, EmptyPiecesAndChunkEnds) {
  for (const auto& limit : kHoldLimits) {
  HoldLimit hold(limit);
  TempDir dir;
  Sink sink(dir.path() / "out");
  {
    // A chunk of empty pieces only is one schema-only part, as the same chunk staged whole.
    auto w = begin_stream(sink, WriteMode::Overwrite);
    Frame none = ids(0);
    ASSERT_TRUE(w->stage_rows(none).ok());
    ASSERT_TRUE(w->end_chunk().ok());
    ASSERT_TRUE(w->end_chunk().ok());  // nothing since: no chunk
    auto r = w->commit();
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->part_files, std::vector<std::string>{"part-00000.parquet"});
    auto schema = read_parquet_schema(dir.path() / "out" / "part-00000.parquet");
    ASSERT_TRUE(schema.ok());
    EXPECT_EQ(*schema, (std::vector<std::string>{"id", "note"}));
    EXPECT_TRUE(ids_in(dir.path() / "out").empty());
  }
  {
    // Empty pieces beside rows add nothing; the chunk after the first gets unique names; a
    // piece whose columns come in another order, or lack one, joins the open part.
    auto w = begin_stream(sink, WriteMode::Overwrite);
    for (Frame f : {ids(0), ids(3), ids(0)}) ASSERT_TRUE(w->stage_rows(f).ok());
    Frame reordered = *ids(2, 3).select({"note", "id"});
    ASSERT_TRUE(w->stage_rows(reordered).ok());
    Frame fewer = *ids(1, 5).select({"id"});
    ASSERT_TRUE(w->stage_rows(fewer).ok());
    ASSERT_TRUE(w->end_chunk().ok());
    Frame later = ids(2, 10);
    ASSERT_TRUE(w->stage_rows(later).ok());
    auto r = w->commit();
    ASSERT_TRUE(r.ok()) << r.error().display();
    ASSERT_EQ(r->part_files.size(), 2u);
    EXPECT_EQ(r->part_files[0], "part-00000.parquet");
    EXPECT_TRUE(is_uuid_part(r->part_files[1], "parquet")) << r->part_files[1];
    auto first = scan_parquet_input(dir.path() / "out" / "part-00000.parquet", std::nullopt);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(cells(*first, "id"), (testing_read::Cells{"0", "1", "2", "3", "4", "5"}));
    EXPECT_EQ(cells(*first, "note"), (testing_read::Cells{"row-0", "row-1", "row-2", "row-3", "row-4", std::nullopt}));
  }
  }
}

TEST(ParquetSinkStream, RollbackOnlyToTheLatestMarkAndAbortLeavesTheTarget) {
  HoldLimit hold(0);
  TempDir dir;
  const fs::path out = dir.path() / "out";
  Sink sink(out);
  ASSERT_TRUE(sink.write(ids(3), WriteMode::Overwrite).ok());
  const std::string before = file_bytes(out / "part-00000.parquet");
  sink.max_size(16 * 50);
  auto w = begin_stream(sink, WriteMode::Overwrite);
  Frame a = fixed_rows(120, 100);
  ASSERT_TRUE(w->stage_rows(a).ok());
  const StageMark old_mark = w->mark();
  Frame b = fixed_rows(10, 300);
  ASSERT_TRUE(w->stage_rows(b).ok());
  const StageMark latest = w->mark();
  EXPECT_FALSE(w->rollback_to(old_mark).ok());
  ASSERT_TRUE(w->rollback_to(latest).ok());
  Frame c = fixed_rows(200, 400);
  ASSERT_TRUE(w->stage_rows(c).ok());
  EXPECT_EQ(names_in(out), std::set<std::string>{"part-00000.parquet"});  // nothing visible yet
  EXPECT_EQ(file_bytes(out / "part-00000.parquet"), before);
  w->abort();
  EXPECT_EQ(names_in(out), std::set<std::string>{"part-00000.parquet"});
  EXPECT_EQ(file_bytes(out / "part-00000.parquet"), before);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out"});  // no staging directory left
}

// Parts finished before a mark (their footers perhaps not yet written) stay whole across a
// rollback to it, and a second mark with the part open at the first one filled since: rows
// rolled back leave the files of the same stream without them.
TEST(ParquetSinkStream, PartsFinishedBeforeAMarkSurviveARollback) {
  struct Case {
    const char* name;
    std::int64_t before, dropped, after;  // rows before the mark, rolled back, after
    std::uint64_t row_group_size;
    bool second_mark;  // a second mark after more rows, the rollback reaching to it
  };
  const std::vector<Case> cases = {
      {"parts finished before the mark", 2000, 130, 70, 16, false},
      {"the mark at a part boundary", 500, 60, 450, 25, false},
      {"nothing after the rollback", 1234, 999, 0, 64, false},
      {"a second mark after the first part open filled", 130, 77, 90, 16, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HoldLimit hold(0);
    TempDir dir;
    std::vector<std::optional<AcceptedWriteResult>> results;
    for (const bool rolled : {false, true}) {
      Sink sink(dir.path() / (rolled ? "rolled" : "plain"));
      sink.max_size(16 * 100);
      sink.entity.sink.accepted.options->row_group_size = c.row_group_size;
      auto w = begin_stream(sink, WriteMode::Overwrite);
      ASSERT_TRUE(w);
      Frame first = fixed_rows(c.before);
      ASSERT_TRUE(w->stage_rows(first).ok());
      StageMark mark = w->mark();
      if (c.second_mark) {
        Frame more = fixed_rows(150, 5000);  // fills the part open at the first mark
        ASSERT_TRUE(w->stage_rows(more).ok());
        mark = w->mark();
      }
      if (rolled) {
        Frame dropped = fixed_rows(c.dropped, 100000);
        ASSERT_TRUE(w->stage_rows(dropped).ok());
        ASSERT_TRUE(w->rollback_to(mark).ok());
      }
      Frame last = fixed_rows(c.after, 200000);
      ASSERT_TRUE(w->stage_rows(last).ok());
      auto r = w->commit();
      ASSERT_TRUE(r.ok()) << r.error().display();
      results.push_back(*r);
    }
    EXPECT_EQ(results[1]->part_files, results[0]->part_files);
    EXPECT_GT(results[0]->part_files.size(), 1u);
    EXPECT_EQ(names_in(dir.path() / "rolled"), names_in(dir.path() / "plain"));
    for (const std::string& name : names_in(dir.path() / "plain")) {
      EXPECT_EQ(file_bytes(dir.path() / "rolled" / name), file_bytes(dir.path() / "plain" / name)) << name;
    }
    std::vector<std::int64_t> want = range_of(0, c.before);
    if (c.second_mark) {
      for (std::int64_t i : range_of(5000, 150)) want.push_back(i);
    }
    for (std::int64_t i : range_of(200000, c.after)) want.push_back(i);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids_in(dir.path() / "rolled"), want);
  }
}

TEST(ParquetSinkCloud, OverwriteDeletesPartObjectsUnderThePrefixOnly) {
  TempDir dir;
  CloudSink sink(dir.path(), "/out/orders/", dir.path() / "tmp");
  for (std::string key : {"out/orders/part-00007.parquet", "out/orders/keep.txt", "out/orders/part-1.csv",
                          "out/orders-old/part-00000.parquet", "out/orders/sub/part-00001.parquet"}) {
    sink.store->put(key, "x");
  }
  auto r = sink.write(ids(5), WriteMode::Overwrite);
  ASSERT_TRUE(r.ok()) << r.error().display();
  // Only the sink's own parts go: those directly under the prefix, as in a local directory.
  EXPECT_EQ(sink.store->deleted, std::vector<std::string>{"out/orders/part-00007.parquet"});
  EXPECT_TRUE(fs::exists(sink.store->file_of("out/orders/sub/part-00001.parquet")));
  EXPECT_TRUE(fs::exists(sink.store->file_of("out/orders/part-00000.parquet")));
  EXPECT_TRUE(fs::exists(sink.store->file_of("out/orders/keep.txt")));
  EXPECT_TRUE(fs::exists(sink.store->file_of("out/orders-old/part-00000.parquet")));
  EXPECT_EQ(r->total_bytes_written,
            std::optional<std::uint64_t>(fs::file_size(sink.store->file_of("out/orders/part-00000.parquet"))));
  // The staged copies and the lock object are gone.
  EXPECT_EQ(names_in(dir.path() / "tmp"), std::set<std::string>{});
  EXPECT_FALSE(fs::exists(sink.store->file_of("out/orders.lock")));

  // The seed reads the parts in place (ranged reads), downloading nothing.
  auto cs = sink.seed({"id"});
  ASSERT_TRUE(cs.ok()) << cs.error().display();
  EXPECT_EQ((*cs)[0].target_keys_count(), 5u);
  EXPECT_EQ(sink.store->sources_opened, 1);
  EXPECT_EQ(sink.store->downloads, 0);
}

TEST(ParquetSinkCloud, RefusalsAndMissingTempDir) {
  TempDir dir;
  struct Case {
    StorageTarget target;
    std::string message;
  };
  const std::vector<Case> cases = {
      {StorageTarget{StorageTarget::S3{"lake", "s3://bkt/", "bkt", "/"}},
       "entity.name=orders sink.accepted.path must not be bucket root for s3 parquet outputs"},
      {StorageTarget{StorageTarget::Gcs{"lake", "gs://gb", "gb", ""}},
       "entity.name=orders sink.accepted.path must not be bucket root for gcs parquet outputs (bucket=gb)"},
      {StorageTarget{StorageTarget::Adls{"lake", "abfs://c@acct.dfs.core.windows.net/", "acct", "c", ""}},
       "entity.name=orders sink.accepted.path must not be container root for adls parquet outputs "
       "(container=c, account=acct)"},
  };
  for (const Case& c : cases) {
    CloudSink sink(dir.path(), "x", dir.path() / "tmp");
    sink.target = c.target;
    auto r = sink.write(ids(1), WriteMode::Overwrite);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(is_core_error(r.error(), CoreErrorKind::Config));
    EXPECT_EQ(r.error().display(), c.message);
    auto seed = sink.seed({"id"});
    ASSERT_FALSE(seed.ok());
    EXPECT_EQ(seed.error().display(), c.message);
  }
  // Rejected-role wording of the same refusal.
  CloudSink sink(dir.path(), "", dir.path() / "tmp");
  auto rejected = prepare_part_naming(OutputRole::rejected(), "csv", sink.target, sink.clients, sink.storages,
                                      sink.entity, WriteMode::Overwrite);
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error().display(), "entity.name=orders sink.rejected.path must not be bucket root for s3 outputs");
  // An append does not list, so the root is not checked; nothing is deleted.
  EXPECT_TRUE(prepare_part_naming(OutputRole::rejected(), "csv", sink.target, sink.clients, sink.storages,
                                  sink.entity, WriteMode::Append)
                  .ok());

  sink.temp_dir.reset();
  auto seed = sink.seed({"id"});
  ASSERT_FALSE(seed.ok());
  EXPECT_TRUE(is_core_error(seed.error(), CoreErrorKind::Storage));
  EXPECT_EQ(seed.error().display(), "entity.name=orders missing temp dir for parquet seed");
  auto write = sink.write(ids(1), WriteMode::Append);
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error().display(), "entity.name=orders missing temp dir for s3 output");
}

TEST(ParquetSinkCloud, OldPartsGoOnlyOnceEveryNewPartIsInPlace) {
  TempDir dir;
  CloudSink sink(dir.path(), "out", dir.path() / "tmp");
  sink.store->put("out/part-00003.parquet", "x");
  sink.store->fail_deletes = true;
  auto r = sink.write(ids(1), WriteMode::Overwrite);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "delete refused");
  EXPECT_EQ(sink.store->uploads, 1);
  EXPECT_EQ(sink.store->deleted, std::vector<std::string>{"out/part-00003.parquet"});
  EXPECT_FALSE(fs::exists(sink.store->file_of("out.lock")));

  // A write that fails while staging uploads nothing and deletes nothing.
  sink.store->fail_deletes = false;
  sink.store->deleted.clear();
  sink.entity.sink.accepted.options = SinkOptions{"ZSTD", {}, {}};
  auto refused = sink.write(ids(1), WriteMode::Overwrite);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "unsupported parquet compression: ZSTD");
  EXPECT_EQ(sink.store->uploads, 1);
  EXPECT_TRUE(sink.store->deleted.empty());

  // An object-store lock held by another live writer is waited for; a stale one is taken over.
  sink.entity.sink.accepted.options.reset();
  ASSERT_TRUE(sink.store->write_conditional(sink.store->uri_of("out.lock"), std::nullopt, "1:1").ok());
  auto after_stale = sink.write(ids(2), WriteMode::Overwrite);
  ASSERT_TRUE(after_stale.ok()) << after_stale.error().display();
  EXPECT_FALSE(fs::exists(sink.store->file_of("out.lock")));
  EXPECT_FALSE(fs::exists(sink.store->file_of("out/part-00003.parquet")));
}

TEST(ParquetSinkCloud, RejectedCsvPartsOnTheStore) {
  TempDir dir;
  CloudSink sink(dir.path(), "rejected/orders", dir.path() / "tmp");
  sink.store->put("rejected/orders/part-00000.csv", "old");
  sink.store->put("rejected/orders/orders_reject_errors.json", "[]");
  sink.store->put("rejected/orders/part-00001.parquet", "not a csv part");
  auto csv = lookup_rejected_format("csv");
  ASSERT_TRUE(csv.ok());
  Frame rows({"id"}, {frame::make_int64_column({7})});
  auto uri = (*csv)->write_rejected(RejectedWriteRequest{sink.target, rows, sink.clients, sink.storages, sink.entity,
                                                         sink.temp_dir, WriteMode::Overwrite});
  ASSERT_TRUE(uri.ok()) << uri.error().display();
  EXPECT_EQ(*uri, "s3://bkt/rejected/orders/part-00000.csv");
  EXPECT_EQ(sink.store->deleted, std::vector<std::string>{"rejected/orders/part-00000.csv"});
  std::ifstream in(sink.store->file_of("rejected/orders/part-00000.csv"));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "id\n7\n");
  EXPECT_TRUE(fs::exists(sink.store->file_of("rejected/orders/orders_reject_errors.json")));
  EXPECT_TRUE(fs::exists(sink.store->file_of("rejected/orders/part-00001.parquet")));
}

}  // namespace
}  // namespace vayl
