#include "engine/core/events.h"

#include <chrono>
#include <cstdio>
#include <mutex>

namespace vayl {
namespace {

std::mutex g_slot_mu;
std::shared_ptr<RunObserver> g_observer;

}  // namespace

bool install_observer(std::shared_ptr<RunObserver> observer) {
  std::lock_guard<std::mutex> lock(g_slot_mu);
  if (g_observer) return false;
  g_observer = std::move(observer);
  return true;
}

std::shared_ptr<RunObserver> installed_observer() {
  std::lock_guard<std::mutex> lock(g_slot_mu);
  return g_observer;
}

std::uint64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void emit_log_event(const std::string& level, const std::string& run_id,
                    const std::optional<std::string>& entity, const std::optional<std::string>& input,
                    const std::optional<std::string>& code, const std::string& message) {
  std::shared_ptr<RunObserver> observer = installed_observer();
  if (!observer) {
    std::string line = level + ": " + message + "\n";
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
    return;
  }
  observer->on_event(LogEvent{run_id, level, code, message, entity, input, now_ms()});
}

}  // namespace vayl
