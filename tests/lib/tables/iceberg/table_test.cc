// Iceberg tables at the root of a local store: creation, appends, overwrites, scans, commit
// races between writers, and the names of the files they write.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <cmath>

#include "lib/base/temp_dir.h"
#include "lib/formats/json/reader.h"
#include "lib/formats/parquet/bounds.h"
#include "lib/frame/column.h"
#include "lib/tables/iceberg/catalog.h"
#include "lib/tables/iceberg/metadata_files.h"
#include "lib/tables/iceberg/table.h"
#include "tests/lib/tables/iceberg/local_dir_store.h"

namespace vayl::iceberg {
namespace {

using frame::Column;
using frame::ColumnBuilder;
using frame::DataType;

// Appends each value and never a null, so tests that need nulls use ColumnBuilder directly.
Column longs(const std::vector<int64_t>& v) {
  ColumnBuilder b(DataType::int64());
  for (int64_t x : v) b.append_value<int64_t>(x);
  return b.finish();
}
Column texts(const std::vector<std::string>& v) {
  ColumnBuilder b(DataType::text());
  for (const auto& x : v) b.append_text(x);
  return b.finish();
}
// Values count microseconds since the Unix epoch, so one day is 86,400,000,000.
Column micros(const std::vector<int64_t>& v) {
  ColumnBuilder b(DataType::datetime(frame::TimeUnit::Micro));
  for (int64_t x : v) b.append_value<int64_t>(x);
  return b.finish();
}

// Builds the two-column rows that most tests share. The row count comes from ids alone, so names
// must have the same length. The check is EXPECT_TRUE because gtest's ASSERT macros return void
// and cannot be used in a function that returns a value.
tables::RecordBatch batch(std::vector<int64_t> ids, std::vector<std::string> names) {
  tables::Schema s({tables::Field{"id", DataType::int64(), false, std::nullopt, ""},
                    tables::Field{"name", DataType::text(), true, std::nullopt, ""}});
  int64_t n = int64_t(ids.size());
  auto b = tables::RecordBatch::make(s, {longs(ids), texts(names)}, n);
  EXPECT_TRUE(b.ok());
  return std::move(b).value();
}

// Derives the table schema from the batch itself, so the same batch can then be written to the
// table. Field ids follow column order from 1, which is how the statistics test keys its maps.
// With the default spec the table is unpartitioned.
CreateTableOptions options_of(const tables::RecordBatch& b, std::vector<UnboundPartitionField> spec = {}) {
  auto schema = schema_of_fields(b.schema());
  EXPECT_TRUE(schema.ok());
  return CreateTableOptions{schema.value(), std::move(spec), {}};
}

// Collects ids in a multiset, so the order of files and batches does not matter but a row read
// twice or lost still fails the comparison.
std::multiset<int64_t> scanned_ids(const Table& t) {
  std::multiset<int64_t> out;
  // Only id is projected, so it is column 0 in each returned batch whatever its place in the table
  // schema.
  auto batches = t.scan({"id"});
  EXPECT_TRUE(batches.ok()) << batches.error().display();
  for (const auto& b : batches.value()) {
    for (int64_t i = 0; i < b.num_rows(); ++i) out.insert(b.column(0).value<int64_t>(i));
  }
  return out;
}

// The order of members matters: they are initialised top to bottom and store takes its root from
// dir.path(). Destruction runs in reverse, so the fixture lets go of its store pointer before the
// directory object goes.
struct Fixture {
  TempDir dir = TempDir::create("iceberg-").value();
  std::shared_ptr<ObjectStore> store = testing::LocalDirStore::make(dir.path() / "t");
};

TEST(IcebergTable, CreateAppendTwiceOverwriteAndScan) {
  Fixture f;
  auto rows = batch({1, 2, 3}, {"a", "b", "c"});
  auto created = Table::create(f.store, options_of(rows));
  ASSERT_TRUE(created.ok()) << created.error().display();
  EXPECT_EQ(created.value().version(), 0);
  // Creation writes metadata version 0 but no snapshot; the first append makes the first one.
  EXPECT_EQ(created.value().metadata().current_snapshot(), nullptr);

  auto files = created.value().write_data_files(rows);
  ASSERT_TRUE(files.ok()) << files.error().display();
  ASSERT_EQ(files.value().size(), 1u);
  EXPECT_EQ(files.value()[0].record_count, 3);
  auto first = created.value().append(files.value());
  ASSERT_TRUE(first.ok()) << first.error().display();
  // A commit returns a new Table and leaves the old handle at its own version, so each step
  // continues from the handle the previous commit returned.
  auto more = first.value().write_data_files(batch({4}, {"d"}));
  auto second = first.value().append(more.value());
  ASSERT_TRUE(second.ok()) << second.error().display();
  EXPECT_EQ(scanned_ids(second.value()), (std::multiset<int64_t>{1, 2, 3, 4}));

  const Snapshot* s = second.value().metadata().current_snapshot();
  ASSERT_NE(s, nullptr);
  // The two appends took sequence numbers 1 and 2; creation has no snapshot to number.
  EXPECT_EQ(s->sequence_number, 2);
  EXPECT_EQ(s->summary_value("operation"), "append");
  EXPECT_EQ(s->summary_value("total-records"), "4");
  EXPECT_EQ(s->summary_value("total-data-files"), "2");
  EXPECT_EQ(second.value().metadata().snapshot_log.size(), 2u);
  // The log lists the metadata files that came before the current one. Version 2 is current, so it
  // holds versions 0 and 1, oldest first, and entry 0 is the file written by create.
  EXPECT_EQ(second.value().metadata().metadata_log.size(), 2u);
  EXPECT_EQ(second.value().metadata().metadata_log[0].metadata_file, created.value().metadata_location());

  auto replaced = second.value().write_data_files(batch({9}, {"z"}));
  auto over = second.value().overwrite(replaced.value());
  ASSERT_TRUE(over.ok()) << over.error().display();
  EXPECT_EQ(scanned_ids(over.value()), (std::multiset<int64_t>{9}));
  const Snapshot* o = over.value().metadata().current_snapshot();
  EXPECT_EQ(o->summary_value("operation"), "overwrite");
  // Both appended files go, holding 3 + 1 rows, and the total then counts just the one new row.
  EXPECT_EQ(o->summary_value("deleted-data-files"), "2");
  EXPECT_EQ(o->summary_value("total-records"), "1");

  // The newest metadata file is the one the last commit wrote, and it reads back the same.
  auto latest = Table::load_latest(f.store);
  // Two separate checks: loading can fail, and it can also succeed without finding a table.
  ASSERT_TRUE(latest.ok() && latest.value());
  EXPECT_EQ(latest.value()->metadata_key(), over.value().metadata_key());
  // Create wrote version 0, the two appends 1 and 2, and the overwrite 3.
  EXPECT_EQ(latest.value()->version(), 3);
}

TEST(IcebergTable, FileNamesAndDayPartitions) {
  Fixture f;
  tables::Schema s({tables::Field{"id", DataType::int64(), true, std::nullopt, ""},
                    tables::Field{"ts", DataType::datetime(frame::TimeUnit::Micro), true, std::nullopt, ""}});
  const int64_t day = int64_t(86400) * 1000000;
  const int64_t base = 19800 * day;  // 2024-03-18
  // Rows 1 and 3 fall on day 19800, since 5 microseconds past midnight is still the same day. Row
  // 2 falls on 19801 and row 4 on 19802, so four rows make three partitions and three files.
  auto rows = tables::RecordBatch::make(s, {longs({1, 2, 3, 4}), micros({base, base + day, base + 5, base + 2 * day})}, 4);
  ASSERT_TRUE(rows.ok());
  auto table = Table::create(f.store, options_of(rows.value(), {{"ts", Transform::of(TransformKind::Day), ""}}));
  ASSERT_TRUE(table.ok()) << table.error().display();
  // The partition field was given an empty name, so one is derived from the source column and the
  // transform.
  EXPECT_EQ(table.value().metadata().default_spec().fields[0].name, "ts_day");
  // Partition field ids start at 1000 in Iceberg, which keeps them apart from the ids of ordinary
  // columns.
  EXPECT_EQ(table.value().metadata().default_spec().fields[0].field_id, 1000);
  auto files = table.value().write_data_files(rows.value());
  ASSERT_TRUE(files.ok()) << files.error().display();
  ASSERT_EQ(files.value().size(), 3u);
  std::string uuid;
  for (size_t i = 0; i < 3; ++i) {
    std::string path = files.value()[i].file_path;
    std::string name = path.substr(path.find_last_of('/') + 1);
    // The prefix is 11 characters: "vayl-" is 5, the zero-padded counter 5 and the closing dash 1.
    // The counter runs across partitions within one call rather than restarting in each.
    EXPECT_EQ(name.substr(0, 11), fmt::format("vayl-{:05}-", i)) << name;
    // Despite its name, uuid holds everything after the prefix, including any file extension. The
    // files of one call must agree on that whole tail.
    if (i == 0) uuid = name.substr(11);
    EXPECT_EQ(name.substr(11), uuid);
  }
  EXPECT_NE(files.value()[0].file_path.find("/data/ts_day=2024-03-18/"), std::string::npos) << files.value()[0].file_path;
  // These are rows 1 and 3, which were not adjacent in the batch, so rows are grouped by partition
  // and not cut at each change of day.
  EXPECT_EQ(files.value()[0].record_count, 2);
  auto committed = table.value().append(files.value());
  ASSERT_TRUE(committed.ok()) << committed.error().display();
  auto live = committed.value().live_data_files();
  ASSERT_TRUE(live.ok()) << live.error().display();
  ASSERT_EQ(live.value().size(), 3u);
  // A day partition value is an int32 count of days since 1970-01-01, here 19800 + 1. Reading it
  // at index 1 also relies on the manifest keeping the order in which the files were appended.
  EXPECT_EQ(live.value()[1].partition[0], std::optional<Literal>(Literal{int32_t(19801)}));
  // A second call draws another UUID and counts from 00000 again.
  auto again = table.value().write_data_files(rows.value());
  std::string path = again.value()[0].file_path;
  EXPECT_NE(path.find("vayl-00000-"), std::string::npos);
  EXPECT_EQ(path.find(uuid), std::string::npos);
}

TEST(IcebergTable, RacingAppendsAllLandAndALosingOverwriteNamesTheConflict) {
  Fixture f;
  auto rows = batch({0}, {"x"});
  auto table = Table::create(f.store, options_of(rows));
  ASSERT_TRUE(table.ok());
  constexpr int kThreads = 4, kAppends = 5;
  std::vector<std::thread> threads;
  // One slot per thread, sized before any thread starts. Each thread writes only its own slot, so
  // no lock is needed, and the main thread reads them after the joins.
  std::vector<std::string> errors(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // The loop variable t is captured by value because it changes while threads run. The rest is
    // captured by reference, which holds because the threads are joined before those locals go out
    // of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kAppends; ++i) {
        // Another thread may commit between this load and the append below. The append must then
        // move onto the newer version by itself, as this loop has no retry of its own.
        auto latest = Table::load_latest(f.store);
        // Ids are unique across threads: thread 2 in round 3 writes 203, and with five rounds the
        // ranges cannot overlap. A lost or doubled append therefore shows up in the final
        // comparison.
        auto files = latest.value()->write_data_files(batch({t * 100 + i}, {"r"}));
        auto done = latest.value()->append(files.value());
        if (!done.ok()) errors[t] = done.error().display();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  auto latest = Table::load_latest(f.store);
  // Each of the 4 * 5 = 20 appends must leave its own snapshot. If one commit replaced another,
  // the count would fall short.
  EXPECT_EQ(latest.value()->metadata().snapshots.size(), size_t(kThreads * kAppends));
  std::multiset<int64_t> want;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kAppends; ++i) want.insert(t * 100 + i);
  }
  EXPECT_EQ(scanned_ids(*latest.value()), want);

