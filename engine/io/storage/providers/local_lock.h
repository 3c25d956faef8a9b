// The local state lock: a lock file "{target}.lock" beside a locally stored file, created
// exclusively, that serialises the local client's versioned operations on that file between
// processes and between threads.
//
// The lock file holds "{ms}:{pid}" (creation time in milliseconds since the Unix epoch, 0 before
// 1970; the creating process's id, informative only). A waiter polls every 10 ms for at most
// 10 s (monotonic clock), then fails with the plain message "timed out acquiring local state lock
// {lock path}". A lock file older than 300 s (judged on the wall clock from its stamp, or from its
// modification time when the stamp cannot be read) is taken to be left behind by a crashed
// process and is taken over.
//
// Takeover is itself serialised: a stale lock file is removed only by the holder of an
// operating-system lock on the guard file "{target}.lock.takeover", and only after the guard
// holder has judged it stale again. Two processes that both find the same stale lock therefore
// cannot both remove a lock file, one of them the other's fresh one, and both go on holding it.
// The guard file is created only when a stale lock is met and stays in place (removing a file
// that others may be waiting to lock would break the exclusion).
//
// A LocalStateLock removes its lock file when destroyed, ignoring failures. Move-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "lib/base/result.h"

namespace vayl {

class LocalStateLock {
 public:
  explicit LocalStateLock(std::filesystem::path lock_path) : path_(std::move(lock_path)) {}
  LocalStateLock(LocalStateLock&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
  }
  LocalStateLock& operator=(LocalStateLock&&) = delete;
  LocalStateLock(const LocalStateLock&) = delete;
  LocalStateLock& operator=(const LocalStateLock&) = delete;
  ~LocalStateLock();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Timing of the lock; the defaults are the ones every caller uses. Tests shorten them.
struct LocalLockTiming {
  std::chrono::milliseconds deadline{10'000};
  std::chrono::milliseconds poll{10};
  std::chrono::milliseconds stale_after{300'000};
};

// "{target}.lock".
std::filesystem::path local_lock_path(const std::filesystem::path& target);

// Takes the lock of `target`; the I/O error of a failed exclusive creation other than "already
// exists" is returned at once.
Result<LocalStateLock> acquire_local_lock(const std::filesystem::path& target,
                                          const LocalLockTiming& timing = {});

// The age of a lock file in milliseconds, or nothing when it has none (judged as described
// above). Exposed for tests.
std::optional<std::int64_t> local_lock_age_ms(const std::filesystem::path& lock_path);

// The current process's id.
std::int64_t current_process_id();

}  // namespace vayl
