// The storage layer's own operations on an s3 storage, through the client cache and the real S3
// client against moto with signature checking on: listing and filtering inputs, downloads into
// the temporary directory, output writes uploaded from it, and the archive move.
// Moto checks a listing's signature against its decoded query, so listing prefixes here hold no
// '/' (see moto_server.h); the keys below the prefix may.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/config/storage_resolution.h"
#include "engine/io/storage/ops/archive.h"
#include "engine/io/storage/ops/downloads.h"
#include "engine/io/storage/ops/input_resolution.h"
#include "engine/io/storage/providers/client_cache.h"
#include "tests/engine/io/storage/test_dirs.h"
#include "tests/lib/net/moto_server.h"

namespace vayl {
namespace {

namespace fs = std::filesystem;
using testing::MotoServer;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

class StorageOnS3 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new MotoServer();
    if (server_->available()) {
      for (const char* b : {"raw", "curated"}) ASSERT_TRUE(server_->create_bucket(b)) << b;
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (!server_->available()) GTEST_SKIP() << "no Python interpreter with moto (pyenv or /usr/bin/python3)";
    // The client cache builds its clients from the process environment's credential chain.
    ::setenv("AWS_ACCESS_KEY_ID", server_->credentials().access_key_id.c_str(), 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", server_->credentials().secret_access_key.c_str(), 1);
    ::unsetenv("AWS_SESSION_TOKEN");
    ::setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
    StoragesConfig storages;
    storages.default_storage = "lake";
    for (const char* bucket : {"raw", "curated"}) {
      StorageDefinition d;
      d.name = std::string(bucket) == "raw" ? "lake" : "gold";
      d.type = "s3";
      d.bucket = bucket;
      d.region = "us-east-1";
      d.endpoint = server_->endpoint();
      d.path_style_access = true;
      storages.definitions.push_back(d);
    }
    auto r = build_storage_resolver(storages, ConfigBase{dir_.path()});
    ASSERT_TRUE(r.ok()) << r.error().display();
    resolver_ = std::move(r).value();
    entity_.name = "orders";
  }

  const StorageClient& client(const char* storage) {
    auto c = storage_client_for_entity(cache_, resolver_, storage, entity_);
    EXPECT_TRUE(c.ok()) << c.error().display();
    return **c;
  }

  void put(const StorageClient& c, const std::string& uri, const std::string& text) {
    fs::path local = dir_ / "upload.tmp";
    write_text(local, text);
    ASSERT_TRUE(c.upload_from_file(local, uri).ok()) << uri;
  }

  static MotoServer* server_;
  TempDir dir_;
  StorageClientCache cache_;
  StorageResolver resolver_;
  EntityConfig entity_;
};
MotoServer* StorageOnS3::server_ = nullptr;

TEST_F(StorageOnS3, InputsAreListedFilteredAndDownloaded) {
  const StorageClient& lake = client("lake");
  put(lake, "s3://raw/b.CSV", "b\n2\n");
  put(lake, "s3://raw/a.csv", "a\n1\n");
  put(lake, "s3://raw/notes.txt", "not an input");
  put(lake, "s3://raw/.vayl/state/orders/state.json", "{}");
  put(lake, "s3://raw/sub/c.csv", "c\n3\n");

  auto suffixes = []() -> Result<std::vector<std::string>> { return std::vector<std::string>{".csv"}; };
  auto all = list_cloud_inputs(lake, "", suffixes, entity_, "lake", "bucket=raw", false);
  ASSERT_TRUE(all.ok()) << all.error().display();
  std::vector<std::string> uris;
  for (const InputFile& f : all->files) uris.push_back(f.uri);
  // Byte order; the suffix in any letter case; never below .vayl.
  EXPECT_EQ(uris, (std::vector<std::string>{"s3://raw/a.csv", "s3://raw/b.CSV", "s3://raw/sub/c.csv"}));
  EXPECT_EQ(all->files[0].size, 4u);
  EXPECT_TRUE(all->files[0].last_modified.has_value());

  auto globbed = list_cloud_inputs(lake, "a*", suffixes, entity_, "lake", "bucket=raw", false);
  ASSERT_TRUE(globbed.ok()) << globbed.error().display();
  ASSERT_EQ(globbed->files.size(), 1u);
  EXPECT_EQ(globbed->files[0].file_name, "a.csv");

  // '*' does not cross '/'; nothing matched is the resolution's error.
  for (const char* key : {"su*.csv", "missing"}) {
    auto none = list_cloud_inputs(lake, key, suffixes, entity_, "lake", "bucket=raw", false);
    ASSERT_FALSE(none.ok()) << key;
    EXPECT_NE(none.error().display().find("no input objects matched"), std::string::npos) << none.error().display();
  }

  fs::path temp = dir_ / "tmp" / "orders";
  for (const InputFile& f : all->files) {
    auto local = download_input(f, &lake, temp);
    ASSERT_TRUE(local.ok()) << local.error().display();
    EXPECT_TRUE(local->downloaded);
    EXPECT_EQ(local->local_path.parent_path(), temp);
    EXPECT_EQ(local->uri, f.uri);
  }
  // Two inputs of one name in different folders never share a local copy.
  InputFile other = all->files[2];
  put(lake, "s3://raw/other/c.csv", "other\n");
  other.uri = "s3://raw/other/c.csv";
  auto first = download_input(all->files[2], &lake, temp);
  auto second = download_input(other, &lake, temp);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->local_path, second->local_path);
  EXPECT_EQ(read_text(first->local_path), "c\n3\n");
  EXPECT_EQ(read_text(second->local_path), "other\n");
}

TEST_F(StorageOnS3, OutputsAreUploadedFromTheTemporaryDirectory) {
  StorageTarget target{StorageTarget::S3{"gold", "s3://curated/out/orders", "curated", "out/orders"}};
  fs::path temp = dir_ / "tmp";
  fs::create_directories(temp);
  std::vector<fs::path> written;
  OutputWriter writer = [&](const fs::path& p) -> Result<fs::path> {
    written.push_back(p);
    write_text(p, "part bytes");
    return p;
  };
  auto uri = write_output_to_target(target, NamingMode::Inside, "part-00000.parquet", temp, cache_, resolver_,
                                    entity_, writer);
  ASSERT_TRUE(uri.ok()) << uri.error().display();
  EXPECT_EQ(*uri, "s3://curated/out/orders/part-00000.parquet");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].parent_path(), temp);  // written locally first
  auto stored = client("gold").read_versioned(*uri);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->content, "part bytes");

  // Without a temporary directory nothing is written or uploaded.
  auto refused = write_output_to_target(target, NamingMode::Inside, "x.csv", std::nullopt, cache_, resolver_,
                                        entity_, writer);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(written.size(), 1u);
}

