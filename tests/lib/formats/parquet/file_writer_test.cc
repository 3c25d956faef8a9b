#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "lib/base/file.h"
#include "lib/base/parallel.h"
#include "lib/base/temp_dir.h"
#include "lib/formats/parquet/reader.h"
#include "lib/formats/parquet/writer.h"
#include "lib/frame/compute.h"

namespace vayl::parquet {
namespace {

using frame::Column;
using frame::ColumnBuilder;
using frame::DataType;
using frame::Frame;

// Columns id (int64, no nulls), s (text, every fourth row null), x (float64).
Frame sample(int64_t rows) {
  ColumnBuilder id(DataType::int64(), rows), s(DataType::text(), rows), x(DataType::float64(), rows);
  for (int64_t i = 0; i < rows; ++i) {
    id.append_value<int64_t>(i);
    if (i % 4 == 3) s.append_null();
    else s.append_text("v" + std::to_string(i % 10));
    x.append_value<double>(double(i) / 2);
  }
  return Frame({"id", "s", "x"}, {id.finish(), s.finish(), x.finish()});
}

void expect_same(const Frame& a, const Frame& b) {
  ASSERT_EQ(a.names(), b.names());
  ASSERT_EQ(a.num_rows(), b.num_rows());
  for (size_t c = 0; c < a.num_columns(); ++c) {
    for (int64_t i = 0; i < a.num_rows(); ++i) {
      ASSERT_TRUE(frame::values_equal(a.column(c), i, b.column(c), i)) << a.name(c) << " row " << i;
    }
  }
}

// Row ranges written one call after another become row groups of one file, with the results
// the footer holds.
TEST(ParquetFileWriter, StreamsRowGroupsAndReturnsWhatItWrote) {
  Frame f = sample(1000);
  std::vector<uint8_t> bytes;
  WriterOptions o;
  o.row_group_size = 300;
  o.columns = {{7, true}, {8, false}, {std::nullopt, false}};
  o.key_value_metadata = {{"k2", "second"}, {"k1", "first"}};
  auto w = ParquetFileWriter::open(std::make_unique<BufferSink>(bytes), f, o);
  ASSERT_TRUE(w.ok()) << w.error().display();
  ASSERT_TRUE((*w)->write(f, 0, 100).ok());  // one group
  ASSERT_TRUE((*w)->write(f, 100, 0).ok());  // nothing
  ASSERT_TRUE((*w)->write(f, 100, 900).ok());  // three groups: 300, 300, 300
  EXPECT_EQ((*w)->num_rows(), 1000);
  auto done = (*w)->close();
  ASSERT_TRUE(done.ok()) << done.error().display();
  EXPECT_EQ(done->num_rows, 1000);
  EXPECT_EQ(done->file_size, int64_t(bytes.size()));
  EXPECT_EQ(done->num_row_groups, 4);
  ASSERT_EQ(done->columns.size(), 3u);
  EXPECT_EQ(done->columns[0].field_id, 7);
  EXPECT_EQ(done->columns[2].field_id, std::nullopt);
  EXPECT_EQ(done->columns[0].statistics.min, StatValue(int64_t(0)));
  EXPECT_EQ(done->columns[0].statistics.max, StatValue(int64_t(999)));
  EXPECT_EQ(done->columns[1].statistics.null_count, 250);
  EXPECT_EQ(done->columns[1].statistics.min, StatValue(StatText{"v0"}));
  EXPECT_EQ(done->columns[1].statistics.max, StatValue(StatText{"v9"}));
  EXPECT_EQ(done->columns[2].statistics.nan_count, 0);
  EXPECT_EQ(done->columns[2].statistics.max, StatValue(499.5));

  auto shared = std::make_shared<const std::vector<uint8_t>>(bytes);
  auto r = ParquetReader::open(memory_source(shared));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ((*r)->num_row_groups(), 4);
  EXPECT_EQ((*r)->field_ids(), (std::vector<std::optional<int32_t>>{7, 8, std::nullopt}));
  EXPECT_EQ((*r)->metadata().schema[1].repetition, Repetition::Required);
  ASSERT_EQ((*r)->metadata().key_value_metadata.size(), 2u);
  EXPECT_EQ((*r)->metadata().key_value_metadata[0].key, "k2");
  EXPECT_EQ((*r)->metadata().key_value_metadata[1].value, "first");
  // The reader's view of the footer is the writer's result.
  auto stats = (*r)->column_statistics();
  for (size_t c = 0; c < 3; ++c) {
    ASSERT_TRUE(stats[c].has_value());
    EXPECT_EQ(stats[c]->min, done->columns[c].statistics.min) << c;
    EXPECT_EQ(stats[c]->max, done->columns[c].statistics.max) << c;
    EXPECT_EQ(stats[c]->null_count, done->columns[c].statistics.null_count) << c;
  }
  auto back = (*r)->read();
  ASSERT_TRUE(back.ok()) << back.error().display();
  expect_same(*back, f);
}

// The min and max of text and binary chunks are those of unsigned byte order, whatever decides
// it: a byte past the first eight, the length of a value that is a prefix of another, bytes of
// 0x80 and above, zero bytes, empty values.
TEST(ParquetFileWriter, ByteArrayBoundsFollowUnsignedByteOrder) {
  using namespace std::string_literals;
  const std::vector<std::vector<std::string>> cases = {
      {"abcdefgh-2", "abcdefgh-10", "abcdefgh-1", "abcdefgh-3"},
      {"abcdefgh", "abcdefg", "abcdefghi", "abcdefgh\0"s},
      {"ab", "a", "abc", "", "b"},
      {"\xc3\xa9t\xc3\xa9", "zz", "\xe2\x82\xac", "\x7f"},
      {"same", "same", "same"},
      {"\0\0"s, "\0"s, "\0\0\0\0\0\0\0\0\x01"s, "\0\0\0\0\0\0\0\0"s},
      {"9f86d081884c7d65", "9f86d081884c7d659a2f", "2c26b46b68ffc68f", "fcde2b2edba56bf4", "2c26b46b68ffc68e"},
  };
  for (bool binary : {false, true}) {
    for (const auto& values : cases) {
      SCOPED_TRACE(testing::PrintToString(values) + (binary ? " binary" : " text"));
      const DataType type = binary ? DataType::binary() : DataType::text();
      ColumnBuilder b(type, int64_t(values.size()) + 1);
      for (const auto& v : values) b.append_text(v);
      b.append_null();
      Frame f({"v"}, {b.finish()});
      std::vector<uint8_t> bytes;
      WriterOptions o;
      o.dictionary = false;
      auto w = ParquetFileWriter::open(std::make_unique<BufferSink>(bytes), f, o);
      ASSERT_TRUE(w.ok()) << w.error().display();
      ASSERT_TRUE((*w)->write(f, 0, f.num_rows()).ok());
      auto done = (*w)->close();
      ASSERT_TRUE(done.ok()) << done.error().display();
      // std::string orders its chars as unsigned bytes.
      const std::string lo = *std::min_element(values.begin(), values.end());
      const std::string hi = *std::max_element(values.begin(), values.end());
      const auto& stats = done->columns[0].statistics;
      EXPECT_EQ(stats.null_count, 1);
      if (binary) {
        EXPECT_EQ(stats.min, StatValue(StatBinary{lo}));
        EXPECT_EQ(stats.max, StatValue(StatBinary{hi}));
      } else {
        EXPECT_EQ(stats.min, StatValue(StatText{lo}));
        EXPECT_EQ(stats.max, StatValue(StatText{hi}));
      }
    }
  }
}

TEST(ParquetFileWriter, NullInARequiredColumnIsRefusedAndNothingIsWritten) {
  Frame f = sample(8);
  std::vector<uint8_t> bytes;
  WriterOptions o;
  o.columns = {{std::nullopt, false}, {std::nullopt, true}, {std::nullopt, false}};
  auto w = ParquetFileWriter::open(std::make_unique<BufferSink>(bytes), f, o);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->write(f, 0, 3).ok());  // rows 0..2 have no null
  size_t before = bytes.size();
  Status st = (*w)->write(f, 3, 5);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().display(), "parquet writer column \"s\" is required but holds a null (row 3)");
  EXPECT_EQ(bytes.size(), before);
  // The file goes on: the refused rows were never started.
  ASSERT_TRUE((*w)->close().ok());
  auto back = ParquetReader::open(memory_source(std::make_shared<const std::vector<uint8_t>>(bytes)));
  ASSERT_TRUE(back.ok());
  auto rows = (*back)->read();
  ASSERT_TRUE(rows.ok());
  expect_same(*rows, sample(3));
}

