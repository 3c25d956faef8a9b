// The ADLS client against azurite over HTTPS with a CA made for the test, under production-style
// host names, authorised by bearer tokens from the token fake (service principal, workload
// identity) or by the account key.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "engine/io/storage/providers/adls_client.h"
#include "lib/net/azure/shared_key.h"
#include "tests/lib/net/test_environment.h"
#include "tests/engine/io/storage/test_dirs.h"
#include "tests/lib/net/azurite.h"

namespace vayl {
namespace {

using testing::Azurite;
using testing::TempDir;

using testing::read_text;
using testing::write_text;

// The path is appended after the slash as given, so callers pass it without a leading one. These
// uris use abfss, while object_uri writes abfs; the client takes both.
std::string uri(const std::string& container, const std::string& path) {
  return "abfss://" + container + "@" + Azurite::kAccount + ".dfs.core.windows.net/" + path;
}

// Gives a test its own emulator and directory, so objects left by one test are not seen by
// another. Tests get clients from client(), which are bound to the container lake.
class StorageAdls : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator_ = std::make_unique<Azurite>(dir_.path());
    // Skipping in SetUp also keeps the test body from running, so a machine without the tools
    // reports a skip instead of failures.
    if (!emulator_->ready()) GTEST_SKIP() << "azurite or the openssl command is not available";
    ASSERT_TRUE(emulator_->create_container("lake"));
    // This container is used only by the copy across containers; no client is bound to it.
    ASSERT_TRUE(emulator_->create_container("archive"));
  }

  // Account, container, environment and backoff are set here and override what the caller put in
  // s; its other settings pass through. The 1 ms backoff keeps retries short. If the client cannot
  // be made, the result is null, so callers assert on it before use.
  std::unique_ptr<StorageClient> client(std::map<std::string, std::string> vars, AdlsSettings s = {}) {
    s.account = Azurite::kAccount;
    s.container = "lake";
    s.environment = testing::environment_of(std::move(vars));
    s.http.backoff_ms = 1;
    auto c = make_adls_client(std::move(s));
    EXPECT_TRUE(c.ok()) << c.error().display();
    return c.ok() ? std::move(*c) : nullptr;
  }
  std::unique_ptr<StorageClient> token_client() { return client(emulator_->service_principal_environment()); }

  // Declared before the emulator and therefore destroyed after it: the emulator's directory still
  // exists while it shuts down.
  TempDir dir_;
  std::unique_ptr<Azurite> emulator_;
};

TEST_F(StorageAdls, TransfersListingsAndUris) {
  AdlsSettings paged;
  paged.list_page_size = 2;  // listings across pages
  auto c = client(emulator_->service_principal_environment(), std::move(paged));
  ASSERT_TRUE(c);
  // The keys are chosen for their edges: a/b is both an object and the start of a/b/c, B sorts
  // before a in byte order, and in/orders_old shares its first letters with in/orders.
  for (std::string key : {"in/orders/b.csv", "in/orders/a/b/c", "in/orders/B", "in/orders/a/b", "in/orders_old/x"}) {
    write_text(dir_ / "up", "content of " + key);
    ASSERT_TRUE(c->upload_from_file(dir_ / "up", uri("lake", key)).ok());
  }
  // The leading slash is dropped, since the keys that come back start with in/. Four objects
  // match, so with a page size of 2 one page cannot hold them.
  auto listed = c->list_objects("/in/orders/");
  ASSERT_TRUE(listed.ok()) << listed.error().display();
  std::vector<std::string> keys;
  for (const auto& e : *listed) {
    keys.push_back(e.key);
    // The content includes the key, so its length differs between most objects and a size attached
    // to the wrong entry would show.
    EXPECT_EQ(e.size, ("content of " + e.key).size());
    ASSERT_TRUE(e.last_modified.has_value());
    EXPECT_TRUE(e.last_modified->ends_with(" +00:00:00")) << *e.last_modified;
  }
  // The trailing "/" keeps in/orders_old/ out; sorted by uri byte order.
  EXPECT_EQ(keys, (std::vector<std::string>{"in/orders/B", "in/orders/a/b", "in/orders/a/b/c", "in/orders/b.csv"}));
  // Without the trailing slash the prefix is plain text, not a folder, so in/orders_old/x is
  // counted as the fifth.
  EXPECT_EQ(c->list_objects("in/orders")->size(), 5u);

  auto local = c->download_to_file(uri("lake", "in/orders/a/b/c"), dir_ / "down");
  ASSERT_TRUE(local.ok()) << local.error().display();
  EXPECT_EQ(read_text(*local), "content of in/orders/a/b/c");
  auto missing = c->download_to_file(uri("lake", "in/none"), dir_ / "down2");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().display().starts_with("adls download failed: ")) << missing.error().display();
  // A failed download must not leave an empty or partial file at the target.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "down2"));

  // Archiving across containers copies into the container the uri names, and deletes there.
  ASSERT_TRUE(c->copy_object(uri("lake", "in/orders/b.csv"), uri("archive", "orders/b.csv")).ok());
  EXPECT_TRUE(*c->object_exists(uri("archive", "orders/b.csv")));
  // The client is bound to lake, so this shows that the copy did not land in its own container by
  // mistake.
  EXPECT_FALSE(*c->object_exists(uri("lake", "orders/b.csv")));
  ASSERT_TRUE(c->delete_object(uri("lake", "in/orders/b.csv")).ok());
  EXPECT_TRUE(c->delete_object(uri("lake", "in/orders/b.csv")).ok());  // already gone
  EXPECT_FALSE(*c->object_exists(uri("lake", "in/orders/b.csv")));

  // Slashes at both ends are cut, and a path of slashes alone leaves no path and no trailing
  // slash.
  EXPECT_EQ(*c->object_uri("/a/b/"), "abfs://lake@vayltest.dfs.core.windows.net/a/b");
  EXPECT_EQ(*c->object_uri("//"), "abfs://lake@vayltest.dfs.core.windows.net");
  const std::string no_path = "abfs://lake@vayltest.dfs.core.windows.net///";
  auto d = c->download_to_file(no_path, dir_ / "x");
  EXPECT_EQ(d.error().display(), "adls download requires a blob path");
  EXPECT_EQ(c->upload_from_file(dir_ / "up", no_path).error().display(), "adls upload requires a blob path");
  // Where download, upload and state reads refuse a uri without a blob path, delete reports
  // success, as it does for an object that is already gone.
  EXPECT_TRUE(c->delete_object(no_path).ok());
  EXPECT_EQ(c->read_versioned(no_path).error().display(), "adls state operation requires a blob path");
}

