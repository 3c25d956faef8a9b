// StateClock: the wall clock and the pause of the ingestion state, behind one seam so that claim
// expiry, time stamps and retry pauses can be driven by tests without sleeping.
//
// Every state operation that reads the time or pauses takes a StateClock; production code passes
// system_state_clock(). StateTiming adds the renewal interval of claim guards.
//
// Also here: retry_backoff, the jittered pause between the attempts of one state update, and the
// fixed numbers of the state's optimistic updates.
//
// Threading: implementations must be callable from several threads at once (the run's thread
// and a claim-renewal thread share one clock).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vayl {

// Attempts of every state update (claim, full-refresh claim, renew, commit, release).
inline constexpr unsigned kStateUpdateAttempts = 8;
// A claim lapses this many seconds after it was taken or last renewed.
inline constexpr std::uint64_t kClaimLifetimeSeconds = 3600;
// A live guard renews its claims this often.
inline constexpr std::chrono::milliseconds kClaimRenewalInterval{300'000};

class StateClock {
 public:
  StateClock() = default;
  StateClock(const StateClock&) = delete;
  StateClock& operator=(const StateClock&) = delete;
  virtual ~StateClock() = default;

  // The system time in nanoseconds since the Unix epoch (negative before 1970).
  virtual std::int64_t now_unix_ns() const = 0;
  // Pauses the calling thread for `pause`.
  virtual void sleep_for(std::chrono::milliseconds pause) const = 0;
};

// The real clock: std::chrono::system_clock and std::this_thread::sleep_for. Lives for the
// process.
const StateClock& system_state_clock();

// What a claim guard needs besides the storage: the clock and the renewal interval.
// REQUIRES: `clock` outlives every guard built with this timing.
struct StateTiming {
  const StateClock* clock = &system_state_clock();
  std::chrono::milliseconds renewal_interval = kClaimRenewalInterval;
};

// The pause before attempt `attempt` of a state update: none for attempt 0; for 1 to 7 the
// clock's sub-second nanoseconds modulo (cap + 1) milliseconds, cap = min(25 * 2^attempt, 2000),
// so at most 50, 100, 200, 400, 800, 1600, 2000 ms (5150 ms over one update). Attempts past 7
// pause as attempt 7 does.
std::chrono::milliseconds retry_backoff_pause(unsigned attempt, const StateClock& clock);

// Pauses the calling thread by retry_backoff_pause(attempt, clock) through the clock (a pause of
// 0 ms included, for attempts from 1).
void retry_backoff(unsigned attempt, const StateClock& clock);

// The clock's time plus `seconds` as RFC 3339 UTC ("YYYY-MM-DDTHH:MM:SS[.fraction]Z", fraction
// without trailing zeros and only when not zero); the current system time's text
// (now_rfc3339) when the year falls outside 0 to 9999.
std::string rfc3339_in(std::uint64_t seconds, const StateClock& clock);

}  // namespace vayl
