// The window's recovery decisions over a hand-driven clock.
#include <gtest/gtest.h>

#include "app/error_page.hpp"
#include "app/page_recovery.hpp"

namespace ovra::app {
namespace {

using namespace std::chrono_literals;
using Clock = PageRecovery::Clock;
using AfterEnd = PageRecovery::AfterEnd;

// Every end in a case is fed to the same object, but only the decision on the last one is checked.
TEST(PageRecovery, ReloadsUntilTheProcessEndsTooOftenWithinAMinute) {
  struct Case {
    const char* name;
    // With ends at 0, 20 and 59 s, three fall within one minute and the crash page is shown. With
    // 0, 30 and 60 s the first is exactly a minute old at the third, no longer counts, and the
    // page is reloaded.
    std::vector<std::chrono::seconds> ends;  // times of the ends, from t0
    AfterEnd last;
  } cases[] = {
      {"one end", {0s}, AfterEnd::reload},
      {"two quick ends", {0s, 1s}, AfterEnd::reload},
      {"third within the minute", {0s, 20s, 59s}, AfterEnd::show_crash_page},
      {"third just past the minute of the first", {0s, 30s, 60s}, AfterEnd::reload},
      {"spread out over hours", {0s, 100s, 200s, 300s, 400s}, AfterEnd::reload},
      {"a fourth quick one still shows the page", {0s, 1s, 2s, 3s}, AfterEnd::show_crash_page},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object for each case, as ends are remembered from call to call.
    PageRecovery r;
    const auto t0 = Clock::time_point{} + 1h;
    AfterEnd last = AfterEnd::reload;
    for (auto at : c.ends) last = r.web_process_ended(t0 + at);
    EXPECT_EQ(last, c.last);
  }
}

TEST(PageRecovery, RetryPausesDoubleUpToTheLongestAndStartOverAfterALoad) {
  PageRecovery r;
  std::vector<long> pauses;
  for (int i = 0; i < 9; ++i) pauses.push_back(static_cast<long>(r.next_retry_pause().count()));
  // After 80 the doubling would give 160, so the pause stops at 120 and stays there.
  EXPECT_EQ(pauses, (std::vector<long>{5, 10, 20, 40, 80, 120, 120, 120, 120}));
  const auto t0 = Clock::time_point{} + 1h;
  // No process has ended yet, so this load starts the pauses over at once.
  r.page_loaded(t0);
  EXPECT_EQ(r.next_retry_pause(), 5s);
  EXPECT_EQ(r.next_retry_pause(), 10s);

  // A page that loads and then crashes keeps its pauses growing until its
  // process has stayed up for the whole window.
  r.web_process_ended(t0);
  // Only 5 s after the end, so the load does not reset anything: the pauses stood at 5 and 10, and
  // the next is 20.
  r.page_loaded(t0 + 5s);
  EXPECT_EQ(r.next_retry_pause(), 20s);
  // Exactly one window after the end is already enough to start over at 5 s.
  r.page_loaded(t0 + PageRecovery::kEndsWindow);
  EXPECT_EQ(r.next_retry_pause(), 5s);
}

using Action = HangWatch::Action;

// The caller passes the time and WebKit's own verdict to tick() and carries out the action it
// returns. After a ping it reports the answer with that ping's number, so an answer can be matched
// to its ping.
TEST(HangWatch, EndsTheProcessOnlyWhenAPingOrWebKitStaysSilentPastTheLimit) {
  const auto t0 = Clock::time_point{} + 1h;
  {
    SCOPED_TRACE("answered pings: never ends");
    HangWatch w;
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(w.tick(t0 + i * HangWatch::kTick, true), Action::ping);
      w.answered(w.current_ping());
    }
  }
  {
    SCOPED_TRACE("a ping without answer: ends at the limit, not before");
    HangWatch w;
    ASSERT_EQ(w.tick(t0, true), Action::ping);
    // While a ping is unanswered no second one is sent, so the wait keeps counting from the first.
    EXPECT_EQ(w.tick(t0 + HangWatch::kHangLimit - 1s, true), Action::none);
    EXPECT_EQ(w.tick(t0 + HangWatch::kHangLimit, true), Action::end_process);
    EXPECT_EQ(w.tick(t0 + HangWatch::kHangLimit + 1s, true), Action::ping) << "the new process is watched afresh";
  }
  {
    SCOPED_TRACE("WebKit says unresponsive while pings are answered: ends at the limit");
    HangWatch w;
    auto t = t0;
    Action last = Action::none;
    // The break leaves t at the tick that ended the process. The first unresponsive tick is at t0,
    // so the end is due exactly one limit later, although every ping was answered.
    for (; t <= t0 + HangWatch::kHangLimit; t += 1s) {
      last = w.tick(t, false);
      if (last == Action::ping) w.answered(w.current_ping());
      if (last == Action::end_process) break;
    }
    EXPECT_EQ(last, Action::end_process);
    EXPECT_EQ(t, t0 + HangWatch::kHangLimit);
  }
  {
    SCOPED_TRACE("unresponsive for a moment only");
    HangWatch w;
    for (int i = 0; i < 30; ++i) {
      // Unresponsive at 0, 4, 8 and so on, with responsive ticks between. Each of those has to
      // clear the count, or the separate moments would add up.
      const bool responsive = i % 4 != 0;
      const auto a = w.tick(t0 + std::chrono::seconds(i), responsive);
      ASSERT_NE(a, Action::end_process) << i;
      if (a == Action::ping) w.answered(w.current_ping());
    }
  }
  {
    SCOPED_TRACE("an answer from before a reset does not count for the new process");
    HangWatch w;
    ASSERT_EQ(w.tick(t0, true), Action::ping);
    const auto old_ping = w.current_ping();
    w.reset();
    ASSERT_EQ(w.tick(t0 + 1s, true), Action::ping);
    // The late answer carries the number of a ping from before the reset, so it must not settle
    // the new one. The limit then runs from the new ping at t0 + 1s, not from t0.
    w.answered(old_ping);
    EXPECT_EQ(w.tick(t0 + 1s + HangWatch::kHangLimit, true), Action::end_process);
  }
}

TEST(RecoveryPages, EscapeTheReasonAndSayWhenTheyTryAgain) {
  // The reason is put into HTML, so its markup has to come out as visible text and not as an
  // element.
  const std::string crashed = crashed_page_html("<img src=x onerror=alert(1)>", 20s);
  EXPECT_EQ(crashed.find("<img"), std::string::npos);
  EXPECT_NE(crashed.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  EXPECT_NE(crashed.find("Trying again by itself in 20 seconds"), std::string::npos);
  EXPECT_NE(crashed.find("location.reload()"), std::string::npos);
  EXPECT_NE(crashed.find("client.log"), std::string::npos);

  EXPECT_NE(unreachable_page_html("http://h:1/", "down", 5s).find("Trying again by itself in 5 seconds"),
            std::string::npos);
  // Without a pause argument the page must not promise a retry.
  EXPECT_EQ(unreachable_page_html("http://h:1/", "down").find("Trying again"), std::string::npos);
}

}  // namespace
}  // namespace ovra::app
