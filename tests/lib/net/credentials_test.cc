// The credential and region chains over a scripted environment and shared files.
#include "lib/net/aws/credentials.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "lib/base/time.h"
#include "lib/base/uuid.h"
#include "tests/lib/net/moto_server.h"
#include "tests/lib/net/stub_server.h"
#include "tests/lib/net/tls_server.h"

namespace vayl::aws {
namespace {

// Checks which source wins when AWS credentials, a region or an S3 endpoint are looked up, and
// which error comes out when none delivers. A test fills a map of variables, env_of wraps it as
// the Environment handed to the resolvers, and the variables lead to files in a temporary Dir or
// to local servers. The stub servers answer from a scripted list, so the order of calls within a
// test matters and request counts show who was asked. The cache test also supplies its own clock
// and moves it by hand.
struct Dir {
  Dir() : path(std::filesystem::temp_directory_path() / ("vayl-aws-" + uuid_v4())) {
    // Made up front because an ofstream does not create directories: without it, writing
    // ".aws/config" would leave no file and raise no error.
    std::filesystem::create_directories(path / ".aws");
  }
  ~Dir() { std::filesystem::remove_all(path); }
  // The temporary stream is closed at the end of the statement, so the text is on disk when write
  // returns.
  void write(const std::string& rel, const std::string& text) const { std::ofstream(path / rel) << text; }
  std::filesystem::path path;
};

Environment env_of(std::map<std::string, std::string> vars) {
  // emplace leaves an existing entry alone, so a case can pass "false" to turn the metadata source
  // on. Without this default, a case meant to find nothing could go on to query the network.
  vars.emplace("AWS_EC2_METADATA_DISABLED", "true");  // unless a case sets it otherwise
  // The lambda owns its copy of the map, so later changes to the caller's map need a new env_of
  // call.
  return Environment{[vars = std::move(vars)](std::string_view n) -> std::optional<std::string> {
    auto it = vars.find(std::string(n));
    // A missing variable gives nullopt, but one set to "" comes back as an empty string. The case
    // on empty variables below relies on that difference.
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }};
}

// Each place holds a different key name, so the key that comes back shows where it was read. With
// half a pair in the environment, the whole pair has to come from the profile; the halves are not
// mixed.
TEST(NetAwsCredentials, EachSourceInOrder) {
  Dir home;
  home.write(".aws/credentials",
             "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = filesecret\n"
             "[dev]\naws_access_key_id=DEVKEY\naws_secret_access_key=devsecret\naws_session_token=devtoken\n");
  // Section names differ between the two files: a named profile is "[profile cfg]" here but plain
  // "[dev]" in the credentials file.
  home.write(".aws/config", "[default]\nregion = eu-west-1\n[profile cfg]\naws_access_key_id = CFGKEY\n"
                            "aws_secret_access_key = cfgsecret\nregion = ap-south-1\n");
  std::string h = home.path.string();
  struct Case {
    const char* what;
    std::map<std::string, std::string> vars;
    const char* key;  // nullptr: no credentials
    // Not compared when key is nullptr, so the value in those rows has no effect.
    CredentialSource source;
    const char* token;
  };
  const Case cases[] = {
      {"environment first", {{"HOME", h}, {"AWS_ACCESS_KEY_ID", "ENVKEY"}, {"AWS_SECRET_ACCESS_KEY", "s"},
                             {"AWS_SESSION_TOKEN", "t"}}, "ENVKEY", CredentialSource::Environment, "t"},
      {"environment needs both halves", {{"HOME", h}, {"AWS_ACCESS_KEY_ID", "ENVKEY"}}, "FILEKEY",
       CredentialSource::Profile, ""},
      {"empty variables count as unset", {{"HOME", h}, {"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", ""}},
       "FILEKEY", CredentialSource::Profile, ""},
      {"default profile of the credentials file", {{"HOME", h}}, "FILEKEY", CredentialSource::Profile, ""},
      {"named profile", {{"HOME", h}, {"AWS_PROFILE", "dev"}}, "DEVKEY", CredentialSource::Profile, "devtoken"},
      {"profile only in the config file", {{"HOME", h}, {"AWS_PROFILE", "cfg"}}, "CFGKEY",
       CredentialSource::Profile, ""},
      {"unknown profile", {{"HOME", h}, {"AWS_PROFILE", "none"}}, nullptr, CredentialSource::Profile, ""},
      {"files moved by variables", {{"HOME", "/nonexistent"},
                                    {"AWS_SHARED_CREDENTIALS_FILE", h + "/.aws/credentials"}},
       "FILEKEY", CredentialSource::Profile, ""},
      {"nothing anywhere", {{"HOME", "/nonexistent"}}, nullptr, CredentialSource::Profile, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = resolve_credentials(env_of(c.vars));
    if (c.key == nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().display(), "no AWS credentials found");
      continue;
    }
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->credentials.access_key_id, c.key);
    EXPECT_EQ(r->source, c.source);
    EXPECT_EQ(r->credentials.session_token, c.token);
    // Keys from variables and files carry no expiry, and an expiry here would tell a caller to
    // renew them.
    EXPECT_FALSE(r->expires_at.has_value());
  }
}

// The network sources, each picked after the ones before it stay silent.
TEST(NetAwsCredentials, NetworkSourcesInOrder) {
  Dir home;
  home.write("token", "eyJ.web.identity\n");
  home.write("auth", "container-auth-token");
  const std::string creds_json =
      R"({"AccessKeyId":"CONTAINERKEY","SecretAccessKey":"cs","Token":"ct","Expiration":"2030-01-01T00:00:00Z"})";
  // One scripted answer is enough, since just the first lookup below is meant to reach this
  // server.
  testing::StubServer container({{testing::StubAction::Mode::Answer, 200, {}, creds_json}});
  std::string imds_json = creds_json;
  // 12 is the length of "CONTAINERKEY". The rest of the document stays the same, so the key tells
  // the two sources apart.
  imds_json.replace(imds_json.find("CONTAINERKEY"), 12, "INSTANCEKEY1");
  // The answers have to stand in the order of the requests: session token, role name, then the
  // credentials of that role.
  testing::StubServer imds({{testing::StubAction::Mode::Answer, 200, {}, "imds-session"},
                            {testing::StubAction::Mode::Answer, 200, {}, "role-a\n"},
                            {testing::StubAction::Mode::Answer, 200, {}, imds_json}});
  std::string h = home.path.string();
  // A home without files keeps the profile source silent, so the lookup moves on to the network
  // sources.
  std::map<std::string, std::string> base{{"HOME", "/nonexistent"}};

  // Container credentials with the token read from its file.
  auto vars = base;
  vars["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = container.endpoint() + "/creds";
  vars["AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"] = h + "/auth";
  auto c = resolve_credentials(env_of(vars));
  ASSERT_TRUE(c.ok()) << c.error().display();
  EXPECT_EQ(c->source, CredentialSource::Container);
  EXPECT_EQ(c->credentials.access_key_id, "CONTAINERKEY");
  EXPECT_EQ(c->credentials.session_token, "ct");
  // Seconds, not milliseconds: 60 years with 15 leap days are 21915 days, times 86400 gives
  // 1893456000.
  EXPECT_EQ(c->expires_at, 1'893'456'000);  // 2030-01-01T00:00:00Z
  ASSERT_EQ(container.received().size(), 1u);
  EXPECT_NE(container.received()[0].find("authorization: container-auth-token"), std::string::npos);

  // A container address that is plain http elsewhere than loopback is refused before any request.
  vars["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = "http://10.1.2.3/creds";
  auto refused = resolve_credentials(env_of(vars));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(),
            "container credentials failed: AWS_CONTAINER_CREDENTIALS_FULL_URI must be https or a loopback address");

  // Instance metadata: session token, role name, then the role's credentials.
  auto ivars = base;
  // Replaces the "true" that env_of would otherwise fill in; without this line the metadata server
  // is not asked.
  ivars["AWS_EC2_METADATA_DISABLED"] = "false";
  ivars["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = imds.endpoint();
  auto i = resolve_credentials(env_of(ivars));
  ASSERT_TRUE(i.ok()) << i.error().display();
  EXPECT_EQ(i->source, CredentialSource::InstanceMetadata);
  EXPECT_EQ(i->credentials.access_key_id, "INSTANCEKEY1");
  EXPECT_EQ(i->expires_at, 1'893'456'000);
  auto heads = imds.received();
  // Stops the test on a wrong count, because the checks below index three entries.
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_NE(heads[0].find("PUT /latest/api/token"), std::string::npos);
  EXPECT_NE(heads[1].find("x-aws-ec2-metadata-token: imds-session"), std::string::npos);
  EXPECT_NE(heads[2].find("GET /latest/meta-data/iam/security-credentials/role-a"), std::string::npos);

  // Web identity through moto's STS; it comes before the container source.
  // moto checks even this unsigned call against a signature, so it runs in the unchecked window.
  testing::MotoServer moto(1);
  // The skip ends the test at this point, so the checks that need no Python stand above it and
  // still run.
  if (!moto.available()) GTEST_SKIP() << "no Python interpreter with moto (pyenv or /usr/bin/python3)";
  auto wvars = vars;
  // vars still holds the refused address. The good one is put back so that the container source
  // stays a candidate which web identity has to beat.
  wvars["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = container.endpoint() + "/creds";
  wvars["AWS_WEB_IDENTITY_TOKEN_FILE"] = h + "/token";
  wvars["AWS_ROLE_ARN"] = "arn:aws:iam::123456789012:role/reader";
  wvars["AWS_ENDPOINT_URL_STS"] = moto.endpoint();
  auto w = resolve_credentials(env_of(wvars));
  ASSERT_TRUE(w.ok()) << w.error().display();
  EXPECT_EQ(w->source, CredentialSource::WebIdentity);
  EXPECT_FALSE(w->credentials.access_key_id.empty());
  EXPECT_FALSE(w->credentials.session_token.empty());
  ASSERT_TRUE(w->expires_at.has_value());  // STS gives temporary credentials
  EXPECT_GT(*w->expires_at, now_unix_ns() / 1'000'000'000);
  // The environment still comes first.
  wvars["AWS_ACCESS_KEY_ID"] = "ENVKEY";
  wvars["AWS_SECRET_ACCESS_KEY"] = "s";
  // By now web identity, container and environment are all configured, so this shows that the
  // environment wins over both.
  EXPECT_EQ(resolve_credentials(env_of(wvars))->source, CredentialSource::Environment);
}

// Temporary credentials are resolved again before they expire, and only then.
TEST(NetAwsCredentials, CacheRenewsBeforeTheExpiry) {
  using testing::StubAction;
  // Builds one scripted answer. The doubled braces are fmt's escape for the literal braces of the
  // JSON.
  auto creds = [](const char* key, const char* expiration) {
    return StubAction{StubAction::Mode::Answer, 200, {},
                      fmt::format(R"({{"AccessKeyId":"{}","SecretAccessKey":"s","Token":"t","Expiration":"{}"}})",
                                  key, expiration)};
  };
  // 2030-01-01T00:00:00Z
  constexpr std::int64_t kExpiry = 1'893'456'000;
  // KEY2 has the same expiry as KEY1, so the renewed credentials are already due for renewal and
  // the next lookups keep trying. The table below counts on the last answer, status 500, serving
  // requests 3 to 5.
  testing::StubServer container({creds("KEY1", "2030-01-01T00:00:00Z"), creds("KEY2", "2030-01-01T00:00:00Z"),
                                 StubAction{StubAction::Mode::Answer, 500, {}, "down"}});
  std::int64_t now = kExpiry - 3600;
  // The clock lambda captures now by reference, so assigning to it in the loop moves the cache's
  // time.
  CredentialCache cache(env_of({{"HOME", "/nonexistent"},
                                {"AWS_CONTAINER_CREDENTIALS_FULL_URI", container.endpoint() + "/creds"}}),
                        [&] { return now; });
  struct Step {
    std::int64_t before_expiry;  // seconds
    const char* key;             // nullptr: an error
    int requests;                // the stub's count afterwards
  };
  // The rows share one cache and build on each other, so their order is part of the test. They
  // place the renewal margin between 299 and 301 seconds. After the failure at 250, a lookup 5
  // seconds later sends nothing and one 50 seconds later asks again.
  const Step steps[] = {
      {3600, "KEY1", 1},  // first use resolves
      {3000, "KEY1", 1},  // kept
      {301, "KEY1", 1},   // still outside the margin
      {299, "KEY2", 2},   // inside the margin: renewed
      {250, "KEY2", 3},   // the renewal is again inside the margin; this one fails, KEY2 still valid
      {245, "KEY2", 3},   // a failed renewal is not asked again at once
      {200, "KEY2", 4},   // asked again later, still failing
      {-1, nullptr, 5},   // expired and not renewable: the error
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.before_expiry);
    // A negative before_expiry lands after the expiry: -1 sets the clock to one second past it.
    now = kExpiry - s.before_expiry;
    auto c = cache.get();
    if (s.key == nullptr) {
      ASSERT_FALSE(c.ok());
      // The same failure stayed hidden while KEY2 was valid; it surfaces once there is nothing
      // valid left to return.
      EXPECT_EQ(c.error().display(), "container credentials failed: status 500");
    } else {
      ASSERT_TRUE(c.ok()) << c.error().display();
      EXPECT_EQ(c->access_key_id, s.key);
    }
    // The key alone cannot show a failed renewal, since KEY2 is returned either way; the request
    // count does.
    EXPECT_EQ(container.requests(), s.requests);
  }

  // Keys that do not expire are resolved once.
  CredentialCache fixed(env_of({{"AWS_ACCESS_KEY_ID", "ENVKEY"}, {"AWS_SECRET_ACCESS_KEY", "s"}}), [&] { return now; });
  ASSERT_TRUE(fixed.get().ok());
  // Ten years on, the same key still has to come back, as there is no expiry to measure against.
  now += 10 * 365 * 86400;
  EXPECT_EQ(fixed.get()->access_key_id, "ENVKEY");
}

// The https sources trust AWS_CA_BUNDLE's certificates: container credentials from a TLS server
// of a CA made for the test (its status page is no credentials document, but it was reached).
TEST(NetAwsCredentials, HttpsSourcesTrustTheCaBundle) {
  Dir dir;
  testing::TlsServer server(dir.path);
  if (!server.ready()) GTEST_SKIP() << "the openssl command could not make a CA or serve TLS";
  std::map<std::string, std::string> vars{{"HOME", "/nonexistent"},
                                          {"AWS_CONTAINER_CREDENTIALS_FULL_URI", server.endpoint() + "/creds"}};
  // Without the CA the request fails before an answer arrives. The same address is tried again
  // below with the CA added, so the change of error text is what proves that the bundle was used.
  auto untrusted = resolve_credentials(env_of(vars));
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().display(), "container credentials failed: dispatch failure");
  vars["AWS_CA_BUNDLE"] = server.ca().string();
  auto trusted = resolve_credentials(env_of(vars));
  ASSERT_FALSE(trusted.ok());
  // This error concerns the body of the answer, so the TLS connection has to have succeeded first.
  EXPECT_EQ(trusted.error().display(), "container credentials failed: unreadable answer");
}

TEST(NetAwsCredentials, RegionAndEndpointChains) {
  Dir home;
  home.write(".aws/config", "[default]\nregion = eu-west-1\n[profile cfg]\nregion = ap-south-1\n");
  std::string h = home.path.string();
  // Both variables and the file offer a region here; the next lines take them away one at a time
  // to expose the following source.
  EXPECT_EQ(resolve_region(env_of({{"HOME", h}, {"AWS_REGION", "r1"}, {"AWS_DEFAULT_REGION", "r2"}})), "r1");
  EXPECT_EQ(resolve_region(env_of({{"HOME", h}, {"AWS_DEFAULT_REGION", "r2"}})), "r2");
  EXPECT_EQ(resolve_region(env_of({{"HOME", h}})), "eu-west-1");
  EXPECT_EQ(resolve_region(env_of({{"HOME", h}, {"AWS_PROFILE", "cfg"}})), "ap-south-1");
  EXPECT_EQ(resolve_region(env_of({{"HOME", "/nonexistent"}})), std::nullopt);
  // Last, the instance's region through an IMDSv2 session; not asked when disabled ("TRUE" too).
  using testing::StubAction;
  testing::StubServer imds({StubAction{StubAction::Mode::Answer, 200, {}, "imds-session"},
                            StubAction{StubAction::Mode::Answer, 200, {}, "eu-north-1\n"}});
  // The profile "none" is not in the config file, so the file gives no region although HOME is
  // valid, and the lookup reaches the instance.
  std::map<std::string, std::string> on_instance{{"HOME", h}, {"AWS_PROFILE", "none"},
                                                 {"AWS_EC2_METADATA_DISABLED", "false"},
                                                 {"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.endpoint()}};
  // The scripted answer ends in a newline, which has to be trimmed for this to match.
  EXPECT_EQ(resolve_region(env_of(on_instance)), "eu-north-1");
  auto heads = imds.received();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_NE(heads[1].find("GET /latest/meta-data/placement/region"), std::string::npos) << heads[1];
  EXPECT_NE(heads[1].find("x-aws-ec2-metadata-token: imds-session"), std::string::npos) << heads[1];
  on_instance["AWS_EC2_METADATA_DISABLED"] = "TRUE";
  EXPECT_EQ(resolve_region(env_of(on_instance)), std::nullopt);
  // Still the two requests from before: the disabled lookup has to return without contacting the
  // server.
  EXPECT_EQ(imds.requests(), 2);
  // The variable for S3 wins over the general one, which serves as the fallback in the next line.
  EXPECT_EQ(s3_endpoint_override(env_of({{"AWS_ENDPOINT_URL", "a"}, {"AWS_ENDPOINT_URL_S3", "b"}})), "b");
  EXPECT_EQ(s3_endpoint_override(env_of({{"AWS_ENDPOINT_URL", "a"}})), "a");
}

}  // namespace
}  // namespace vayl::aws
