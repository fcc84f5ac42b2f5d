/*
 * Checks the figures the channels report: counters fed by a registry's events and status changes,
 * the state and age of each bot, the readiness drawn from them, and the timings of an answer.
 * Registry counters are compared with a value read beforehand, because they are shared under their
 * name and channel label. The readiness and timer tests pass in made-up times instead of waiting;
 * the test of bot states uses the real clock.
 */
#include "channels/channel_metrics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "channels/handled_store.hpp"
#include "channels/registry.hpp"

namespace ovra::channels {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The value at this moment, not a change: callers that need a difference read it before and after.
std::uint64_t count(const char* name, const std::string& channel) {
  return metrics::counter(name, {{"channel", channel}}).value();
}

// These are the labels the tests below look their counters up by.
TEST(ChannelMetrics, EveryChannelHasItsLabel) {
  EXPECT_EQ(metric_channel(FEISHU_CHANNEL), "feishu");
  EXPECT_EQ(metric_channel(WECOM_CHANNEL), "wecom");
  EXPECT_EQ(metric_channel(DINGTALK_CHANNEL), "dingtalk");
  EXPECT_EQ(metric_channel(WECHAT_CHANNEL), "wechat");
}

// The events all four channels put out are counted where they all pass.
TEST(ChannelMetrics, TheRegistryCountsMessagesErrorsAndDuplicatesFromItsEvents) {
  // Of the eight events four are counted: two messages, one error and one duplicate.
  auto r = ConnectionRegistry::create(DINGTALK_CHANNEL);
  const std::uint64_t messages = count("ovra_messages_received_total", "dingtalk");
  const std::uint64_t errors = count("ovra_channel_errors_total", "dingtalk");
  const std::uint64_t duplicates = count("ovra_duplicates_skipped_total", "dingtalk");
  r->_emit(Json::object({{"type", "message"}, {"content", "hi"}}));
  r->_emit(Json::object({{"type", "message"}, {"content", "again"}}));
  r->_emit(Json::object({{"type", "error"}, {"message", "boom"}}));
  // A duplicate has no event type of its own: it is told from other debug events by its text, so
  // the debug event after it must not count.
  r->_emit(Json::object({{"type", "debug"}, {"message", std::string(DUPLICATE_SKIPPED_TEXT)}}));
  r->_emit(Json::object({{"type", "debug"}, {"message", "正在调用对话接口"}}));
  r->_emit(Json::object({{"type", "reply_sent"}}));
  // A type that is not a string, like the array below, which has no type at all, must pass through
  // without a count or an exception.
  r->_emit(Json::object({{"type", 7}}));
  r->_emit(Json::array());
  EXPECT_EQ(count("ovra_messages_received_total", "dingtalk") - messages, 2u);
  EXPECT_EQ(count("ovra_channel_errors_total", "dingtalk") - errors, 1u);
  EXPECT_EQ(count("ovra_duplicates_skipped_total", "dingtalk") - duplicates, 1u);
}

TEST(ChannelMetrics, AReconnectIsAConnectionConnectedAgainWithinOneStart) {
  auto r = ConnectionRegistry::create(WECOM_CHANNEL);
  const std::uint64_t before = count("ovra_reconnects_total", "wecom");
  r->start("bot", "secret", nullptr);
  // The generation ties the handle to this start of "bot", not just to its id.
  const EntryHandle first{"bot", r->entries().at(0).generation};
  r->_set_conn_status(first, ChannelStatus::connected);
  EXPECT_EQ(count("ovra_reconnects_total", "wecom"), before);  // the first connection
  // Counts 2: the connected after connecting and the one after error. The last connected follows
  // another connected, so nothing was lost in between.
  for (auto s : {ChannelStatus::idle, ChannelStatus::connecting, ChannelStatus::connected, ChannelStatus::error,
                 ChannelStatus::connected, ChannelStatus::connected})
    r->_set_conn_status(first, s);
  EXPECT_EQ(count("ovra_reconnects_total", "wecom") - before, 2u);
  // A new start is a new connection, not a reconnect.
  r->start("bot", "secret", nullptr);
  // The generation is read again, because the handle has to name the second start.
  r->_set_conn_status(EntryHandle{"bot", r->entries().at(0).generation}, ChannelStatus::connected);
  EXPECT_EQ(count("ovra_reconnects_total", "wecom") - before, 2u);
}

// `since` is the time a bot became connected or, when it is not, the time it stopped being so or
// was started.
TEST(ChannelMetrics, BotStatesTellSinceWhenEachBotIsConnectedOrOutOfIt) {
  auto r = ConnectionRegistry::create(WECHAT_CHANNEL);
  const auto t0 = Clock::now();
  r->start("token-a", "", nullptr, "http://ilink");
  r->start("token-b", "", nullptr, "http://ilink");
  const auto ids = r->entries();
  // Only token-a moves on; token-b stays connecting, as its start left it.
  r->_set_conn_status(EntryHandle{"token-a", ids.at(0).generation}, ChannelStatus::connected);
  const auto t1 = Clock::now();
  const auto states = r->bot_states();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].status, ChannelStatus::connected);
  EXPECT_EQ(states[1].status, ChannelStatus::connecting);
  EXPECT_TRUE(states[0].since >= t0 && states[0].since <= t1);
  // token-b has been connecting since its start, which came before token-a was connected.
  EXPECT_TRUE(states[1].since >= t0 && states[1].since <= states[0].since);
  r->stop(std::string_view("token-b"));
  EXPECT_EQ(r->bot_states().size(), 1u);

  // The loss starts the clock; retries between "connecting" and "error"
  // do not start it again, or a bot failing every retry would look fresh.
  const EntryHandle a{"token-a", ids.at(0).generation};
  r->_set_conn_status(a, ChannelStatus::error, "lost");
  const auto lost = r->bot_states().at(0).since;
  // Not strictly later, because two readings of the clock may be equal.
  EXPECT_GE(lost, states[0].since);
  for (auto s : {ChannelStatus::connecting, ChannelStatus::error, ChannelStatus::idle, ChannelStatus::connecting}) {
    // Lets the clock move on, so that a `since` set anew would differ from `lost`.
    std::this_thread::sleep_for(1ms);
    r->_set_conn_status(a, s);
    EXPECT_EQ(r->bot_states().at(0).since, lost);
  }
  r->_set_conn_status(a, ChannelStatus::connected);
  // Being connected again does start a new time, and the sleeps above make it strictly later.
  EXPECT_GT(r->bot_states().at(0).since, lost);
}