TEST_F(StorageOnS3, ArchiveCopiesThenDeletesTheInput) {
  const StorageClient& lake = client("lake");
  put(lake, "s3://raw/in/day 1.csv", "x\n1\n");
  InputFile in;
  in.uri = "s3://raw/in/day 1.csv";
  in.file_name = "day 1.csv";
  StorageTarget archive{StorageTarget::S3{"lake", "s3://raw/archive", "raw", "archive"}};
  auto moved = archive_input_file(cache_, resolver_, "run 7", entity_, archive, in);
  ASSERT_TRUE(moved.ok()) << moved.error().display();
  ASSERT_TRUE(moved->has_value());
  EXPECT_EQ(**moved, "s3://raw/archive/orders/" + archive_file_name("day 1.csv", "run 7", in.uri));
  auto copy = lake.read_versioned(**moved);
  ASSERT_TRUE(copy.ok() && copy->has_value());
  EXPECT_EQ((*copy)->content, "x\n1\n");
  auto source = lake.read_versioned(in.uri);
  ASSERT_TRUE(source.ok());
  EXPECT_FALSE(source->has_value());

  // A source that is gone: the copy fails, nothing is deleted and the error is the client's.
  auto again = archive_input_file(cache_, resolver_, "run 8", entity_, archive, in);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().display(), "s3 copy object failed: service error");
}

}  // namespace
}  // namespace vayl
