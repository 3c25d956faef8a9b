// The S3 client's operations for tables: head, ranged reads, byte sources, uploads from memory,
// multipart uploads, parallel use of one client, and create-only writes (through the table
// store) under races and lost answers. Against moto with signatures checked, and against an
// in-memory object stub where requests must be counted or answers lost.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "engine/io/storage/object_store/table_store.h"
#include "engine/io/storage/providers/s3_client.h"
#include "tests/engine/io/storage/put_if_absent_race.h"
#include "tests/engine/io/storage/test_dirs.h"
#include "tests/lib/net/moto_server.h"
#include "tests/lib/net/object_stub.h"

namespace vayl {
namespace {

using testing::MotoServer;
using testing::ObjectStub;
using testing::TempDir;

aws::Environment keys(const std::string& id, const std::string& secret) {
  return aws::Environment{[=](std::string_view name) -> std::optional<std::string> {
    if (name == "AWS_ACCESS_KEY_ID") return id;
    if (name == "AWS_SECRET_ACCESS_KEY") return secret;
    return std::nullopt;
  }};
}

std::unique_ptr<StorageClient> make_client(const std::string& endpoint, const aws::Environment& env,
                                           std::uint64_t threshold = kS3MultipartThreshold) {
  S3Settings s;
  s.bucket = "tbl";
  s.region = "us-east-1";
  s.endpoint = endpoint;
  s.path_style_access = true;
  s.environment = env;
  s.http.stall_timeout_ms = 2000;
  s.http.backoff_ms = 1;
  s.multipart_threshold = threshold;
  s.multipart_part_size = 5 << 20;  // the service's smallest part
  return std::move(make_s3_client(std::move(s))).value();
}

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A table store rooted at `root` over its own client.
std::shared_ptr<ObjectStore> s3_store(std::unique_ptr<StorageClient> client, const std::string& root) {
  std::shared_ptr<StorageClient> owner(std::move(client));
  auto store = open_table_store(*owner, root);
  EXPECT_TRUE(store.ok()) << store.error().display();
  return testing::store_owning(owner, std::move(store).value());
}

std::string outcome(const Result<std::optional<std::string>>& r) {
  if (!r.ok()) return r.error().display();
  return r->has_value() ? "version" : "nothing";
}

class S3MotoObjects : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new MotoServer();
    if (server_->available()) {
      ASSERT_TRUE(server_->create_bucket("tbl"));
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_->available()) GTEST_SKIP() << "no Python interpreter with moto (pyenv or /usr/bin/python3)";
  }
  static std::unique_ptr<StorageClient> client(std::uint64_t threshold = kS3MultipartThreshold) {
    return make_client(server_->endpoint(),
                       keys(server_->credentials().access_key_id, server_->credentials().secret_access_key),
                       threshold);
  }
  static MotoServer* server_;
};
MotoServer* S3MotoObjects::server_ = nullptr;

