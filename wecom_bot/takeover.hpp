// WeCom keeps one connection per bot: a newer subscription of the same bot
// kicks the older connection with a "disconnected_event". Two clients of one
// bot would kick each other for ever, each coming back the moment it was
// kicked; this counts the takeovers of one bot and says when to stop.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <string_view>

#include "wecom_bot/types.hpp"

namespace ovra::wecom {

// At this many takeovers within TAKEOVER_WINDOW reconnecting stops: another
// client is using the bot and keeps winning it back.
inline constexpr int TAKEOVER_LIMIT = 3;
inline constexpr std::chrono::minutes TAKEOVER_WINDOW{10};

// The eventtype of WeCom's notice that a newer connection took over.
inline constexpr std::string_view TAKEOVER_EVENT_TYPE = "disconnected_event";

// True for an event push whose body.event.eventtype is TAKEOVER_EVENT_TYPE.
bool is_takeover_notice(const WsFrame& frame);

class TakeoverGuard {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit TakeoverGuard(Clock clock = {});

  // Counts one takeover; true when it is the TAKEOVER_LIMIT-th within
  // TAKEOVER_WINDOW, so that the bot should stop reconnecting.
  bool record();
  // Takeovers within the window up to now.
  int recent();
  // Forgets every takeover (a connect asked for by the owner starts afresh).
  void clear() { times_.clear(); }

 private:
  void forget_old(std::chrono::steady_clock::time_point now);
  Clock clock_;
  std::deque<std::chrono::steady_clock::time_point> times_;  // at most TAKEOVER_LIMIT
};

}  // namespace ovra::wecom
