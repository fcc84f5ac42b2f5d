/*
 * Turns passed-in times into decisions: reload or crash page, the next retry pause, ping or end
 * the process. Recorded process ends drive the crash decision and also keep page_loaded() from
 * shortening the pauses. HangWatch keeps one ping open at a time and matches answers by id.
 */
#include "app/page_recovery.hpp"

#include <algorithm>

namespace ovra::app {

PageRecovery::AfterEnd PageRecovery::web_process_ended(Clock::time_point now) {
  while (!ends_.empty() && now - ends_.front() >= kEndsWindow) ends_.pop_front();
  // Ends at 0, 30 and 59 s make three; with the last at 60 s the first has left the window.
  ends_.push_back(now);
  return static_cast<int>(ends_.size()) >= kMaxEndsInWindow ? AfterEnd::show_crash_page : AfterEnd::reload;
}

void PageRecovery::page_loaded(Clock::time_point now) {
  while (!ends_.empty() && now - ends_.front() >= kEndsWindow) ends_.pop_front();
  if (ends_.empty()) failed_retries_ = 0;
}

std::chrono::seconds PageRecovery::next_retry_pause() {
  auto pause = kFirstRetryPause;
  // Pauses run 5, 10, 20, 40, 80, then 160 cut to 120; stopping there keeps the doubling from
  // overflowing.
  for (int i = 0; i < failed_retries_ && pause < kLongestRetryPause; ++i) pause *= 2;
  failed_retries_ = std::min(failed_retries_ + 1, 32);
  return std::min(pause, kLongestRetryPause);
}

HangWatch::Action HangWatch::tick(Clock::time_point now, bool responsive) {
  if (responsive) unresponsive_since_.reset();
  else if (!unresponsive_since_) unresponsive_since_ = now;
  const bool ping_overdue = ping_sent_ && now - *ping_sent_ >= kHangLimit;
  const bool flagged_too_long = unresponsive_since_ && now - *unresponsive_since_ >= kHangLimit;
  if (ping_overdue || flagged_too_long) {
    reset();
    return Action::end_process;
  }
  if (ping_sent_) return Action::none;
  ping_sent_ = now;
  ++ping_id_;
  return Action::ping;
}

void HangWatch::answered(std::uint64_t ping) {
  if (ping == ping_id_) ping_sent_.reset();
}

void HangWatch::reset() {
  ++ping_id_;  // an answer still on its way belongs to the old process
  ping_sent_.reset();
  unresponsive_since_.reset();
}

}  // namespace ovra::app