TEST(ParquetFileWriter, RefusesWhatDoesNotFit) {
  Frame f = sample(4);
  std::vector<uint8_t> bytes;
  struct Case {
    const char* what;
    WriterOptions options;
    std::string message;
  } open_cases[] = {
      {"too few column options", [] { WriterOptions o; o.columns.resize(2); return o; }(),
       "parquet writer has options for 2 columns but the file has 3"},
      {"truncation length", [] { WriterOptions o; o.statistics_truncate_length = 0; return o; }(),
       "parquet writer needs a positive statistics truncation length"},
  };
  for (auto& c : open_cases) {
    auto w = ParquetFileWriter::open(std::make_unique<BufferSink>(bytes), f, c.options);
    ASSERT_FALSE(w.ok()) << c.what;
    EXPECT_EQ(w.error().display(), c.message) << c.what;
  }
  auto w = ParquetFileWriter::open(std::make_unique<BufferSink>(bytes), f);
  ASSERT_TRUE(w.ok());
  Frame other({"id", "s", "x"}, {f.column(0), f.column(1), f.column(0)});
  Status st = (*w)->write(other);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().display(), "parquet writer column \"x\" is int64 but the file's is float64");
  EXPECT_FALSE((*w)->write(f, 3, 2).ok());
}

// A REQUIRED column of every kind of writer (fixed width, boolean, dictionary and plain byte
// arrays, fixed-length decimals) reads back as written.
TEST(ParquetFileWriter, RequiredColumnsOfEveryFamilyReadBack) {
  const int64_t rows = 3000;
  std::vector<DataType> types = {DataType::int32(), DataType::boolean(), DataType::text(), DataType::binary(),
                                 DataType::decimal(38, 4), DataType::float32()};
  std::vector<std::string> names;
  std::vector<Column> cols;
  for (size_t c = 0; c < types.size(); ++c) {
    ColumnBuilder b(types[c], rows);
    for (int64_t i = 0; i < rows; ++i) {
      switch (types[c].id) {
        case frame::TypeId::Int32: b.append_value<int32_t>(int32_t(i * 7919)); break;
        case frame::TypeId::Boolean: b.append_bool(i % 3 == 0); break;
        case frame::TypeId::Text: b.append_text("t" + std::to_string(i % 5)); break;
        case frame::TypeId::Binary: b.append_text(std::to_string(i * 31)); break;
        case frame::TypeId::Decimal: b.append_value<frame::int128>(frame::int128(i) * -1000003); break;
        default: b.append_value<float>(float(i) / 4); break;
      }
    }
    names.push_back("c" + std::to_string(c));
    cols.push_back(b.finish());
  }
  Frame f(names, cols);
  for (bool dictionary : {true, false}) {
    WriterOptions o;
    o.dictionary = dictionary;
    o.row_group_size = 1000;
    o.data_page_size = 1024;
    o.columns.assign(types.size(), ColumnOptions{std::nullopt, true});
    auto bytes = write_parquet_buffer(f, o);
    ASSERT_TRUE(bytes.ok()) << bytes.error().display();
    auto r = ParquetReader::open(memory_source(std::make_shared<const std::vector<uint8_t>>(std::move(*bytes))));
    ASSERT_TRUE(r.ok()) << r.error().display();
    auto back = (*r)->read();
    ASSERT_TRUE(back.ok()) << back.error().display();
    expect_same(*back, f);
    auto stats = (*r)->column_statistics();
    EXPECT_EQ(stats[4]->min, StatValue(StatDecimal{frame::int128(rows - 1) * -1000003, 38, 4}));
    EXPECT_EQ(stats[4]->max, StatValue(StatDecimal{0, 38, 4}));
  }
}