TEST_F(StorageAdls, VersionedOperationsFollowEtags) {
  auto c = token_client();
  ASSERT_TRUE(c);
  const std::string u = uri("lake", "state/orders.json");
  // Two layers: the Result tells whether the request worked, and the optional inside tells whether
  // there was anything to return. An absent object is an empty optional, not an error.
  EXPECT_FALSE(c->read_versioned(u)->has_value());
  // No version means create only if absent, so the second such write below returns an empty
  // optional and leaves the content alone.
  auto v1 = c->write_conditional(u, std::nullopt, "one");
  ASSERT_TRUE(v1.ok() && v1->has_value()) << (v1.ok() ? "nothing" : v1.error().display());
  EXPECT_FALSE(c->write_conditional(u, std::nullopt, "again")->has_value());  // BlobAlreadyExists or 412
  auto read = c->read_versioned(u);
  ASSERT_TRUE(read.ok() && read->has_value());
  EXPECT_EQ((*read)->content, "one");
  // The version from the write is the one a read reports, so a writer can go on without reading
  // again.
  EXPECT_EQ((*read)->version, **v1);
  auto v2 = c->write_conditional(u, **v1, "two");
  ASSERT_TRUE(v2.ok() && v2->has_value());
  // The object now has version v2. A write or delete that still names v1 loses without an error,
  // and the delete of v2 below shows that the object survived both.
  EXPECT_FALSE(c->write_conditional(u, **v1, "stale")->has_value());
  EXPECT_FALSE(c->delete_conditional(u, **v1)->has_value());
  EXPECT_EQ(**c->delete_conditional(u, **v2), "deleted");
  EXPECT_EQ(**c->delete_conditional(u, **v2), "deleted");  // already gone
  // Even text that is not a uri gives the answer for an object that is already gone.
  EXPECT_EQ(**c->delete_conditional("no uri at all", std::nullopt), "deleted");
}

