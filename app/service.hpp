// What the program tells the service manager and operators: readiness and
// watchdog pings to systemd (only when NOTIFY_SOCKET is set), the main
// loop's heartbeat, and the /metrics, /healthz and /readyz endpoint when
// OVRA_METRICS_ADDR is set. The same in headless mode and with the window.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace ovra::app {

inline constexpr const char* kMetricsAddrVariable = "OVRA_METRICS_ADDR";
inline constexpr const char* kReadyGraceVariable = "OVRA_READY_GRACE_SEC";
// How long a bot may be out of "connected" (connecting at start-up,
// retrying after a loss) and still count as ready: twice the longest
// reconnect back-off of a channel (DingTalk's 60 s).
inline constexpr std::chrono::seconds kDefaultReadyGrace{120};
// A main loop that has not beaten for this long is reported stalled.
inline constexpr std::chrono::seconds kLoopStallLimit{30};

// The main loop's last sign of life.
class LoopBeat {
 public:
  using Clock = std::chrono::steady_clock;
  void beat(Clock::time_point now = Clock::now()) noexcept { last_.store(now.time_since_epoch().count()); }
  bool alive(Clock::time_point now, Clock::duration limit) const noexcept {
    return now - Clock::time_point(Clock::duration(last_.load())) < limit;
  }

 private:
  std::atomic<Clock::rep> last_{Clock::now().time_since_epoch().count()};
};

// When the next watchdog ping is due: every half of systemd's WATCHDOG_USEC.
class WatchdogPace {
 public:
  using Clock = std::chrono::steady_clock;
  explicit WatchdogPace(std::chrono::microseconds interval) : half_(interval / 2) {}
  bool enabled() const noexcept { return half_.count() > 0; }
  // True when a ping should go out now (and counts it as sent).
  bool due(Clock::time_point now) noexcept {
    if (!enabled() || (sent_ && now - last_ < half_)) return false;
    sent_ = true;
    last_ = now;
    return true;
  }

 private:
  std::chrono::microseconds half_;
  Clock::time_point last_{};
  bool sent_ = false;
};

// After the start-up auto-connect: starts the endpoint (when configured) and
// tells systemd READY=1. Throws std::runtime_error with a message for an
// invalid OVRA_METRICS_ADDR or an address that cannot be listened on.
void start_service();
// From the main loop, on every turn: the heartbeat and the watchdog ping.
void service_loop_tick();
// At the stop signal: STOPPING=1.
void service_stopping();

}  // namespace ovra::app
