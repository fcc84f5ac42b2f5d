// What the window does when its page's web process dies or stops answering,
// and how often our own pages try the front end again: plain decisions over
// an injected clock, so that they are tested without a window.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace ovra::app {

class PageRecovery {
 public:
  using Clock = std::chrono::steady_clock;

  // A page that takes its web process down this often within the window is
  // not reloaded again at once: the crash page is shown instead, so that a
  // page that crashes on load cannot keep the machine busy restarting it.
  static constexpr int kMaxEndsInWindow = 3;
  static constexpr std::chrono::seconds kEndsWindow{60};
  // Our own pages (front end unreachable, page crashed) try again by
  // themselves, first after this pause, doubling up to the longest.
  static constexpr std::chrono::seconds kFirstRetryPause{5};
  static constexpr std::chrono::seconds kLongestRetryPause{120};

  enum class AfterEnd { reload, show_crash_page };

  // The web process ended: crashed, killed, out of memory, or ended by us
  // because it hung.
  AfterEnd web_process_ended(Clock::time_point now);

  // One of our own pages is about to be shown: the pause after which it
  // tries again. Each call without a page_loaded() in between is longer.
  std::chrono::seconds next_retry_pause();

  // The front end's page committed: pauses start from the shortest again,
  // unless its process ended within the window (a page that loads and then
  // crashes must not bring the short pauses back).
  void page_loaded(Clock::time_point now);

 private:
  std::deque<Clock::time_point> ends_;
  int failed_retries_ = 0;
};

// Tells a hung web process from a busy one: the window pings the page on
// every tick and ends the process when a ping stays unanswered (or WebKit
// reports it unresponsive) for longer than the limit.
class HangWatch {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::seconds kTick{2};
  static constexpr std::chrono::seconds kHangLimit{10};

  enum class Action { none, ping, end_process };

  // Called on every tick with WebKit's own view of the process. `ping` asks
  // the caller to send a ping and report its answer with answered(id()).
  Action tick(Clock::time_point now, bool responsive);
  // A ping's answer (an error counts: the process answered). Answers of
  // pings sent before the last reset are ignored.
  void answered(std::uint64_t ping);
  // A new web process (or none yet): forget everything about the old one.
  void reset();

  std::uint64_t current_ping() const { return ping_id_; }

 private:
  std::uint64_t ping_id_ = 0;
  std::optional<Clock::time_point> ping_sent_;
  std::optional<Clock::time_point> unresponsive_since_;
};

}  // namespace ovra::app