// A row group submitted as ranges of several frames is the file the same rows in one frame give,
// byte for byte: every family, nulls in some pieces and none in others, ranges starting inside
// validity and boolean bytes, dictionary on and off, required and optional columns.
TEST(ParquetFileWriter, GroupOfSeveralFramesIsTheGroupOfTheirRowsInOne) {
  const int64_t rows = 2500;
  const std::vector<DataType> types = {DataType::int64(),   DataType::int32(),        DataType::boolean(),
                                       DataType::text(),    DataType::binary(),       DataType::float64(),
                                       DataType::date(),    DataType::decimal(38, 4), DataType::decimal(12, 2),
                                       DataType::uint16(),  DataType::null()};
  std::vector<std::string> names;
  std::vector<Column> cols;
  for (size_t c = 0; c < types.size(); ++c) {
    ColumnBuilder b(types[c], rows);
    for (int64_t i = 0; i < rows; ++i) {
      // Nulls only in rows 900..1700 of odd columns, so some pieces have none.
      if (types[c].id == frame::TypeId::Null || (c % 2 == 1 && i >= 900 && i < 1700 && i % 3 == 0)) {
        b.append_null();
        continue;
      }
      const int64_t v = (i * 7919) % (c % 3 == 0 ? 13 : 100003);  // few distinct values in some
      switch (types[c].id) {
        case frame::TypeId::Int64: b.append_value<int64_t>(v - 50); break;
        case frame::TypeId::Int32: b.append_value<int32_t>(int32_t(v)); break;
        case frame::TypeId::Boolean: b.append_bool(v % 3 == 0); break;
        case frame::TypeId::Text: b.append_text("t" + std::to_string(v)); break;
        case frame::TypeId::Binary: b.append_text(std::string("\0\xff", 2) + std::to_string(v)); break;
        case frame::TypeId::Float64: b.append_value<double>(double(v) / 8); break;
        case frame::TypeId::Date: b.append_value<int32_t>(int32_t(v) - 5000); break;
        case frame::TypeId::Decimal: b.append_value<frame::int128>(frame::int128(v) * -1000003); break;
        default: b.append_value<uint16_t>(uint16_t(v)); break;
      }
    }
    names.push_back("c" + std::to_string(c));
    cols.push_back(b.finish());
  }
  const Frame f(names, cols);
  // Pieces from separate frames (slices of f) and from f itself, at uneven cuts.
  const Frame head = frame::slice(f, 0, 1003);
  const Frame tail = frame::slice(f, 1003, rows - 1003);
  for (bool dictionary : {true, false}) {
    for (bool required_first : {false, true}) {
      SCOPED_TRACE(testing::Message() << "dictionary " << dictionary << ", required first " << required_first);
      WriterOptions o;
      o.dictionary = dictionary;
      o.row_group_size = rows;
      o.data_page_size = 700;
      if (required_first) {
        o.columns.assign(types.size(), ColumnOptions{std::nullopt, false});
        o.columns[0].required = true;
      }
      std::vector<uint8_t> whole, joined;
      {
        auto w = ParquetFileWriter::open(std::make_unique<BufferSink>(whole), f, o);
        ASSERT_TRUE(w.ok()) << w.error().display();
        ASSERT_TRUE((*w)->submit(f, 0, rows, 2).ok());
        ASSERT_TRUE((*w)->submit(f, 11, 1700, 2).ok());
        ASSERT_TRUE((*w)->close().ok());
      }
      {
        auto w = ParquetFileWriter::open(std::make_unique<BufferSink>(joined), f, o);
        ASSERT_TRUE(w.ok()) << w.error().display();
        const auto sf = std::make_shared<const Frame>(f), sh = std::make_shared<const Frame>(head),
                   st = std::make_shared<const Frame>(tail);
        std::vector<ParquetFileWriter::FrameRows> group = {
            {sh, 0, 5}, {sh, 5, 0}, {sh, 5, 998}, {st, 0, 1}, {sf, 1004, 693}, {st, 694, rows - 1697}};
        ASSERT_TRUE((*w)->submit(std::move(group), 2).ok());
        std::vector<ParquetFileWriter::FrameRows> second = {{sf, 11, 2}, {sh, 13, 990}, {st, 0, 1}, {sf, 1004, 707}};
        ASSERT_TRUE((*w)->submit(std::move(second), 2).ok());
        ASSERT_TRUE((*w)->close().ok());
      }
      EXPECT_TRUE(whole == joined) << whole.size() << " vs " << joined.size() << " bytes";
    }
  }
}

