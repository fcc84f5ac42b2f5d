// When to open the stream connection again: the back-off between attempts
// and the silence after which a connection counts as dead. Plain classes
// with an injected random source and clock, so tests need no sockets.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace ovra::channels::dingtalk {

using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyClock = std::function<SteadyTime()>;
SteadyClock real_clock();

// 1 s, 2 s, 4 s ... capped at 60 s; each delay is shortened by up to a fifth
// at random so that many clients cut off together do not come back in step.
// The random source returns a value in [0, 1).
class ReconnectBackoff {
 public:
  using Random = std::function<double()>;
  explicit ReconnectBackoff(std::chrono::milliseconds base = std::chrono::seconds(1),
                            std::chrono::milliseconds cap = std::chrono::seconds(60), Random random = {});

  // The wait before the next attempt; each call counts one more failure.
  // `cap` lowers the cap for this wait only.
  std::chrono::milliseconds next(std::optional<std::chrono::milliseconds> cap = std::nullopt);
  // A connection worked (a frame arrived): start again from the base.
  void reset() noexcept { failures_ = 0; }
  int failures() const noexcept { return failures_; }

 private:
  std::chrono::milliseconds base_, cap_;
  Random random_;
  int failures_ = 0;
};

// The wait before each new stream connection, from how the last one went.
// A connection resets the back-off only once it has stayed up for
// `stable_after`: a frame alone proves little when a server answers every
// new connection with a disconnect notice. The wait after a lost connection
// grows too but stays within `loss_cap`: DingTalk does not push a message
// again, so on a network that breaks connections every few seconds a wait
// of a minute would lose most of what users write, and one opening per
// `loss_cap` is no loop.
class ReconnectPlan {
 public:
  ReconnectPlan(ReconnectBackoff backoff, std::chrono::milliseconds stable_after,
                std::chrono::milliseconds loss_cap = std::chrono::seconds(10), SteadyClock clock = {});

  // A WebSocket is up.
  void opened();
  // An open call or a WebSocket opening failed.
  std::chrono::milliseconds after_failure() { return backoff_.next(); }
  // The connection ended.
  std::chrono::milliseconds after_loss();
  // A disconnect notice came: zero (open the replacement at once) the first
  // time after a stable spell, the growing back-off for notices that follow
  // on short-lived connections.
  std::chrono::milliseconds after_notice();
  // We replace the connection on our own account (the machine slept): its
  // spell counts as for any ending, the back-off is not advanced.
  void replaced() { settle_last_connection(); }
  int failures() const noexcept { return backoff_.failures(); }

 private:
  void settle_last_connection();
  ReconnectBackoff backoff_;
  std::chrono::milliseconds stable_after_;
  std::chrono::milliseconds loss_cap_;
  SteadyClock clock_;
  std::optional<SteadyTime> opened_at_;
};

// Tracks the last sign of life of one connection. DingTalk pings every
// client it keeps; a connection silent for longer than the limit is gone
// even when the operating system has not noticed (a laptop that slept, a
// changed Wi-Fi).
class Liveness {
 public:
  Liveness(std::chrono::milliseconds limit, SteadyClock clock);
  void on_frame() { last_ = clock_(); }
  bool dead() const { return clock_() - last_ >= limit_; }
  // How long until dead() turns true if nothing arrives (zero when it is).
  std::chrono::milliseconds remaining() const;

 private:
  std::chrono::milliseconds limit_;
  SteadyClock clock_;
  SteadyTime last_;
};

}  // namespace ovra::channels::dingtalk
