// Phase timing of the pipeline: an instant taken only when the phase-timing switch is on, so that
// with it off no clock is read for phases and no payload is built.
//
// Threading: a PerfClock is a plain value of one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "engine/core/events.h"

namespace vayl {

class PerfClock {
 public:
  // A clock started now when `enabled`, else nothing.
  static std::optional<PerfClock> start_if(bool enabled) {
    if (!enabled) return std::nullopt;
    return PerfClock();
  }
  // A clock started now when the process's phase-timing switch is on, else nothing.
  static std::optional<PerfClock> start_if_enabled() { return start_if(read_perf_timings_flag()); }

  // Whole milliseconds since the start (seconds times 1000 plus the sub-second milliseconds).
  uint64_t elapsed_ms() const {
    auto d = std::chrono::steady_clock::now() - start_;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }

 private:
  PerfClock() : start_(std::chrono::steady_clock::now()) {}
  std::chrono::steady_clock::time_point start_;
};

// Milliseconds from `start` to now, the file and run durations of reports and events.
inline uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace vayl