TEST(ParquetFileWriter, FileSinkWritesTheFileAndReportsItsSize) {
  auto tmp = TempDir::create();
  ASSERT_TRUE(tmp.ok());
  const TempDir& dir = *tmp;
  Frame f = sample(10);
  auto sink = open_file_sink(dir.path() / "a.parquet");
  ASSERT_TRUE(sink.ok());
  auto w = ParquetFileWriter::open(std::move(*sink), f);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->write(f).ok());
  auto done = (*w)->close();
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->file_size, int64_t(std::filesystem::file_size(dir.path() / "a.parquet")));
  auto back = read_parquet(dir.path() / "a.parquet");
  ASSERT_TRUE(back.ok());
  expect_same(*back, f);
  EXPECT_FALSE(open_file_sink(dir.path() / "missing" / "b.parquet").ok());
}

// What a test sink saw, shared with the test (the sink itself belongs to the writer).
struct SinkLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint8_t> bytes;
  std::vector<std::thread::id> writers;  // the thread of each write, in order
  int fail_at = -1;            // this write (0 = the leading magic) fails, and every later one
  int writes_after_failure = 0;
  bool gate_open = true;       // while false, a write of a row group waits
  int waiting = 0;             // writes waiting at the gate
  std::chrono::milliseconds delay{0};
  bool destroyed = false;
};