TEST(ChannelMetrics, ReadyWhileEveryBotIsConnectedOrRetryingWithinTheGrace) {
  // An hour past the clock's zero point, so that going back up to 50 minutes stays above it.
  const auto now = Clock::time_point{} + 1h;
  const auto grace = 60s;
  struct Case {
    const char* what;
    std::vector<BotState> bots;
    bool ready;
  };
  // The grace ends exactly at its length: 59 s of connecting is still ready, 60 s is not. How long
  // a bot has been connected does not matter, and one bot past the grace makes the whole unready.
  const std::vector<Case> cases = {
      {"no bot", {}, true},
      {"connected for long", {{ChannelStatus::connected, now - 50min}}, true},
      {"connecting since start-up, within the grace", {{ChannelStatus::connecting, now - 59s}}, true},
      {"connecting past the grace", {{ChannelStatus::connecting, now - 60s}}, false},
      {"an error just now", {{ChannelStatus::error, now - 1s}}, true},
      {"an error past the grace", {{ChannelStatus::error, now - 2min}}, false},
      {"idle past the grace (its run is over)", {{ChannelStatus::idle, now - 61s}}, false},
      {"one of two past the grace",
       {{ChannelStatus::connected, now - 10min}, {ChannelStatus::connecting, now - 10min}},
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(bots_ready(c.bots, now, grace), c.ready) << c.what;
}

TEST(ChannelMetrics, AnAnswerTimerRecordsItsFirstUpdateItsEndAndItsOutcome) {
  // A label of its own, so the totals below can be checked as they are, with no value read
  // beforehand.
  const std::string ch = "timer-test";
  auto& firsts = metrics::histogram("ovra_answer_first_update_seconds", {{"channel", ch}});
  auto& whole = metrics::histogram("ovra_answer_duration_seconds", {{"channel", ch}});
  const auto t0 = Clock::time_point{} + 1h;
  {
    // A streamed answer: updates at 0.4 s and later, the end at 7 s.
    AnswerTimer t(ch, t0);
    // Just the first visible update is recorded: 0.4 s goes into the histogram, the one at 3 s
    // does not.
    t.visible(t0 + 400ms);
    t.visible(t0 + 3s);
    t.end(t0 + 7s);
  }
  {
    // One text at its end: first seen when it ends.
    AnswerTimer t(ch, t0);
    // With no update before it, the end counts as the first update too: 2 s goes into both
    // histograms.
    t.end(t0 + 2s);
  }
  {
    // A failure before anything was seen.
    AnswerTimer t(ch, t0);
    // Marks the outcome before the end: the duration is still recorded, but no first update is.
    t.failed();
    t.end(t0 + 1s);
  }
  { AnswerTimer cut_short(ch); }  // stopped half-way

  // The timer that went out of scope without an end counts as a failed answer, with its duration
  // recorded and no first update.
  const auto f = firsts.cumulative();
  const auto& b = firsts.bounds();
  // Turns a bucket's upper bound into its index. The bound is matched exactly, so it has to be one
  // the histogram has.
  const auto at = [&b](double bound) { return static_cast<std::size_t>(std::find(b.begin(), b.end(), bound) - b.begin()); };
  // Buckets are cumulative: each counts all values up to its bound, so 0.4 s is missing at 0.25
  // and present from 0.5 on.
  EXPECT_EQ(f.at(at(0.25)), 0u);
  EXPECT_EQ(f.at(at(0.5)), 1u);   // 0.4 s
  EXPECT_EQ(f.at(at(2.5)), 2u);   // 2 s
  EXPECT_EQ(f.back(), 2u);        // the failures showed nothing
  // 0.4 s from the streamed answer plus 2 s from the single text.
  EXPECT_DOUBLE_EQ(firsts.sum(), 2.4);
  EXPECT_EQ(whole.cumulative().back(), 4u);
  // The longest answer took 7 s, so all four lie within 10 s.
  EXPECT_EQ(whole.cumulative().at(at(10)), 4u);
  EXPECT_EQ(count("ovra_answers_completed_total", ch), 2u);
  // One failed explicitly, one was cut short.
  EXPECT_EQ(count("ovra_answers_failed_total", ch), 2u);
}

}  // namespace
}  // namespace ovra::channels
