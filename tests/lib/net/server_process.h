// A server program started by a test: a child process listening on 127.0.0.1 at a free port,
// stopped by its process id (SIGTERM, then waited for) when the object goes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vayl::testing {

// A port on 127.0.0.1 that is free now, for a server program that binds it itself. It is taken
// below the kernel's ephemeral range (32768 and up), at random, so that the sockets the stubs of
// concurrently running tests bind to port 0 cannot be handed the same port before the program
// binds it.
inline int free_port() {
  std::random_device random;
  for (int tries = 0; tries < 200; ++tries) {
    int port = 20'000 + static_cast<int>(random() % 12'000);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (bound) return port;
  }
  return 0;
}

// A socket listening on 127.0.0.1 at a free port, and that port.
inline int listen_on_loopback(int* port, int backlog = 16) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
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

class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess() { stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Runs `argv` (the program found on PATH when it has no '/') with the variables `env` added,
  // its standard output discarded and its standard error too unless `keep_stderr`; then waits up
  // to `wait_ms` for `port` to accept connections. True when it does.
  bool start(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
             int port, int wait_ms, bool keep_stderr = false) {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::FILE* out = std::freopen("/dev/null", "w", stdout);
      if (!keep_stderr) out = std::freopen("/dev/null", "w", stderr);
      (void)out;
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    for (int waited = 0; waited < wait_ms && !port_open(port); waited += 25) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return port_open(port);
  }

  // False once the process has exited (it is then reaped).
  bool running() {
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace vayl::testing