class TestSink final : public ByteSink {
 public:
  explicit TestSink(std::shared_ptr<SinkLog> log) : log_(std::move(log)) {}
  ~TestSink() override {
    std::lock_guard<std::mutex> lock(log_->mu);
    log_->destroyed = true;
  }
  Status write(const uint8_t* data, size_t n) override {
    std::unique_lock<std::mutex> lock(log_->mu);
    int index = int(log_->writers.size());
    log_->writers.push_back(std::this_thread::get_id());
    if (log_->fail_at >= 0 && index > log_->fail_at) ++log_->writes_after_failure;
    if (log_->fail_at >= 0 && index >= log_->fail_at) return Error::message("disk full");
    if (index > 0) {
      ++log_->waiting;
      log_->cv.notify_all();
      log_->cv.wait(lock, [&] { return log_->gate_open; });
      --log_->waiting;
    }
    lock.unlock();
    if (log_->delay.count() > 0) std::this_thread::sleep_for(log_->delay);
    lock.lock();
    log_->bytes.insert(log_->bytes.end(), data, data + n);
    written_ += int64_t(n);
    return ok_status();
  }
  Status close() override { return ok_status(); }

 private:
  std::shared_ptr<SinkLog> log_;
};

// Row groups of unequal sizes (their encodings finish out of order).
std::vector<std::pair<int64_t, int64_t>> uneven_groups(int groups) {
  std::vector<std::pair<int64_t, int64_t>> out;
  int64_t at = 0;
  for (int g = 0; g < groups; ++g) {
    int64_t rows = 100 + 1700 * ((g * 7) % 3);
    out.push_back({at, rows});
    at += rows;
  }
  return out;
}

// The same row groups written by write(), one call per group, into memory.
std::vector<uint8_t> written_in_order(const Frame& f, const std::vector<std::pair<int64_t, int64_t>>& groups) {
  std::vector<uint8_t> bytes;
  auto w = ParquetFileWriter::open(std::make_unique<BufferSink>(bytes), f);
  EXPECT_TRUE(w.ok());
  for (auto [first, rows] : groups) EXPECT_TRUE((*w)->write(f, first, rows).ok());
  EXPECT_TRUE((*w)->close().ok());
  return bytes;
}

