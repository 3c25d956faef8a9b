// Frame bytes and the frame spool: every column type with and without nulls (and sliced columns)
// reads back equal; a table of budgets keeps what fits in memory and spills the rest, with read,
// take and clear; malformed bytes are errors, never a crash; a spill that cannot be written is an
// error naming the file.
#include "lib/frame/frame_spool.h"

#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <string>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "lib/base/temp_dir.h"
#include "lib/frame/compute.h"

namespace vayl::frame {
namespace {

// A column of `type` with `rows` values from `rng`, every third one null when `nulls`.
Column random_column(const DataType& type, int64_t rows, bool nulls, std::mt19937_64& rng) {
  if (type.id == TypeId::Null) return Column::nulls(type, rows);
  ColumnBuilder b(type, rows);
  for (int64_t i = 0; i < rows; ++i) {
    if (nulls && i % 3 == 1) {
      b.append_null();
      continue;
    }
    const uint64_t v = rng();
    switch (type.id) {
      case TypeId::Boolean: b.append_bool((v & 1) != 0); break;
      case TypeId::Text:
      case TypeId::Binary: b.append_text(std::string(size_t(v % 13), char('a' + v % 26))); break;
      case TypeId::Decimal: b.append_value(int128(int64_t(v))); break;
      default:
        switch (type.byte_width()) {
          case 1: b.append_value(uint8_t(v)); break;
          case 2: b.append_value(uint16_t(v)); break;
          case 4: b.append_value(uint32_t(v)); break;
          default: b.append_value(uint64_t(v)); break;
        }
    }
  }
  return b.finish();
}

std::vector<DataType> all_types() {
  return {DataType::null(),    DataType::boolean(), DataType::int8(),    DataType::int16(),
          DataType::int32(),   DataType::int64(),   DataType::uint8(),   DataType::uint16(),
          DataType::uint32(),  DataType::uint64(),  DataType::float32(), DataType::float64(),
          DataType::text(),    DataType::binary(),  DataType::date(),    DataType::time(),
          DataType::datetime(TimeUnit::Nano, "UTC"), DataType::datetime(TimeUnit::Milli),
          DataType::decimal(20, 3)};
}

Frame random_frame(int64_t rows, bool nulls, std::mt19937_64& rng) {
  std::vector<std::string> names;
  std::vector<Column> cols;
  for (const DataType& t : all_types()) {
    names.push_back("c_" + t.to_string() + (nulls ? "_n" : ""));
    cols.push_back(random_column(t, rows, nulls, rng));
  }
  return Frame(std::move(names), std::move(cols));
}

void expect_equal(const Frame& got, const Frame& want, const std::string& label) {
  ASSERT_EQ(got.num_rows(), want.num_rows()) << label;
  ASSERT_EQ(got.names(), want.names()) << label;
  for (size_t c = 0; c < want.num_columns(); ++c) {
    const Column& g = got.column(c);
    const Column& w = want.column(c);
    EXPECT_EQ(g.type(), w.type()) << label << " " << want.name(c);
    EXPECT_EQ(g.null_count(), w.null_count()) << label << " " << want.name(c);
    EXPECT_TRUE(columns_equal(g, w)) << label << " " << want.name(c);
    for (int64_t i = 0; i < w.length(); ++i) {
      ASSERT_EQ(value_to_text(g, i), value_to_text(w, i)) << label << " " << want.name(c) << " row " << i;
    }
  }
}

TEST(FrameSpool, BytesReadBackEqual) {
  std::mt19937_64 rng(7);
  const Frame big = random_frame(1000, true, rng);
  const std::vector<std::pair<std::string, Frame>> cases = {
      {"no rows", random_frame(0, false, rng)},
      {"one row", random_frame(1, false, rng)},
      {"nulls", random_frame(77, true, rng)},
      {"no nulls", random_frame(64, false, rng)},
      {"slice from an odd row", slice(big, 333, 123)},
      {"filtered", filter(big, std::vector<uint8_t>(1000, 1))},
      {"rows without columns", Frame::with_rows(5)},
      {"no columns, no rows", Frame()},
  };
  std::string bytes;
  for (const auto& [label, frame] : cases) append_frame_bytes(frame, bytes);
  const std::span<const uint8_t> view(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  size_t at = 0;
  for (const auto& [label, frame] : cases) {
    auto back = read_frame_bytes(view, at);
    ASSERT_TRUE(back.ok()) << label << ": " << back.error().display();
    expect_equal(*back, frame, label);
  }
  EXPECT_EQ(at, bytes.size());

  // Every cut of a frame's bytes, and bytes changed at a sweep of places, give an error or a frame,
  // never a crash or a read past the end.
  std::string one;
  append_frame_bytes(random_frame(9, true, rng), one);
  for (size_t cut = 0; cut < one.size(); ++cut) {
    size_t pos = 0;
    auto r = read_frame_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(one.data()), cut), pos);
    ASSERT_FALSE(r.ok()) << cut;
  }
  for (size_t k = 0; k < one.size(); k += 3) {
    std::string bad = one;
    bad[k] = char(bad[k] ^ 0xA5);
    size_t pos = 0;
    auto r = read_frame_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bad.data()), bad.size()), pos);
    if (r.ok()) {
      EXPECT_LE(pos, bad.size());
    }
  }
  size_t pos = 0;
  const std::string huge_rows = std::string("\xff\xff\xff\xff\xff\xff\xff\x0f", 8) + std::string("\x01\x00\x00\x00", 4);
  auto r = read_frame_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(huge_rows.data()), huge_rows.size()), pos);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "frame bytes malformed: sizes");
}

