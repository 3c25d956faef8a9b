// Fault injection for writer tests: while a FileSizeLimit lives, the process may not write files
// beyond `bytes` (RLIMIT_FSIZE), so a write fails half way with EFBIG as on a full disk. SIGXFSZ is
// ignored meanwhile; both are restored on destruction. Each test runs in its own process under
// ctest, so the limit touches no other test.
#pragma once

#include <csignal>

#include <sys/resource.h>

namespace vayl::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

}  // namespace vayl::testing