void wait_until_written(ParquetFileWriter& w) {
  while (!w.encoded()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Submitted groups are written by the pool, not the caller, in the order submitted, to the same
// bytes as write() gives; the caller waits only at the in-flight bound.
TEST(ParquetFileWriter, SubmittedGroupsAreWrittenInOrderOffTheCallersThread) {
  if (thread_count() == 1) GTEST_SKIP() << "a one-thread pool writes inline";
  auto groups = uneven_groups(9);
  Frame f = sample(groups.back().first + groups.back().second);
  for (size_t in_flight : {size_t(1), size_t(3)}) {
    auto log = std::make_shared<SinkLog>();
    log->delay = std::chrono::milliseconds(1);
    auto w = ParquetFileWriter::open(std::make_unique<TestSink>(log), f);
    ASSERT_TRUE(w.ok());
    for (auto [first, rows] : groups) ASSERT_TRUE((*w)->submit(f, first, rows, in_flight).ok());
    wait_until_written(**w);
    EXPECT_EQ((*w)->row_groups(), groups.size());
    EXPECT_EQ((*w)->num_rows(), f.num_rows());
    {
      std::lock_guard<std::mutex> lock(log->mu);
      for (size_t i = 1; i < log->writers.size(); ++i) {
        EXPECT_NE(log->writers[i], std::this_thread::get_id()) << "write " << i << ", in flight " << in_flight;
      }
    }
    ASSERT_TRUE((*w)->close().ok());
    EXPECT_EQ(log->bytes, written_in_order(f, groups)) << "in flight " << in_flight;
  }
}

// Groups encoded wait for the oldest group's write without counting against the bound of groups
// encoding, up to twice the bound held in all; beyond that the caller waits, and goes on once the
// oldest is written.
TEST(ParquetFileWriter, SubmitWaitsAtTheInFlightBound) {
  if (thread_count() == 1) GTEST_SKIP() << "a one-thread pool writes inline";
  Frame f = sample(500);
  auto log = std::make_shared<SinkLog>();
  log->gate_open = false;
  auto w = ParquetFileWriter::open(std::make_unique<TestSink>(log), f);
  ASSERT_TRUE(w.ok());
  ParquetFileWriter& writer = **w;
  ASSERT_TRUE(writer.submit(f, 0, 100, 2).ok());
  ASSERT_TRUE(writer.submit(f, 100, 100, 2).ok());
  {
    std::unique_lock<std::mutex> lock(log->mu);
    log->cv.wait(lock, [&] { return log->waiting > 0; });  // the first group's write has begun
  }
  ASSERT_TRUE(writer.submit(f, 200, 100, 2).ok());
  ASSERT_TRUE(writer.submit(f, 300, 100, 2).ok());
  auto fifth = std::async(std::launch::async, [&] { return writer.submit(f, 400, 100, 2); });
  EXPECT_EQ(fifth.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_FALSE(writer.encoded());
  {
    std::lock_guard<std::mutex> lock(log->mu);
    log->gate_open = true;
    log->cv.notify_all();
  }
  ASSERT_TRUE(fifth.get().ok());
  ASSERT_TRUE(writer.close().ok());
  EXPECT_EQ(log->bytes, written_in_order(f, {{0, 100}, {100, 100}, {200, 100}, {300, 100}, {400, 100}}));
}

// A failed background write is returned by the next call, whichever it is; nothing is written
// after it, and every later call fails.
TEST(ParquetFileWriter, BackgroundWriteFailureSurfacesOnTheNextCall) {
  Frame f = sample(800);
  // Writes: 0 the magic, then three column chunks per group.
  struct Case {
    const char* what;
    int fail_at;
    std::function<Status(ParquetFileWriter&)> next;
  } cases[] = {
      {"first group, next submit", 1, [&](ParquetFileWriter& w) { return w.submit(f, 700, 100, 2); }},
      {"third group, next flush", 8, [](ParquetFileWriter& w) { return w.flush(); }},
      {"second group's last chunk, next rewind", 6, [](ParquetFileWriter& w) { return w.rewind(0); }},
      {"last group, next close", 21, [](ParquetFileWriter& w) -> Status {
         auto r = w.close();
         if (r.ok()) return ok_status();
         return r.take_error();
       }},
      {"second group, next write", 4, [&](ParquetFileWriter& w) { return w.write(f, 700, 100); }},
  };
  for (const Case& c : cases) {
    auto log = std::make_shared<SinkLog>();
    log->fail_at = c.fail_at;
    auto w = ParquetFileWriter::open(std::make_unique<TestSink>(log), f);
    ASSERT_TRUE(w.ok()) << c.what;
    // Either a later submit or the case's call is the first after the failure.
    bool surfaced = false;
    for (int64_t g = 0; g < 7 && !surfaced; ++g) {
      Status st = (*w)->submit(f, g * 100, 100, 8);
      if (!st.ok()) {
        EXPECT_EQ(st.error().display(), "disk full") << c.what;
        surfaced = true;
      }
    }
    if (!surfaced) {
      wait_until_written(**w);
      Status st = c.next(**w);
      ASSERT_FALSE(st.ok()) << c.what;
      EXPECT_EQ(st.error().display(), "disk full") << c.what;
    }
    EXPECT_EQ((*w)->flush().error().display(), "parquet writer an earlier write to this file failed") << c.what;
    EXPECT_FALSE((*w)->close().ok()) << c.what;
    std::lock_guard<std::mutex> lock(log->mu);
    EXPECT_EQ(log->writes_after_failure, 0) << c.what;
  }
}

// Writers fed from tasks of the arena itself, one on every thread, each at a bound of one group:
// waiting callers help the arena, so every group is still encoded and written.
TEST(ParquetFileWriter, SubmitFromInsideTheArenaWaitsByHelping) {
  auto groups = uneven_groups(6);
  Frame f = sample(groups.back().first + groups.back().second);
  const std::vector<uint8_t> expected = written_in_order(f, groups);
  const int n = thread_count() * 2;
  std::vector<std::vector<uint8_t>> files(static_cast<size_t>(n));
  std::vector<std::string> failures(static_cast<size_t>(n));
  parallel_for(n, 1, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      auto w = ParquetFileWriter::open(std::make_unique<BufferSink>(files[size_t(i)]), f);
      if (!w.ok()) {
        failures[size_t(i)] = w.error().display();
        continue;
      }
      for (auto [first, rows] : groups) {
        Status st = (*w)->submit(f, first, rows, 1);
        if (!st.ok()) failures[size_t(i)] = st.error().display();
      }
      auto done = (*w)->close();
      if (!done.ok()) failures[size_t(i)] = done.error().display();
    }
  });
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(failures[size_t(i)], "") << i;
    EXPECT_EQ(files[size_t(i)], expected) << i;
  }
}