  // An overwrite that loses its version is not retried: the error names the conflict.
  auto stale = table.value().overwrite({});
  ASSERT_FALSE(stale.ok());
  EXPECT_NE(stale.error().display().find("iceberg commit conflict: metadata version 1 of"), std::string::npos)
      << stale.error().display();
}

TEST(IcebergTable, RecreatedTableNumbersAboveTheOldMetadata) {
  Fixture f;
  auto rows = batch({1}, {"a"});
  auto first = Table::create(f.store, options_of(rows));
  auto appended = first.value().append(first.value().write_data_files(rows).value());
  ASSERT_TRUE(appended.ok());
  auto again = Table::create(f.store, options_of(rows));
  ASSERT_TRUE(again.ok()) << again.error().display();
  // The old table left versions 0 and 1 in the store, so the new one starts at 2. Starting again
  // at 0 would clash with the old file, and load_latest would go on finding the old table.
  EXPECT_EQ(again.value().version(), 2);
  auto latest = Table::load_latest(f.store);
  EXPECT_EQ(latest.value()->metadata().table_uuid, again.value().metadata().table_uuid);
  // The new metadata has no snapshot, so the rows appended to the old table are not visible
  // through it.
  EXPECT_TRUE(scanned_ids(*latest.value()).empty());
}

TEST(IcebergTable, AnAppendDoesNotRetryOntoAChangedSchemaAndKeepsAVersionHint) {
  Fixture f;
  auto rows = batch({1}, {"a"});
  auto table = Table::create(f.store, options_of(rows));
  // The hint is put in place before the append, so the test covers the update of an existing hint
  // from 0 to 1.
  ASSERT_TRUE(f.store->put(std::string(kVersionHintKey), "0").ok());
  auto files = table.value().write_data_files(rows);
  auto appended = table.value().append(files.value());
  ASSERT_TRUE(appended.ok());
  EXPECT_EQ(f.store->get(std::string(kVersionHintKey)).value(), std::optional<std::string>("1"));

  // Another writer re-creates the table with another schema; a stale append must not land on it.
  tables::Schema other({tables::Field{"id", DataType::int64(), false, std::nullopt, ""}});
  auto recreated = Table::create(f.store, CreateTableOptions{schema_of_fields(other).value(), {}, {}});
  ASSERT_TRUE(recreated.ok());
  // This handle is at version 1 and the re-created table took version 2, so the append loses its
  // version. On looking at the newer table it finds a schema without the name column and gives up
  // instead of retrying.
  auto stale = appended.value().append(files.value());
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().display(), "iceberg commit conflict: the table at " + f.store->root_location() +
                                         " changed its schema or partition spec");
}

