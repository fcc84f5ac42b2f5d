/*
 * Recognises the notice of a takeover and keeps the times of recent takeovers, oldest first, to
 * tell when the limit is reached.
 */
#include "wecom_bot/takeover.hpp"

namespace ovra::wecom {

bool is_takeover_notice(const WsFrame& frame) {
  if (string_member_view(frame, "cmd") != WsCmd::EVENT_CALLBACK) return false;
  const Json* body = json::find(frame, "body");
  const Json* event = body != nullptr && body->is_object() ? json::find(*body, "event") : nullptr;
  return event != nullptr && event->is_object() && string_member_view(*event, "eventtype") == TAKEOVER_EVENT_TYPE;
}

TakeoverGuard::TakeoverGuard(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

// Times are added in clock order, so checking the front is enough. An age of exactly
// TAKEOVER_WINDOW is too old: 599 s still counts, 600 s does not.
void TakeoverGuard::forget_old(std::chrono::steady_clock::time_point now) {
  while (!times_.empty() && now - times_.front() >= TAKEOVER_WINDOW) times_.pop_front();
}

bool TakeoverGuard::record() {
  const auto now = clock_();
  forget_old(now);
  times_.push_back(now);
  while (times_.size() > static_cast<std::size_t>(TAKEOVER_LIMIT)) times_.pop_front();
  return times_.size() >= static_cast<std::size_t>(TAKEOVER_LIMIT);
}

int TakeoverGuard::recent() {
  forget_old(clock_());
  return static_cast<int>(times_.size());
}

}  // namespace ovra::wecom