// Groups written in the background can be taken back: the file goes on after the kept ones as
// if the others had never been submitted.
TEST(ParquetFileWriter, RewindAfterBackgroundWrites) {
  auto tmp = TempDir::create();
  ASSERT_TRUE(tmp.ok());
  auto groups = uneven_groups(5);
  Frame f = sample(groups.back().first + groups.back().second);
  auto sink = open_file_sink(tmp->path() / "r.parquet");
  ASSERT_TRUE(sink.ok());
  auto w = ParquetFileWriter::open(std::move(*sink), f);
  ASSERT_TRUE(w.ok());
  for (auto [first, rows] : groups) ASSERT_TRUE((*w)->submit(f, first, rows, 2).ok());
  wait_until_written(**w);
  ASSERT_TRUE((*w)->rewind(2).ok());
  EXPECT_EQ((*w)->row_groups(), 2u);
  EXPECT_EQ((*w)->num_rows(), groups[0].second + groups[1].second);
  ASSERT_TRUE((*w)->submit(f, groups[4].first, groups[4].second, 2).ok());
  ASSERT_TRUE((*w)->rewind(3).ok());  // waits for the new group; keeps it
  ASSERT_TRUE((*w)->close().ok());
  auto bytes = read_file_bytes(tmp->path() / "r.parquet");
  ASSERT_TRUE(bytes.ok());
  std::vector<uint8_t> expected = written_in_order(f, {groups[0], groups[1], groups[4]});
  EXPECT_EQ(std::vector<uint8_t>(bytes->begin(), bytes->end()), expected);
}

// A writer destroyed with groups encoding and writing waits for its tasks before its sink goes.
TEST(ParquetFileWriter, DestroyedWithGroupsInFlight) {
  auto groups = uneven_groups(8);
  for (bool drop_frame_first : {false, true}) {
    auto log = std::make_shared<SinkLog>();
    log->delay = std::chrono::milliseconds(2);
    {
      std::optional<Frame> f = sample(groups.back().first + groups.back().second);
      auto w = ParquetFileWriter::open(std::make_unique<TestSink>(log), *f);
      ASSERT_TRUE(w.ok());
      for (auto [first, rows] : groups) ASSERT_TRUE((*w)->submit(*f, first, rows, 8).ok());
      if (drop_frame_first) f.reset();  // the writer keeps the rows it needs
    }
    std::lock_guard<std::mutex> lock(log->mu);
    EXPECT_TRUE(log->destroyed);
    EXPECT_LE(log->writers.size(), 1 + 3 * groups.size());
  }
}

}  // namespace
}  // namespace vayl::parquet
