// A server program started by a test: a child process listening on 127.0.0.1 at a port it binds
// itself, stopped by its process id (SIGTERM, then waited for) when the object goes.
//
// The program is given port 0, so the kernel picks a free port at its bind, and it reports the
// port it listens on: in a port file it writes whole (renamed into place) once it listens
// (tests/servers/server_ports.py), or on a line of its standard output, which then goes to the
// report file. No other process can take the port between its choice and the bind, as it could
// when a test probed a free port and then started a program on it.
// Threading: the test's thread. Copying is disabled (it owns the child process).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vayl::testing {

// A socket bound to 127.0.0.1 at a port the kernel picks, and that port.
inline int bind_loopback(int* port, bool reuse_address) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  if (reuse_address) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// A socket listening on 127.0.0.1 at a port the kernel picks, and that port, for servers a test
// runs in its own process.
inline int listen_on_loopback(int* port, int backlog = 16) {
  int fd = bind_loopback(port, /*reuse_address=*/true);
  ::listen(fd, backlog);
  return fd;
}

inline bool port_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A port of 127.0.0.1 where nothing answers for as long as the object lives: a socket bound to it
// that never listens, so connecting is refused and no server can bind it meanwhile.
class ClosedPort {
 public:
  ClosedPort() { fd_ = bind_loopback(&port_, /*reuse_address=*/false); }
  ~ClosedPort() { ::close(fd_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Where a program started on port 0 reports the port it listens on: the first complete line of
// `file` holding `marker` ends with the port (after its last ':', when it has one). With
// `from_stdout` the file is the program's standard output (e.g. "ACCEPT 127.0.0.1:41234");
// otherwise the program writes it (a port file; the program's standard output is discarded).
struct PortReport {
  std::filesystem::path file;
  std::string marker;
  bool from_stdout = false;
};

// The port a report's text gives, or nothing while it has no complete line holding `marker`.
inline std::optional<int> reported_port(const std::string& text, const std::string& marker) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // the last line is not complete yet
    if (line.find(marker) == std::string::npos) continue;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    std::string tail = line.substr(line.rfind(':') == std::string::npos ? 0 : line.rfind(':') + 1);
    if (tail.empty() || tail.size() > 5 || tail.find_first_not_of("0123456789") != std::string::npos) continue;
    return std::atoi(tail.c_str());
  }
  return std::nullopt;
}

class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess() { stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Runs `argv` (the program found on PATH when it has no '/'; it must listen on port 0 and
  // report the port as `report` says) with the variables `env` added, its standard error
  // discarded unless `keep_stderr`; then waits up to `wait_ms` for the report and for the port to
  // accept connections. True when it does; port() is then the port. A program that exits first
  // fails at once; one that has not reported in time is stopped.
  bool start(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
             const PortReport& report, int wait_ms, bool keep_stderr = false) {
    std::error_code ec;
    std::filesystem::remove(report.file, ec);
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::FILE* out = std::freopen(report.from_stdout ? report.file.c_str() : "/dev/null", "w", stdout);
      if (!keep_stderr) out = std::freopen("/dev/null", "w", stderr);
      (void)out;
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (running()) {
      std::ifstream in(report.file);
      std::stringstream text;
      text << in.rdbuf();
      if (auto port = reported_port(text.str(), report.marker); port && *port > 0 && port_open(*port)) {
        port_ = *port;
        return true;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::fprintf(stderr, "%s reported no port it listens on in %s\n", argv[0].c_str(), report.file.c_str());
    stop();
    return false;
  }

  int port() const { return port_; }

  // False once the process has exited (it is then reaped).
  bool running() {
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }

  // SIGTERM, and SIGKILL after kStopGraceMs if the server has not exited by then: a server that
  // hangs in its shutdown must not hang the test binary.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int waited = 0; waited < kStopGraceMs; waited += 20) {
      if (::waitpid(pid_, nullptr, WNOHANG) != 0) {
        pid_ = -1;
        return;
      }
      ::usleep(20 * 1000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  static constexpr int kStopGraceMs = 10000;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace vayl::testing
