// The data-file writer shared by the table formats: files roll at the target size in whole row
// groups, rows of several write calls share the open file, each closed file reads back with
// every row in order and a size that is the object's, and a failing store ends the writer
// without leaving an object.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "lib/base/temp_dir.h"
#include "lib/formats/parquet/reader.h"
#include "lib/frame/column.h"
#include "lib/tables/common/data_file_writer.h"
#include "tests/lib/tables/iceberg/local_dir_store.h"

namespace vayl::tables {
namespace {

namespace fs = std::filesystem;

frame::Frame ids(int64_t first, int64_t count) {
  std::vector<std::optional<int64_t>> v;
  std::vector<std::optional<std::string>> s;
  for (int64_t k = first; k < first + count; ++k) {
    v.push_back(k);
    s.push_back("row-" + std::to_string(k));
  }
  frame::Frame f;
  EXPECT_TRUE(f.add_column("id", frame::make_int64_column(v)).ok());
  EXPECT_TRUE(f.add_column("s", frame::make_text_column(s)).ok());
  return f;
}

TEST(DataFileWriter, RollsInWholeRowGroupsAndReadsBack) {
  struct Case {
    std::string what;
    std::vector<int64_t> calls;  // rows per write call
    int64_t row_group;
    int64_t target;
    std::vector<int64_t> files;  // rows per file
  };
  const std::vector<Case> cases = {
      {"a tiny target: one row group per file", {5}, 2, 1, {2, 2, 1}},
      {"a large target: one file of every call's rows", {5, 3, 4}, 2, int64_t(1) << 30, {12}},
      {"rows of later calls join the open file", {1, 1, 1}, 4, int64_t(1) << 30, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir = TempDir::create("data-files-").value();
    auto store = testing::LocalDirStore::make(dir.path() / "t");
    parquet::WriterOptions options;
    options.row_group_size = c.row_group;
    int n = 0;
    DataFileWriter writer(store, options, c.target, [&] { return "data/f" + std::to_string(n++) + ".parquet"; });
    std::vector<WrittenDataFile> closed;
    int64_t first = 0;
    for (int64_t rows : c.calls) {
      ASSERT_TRUE(writer.write(ids(first, rows), closed).ok());
      first += rows;
    }
    ASSERT_TRUE(writer.close(closed).ok());
    EXPECT_FALSE(writer.has_open_file());
    std::vector<int64_t> counts;
    int64_t next = 0;
    for (size_t i = 0; i < closed.size(); ++i) {
      const WrittenDataFile& f = closed[i];
      EXPECT_EQ(f.key, "data/f" + std::to_string(i) + ".parquet");
      counts.push_back(f.file.num_rows);
      auto head = store->head(f.key);
      ASSERT_TRUE(head.ok() && head->has_value());
      EXPECT_EQ(int64_t((*head)->size), f.file.file_size);
      // The column chunk sizes are the footer's and lie within the file.
      auto reader = parquet::ParquetReader::open(dir.path() / "t" / f.key);
      ASSERT_TRUE(reader.ok()) << reader.error().display();
      ASSERT_EQ(f.file.columns.size(), 2u);
      for (size_t col = 0; col < 2; ++col) {
        int64_t footer = 0;
        for (const auto& rg : (*reader)->metadata().row_groups) footer += rg.columns[col].meta_data->total_compressed_size;
        EXPECT_EQ(f.file.columns[col].compressed_size, footer);
        EXPECT_GT(footer, 0);
      }
      auto frame = (*reader)->read();
      ASSERT_TRUE(frame.ok());
      for (int64_t r = 0; r < frame->num_rows(); ++r) EXPECT_EQ(frame->column(0).value<int64_t>(r), next++);
    }
    EXPECT_EQ(counts, c.files);
    EXPECT_EQ(next, first);
  }
}

// Rows written in pieces around a mark: a rollback to it takes back every row after it, from the
// file open at the mark (cut back, also once it has filled up and been kept open), from files
// begun since (never put, or removed) and from the rows still waiting; the caller removes the
// files handed over after the mark. What is closed at the end holds exactly the rows kept, in
// order, and the store holds nothing else.
TEST(DataFileWriter, RollbackTakesBackEveryRowAfterTheMark) {
  struct Case {
    std::string what;
    int64_t target;
    std::vector<int64_t> kept, dropped, after;  // rows per write call: before the mark, rolled back, after
  };
  const std::vector<Case> cases = {
      {"rows still waiting", int64_t(1) << 30, {3}, {4}, {2}},
      {"the open file cut back", int64_t(1) << 30, {10, 10}, {12, 10}, {5}},
      {"a file per row group, files after the mark removed", 1, {10, 10}, {20}, {3}},
      {"the file open at the mark fills up", 1500, {16}, {40, 40}, {7}},
      {"nothing before the mark", 1500, {}, {40, 30}, {4}},
      {"nothing after the rollback", 1, {20}, {20}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir = TempDir::create("data-files-").value();
    auto store = testing::LocalDirStore::make(dir.path() / "t");
    parquet::WriterOptions options;
    options.row_group_size = 2;
    int n = 0;
    DataFileWriter writer(store, options, c.target, [&] { return "data/f" + std::to_string(n++) + ".parquet"; });
    std::vector<WrittenDataFile> closed;
    int64_t first = 0;
    std::vector<int64_t> want;
    auto write = [&](const std::vector<int64_t>& calls, bool kept) {
      for (int64_t rows : calls) {
        ASSERT_TRUE(writer.write(ids(first, rows), closed).ok());
        for (int64_t k = first; k < first + rows; ++k) {
          if (kept) want.push_back(k);
        }
        first += rows;
      }
    };
    write(c.kept, true);
    auto mark = writer.mark(closed);
    ASSERT_TRUE(mark.ok()) << mark.error().display();
    const size_t handed = closed.size();
    write(c.dropped, false);
    Status back = writer.rollback_to(*mark);
    ASSERT_TRUE(back.ok()) << back.error().display();
    for (size_t i = handed; i < closed.size(); ++i) ASSERT_TRUE(store->remove(closed[i].key).ok());
    closed.resize(handed);
    write(c.after, true);
    ASSERT_TRUE(writer.close(closed).ok());
    std::vector<int64_t> got;
    std::set<std::string> keys;
    for (const WrittenDataFile& f : closed) {
      keys.insert(f.key);
      auto reader = parquet::ParquetReader::open(dir.path() / "t" / f.key);
      ASSERT_TRUE(reader.ok()) << reader.error().display();
      auto frame = (*reader)->read();
      ASSERT_TRUE(frame.ok());
      EXPECT_EQ(frame->num_rows(), f.file.num_rows);
      for (int64_t r = 0; r < frame->num_rows(); ++r) got.push_back(frame->column(0).value<int64_t>(r));
      EXPECT_EQ(int64_t(fs::file_size(dir.path() / "t" / f.key)), f.file.file_size);
    }
    EXPECT_EQ(got, want);
    std::set<std::string> stored;
    if (fs::exists(dir.path() / "t")) {
      for (const auto& e : fs::recursive_directory_iterator(dir.path() / "t")) {
        if (e.is_regular_file()) stored.insert(fs::relative(e.path(), dir.path() / "t").string());
      }
    }
    EXPECT_EQ(stored, keys);
  }
}

// A store over a local directory whose puts fail (a full disk, a refused upload).
class RefusingStore final : public ObjectStore {
 public:
  explicit RefusingStore(std::shared_ptr<ObjectStore> inner) : inner_(std::move(inner)) {}
  std::string root_location() const override { return inner_->root_location(); }
  std::string location(std::string_view key) const override { return inner_->location(key); }
  std::optional<std::string> key_of(std::string_view location) const override { return inner_->key_of(location); }
  Result<std::optional<std::string>> get(std::string_view key) const override { return inner_->get(key); }
  Result<std::string> get_range(std::string_view key, std::uint64_t offset, std::uint64_t length) const override {
    return inner_->get_range(key, offset, length);
  }
  Result<std::shared_ptr<ByteSource>> open_source(std::string_view key) const override {
    return inner_->open_source(key);
  }
  Result<std::optional<ObjectHead>> head(std::string_view key) const override { return inner_->head(key); }
  Status put(std::string_view, std::string_view) const override { return Error::message("disk full"); }
  Status put_file(std::string_view, const std::filesystem::path&) const override {
    return Error::message("disk full");
  }
  Result<std::optional<std::string>> put_if_absent(std::string_view, std::string_view) const override {
    return Error::message("disk full");
  }
  Result<std::optional<std::string>> put_if_match(std::string_view, std::string_view,
                                                  std::string_view) const override {
    return Error::message("disk full");
  }
  Result<std::vector<ObjectListing>> list(std::string_view prefix) const override { return inner_->list(prefix); }
  Status remove(std::string_view key) const override { return inner_->remove(key); }

 private:
  std::shared_ptr<ObjectStore> inner_;
};

// The store's error ends the writer: it is returned, later calls fail, nothing appears.
TEST(DataFileWriter, AStoreErrorEndsTheWriter) {
  TempDir dir = TempDir::create("data-files-").value();
  auto store = std::make_shared<RefusingStore>(testing::LocalDirStore::make(dir.path() / "t"));
  parquet::WriterOptions options;
  options.row_group_size = 2;
  DataFileWriter writer(store, options, 1, [] { return std::string("data/a.parquet"); });
  std::vector<WrittenDataFile> closed;
  // Rows short of a few row groups wait: the error comes with the first put, at the latest at close.
  Status st = writer.write(ids(0, 3), closed);
  if (st.ok()) st = writer.close(closed);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().display(), "disk full");
  EXPECT_FALSE(writer.write(ids(3, 3), closed).ok());
  EXPECT_FALSE(writer.close(closed).ok());
  EXPECT_TRUE(closed.empty());
  EXPECT_FALSE(*store->head("data/a.parquet"));
}

}  // namespace
}  // namespace vayl::tables
