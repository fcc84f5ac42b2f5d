// What the channels tell operators: counts of their events, their bots'
// states, and how long answers take. The registry counts its events and
// status changes itself; runners time their answers with AnswerTimer.
// No series carries a bot's id: a WeChat bot is named by its token.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/metrics.hpp"

namespace ovra::channels {

enum class ChannelStatus;
struct ChannelTraits;
struct ChannelSet;

// The `channel` label: "feishu", "wecom", "dingtalk", "wechat".
std::string metric_channel(const ChannelTraits& traits);

// The counters one registry feeds, looked up once.
class ChannelCounters {
 public:
  explicit ChannelCounters(const std::string& channel);
  // One event as the registry puts it out.
  void count_event(const Json& event) noexcept;
  // A connection that had been connected is connected again.
  void count_reconnect() noexcept { reconnects_.inc(); }

 private:
  metrics::Counter& messages_;
  metrics::Counter& errors_;
  metrics::Counter& duplicates_;
  metrics::Counter& reconnects_;
};

// One registered bot, as readiness and the bots gauge see it.
struct BotState {
  ChannelStatus status;
  // Since when it has been connected, or out of "connected" (its start, or
  // its loss: retries that go between "connecting" and "error" do not
  // count as new).
  std::chrono::steady_clock::time_point since;
};

// True while every bot is connected, or has been out of "connected" (still
// connecting, retrying after a loss, or in "error" or "idle" while its entry
// stays registered) for less than `grace`: a bot may retry that long.
bool bots_ready(const std::vector<BotState>& bots, std::chrono::steady_clock::time_point now,
                std::chrono::steady_clock::duration grace);
// The same over the four channels of `set`.
bool channels_ready(const ChannelSet& set, std::chrono::steady_clock::time_point now,
                    std::chrono::steady_clock::duration grace);

// Adds to the process-wide metrics a collector of ovra_bots{channel,status}
// over `set`, which must outlive the registry (process_channels() does).
void collect_bot_states(ChannelSet& set);

// The timing and outcome of one answer, from the moment its message is
// taken on. visible() marks the first update the user sees (a card, a
// stream reply, the text); the end records the whole answer's time and
// counts it completed or failed. Destroyed without end(): failed (the
// answer was cut short).
class AnswerTimer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit AnswerTimer(std::string_view channel, Clock::time_point start = Clock::now());
  ~AnswerTimer();
  AnswerTimer(const AnswerTimer&) = delete;
  AnswerTimer& operator=(const AnswerTimer&) = delete;

  void visible(Clock::time_point at = Clock::now()) noexcept;
  void failed() noexcept { failed_ = true; }
  void end(Clock::time_point at = Clock::now()) noexcept;

  // For an answer that runs on a thread of its own: code deep inside it
  // marks the timer through these without being handed it. No-ops on a
  // thread without a bound timer.
  void bind_to_this_thread() noexcept;
  static void visible_here() noexcept;
  static void failed_here() noexcept;

 private:
  std::string channel_;
  Clock::time_point start_;
  bool seen_ = false;
  bool failed_ = false;
  bool ended_ = false;
};

}  // namespace ovra::channels