TEST_F(S3MotoObjects, HeadAndRangedReads) {
  auto c = client();
  const std::string bytes = pattern(100'000, 1);
  ASSERT_TRUE(c->upload_bytes("s3://tbl/r/object.bin", bytes).ok());
  auto h = c->head_object("s3://tbl/r/object.bin");
  ASSERT_TRUE(h.ok()) << h.error().display();
  ASSERT_TRUE(h->has_value());
  EXPECT_EQ((*h)->size, bytes.size());
  EXPECT_EQ((*h)->version, (*c->read_versioned("s3://tbl/r/object.bin"))->version);
  auto absent = c->head_object("s3://tbl/r/absent.bin");
  ASSERT_TRUE(absent.ok()) << absent.error().display();
  EXPECT_FALSE(absent->has_value());

  struct Case {
    std::uint64_t offset, length;
    bool ok;
  };
  for (const Case& k : {Case{0, 1, true}, Case{0, 100'000, true}, Case{99'992, 8, true}, Case{4'321, 50'000, true},
                        Case{100'000, 0, true}, Case{99'999, 2, false}, Case{100'001, 1, false}}) {
    SCOPED_TRACE(fmt::format("{}+{}", k.offset, k.length));
    auto r = c->read_range("s3://tbl/r/object.bin", k.offset, k.length);
    ASSERT_EQ(r.ok(), k.ok) << (r.ok() ? "" : r.error().display());
    if (k.ok) {
      EXPECT_EQ(*r, bytes.substr(k.offset, k.length));
    } else {
      EXPECT_TRUE(r.error().display().starts_with("s3 get object failed: ")) << r.error().display();
    }
  }
  auto missing = c->read_range("s3://tbl/r/absent.bin", 0, 4);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "s3 get object failed: service error");

  // A byte source reads the same bytes, in small and large pieces, from several threads at once.
  auto source = c->open_byte_source("s3://tbl/r/object.bin");
  ASSERT_TRUE(source.ok()) << source.error().display();
  ASSERT_EQ((*source)->size(), 100'000);
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (std::int64_t off : {std::int64_t{99'992}, std::int64_t{90'000} + t, std::int64_t{t} * 7, std::int64_t{1'000}}) {
        std::int64_t len = std::min<std::int64_t>(off == 1'000 ? 80'000 : 8, 100'000 - off);
        std::string got(static_cast<size_t>(len), '\0');
        if (!(*source)->read_at(off, len, reinterpret_cast<std::uint8_t*>(got.data())).ok() ||
            got != bytes.substr(static_cast<size_t>(off), static_cast<size_t>(len)))
          ++wrong;
      }
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  std::uint8_t one;
  EXPECT_FALSE((*source)->read_at(100'000, 1, &one).ok());
  // The object replaced under an open source: reads fail instead of mixing two contents.
  auto pinned = c->open_byte_source("s3://tbl/r/object.bin");
  ASSERT_TRUE(pinned.ok());
  ASSERT_TRUE(c->upload_bytes("s3://tbl/r/object.bin", pattern(100'000, 2)).ok());
  std::string piece(10, '\0');
  Status changed = (*pinned)->read_at(50'000, 10, reinterpret_cast<std::uint8_t*>(piece.data()));
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().display(), "s3 get object failed: the object changed while it was read");
  EXPECT_FALSE(c->open_byte_source("s3://tbl/r/absent.bin").ok());
}

TEST_F(S3MotoObjects, LargeFilesGoUpInPartsAndSmallOnesInOnePut) {
  TempDir dir;
  auto c = client(6 << 20);
  struct Case {
    size_t size;
    const char* etag_suffix;  // a multipart object's ETag ends in "-{parts}"
  };
  for (const Case& k : {Case{(11 << 20) + 12'345, "-3\""}, Case{6 << 20, "\""}, Case{0, "\""}}) {
    SCOPED_TRACE(k.size);
    const std::string bytes = pattern(k.size, static_cast<unsigned>(k.size));
    const std::filesystem::path local = dir.path() / "up.bin";
    std::ofstream(local, std::ios::binary) << bytes;
    const std::string uri = fmt::format("s3://tbl/parts/{}.bin", k.size);
    Status up = c->upload_from_file(local, uri);
    ASSERT_TRUE(up.ok()) << up.error().display();
    auto back = c->download_to_file(uri, dir.path() / "down");
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_TRUE(read_file(*back) == bytes);
    auto h = c->head_object(uri);
    ASSERT_TRUE(h.ok() && h->has_value());
    EXPECT_TRUE((*h)->version.ends_with(k.etag_suffix)) << (*h)->version;
    EXPECT_EQ((*h)->version.find('-') != std::string::npos, std::string(k.etag_suffix) != "\"");
  }
}

TEST_F(S3MotoObjects, EightThreadsUploadAndReadThroughOneClient) {
  TempDir dir;
  auto c = client();
  constexpr int kThreads = 8, kFiles = 6;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::filesystem::path local = dir.path() / fmt::format("f{}", t);
      for (int i = 0; i < kFiles; ++i) {
        const std::string bytes = pattern(50'000 + static_cast<size_t>(i), static_cast<unsigned>(t * 100 + i));
        std::ofstream(local, std::ios::binary | std::ios::trunc) << bytes;
        const std::string uri = fmt::format("s3://tbl/eight/{}/{}.bin", t, i);
        Status up = i % 2 == 0 ? c->upload_from_file(local, uri) : c->upload_bytes(uri, bytes);
        auto back = up.ok() ? c->read_versioned(uri) : Result<std::optional<VersionedObject>>(up.take_error());
        if (!back.ok() || !back->has_value() || (*back)->content != bytes) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // A prefix no other test of the suite (one server for all) writes below; without a '/', which
  // moto's signature check of a listing refuses.
  auto listed = c->list_objects("eight");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), static_cast<size_t>(kThreads * kFiles));
}

// The table store's put-if-absent over the S3 client: 8 threads and 4 processes per round, moto
// checking every signature.
TEST_F(S3MotoObjects, PutIfAbsentRaceHasOneWinner) {
  testing::PutIfAbsentRace race;
  race.rounds = 5;
  testing::check_put_if_absent_race([] { return s3_store(client(), "s3://tbl/race"); }, race);
}

// The same race on the in-memory stub, whose preconditions are atomic by construction (moto's
// check and write are two steps): the harness and the client's answers, apart from moto.
TEST(S3ObjectStub, PutIfAbsentRaceHasOneWinner) {
  ObjectStub stub;
  testing::check_put_if_absent_race(
      [&] { return s3_store(make_client(stub.endpoint(), keys("AKID", "secret")), "s3://stub/race"); });
}

// A conditional write whose answer is lost (or is a 5xx after the write was applied) is read back
// before it is answered: the write's own content there means it took effect.
TEST(S3ObjectStub, ALostAnswerOfAConditionalWriteIsReadBack) {
  using Fault = ObjectStub::Fault;
  struct Case {
    const char* what;
    std::vector<Fault> faults;
    bool expected_version;  // If-Match with the object's current ETag, else create-only
    bool other_writer;      // another writer's object lands while our answer is lost
    const char* outcome;
    const char* content;    // what the object holds afterwards
  };
  const Case cases[] = {
      {"applied, connection dropped", {Fault::ApplyThenDrop}, false, false, "version", "ours"},
      {"applied, 500 answered", {Fault::ApplyThenFail}, false, false, "version", "ours"},
      {"if-match applied, dropped", {Fault::ApplyThenDrop}, true, false, "version", "ours"},
      {"dropped before applying, retried", {Fault::DropUnapplied}, false, false, "version", "ours"},
      {"if-match dropped unapplied, retried", {Fault::DropUnapplied}, true, false, "version", "ours"},
      // The dropped attempt lands after the read-back found nothing: the retry meets a precondition
      // failure, and the read-back then finds the write's own content.
      {"applied late, the retry meets a precondition failure", {Fault::ApplyLate}, false, false, "version", "ours"},
      {"never answered", {Fault::DropUnapplied, Fault::DropUnapplied, Fault::DropUnapplied}, false, false,
       "s3 put object failed: dispatch failure", ""},
      {"another writer got there", {Fault::DropUnapplied}, false, true, "nothing", "theirs"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ObjectStub stub;
    auto c = make_client(stub.endpoint(), keys("AKID", "secret"));
    std::optional<std::string> expected;
    if (k.expected_version) expected = stub.put("/stub/state.json", "before");
    stub.fault_next_puts(k.faults);
    if (k.other_writer) {
      // The other writer lands between our dropped attempt and our read-back.
      stub.put("/stub/state.json", "theirs");
    }
    auto r = c->write_conditional("s3://stub/state.json", expected, "ours");
    EXPECT_EQ(outcome(r), k.outcome);
    EXPECT_EQ(stub.content("/stub/state.json").value_or(""), std::string(k.content).empty() && k.expected_version
                                                              ? "before"
                                                              : k.content);
    if (r.ok() && r->has_value()) {
      // The version answered is the object's own, good for the next conditional write.
      EXPECT_EQ(outcome(c->write_conditional("s3://stub/state.json", **r, "next")), "version");
    }
  }
}

// A multipart upload that fails is aborted (no object, no upload left open); a completion whose
// answer was lost is sent again, and the upload found gone then is the finished object.
TEST(S3ObjectStub, MultipartFailuresAbortAndLostCompletionsSucceed) {
  using Fault = ObjectStub::Fault;
  TempDir dir;
  const std::string bytes = pattern((11 << 20) + 5, 4);  // three parts of 5 MiB
  const std::filesystem::path local = dir.path() / "big.bin";
  std::ofstream(local, std::ios::binary) << bytes;
  struct Case {
    const char* what;
    std::vector<Fault> faults;  // for part 1, 2, 3, then the completion
    const char* outcome;        // "ok" or the error
  };
  const Case cases[] = {
      {"no fault", {}, "ok"},
      {"a part dropped once is sent again", {Fault::DropUnapplied}, "ok"},
      {"a part refused", {Fault::Pass, Fault::Refuse}, "s3 put object failed: service error"},
      {"completion applied, answer lost", {Fault::Pass, Fault::Pass, Fault::Pass, Fault::ApplyThenDrop}, "ok"},
      {"completion applied, 500 answered", {Fault::Pass, Fault::Pass, Fault::Pass, Fault::ApplyThenFail}, "ok"},
      {"completion refused", {Fault::Pass, Fault::Pass, Fault::Pass, Fault::Refuse},
       "s3 put object failed: service error"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ObjectStub stub;
    auto c = make_client(stub.endpoint(), keys("AKID", "secret"), 6 << 20);
    stub.fault_next_puts(k.faults);
    Status up = c->upload_from_file(local, "s3://stub/big.bin");
    EXPECT_EQ(up.ok() ? "ok" : up.error().display(), k.outcome);
    EXPECT_EQ(stub.open_uploads(), 0u);
    if (up.ok()) {
      EXPECT_TRUE(stub.content("/stub/big.bin") == bytes);
      EXPECT_EQ(stub.count("DELETE", "/stub/"), 0);
    } else {
      EXPECT_FALSE(stub.content("/stub/big.bin").has_value());
      EXPECT_EQ(stub.count("DELETE", "/stub/"), 1);  // the abort
    }
  }
}

// A footer read through a byte source: the head at open, then one ranged GET that serves the
// length word and the footer before it.
TEST(S3ObjectStub, AFooterReadTakesOneRangedGet) {
  ObjectStub stub;
  auto c = make_client(stub.endpoint(), keys("AKID", "secret"));
  const std::string bytes = pattern(1'000'000, 3);
  stub.put("/stub/part-0.parquet", bytes);
  auto source = c->open_byte_source("s3://stub/part-0.parquet");
  ASSERT_TRUE(source.ok()) << source.error().display();
  EXPECT_EQ(stub.count("HEAD", "/stub/"), 1);
  std::string tail(8, '\0'), footer(20'000, '\0'), chunk(300'000, '\0');
  ASSERT_TRUE((*source)->read_at(1'000'000 - 8, 8, reinterpret_cast<std::uint8_t*>(tail.data())).ok());
  ASSERT_TRUE((*source)->read_at(1'000'000 - 8 - 20'000, 20'000, reinterpret_cast<std::uint8_t*>(footer.data())).ok());
  EXPECT_EQ(stub.count("GET", "/stub/"), 1);
  EXPECT_EQ(tail, bytes.substr(1'000'000 - 8));
  EXPECT_EQ(footer, bytes.substr(1'000'000 - 8 - 20'000, 20'000));
  // A column chunk: one GET of exactly its bytes.
  ASSERT_TRUE((*source)->read_at(4, 300'000, reinterpret_cast<std::uint8_t*>(chunk.data())).ok());
  EXPECT_EQ(stub.count("GET", "/stub/"), 2);
  EXPECT_TRUE(chunk == bytes.substr(4, 300'000));
}

}  // namespace
}  // namespace vayl