TEST(IcebergTable, ScanRefusesAnUnknownColumnAndWriteAMissingOne) {
  Fixture f;
  auto rows = batch({1}, {"a"});
  auto table = Table::create(f.store, options_of(rows));
  auto scan = table.value().scan({"nope"});
  ASSERT_FALSE(scan.ok());
  EXPECT_EQ(scan.error().display(), "column nope is not in the table schema");
  tables::Schema s({tables::Field{"id", DataType::int64(), true, std::nullopt, ""}});
  // A batch that lacks a table column is an error; the column is not filled with nulls.
  auto only_id = tables::RecordBatch::make(s, {longs({1})}, 1);
  auto write = table.value().write_data_files(only_id.value());
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error().display(), "the batch has no column name");

  // A snapshot with a delete manifest is refused rather than read without its deletes.
  auto appended = table.value().append(table.value().write_data_files(rows).value());
  const Snapshot* snap = appended.value().metadata().current_snapshot();
  // The snapshot records a full location, while the store works with keys relative to its root, so
  // the path is converted first.
  std::string list_key = *f.store->key_of(snap->manifest_list);
  auto manifests = read_manifest_list(*f.store, list_key).value();
  // In an Iceberg manifest list, content 0 marks a data manifest and 1 a delete manifest. Only the
  // mark changes here; the manifest still lists the same data file.
  manifests[0].content = 1;
  // Writing back under the same key lets the existing snapshot pick up the altered list, with no
  // new commit needed.
  ASSERT_TRUE(write_manifest_list(*f.store, list_key, manifests, snap->snapshot_id, {}, snap->sequence_number).ok());
  auto refused = appended.value().scan({"id"});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().display().find("holds delete files"), std::string::npos) << refused.error().display();
}

