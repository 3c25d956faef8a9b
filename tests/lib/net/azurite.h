// The Blob storage emulator (azurite, installed by tests/interop/setup) over HTTPS with a CA made
// for the test, under production-style host names ("{account}.blob.localhost", which curl resolves
// to the loopback address), with one account of a test key and basic OAuth; and the token fake of
// tests/servers/azure_token_fake.py on the same certificate. Both on 127.0.0.1 at ports they bind
// and report themselves (server_process.h), stopped when the object goes. ready() is false when
// something is missing; tests then skip.
// Threading: the test's thread. Copying is disabled (it owns the server processes).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "lib/base/base64.h"
#include "lib/base/time.h"
#include "lib/net/azure/shared_key.h"
#include "lib/net/http/http_client.h"
#include "tests/lib/net/server_process.h"
#include "tests/lib/net/tls_server.h"

namespace vayl::testing {

class Azurite {
 public:
  static constexpr const char* kAccount = "vayltest";
  static constexpr const char* kTenant = "tenant-1";
  static constexpr const char* kClientId = "client-1";
  static constexpr const char* kSecret = "s3cret-value";
  static constexpr const char* kAssertion = "federated-assertion";

  explicit Azurite(const std::filesystem::path& dir) : dir_(dir) {
    const char* cache = std::getenv("VAYL_INTEROP_DIR");
    std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    std::filesystem::path tools = cache ? std::filesystem::path(cache) : std::filesystem::path(home) / ".cache/vayl-interop";
    std::filesystem::path azurite = tools / "node_modules/.bin/azurite-blob";
    if (!std::filesystem::exists(azurite)) return;
    if (!make_test_certificates(dir, std::string("IP:127.0.0.1,DNS:localhost,DNS:") + kAccount + ".blob.localhost"))
      return;
    key_ = base64_encode("vayl-test-account-key-0123456789abcdef");
    std::filesystem::create_directories(dir / "data");
    // On port 0 the emulator prints "... successfully listens on https://127.0.0.1:<port>".
    ready_ = azurite_.start({azurite.string(), "--blobHost", "127.0.0.1", "--blobPort", "0", "--location",
                             (dir / "data").string(), "--cert", (dir / "srv.pem").string(), "--key",
                             (dir / "srv.key").string(), "--oauth", "basic", "--skipApiVersionCheck", "--loose",
                             "--silent", "--disableTelemetry"},
                            {{"AZURITE_ACCOUNTS", std::string(kAccount) + ":" + key_}},
                            PortReport{dir / "azurite.out", "successfully listens on", /*from_stdout=*/true}, 60'000);
    if (!ready_) return;
    port_ = azurite_.port();
    ready_ = start_fake(tokens_, "azure_token_fake.py", dir,
                        {"--tenant", kTenant, "--client-id", kClientId, "--secret", kSecret, "--assertion",
                         kAssertion});
    token_port_ = tokens_.port();
  }

  bool ready() const { return ready_; }
  std::filesystem::path ca() const { return dir_ / "ca.pem"; }
  const std::string& account_key() const { return key_; }
  // The blob host suffix that puts the account's endpoint on the emulator.
  std::string blob_suffix() const { return "blob.localhost:" + std::to_string(port_); }
  std::string authority() const { return "https://127.0.0.1:" + std::to_string(token_port_); }

  // Variables of a service principal whose tokens come from the fake.
  std::map<std::string, std::string> service_principal_environment() const {
    return {{"AZURE_TENANT_ID", kTenant},
            {"AZURE_CLIENT_ID", kClientId},
            {"AZURE_CLIENT_SECRET", kSecret},
            {"AZURE_AUTHORITY_HOST", authority()},
            {"VAYL_ADLS_BLOB_HOST_SUFFIX", blob_suffix()},
            {"VAYL_CA_BUNDLE", ca().string()}};
  }

  // Creates a container with the account key (the client itself never creates containers).
  bool create_container(const std::string& name) const {
    http::ClientOptions o;
    o.extra_ca_file = ca();
    auto client = http::Client::create(o);
    if (!client.ok()) return false;
    http::Request req;
    req.method = "PUT";
    req.url = "https://" + std::string(kAccount) + "." + blob_suffix() + "/" + name + "?restype=container";
    req.headers = {{"x-ms-version", std::string(azure::kBlobServiceVersion)}};
    if (!azure::sign_shared_key(req, kAccount, key_, now_unix_ns() / 1'000'000'000).ok()) return false;
    auto r = (*client)->send(req);
    return r.ok() && (r->status == 201 || r->status == 409);
  }

 private:
  std::filesystem::path dir_;
  std::string key_;
  int port_ = 0;
  int token_port_ = 0;
  bool ready_ = false;
  ServerProcess azurite_;
  ServerProcess tokens_;
};

}  // namespace vayl::testing