TEST_F(StorageAdls, BlocksRangesHeadsAndParallelUploads) {
  AdlsSettings s;
  // The file of 1048593 bytes is over this threshold of 307200, so it goes up in blocks of 262144:
  // four full ones and a last one of 17 bytes.
  s.block_threshold_bytes = 300 * 1024;
  s.block_bytes = 256 * 1024;
  auto c = client(emulator_->service_principal_environment(), std::move(s));
  ASSERT_TRUE(c);
  std::string big(1024 * 1024 + 17, '\0');
  // The pattern repeats after 251 bytes, which does not divide the block size, so blocks joined in
  // the wrong order would change the content. It starts 0, 131, 11.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 131 % 251);
  write_text(dir_ / "big", big);
  ASSERT_TRUE(c->upload_from_file(dir_ / "big", uri("lake", "big.bin")).ok());
  auto head = c->head_object(uri("lake", "big.bin"));
  ASSERT_TRUE(head.ok() && head->has_value()) << (head.ok() ? "absent" : head.error().display());
  EXPECT_EQ((*head)->size, big.size());
  EXPECT_FALSE(c->head_object(uri("lake", "none"))->has_value());
  // The arguments are offset and length, not start and end: this reads bytes 1000 to 5999.
  auto mid = c->read_range(uri("lake", "big.bin"), 1000, 5000);
  ASSERT_TRUE(mid.ok()) << mid.error().display();
  EXPECT_EQ(*mid, big.substr(1000, 5000));
  auto src = c->open_byte_source(uri("lake", "big.bin"));
  ASSERT_TRUE(src.ok());
  std::string tail(8, '\0');
  // The caller owns the buffer and must size it first. Offset size - 8 with length 8 ends exactly
  // at the last byte.
  ASSERT_TRUE((*src)->read_at(int64_t(big.size()) - 8, 8, reinterpret_cast<uint8_t*>(tail.data())).ok());
  EXPECT_EQ(tail, big.substr(big.size() - 8));
  auto local = c->download_to_file(uri("lake", "big.bin"), dir_ / "down");
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(read_text(*local), big);

  // Eight threads share one client. Failures are counted in an atomic and checked after the joins;
  // t is captured by value because the loop goes on changing it.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      if (!c->upload_bytes(uri("lake", "par/" + std::to_string(t)), std::string(1000 + t, 'x')).ok()) ++failures;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(c->list_objects("par/")->size(), 8u);
}

TEST_F(StorageAdls, CredentialsOfEveryKind) {
  // Workload identity: the federated token file as the client assertion.
  write_text(dir_ / "federated", std::string(Azurite::kAssertion) + "\n");
  auto vars = emulator_->service_principal_environment();
  // With the secret gone and the token file named, the service principal no longer applies. The
  // file ends in a newline, which must not spoil the assertion.
  vars.erase("AZURE_CLIENT_SECRET");
  vars["AZURE_FEDERATED_TOKEN_FILE"] = (dir_ / "federated").string();
  auto workload = client(vars);
  ASSERT_TRUE(workload);
  EXPECT_TRUE(workload->upload_bytes(uri("lake", "w"), "w").ok());
  // The account key (Shared Key), as the table formats may ask.
  AdlsSettings keyed;
  keyed.account_key = emulator_->account_key();
  // These variables hold only the host suffix and the CA, so nothing but the account key can
  // authorise the requests.
  auto with_key = client({{"VAYL_ADLS_BLOB_HOST_SUFFIX", emulator_->blob_suffix()},
                          {"VAYL_CA_BUNDLE", emulator_->ca().string()}},
                         std::move(keyed));
  ASSERT_TRUE(with_key);
  auto listed = with_key->list_objects("");
  ASSERT_TRUE(listed.ok()) << listed.error().display();
  // The one object is w, uploaded above with the other credential; both clients look at the same
  // container.
  EXPECT_EQ(listed->size(), 1u);

  // A refused secret: the operation's own message, without the secret.
  auto wrong = emulator_->service_principal_environment();
  wrong["AZURE_CLIENT_SECRET"] = "not-the-secret";
  // Building the client succeeds, because the secret is only tried when a request needs a token.
  // The refusal therefore shows in the list operation.
  auto refused = client(wrong);
  ASSERT_TRUE(refused);
  auto r = refused->list_objects("");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().display().starts_with("adls list failed: ")) << r.error().display();
  // The error text may end up in logs, so it must not repeat the secret.
  EXPECT_EQ(r.error().display().find("not-the-secret"), std::string::npos);

  // The choice of credential and its construction errors.
  struct Case {
    const char* what;
    std::map<std::string, std::string> vars;
    const char* message;
  };
  // These fail while the client is built, before any request. A variable that is set but empty
  // still selects the service principal and gives its error, instead of passing on to another
  // credential.
  const Case cases[] = {
      {"workload identity without its tenant",
       {{"AZURE_FEDERATED_TOKEN_FILE", "/tmp/x"}, {"AZURE_CLIENT_ID", "c"}},
       "adls workload-identity credential init failed: "},
      {"a service principal with an empty tenant",
       {{"AZURE_TENANT_ID", ""}, {"AZURE_CLIENT_ID", "c"}, {"AZURE_CLIENT_SECRET", "s"}},
       "adls service-principal credential init failed: "},
      {"an authority over plain http",
       {{"AZURE_TENANT_ID", "t"}, {"AZURE_CLIENT_ID", "c"}, {"AZURE_CLIENT_SECRET", "s"},
        {"AZURE_AUTHORITY_HOST", "http://login.example"}},
       "adls service-principal credential init failed: the authority host must be an https url"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    AdlsSettings cs;
    cs.account = "a";
    cs.container = "c";
    cs.environment = testing::environment_of(k.vars);
    auto made = make_adls_client(std::move(cs));
    ASSERT_FALSE(made.ok());
    EXPECT_TRUE(made.error().display().starts_with(k.message)) << made.error().display();
  }
}