TEST(IcebergTable, FilesRollAtTheTargetSize) {
  Fixture f;
  auto rows = batch({1, 2, 3, 4, 5}, {"a", "b", "c", "d", "e"});
  auto table = Table::create(f.store, options_of(rows));
  WriteOptions options;
  options.target_file_size = 1;  // every row group fills a file
  // Five rows in groups of two give groups of 2, 2 and 1. A file is closed only after a whole row
  // group, so the one-byte target yields one file per group, not one per row.
  options.parquet.row_group_size = 2;
  auto files = table.value().write_data_files(rows, options);
  ASSERT_TRUE(files.ok()) << files.error().display();
  std::vector<int64_t> counts;
  for (const DataFile& d : files.value()) counts.push_back(d.record_count);
  EXPECT_EQ(counts, (std::vector<int64_t>{2, 2, 1}));
  EXPECT_NE(files.value()[2].file_path.find("vayl-00002-"), std::string::npos);
  auto committed = table.value().append(files.value());
  EXPECT_EQ(scanned_ids(committed.value()), (std::multiset<int64_t>{1, 2, 3, 4, 5}));
}

TEST(IcebergTable, DataFileStatisticsInTheSingleValueForm) {
  Fixture f;
  tables::Schema s({tables::Field{"id", DataType::int64(), true, std::nullopt, ""},
                    tables::Field{"name", DataType::text(), true, std::nullopt, ""},
                    tables::Field{"x", DataType::float64(), true, std::nullopt, ""}});
  ColumnBuilder id(DataType::int64()), name(DataType::text()), x(DataType::float64());
  id.append_value<int64_t>(-3);
  id.append_value<int64_t>(40);
  id.append_null();
  name.append_text("abcdefghijklmnopqrstuvwxyz");  // 26 code points: bounds keep 16
  name.append_text("\xc3\xa9");
  name.append_null();
  x.append_value<double>(std::nan(""));
  x.append_value<double>(1.5);
  x.append_value<double>(-0.5);
  auto rows = tables::RecordBatch::make(s, {id.finish(), name.finish(), x.finish()}, 3);
  auto table = Table::create(f.store, options_of(rows.value()));
  auto files = table.value().write_data_files(rows.value());
  ASSERT_TRUE(files.ok()) << files.error().display();
  const DataFile& d = files.value()[0];
  EXPECT_EQ(d.record_count, 3);
  // Value counts include nulls and NaNs, so each column shows all 3 rows. The keys are field ids.
  EXPECT_EQ(d.value_counts, (std::map<int32_t, int64_t>{{1, 3}, {2, 3}, {3, 3}}));
  // Column 3 has no nulls yet keeps an entry of 0, whereas the NaN counts below list the float
  // column alone.
  EXPECT_EQ(d.null_value_counts, (std::map<int32_t, int64_t>{{1, 1}, {2, 1}, {3, 0}}));
  EXPECT_EQ(d.nan_value_counts, (std::map<int32_t, int64_t>{{3, 1}}));
  EXPECT_EQ(d.lower_bounds.at(1), literal_bytes(Literal{int64_t(-3)}, Type::of(TypeId::Long)));
  EXPECT_EQ(d.upper_bounds.at(1), literal_bytes(Literal{int64_t(40)}, Type::of(TypeId::Long)));
  // Cutting a string to its first 16 characters can only make it sort earlier, so the cut value is
  // still a valid lower bound.
  EXPECT_EQ(d.lower_bounds.at(2), "abcdefghijklmnop");
  // The UTF-8 lead byte 0xC3 sorts above "a" (0x61), so the accented letter is the maximum. At one
  // code point it is under the limit and is kept whole.
  EXPECT_EQ(d.upper_bounds.at(2), "\xc3\xa9");
  // NaN has no place in the ordering and is left out of the bounds, which leaves -0.5 and 1.5.
  EXPECT_EQ(d.lower_bounds.at(3), literal_bytes(Literal{-0.5}, Type::of(TypeId::Double)));
  EXPECT_EQ(d.upper_bounds.at(3), literal_bytes(Literal{1.5}, Type::of(TypeId::Double)));
  // The committed manifest gives the same statistics back.
  auto committed = table.value().append(files.value());
  auto live = committed.value().live_data_files();
  ASSERT_TRUE(live.ok()) << live.error().display();
  EXPECT_EQ(live.value()[0].lower_bounds, d.lower_bounds);
  EXPECT_EQ(live.value()[0].upper_bounds, d.upper_bounds);
  EXPECT_EQ(live.value()[0].null_value_counts, d.null_value_counts);
  EXPECT_EQ(live.value()[0].file_size_in_bytes, d.file_size_in_bytes);
  // An upper bound cannot simply be cut, as "abcdefghijklmnop" sorts below the full string. The
  // last kept character is raised from p to q instead. It is called directly because the column
  // above has a short maximum that needs no cut.
  auto upper = parquet::truncate_text_upper("abcdefghijklmnopqrstuvwxyz", 16);
  EXPECT_EQ(upper, "abcdefghijklmnoq");
}

