// A moto server for the S3 tests: started on 127.0.0.1 by the test that needs it, on a port it
// binds and reports itself (server_process.h), and stopped (by its process id) when the object
// goes. Signature checking is on: the first three calls create an IAM user, give it a policy
// allowing everything and make its access key, and every later request must be signed with that
// key.
//
// Moto canonicalises a signed request from its decoded path and query, so a '/' in a query value
// or a '%' in a key makes it compute another signature than the service's rules give; tests keep
// such names out of signed requests (the stub server checks our encoding of them).
//
// The interpreter is the first of the pyenv interpreters (and then /usr/bin/python3) that can
// import moto.server; without one, available() is false and tests skip saying so.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/net/aws/sigv4.h"
#include "lib/net/aws/xml_answer.h"
#include "lib/net/http/http_client.h"
#include "tests/lib/net/server_process.h"

namespace vayl::testing {

inline std::optional<std::string> moto_python() {
  static const std::optional<std::string> found = [] () -> std::optional<std::string> {
    std::vector<std::string> candidates;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/root/.pyenv/versions", ec)) {
      candidates.push_back((e.path() / "bin" / "python3").string());
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.push_back("/usr/bin/python3");
    for (const auto& p : candidates) {
      std::string cmd = "'" + p + "' -c 'import moto.server' >/dev/null 2>&1";
      if (std::filesystem::exists(p) && std::system(cmd.c_str()) == 0) return p;
    }
    return std::nullopt;
  }();
  return found;
}

class MotoServer {
 public:
  // `unchecked_after_setup`: how many actions after the IAM setup moto still takes unchecked.
  explicit MotoServer(int unchecked_after_setup = 0) {
    auto python = moto_python();
    if (!python) return;
    // A directory of its own for the port file: the tests that share a server make none.
    std::string dir = (std::filesystem::temp_directory_path() / "vayl-moto-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) return;
    port_dir_ = dir;
    // tests/servers/moto_serve.py: moto's server with conditional writes atomic, as S3's are, on a
    // port it binds and reports in the port file.
    const std::filesystem::path port_file = port_dir_ / "moto.port";
    if (!process_.start({*python, std::string(VAYL_SOURCE_DIR) + "/tests/servers/moto_serve.py", "--port-file",
                         port_file.string()},
                        {{"INITIAL_NO_AUTH_ACTION_COUNT", std::to_string(3 + unchecked_after_setup)}},
                        PortReport{port_file, ""}, 60'000, std::getenv("VAYL_MOTO_STDERR") != nullptr))
      return;
    port_ = process_.port();
    ready_ = make_user();
  }
  ~MotoServer() {
    process_.stop();
    std::error_code ec;
    if (!port_dir_.empty()) std::filesystem::remove_all(port_dir_, ec);
  }
  MotoServer(const MotoServer&) = delete;
  MotoServer& operator=(const MotoServer&) = delete;

  bool available() const { return ready_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const aws::Credentials& credentials() const { return credentials_; }
  int port() const { return port_; }

  // A signed request to moto; the answer, or nothing when it could not be sent.
  std::optional<http::Response> send(const std::string& method, const std::string& path,
                                     const std::string& body, const std::string& service,
                                     const aws::Credentials& as,
                                     const std::string& content_type = "") const {
    auto client = http::Client::create({.allow_plain_http = true});
    if (!client.ok()) return std::nullopt;
    std::string host = "127.0.0.1:" + std::to_string(port_);
    aws::SigningInput in;
    in.method = method;
    in.canonical_uri = path;
    in.payload_hash = aws::sha256_hex(body);
    in.amz_date = aws::amz_date_now();
    in.headers = {{"host", host}, {"x-amz-date", in.amz_date},
                  {"x-amz-content-sha256", in.payload_hash}};
    if (!content_type.empty()) in.headers.emplace_back("content-type", content_type);
    if (method == "PUT" || method == "POST") in.headers.emplace_back("content-length", std::to_string(body.size()));
    in.region = "us-east-1";
    in.service = service;
    aws::Signature sig = aws::sign_v4(in, as);
    http::Request req{method, endpoint() + path, in.headers, body};
    req.headers.emplace_back("authorization", sig.authorization);
    auto r = (*client)->send(req);
    if (!r.ok()) return std::nullopt;
    return std::move(r).value();
  }

  // A signed query call to a moto service (IAM, STS, ...); the body of a 200 answer.
  std::optional<std::string> call(const std::string& service,
                                  std::vector<std::pair<std::string, std::string>> form,
                                  const aws::Credentials& as) const {
    auto r = send("POST", "/", aws::canonical_query(form), service, as, "application/x-www-form-urlencoded");
    if (!r || r->status != 200) return std::nullopt;
    return r->body;
  }

  // Creates a bucket with the IAM user's key.
  bool create_bucket(const std::string& name) const { return put("/" + name, ""); }
  // PUT of a bucket or object (path already encoded) with the IAM user's key.
  bool put(const std::string& path, const std::string& body) const {
    auto r = send("PUT", path, body, "s3", credentials_);
    if (r && r->status != 200) std::fprintf(stderr, "create bucket: %ld %s\n", r->status, r->body.c_str());
    return r && r->status == 200;
  }

 private:
  bool make_user() {
    aws::Credentials boot{"AKIAIOSFODNN7EXAMPLE", "boot", ""};
    if (!call("iam", {{"Action", "CreateUser"}, {"UserName", "vayl"}, {"Version", "2010-05-08"}}, boot))
      return false;
    const char* policy =
        R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":"*","Resource":"*"}]})";
    if (!call("iam", {{"Action", "PutUserPolicy"}, {"UserName", "vayl"}, {"PolicyName", "all"},
                      {"PolicyDocument", policy}, {"Version", "2010-05-08"}}, boot))
      return false;
    auto key = call("iam", {{"Action", "CreateAccessKey"}, {"UserName", "vayl"}, {"Version", "2010-05-08"}}, boot);
    if (!key) return false;
    auto answer = aws::parse_xml_answer(*key);
    if (!answer) return false;
    credentials_.access_key_id = answer->find("CreateAccessKeyResult/AccessKey/AccessKeyId").value_or("");
    credentials_.secret_access_key =
        answer->find("CreateAccessKeyResult/AccessKey/SecretAccessKey").value_or("");
    return !credentials_.access_key_id.empty() && !credentials_.secret_access_key.empty();
  }

  std::filesystem::path port_dir_;
  ServerProcess process_;
  int port_ = 0;
  bool ready_ = false;
  aws::Credentials credentials_;
};

}  // namespace vayl::testing