TEST(StorageAdlsTokens, TheChainSticksToTheFirstSourceThatGaveAToken) {
  // A token source that plays back a script: call n gives answer n, and calls past the end repeat
  // the last answer. The list must not be empty, since size() - 1 would wrap around.
  struct Source final : http::TokenSource {
    explicit Source(std::vector<bool> answers) : answers(std::move(answers)) {}
    Result<http::AccessToken> fetch() override {
      bool ok = answers[std::min(calls++, answers.size() - 1)];
      if (!ok) return Error::message("source failed");
      return http::AccessToken{"t", 0};
    }
    std::string_view kind() const override { return "test"; }
    std::vector<bool> answers;
    size_t calls = 0;
  };
  auto first = std::make_shared<Source>(std::vector<bool>{false});
  // Succeeds once and then fails, so the second fetch shows whether the chain goes back to the
  // first source.
  auto second = std::make_shared<Source>(std::vector<bool>{true, false});
  azure::ChainedCredential chain({first, second});
  EXPECT_EQ(chain.cached_index(), azure::ChainedCredential::kNone);
  EXPECT_TRUE(chain.fetch().ok());
  // The index counts from zero, so 1 is the second source: the first was asked, failed and was
  // passed over.
  EXPECT_EQ(chain.cached_index(), 1u);
  // Once chosen, only that source is asked, even when it now fails.
  auto again = chain.fetch();
  ASSERT_FALSE(again.ok());
  // Still one call, from the first fetch. Going back to it would have made this 2.
  EXPECT_EQ(first->calls, 1u);
  azure::ChainedCredential none({std::make_shared<Source>(std::vector<bool>{false}),
                                 std::make_shared<Source>(std::vector<bool>{false})});
  auto failed = none.fetch();
  ASSERT_FALSE(failed.ok());
  // When no source succeeds, the messages are joined in chain order, so each cause stays visible.
  EXPECT_EQ(failed.error().display(),
            "no Azure credential in the chain could authenticate: source failed; source failed");
}

TEST(StorageAdlsSas, TokensJoinTheRequestQuery) {
  // A leading question mark on the token is dropped, and %2B stays as it is: escaping it again
  // would change the signature.
  EXPECT_EQ(azure::with_sas_token("https://a/c/b", "?sv=2021&sig=x%2By"), "https://a/c/b?sv=2021&sig=x%2By");
  // A url that already has a query is extended with an ampersand; an empty token leaves the url
  // untouched.
  EXPECT_EQ(azure::with_sas_token("https://a/c?comp=list", "sv=2021"), "https://a/c?comp=list&sv=2021");
  EXPECT_EQ(azure::with_sas_token("https://a/c", ""), "https://a/c");
  // The input is seconds since 1970 in UTC: 20151 whole days lead to 4 March 2025, and the
  // remaining 25509 seconds are 7 h 5 min 9 s.
  EXPECT_EQ(azure::rfc1123_date(1741071909), "Tue, 04 Mar 2025 07:05:09 GMT");
}

TEST(StorageAdlsTime, ListingTimesInTheirTextForm) {
  // The hour has no leading zero, so 07 becomes 7, while minutes and seconds keep two digits.
  // Compared as text, these times do not sort by hour.
  EXPECT_EQ(adls_time_text("Tue, 04 Mar 2025 07:05:09 GMT").value_or("?"), "2025-03-04 7:05:09.0 +00:00:00");
  EXPECT_EQ(adls_time_text("Tue, 04 Mar 2025 13:00:00 GMT").value_or("?"), "2025-03-04 13:00:00.0 +00:00:00");
  // Only the http date form is accepted; other text gives an empty optional, not an error.
  EXPECT_FALSE(adls_time_text("2025-03-04").has_value());
  // The code is compared without regard to case. The status alone does not decide, as the second
  // failure is also a 409 but has another cause.
  AdlsFailure exists{409, "blobalreadyexists", ""};
  EXPECT_TRUE(is_blob_already_exists(exists));
  AdlsFailure other{409, "LeaseIdMissing", ""};
  EXPECT_FALSE(is_blob_already_exists(other));
}

}  // namespace
}  // namespace vayl