TEST(IcebergCatalog, RegistersCreatesAndDropsOnlyTheMapping) {
  Fixture f;
  auto rows = batch({1}, {"a"});
  InMemoryCatalog catalog("vayl_iceberg");
  TableIdent ident{"vayl", "t"};
  EXPECT_FALSE(catalog.namespace_exists("vayl"));
  auto no_ns = catalog.create_table(ident, f.store, options_of(rows));
  ASSERT_FALSE(no_ns.ok());
  EXPECT_EQ(no_ns.error().display(), "namespace vayl does not exist");
  ASSERT_TRUE(catalog.create_namespace("vayl").ok());
  auto created = catalog.create_table(ident, f.store, options_of(rows));
  ASSERT_TRUE(created.ok());
  ASSERT_TRUE(catalog.drop_table(ident).ok());
  EXPECT_FALSE(catalog.table_exists(ident));
  // Dropping removed only the catalog's entry. The metadata is still in the store, so its key can
  // be found and registered again.
  auto key = latest_metadata_key(*f.store);
  ASSERT_TRUE(key.ok() && key.value());
  auto registered = catalog.register_table(ident, f.store, *key.value());
  ASSERT_TRUE(registered.ok()) << registered.error().display();
  // The same UUID shows that registering loaded the existing table and did not create a new one.
  EXPECT_EQ(registered.value().metadata().table_uuid, created.value().metadata().table_uuid);
  EXPECT_EQ(catalog.load_table({"vayl", "other"}).error().display(), "table vayl.other does not exist");
}

}  // namespace
}  // namespace vayl::iceberg

