// The GCS fake of tests/servers/gcs_fake.py, started for one test: a CA and a server certificate
// for 127.0.0.1 and a service-account key pair made with the openssl command in a directory the
// test owns; the fake on 127.0.0.1 verifies the key's JWT assertions and the bearer tokens it
// issued. The fake binds a port the kernel picks and writes it to a file of the directory
// (server_process.h), so no other server started meanwhile can hold the port this object talks to.
// Stopped when the object goes. ready() is false when something failed to start; tests then skip.
// Threading: the test's thread. Copying is disabled (it owns the server process).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "lib/formats/json/writer.h"
#include "lib/net/http/http_client.h"
#include "tests/lib/net/server_process.h"
#include "tests/lib/net/tls_server.h"

namespace vayl::testing {

class GcsFake {
 public:
  explicit GcsFake(const std::filesystem::path& dir, int page_size = 1000) : dir_(dir) {
    if (!make_test_certificates(dir) ||
        !run_in_dir(dir, "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out sa.key") ||
        !run_in_dir(dir, "openssl pkey -in sa.key -pubout -out sa.pub"))
      return;
    ready_ = start_fake(process_, "gcs_fake.py", dir,
                        {"--public-key", (dir / "sa.pub").string(), "--page-size", std::to_string(page_size)});
    port_ = process_.port();
  }

  bool ready() const { return ready_; }
  std::string endpoint() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::filesystem::path ca() const { return dir_ / "ca.pem"; }
  std::string private_key() const { return read(dir_ / "sa.key"); }

  // A service-account credentials document for the fake's token endpoint.
  std::string credentials_json() const {
    json::Value doc = json::Value::object();
    doc.set("type", "service_account")
        .set("client_email", "ingest@vayl-test.iam.gserviceaccount.com")
        .set("private_key_id", "k1")
        .set("private_key", private_key())
        .set("token_uri", endpoint() + "/token");
    return doc.to_json();
  }

  // The variables a client needs to reach the fake with these credentials.
  std::map<std::string, std::string> environment() const {
    return {{"GOOGLE_APPLICATION_CREDENTIALS_JSON", credentials_json()},
            {"STORAGE_EMULATOR_HOST", endpoint()},
            {"VAYL_CA_BUNDLE", ca().string()},
            {"HOME", dir_.string()}};
  }

  // Control requests of the fake (no authentication).
  std::string control(const std::string& method, const std::string& path, const std::string& body = "") const {
    http::ClientOptions o;
    o.extra_ca_file = ca();
    auto client = http::Client::create(o);
    if (!client.ok()) return "";
    http::Request req;
    req.method = method;
    req.url = endpoint() + path;
    req.body = body;
    auto r = (*client)->send(req);
    return r.ok() ? r->body : "";
  }
  void fault(const std::string& method, const std::string& path, const std::string& action, int count = 1) const {
    control("POST", "/_fault",
            "{\"method\":\"" + method + "\",\"path\":\"" + path + "\",\"action\":\"" + action +
                "\",\"count\":" + std::to_string(count) + "}");
  }

 private:
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path dir_;
  int port_ = 0;
  bool ready_ = false;
  ServerProcess process_;
};

}  // namespace vayl::testing