// Budgets from "spill everything" to "keep everything": the groups read back equal, in order,
// before and after take; what the budget holds stays in memory.
TEST(FrameSpool, BudgetsKeepWhatFitsAndSpillTheRest) {
  auto dir = TempDir::create("vayl-spool-test-");
  ASSERT_TRUE(dir.ok());
  std::mt19937_64 rng(11);
  std::vector<std::vector<Frame>> groups;
  for (int g = 0; g < 12; ++g) {
    std::vector<Frame> group;
    group.push_back(random_frame(50 + g * 40, g % 2 == 0, rng));
    if (g % 3 != 0) group.push_back(slice(random_frame(300, true, rng), g, 100 + g));
    groups.push_back(std::move(group));
  }
  uint64_t total = 0;
  for (const auto& g : groups) {
    for (const Frame& f : g) total += uint64_t(f.estimated_size());
  }
  for (const uint64_t budget : {uint64_t(0), uint64_t(1), total / 3, total - 1, total, uint64_t(1) << 40}) {
    const std::string label = "budget " + std::to_string(budget);
    FrameSpool spool({budget, dir->path(), "rows-"});
    for (const auto& g : groups) ASSERT_TRUE(spool.append(g).ok()) << label;
    ASSERT_EQ(spool.size(), groups.size());
    EXPECT_LE(spool.memory_bytes(), budget) << label;
    EXPECT_EQ(spool.spilled_groups() == 0, budget >= total) << label;
    EXPECT_EQ(spool.spilled_bytes() == 0, budget >= total) << label;
    for (size_t i = 0; i < groups.size(); ++i) {
      auto back = spool.read(i);
      ASSERT_TRUE(back.ok()) << label << ": " << back.error().display();
      ASSERT_EQ(back->size(), groups[i].size()) << label;
      for (size_t k = 0; k < back->size(); ++k) expect_equal((*back)[k], groups[i][k], label);
    }
    for (size_t i = 0; i < groups.size(); ++i) {
      auto back = spool.take(i);
      ASSERT_TRUE(back.ok()) << label << ": " << back.error().display();
      for (size_t k = 0; k < back->size(); ++k) expect_equal((*back)[k], groups[i][k], label);
      EXPECT_FALSE(spool.read(i).ok()) << label << ": a taken group is gone";
    }
    EXPECT_EQ(spool.memory_bytes(), 0u) << label;
    // Cleared, the spool starts again (the file reused from its start).
    spool.clear();
    EXPECT_TRUE(spool.empty());
    ASSERT_TRUE(spool.append(groups[5]).ok());
    auto again = spool.take(0);
    ASSERT_TRUE(again.ok());
    expect_equal(again->front(), groups[5].front(), label + " after clear");
  }
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(dir->path(), ec)) << "scratch files left behind";
}

// A spill that cannot be written is an error naming the file and leaves no file: a directory that
// does not exist (at the append, which adds nothing), and (POSIX) a write past the file-size limit
// (at every call after it).
TEST(FrameSpool, FailedSpillIsAnErrorNamingTheFile) {
  auto dir = TempDir::create("vayl-spool-test-");
  ASSERT_TRUE(dir.ok());
  std::mt19937_64 rng(13);
  const Frame frame = random_frame(2000, true, rng);
  {
    FrameSpool spool({0, dir->path() / "absent", "rows-"});
    Status s = spool.append({frame});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().display(),
              "failed to create " + (dir->path() / "absent" / "rows-XXXXXX").string() + ": No such file or directory");
    EXPECT_EQ(spool.size(), 0u);
  }
#ifndef _WIN32
  {
    FrameSpool spool({0, dir->path(), "rows-"});
    ASSERT_TRUE(spool.append({slice(frame, 0, 3)}).ok());
    struct rlimit before {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit small = before;
    small.rlim_cur = 4096;
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_TRUE(spool.flush().ok());
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The write runs behind the append: its failure is the answer of every later call.
    (void)spool.append({frame});
    Status s = spool.flush();
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(s.ok());
    const std::string text = s.error().display();
    EXPECT_EQ(text.rfind("failed to write " + (dir->path() / "rows-").string(), 0), 0u) << text;
    EXPECT_NE(text.find("File too large"), std::string::npos) << text;
    Status again = spool.append({frame});
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().display(), text);
    auto first = spool.read(0);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().display(), text);
    auto second = spool.take(1);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().display(), text);
  }
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(dir->path(), ec)) << "a scratch file was left behind";
#endif
}

}  // namespace
}  // namespace vayl::frame