namespace vayl::iceberg {
namespace {

// What a catalog holding the metadata does with a prepared commit: checks its requirements
// against the table it holds and applies the snapshot.
std::vector<std::string> actions_of(const PreparedCommit& c) {
  // Returns the action names in the order they stand in the JSON array, so callers check the order
  // of the updates as well as their presence.
  auto doc = json::parse_document(c.updates_json(), {});
  EXPECT_TRUE(doc.ok());
  std::vector<std::string> out;
  // The dereference needs each update to have an action string. The text is copied into out, so
  // the result does not depend on the parsed document.
  for (const json::Node& u : doc.value().root().elements()) out.emplace_back(*u.member_string("action"));
  return out;
}

TEST(IcebergTableCatalogCommit, PreparedAppendWritesNoMetadataFileAndCarriesRequirements) {
  Fixture f;
  auto rows = batch({1, 2}, {"a", "b"});
  auto created = Table::create(f.store, options_of(rows));
  ASSERT_TRUE(created.ok());
  auto files = created.value().write_data_files(rows);
  // The flag chooses the kind of commit: false appends, true replaces the live files as an
  // overwrite.
  auto prepared = created.value().prepare_commit(files.value(), false);
  ASSERT_TRUE(prepared.ok()) << prepared.error().display();
  // Still one metadata file: the catalog publishes the commit, not the table code.
  EXPECT_EQ(Table::load_latest(f.store).value()->version(), 0);
  // The base table has no snapshot yet, so the commit requires that main does not exist, written
  // as a null snapshot id. The UUID check ties the commit to this table and not to another one at
  // the same place.
  EXPECT_EQ(prepared.value().requirements_json(),
            fmt::format(R"([{{"type":"assert-table-uuid","uuid":"{}"}},)"
                        R"({{"type":"assert-ref-snapshot-id","ref":"main","snapshot-id":null}}])",
                        created.value().metadata().table_uuid));
  EXPECT_EQ(actions_of(prepared.value()), (std::vector<std::string>{"add-snapshot", "set-snapshot-ref"}));
  const Snapshot& snap = prepared.value().snapshot;
  EXPECT_EQ(prepared.value().metadata.current_snapshot_id, snap.snapshot_id);
  EXPECT_FALSE(snap.parent_snapshot_id);
  EXPECT_EQ(snap.summary_value("total-records"), "2");

  // The metadata the catalog would hold reads back and scans the rows.
  auto reread = read_table_metadata(write_table_metadata(prepared.value().metadata));
  ASSERT_TRUE(reread.ok()) << reread.error().display();
  // The version is parsed from the file name, so "00007-x" gives 7. The metadata location lies
  // outside the store, but the data files are still read through the store passed in.
  Table held = Table::from_metadata(f.store, reread.value(), "file:///elsewhere/00007-x.metadata.json");
  EXPECT_EQ(held.version(), 7);
  EXPECT_EQ(scanned_ids(held), (std::multiset<int64_t>{1, 2}));
  // Now there is a current snapshot, so the requirement names its id where the first commit had
  // null.
  auto next = held.prepare_commit(held.write_data_files(batch({3}, {"c"})).value(), false);
  EXPECT_NE(next.value().requirements_json().find(fmt::format(R"("snapshot-id":{})", snap.snapshot_id)),
            std::string::npos);
}

TEST(IcebergTableCatalogCommit, RetryOnFreshTableKeepsTheSnapshotAndRefusesAChangedSchema) {
  Fixture f;
  auto rows = batch({1}, {"a"});
  Table base = Table::create(f.store, options_of(rows)).value();
  auto mine = base.write_data_files(batch({1}, {"a"})).value();
  // Both commits are prepared from the same empty base, so neither has a parent and only one of
  // them can be published as it stands.
  PreparedCommit first = base.prepare_commit(mine, false).value();
  // Another writer's append is what the catalog holds now.
  PreparedCommit theirs = base.prepare_commit(base.write_data_files(batch({2}, {"b"})).value(), false).value();
  Table fresh = Table::from_metadata(f.store, theirs.metadata, "");
  auto again = base.prepare_commit_on(fresh, first, mine);
  ASSERT_TRUE(again.ok()) << again.error().display();
  // The retry keeps the snapshot id from the first attempt and changes what depends on the base:
  // the parent and the snapshot that main is required to point at.
  EXPECT_EQ(again.value().snapshot.snapshot_id, first.snapshot.snapshot_id);
  EXPECT_EQ(again.value().snapshot.parent_snapshot_id, theirs.snapshot.snapshot_id);
  EXPECT_EQ(again.value().base_snapshot_id, theirs.snapshot.snapshot_id);
  // Row 2 comes from the other writer and row 1 from this one, so the rebuilt snapshot carries the
  // other append forward.
  EXPECT_EQ(scanned_ids(Table::from_metadata(f.store, again.value().metadata, "")),
            (std::multiset<int64_t>{1, 2}));

  TableMetadata changed = theirs.metadata;
  // Only the column's name differs, while its field id and type stay the same. That is already
  // enough to refuse the retry.
  changed.schemas[0].fields[1].name = "label";
  auto refused = base.prepare_commit_on(Table::from_metadata(f.store, changed, ""), first, mine);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), fmt::format("iceberg commit conflict: the table at {} changed its schema or "
                                                   "partition spec",
                                                   f.store->root_location()));
}

