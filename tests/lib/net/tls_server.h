// TLS servers for tests: a CA and a server certificate for 127.0.0.1 made with the openssl command
// in a directory the test owns; the fakes of tests/servers started over TLS with it (start_fake);
// and TlsServer, `openssl s_server -www` on 127.0.0.1, which answers every GET with 200 and an
// HTML status page, stopped when the object goes. Every server binds a port the kernel picks and
// reports it (server_process.h). TlsServer::ready() is false when the openssl command is missing
// or failed; tests then skip.
// Threading: the test's thread. Copying is disabled (it owns the server process).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/lib/net/server_process.h"

namespace vayl::testing {

// Runs `command` with the openssl tool in `dir`; true when it succeeded.
inline bool run_in_dir(const std::filesystem::path& dir, const std::string& command) {
  return std::system(("cd '" + dir.string() + "' && " + command + " >/dev/null 2>&1").c_str()) == 0;
}

// Makes in `dir` a test CA (ca.pem, ca.key) and a server certificate for the names `alt_names`
// (an openssl subjectAltName list) signed by it (srv.pem, srv.key). False when the openssl command
// is missing or failed.
inline bool make_test_certificates(const std::filesystem::path& dir,
                                   const std::string& alt_names = "IP:127.0.0.1") {
  std::ofstream(dir / "ext") << "subjectAltName=" << alt_names << "\n";
  return run_in_dir(dir, "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "
                         "/CN=vayl-test-ca") &&
         run_in_dir(dir, "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1") &&
         run_in_dir(dir, "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem "
                         "-days 2 -extfile ext");
}

// Starts the fake `script` of tests/servers (e.g. "unity_fake.py") in `process` over TLS with the
// certificate of make_test_certificates in `dir`, with the arguments `extra` after the port and
// certificate options; the fake reports its port in a file of `dir`. True once it listens (its
// standard error is kept, to show why it did not start); the port is then process.port().
inline bool start_fake(ServerProcess& process, const std::string& script, const std::filesystem::path& dir,
                       const std::vector<std::string>& extra = {}, int wait_ms = 60'000) {
  const std::filesystem::path port_file = dir / (script + ".port");
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(VAYL_SOURCE_DIR) + "/tests/servers/" + script,
                                   "--port", "0", "--port-file", port_file.string(), "--cert",
                                   (dir / "srv.pem").string(), "--key", (dir / "srv.key").string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return process.start(argv, {}, PortReport{port_file, ""}, wait_ms, /*keep_stderr=*/true);
}

class TlsServer {
 public:
  explicit TlsServer(const std::filesystem::path& dir) {
    if (!make_test_certificates(dir)) return;
    ca_ = dir / "ca.pem";
    // On port 0 the server prints "ACCEPT 127.0.0.1:<port>" once it listens.
    ready_ = process_.start({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", (dir / "srv.pem").string(),
                             "-key", (dir / "srv.key").string(), "-www"},
                            {}, PortReport{dir / "s_server.out", "ACCEPT", /*from_stdout=*/true}, 60'000);
  }

  bool ready() const { return ready_; }
  std::string endpoint() const { return "https://127.0.0.1:" + std::to_string(process_.port()); }
  const std::filesystem::path& ca() const { return ca_; }

 private:
  std::filesystem::path ca_;
  ServerProcess process_;
  bool ready_ = false;
};

}  // namespace vayl::testing