TEST(IcebergTableCatalogCommit, OverwriteDraftReplacesSchemaSpecAndEveryLiveFile) {
  Fixture f;
  auto rows = batch({1, 2}, {"a", "b"});
  Table base = Table::create(f.store, options_of(rows)).value();
  // The shared starting point holds one live file with two rows, which is why each case below
  // deletes exactly one file.
  Table held = Table::from_metadata(f.store, base.prepare_commit(base.write_data_files(rows).value(), false)
                                                 .value()
                                                 .metadata,
                                    "");
  struct Case {
    const char* what;
    bool renumber;                               // new field ids
    std::vector<UnboundPartitionField> spec;     // the new default spec
    std::vector<std::string> actions;
  };
  // Updates appear only for what really changes, and the schema or spec comes before the snapshot,
  // which refers to the schema by id.
  const Case cases[] = {
      {"same schema and spec", false, {}, {"add-snapshot", "set-snapshot-ref"}},
      {"new spec", false, {{"name", Transform::of(TransformKind::Identity), ""}},
       {"add-spec", "set-default-spec", "add-snapshot", "set-snapshot-ref"}},
      {"new ids", true, {}, {"add-schema", "set-current-schema", "add-snapshot", "set-snapshot-ref"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy, so renumbering leaves held as it was and each case starts from the same table.
    Schema schema = held.metadata().current_schema();
    if (c.renumber) {
      // Ids 1 and 2 become 11 and 12 with names and types unchanged, so the new ids alone must
      // count as a new schema.
      for (NestedField& field : schema.fields) field.id += 10;
    }
    auto draft = held.with_schema_and_spec(schema, c.spec);
    ASSERT_TRUE(draft.ok()) << draft.error().display();
    // Files must be written through the draft, not through held, so that they carry the new field
    // ids and land in directories of the new spec.
    auto files = draft.value().write_data_files(batch({7}, {"x"}));
    ASSERT_TRUE(files.ok()) << files.error().display();
    if (!c.spec.empty()) {
      EXPECT_NE(files.value()[0].file_path.find("/data/name=x/"), std::string::npos);
    }
    auto prepared = draft.value().prepare_commit(files.value(), true);
    ASSERT_TRUE(prepared.ok()) << prepared.error().display();
    EXPECT_EQ(actions_of(prepared.value()), c.actions);
    const PreparedCommit& p = prepared.value();
    EXPECT_EQ(p.snapshot.summary_value("deleted-data-files"), "1");
    EXPECT_EQ(p.snapshot.schema_id, p.metadata.current_schema_id);
    // Replaced schemas and specs stay in the metadata beside the new ones, so a change gives 2
    // entries and an unchanged one leaves 1.
    EXPECT_EQ(p.metadata.schemas.size(), c.renumber ? 2u : 1u);
    EXPECT_EQ(p.metadata.partition_specs.size(), c.spec.empty() ? 1u : 2u);
    auto reread = read_table_metadata(write_table_metadata(p.metadata));
    ASSERT_TRUE(reread.ok()) << reread.error().display();
    // Only row 7 may remain: the old file's rows 1 and 2 must be gone even when the schema or the
    // spec has changed.
    EXPECT_EQ(scanned_ids(Table::from_metadata(f.store, reread.value(), "")), (std::multiset<int64_t>{7}));
  }
}

}  // namespace
}  // namespace vayl::iceberg
