// The channel's decisions without sockets: back-off, dead-connection limit,
// card throttle, token cache and the answer queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "channels/dingtalk/card_throttle.hpp"
#include "channels/dingtalk/reconnect.hpp"
#include "channels/dingtalk/token_cache.hpp"

namespace ovra::channels::dingtalk {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// The clock only moves when a test changes now, so limits can be hit exactly. fn() captures this,
// so the clock must outlive whatever holds the function and must not be moved meanwhile. It starts
// at one hour, not at the epoch.
struct FakeClock {
  SteadyTime now{std::chrono::hours(1)};
  SteadyClock fn() {
    return [this] { return now; };
  }
};

TEST(ReconnectBackoffTest, DoublesFromOneSecondToSixtyWithDownwardJitter) {
  double r = 0.0;
  // The lambda reads r by reference, so each later assignment to r sets the jitter of the next
  // wait.
  ReconnectBackoff b(1s, 60s, [&] { return r; });
  std::vector<long long> got;
  for (int i = 0; i < 8; ++i) got.push_back(b.next().count());
  EXPECT_EQ(got, (std::vector<long long>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}));
  r = 0.999999;  // the largest jitter shortens by just under a fifth
  // The base is still 60000 ms, so the wait is 60000 * (1 - 0.2 * 0.999999) = 48000.012, which
  // counts as 48000.
  EXPECT_EQ(b.next().count(), 48000);
  b.reset();
  r = 0.5;
  // After reset() the base is back to 1000 ms, and half of the largest jitter takes off a tenth:
  // 1000 - 100 = 900.
  EXPECT_EQ(b.next().count(), 900);
  EXPECT_EQ(b.failures(), 1);
}

// No random function is passed, so the default source is used and only bounds can be checked. The
// lowest possible wait is the first one, 1 s less a fifth.
TEST(ReconnectBackoffTest, RealRandomStaysWithinBounds) {
  ReconnectBackoff b(1s, 60s);
  for (int i = 0; i < 50; ++i) {
    const auto d = b.next();
    EXPECT_GE(d, 800ms);
    EXPECT_LE(d, 60s);
  }
}

// What happens to a connection, and the wait before the next one.
struct PlanStep {
  enum Kind { notice, loss, failure } kind;
  std::chrono::seconds up;  // how long the connection had been up (notice, loss)
  long long wait_ms;
};

// A connection served at once after a notice still uses up a back-off step: the first short notice
// waits 0 and the second 2000, not 1000. A spell of exactly 60 s counts as stable, 59 s does not.
// Losses share the same growing count but are cut to 10 s, so after six of them the next notice
// would be due 64 s and gets the 60 s ceiling.
TEST(ReconnectPlanTest, NoticesAndLossesBackOffUntilAConnectionStaysUpAMinute) {
  struct Case {
    const char* name;
    std::vector<PlanStep> steps;
  } cases[] = {
      {"a server that answers every connection with a notice",
       {{PlanStep::notice, 1s, 0}, {PlanStep::notice, 1s, 2000}, {PlanStep::notice, 1s, 4000},
        {PlanStep::notice, 1s, 8000}, {PlanStep::notice, 1s, 16000}, {PlanStep::notice, 1s, 32000},
        {PlanStep::notice, 1s, 60000}, {PlanStep::notice, 1s, 60000}}},
      {"notices after stable spells are served at once",
       {{PlanStep::notice, 60s, 0}, {PlanStep::notice, 3600s, 0}, {PlanStep::notice, 59s, 2000},
        {PlanStep::notice, 60s, 0}}},
      {"frames do not reset: only time up does",
       {{PlanStep::loss, 59s, 1000}, {PlanStep::loss, 59s, 2000}, {PlanStep::loss, 60s, 1000}}},
      {"losses wait at most 10 s, notices after them still grow",
       {{PlanStep::loss, 18s, 1000}, {PlanStep::loss, 18s, 2000}, {PlanStep::loss, 18s, 4000},
        {PlanStep::loss, 18s, 8000}, {PlanStep::loss, 18s, 10000}, {PlanStep::loss, 1s, 10000},
        {PlanStep::notice, 1s, 60000}, {PlanStep::loss, 60s, 1000}}},
      {"failed openings grow the wait, a stable connection starts over",
       {{PlanStep::failure, 0s, 1000}, {PlanStep::failure, 0s, 2000}, {PlanStep::loss, 120s, 1000},
        {PlanStep::failure, 0s, 2000}, {PlanStep::notice, 10s, 4000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    // Zero jitter makes the waits exact. The 60 s after the back-off is the uptime that counts as
    // stable, and the 10 s is the ceiling for waits after a loss.
    ReconnectPlan plan(ReconnectBackoff(1s, 60s, [] { return 0.0; }), 60s, 10s, clock.fn());
    int i = 0;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(i++);
      ms wait{};
      // A failed opening never had a connection, so opened() is not called, the clock stays put
      // and step.up is ignored.
      if (step.kind == PlanStep::failure) {
        wait = plan.after_failure();
      } else {
        // opened() has to come before the clock moves, since the time up is measured from it.
        plan.opened();
        clock.now += step.up;
        wait = step.kind == PlanStep::notice ? plan.after_notice() : plan.after_loss();
      }
      EXPECT_EQ(wait.count(), step.wait_ms);
    }
  }
}

TEST(LivenessTest, DeadAfterTheLimitWithoutFrames) {
  FakeClock c;
  Liveness l(ms(150'000), c.fn());
  EXPECT_FALSE(l.dead());
  c.now += 149s;
  EXPECT_FALSE(l.dead());
  EXPECT_EQ(l.remaining(), 1s);
  l.on_frame();  // a ping starts the wait again
  c.now += 100s;
  EXPECT_FALSE(l.dead());
  // 100 s + 50 s since the last frame is exactly the 150 s limit, which already counts as dead.
  c.now += 50s;
  EXPECT_TRUE(l.dead());
  EXPECT_EQ(l.remaining(), 0ms);
}

// A sequence of cumulative answers and when they arrive, against which
// pushes go out (with a card: each push is recorded).
struct ThrottleCase {
  const char* name;
  std::vector<std::pair<ms, std::string>> texts;  // time since start, answer
  std::vector<std::string> pushed;
};

// A push is due on the first visible text, on enough growth since the last push, or once 0.35 s
// have passed. In the long-text case 2000 / 50 = 40, so 2039 characters are held back and 2040 go
// out; 2081 goes out 398 ms later. In the blank case the placeholder is pushed twice, as the
// interval alone suffices, and "hi" follows after only 10 ms because it is the first visible text.
TEST(CardThrottleTest, TableOfAnswers) {
  const std::string twenty(20, 'x');
  const std::string nineteen(19, 'y');
  const std::string zwsp(CARD_PLACEHOLDER);
  const std::vector<ThrottleCase> cases = {
      {"first visible text goes at once, then nothing small within 0.35 s",
       {{0ms, "a"}, {10ms, "ab"}, {20ms, "abc"}},
       {"a"}},
      {"blank answers before the first text are pushed as the placeholder (interval holds at time 0)",
       {{0ms, "  "}, {10ms, ""}, {400ms, " "}, {410ms, "hi"}},
       {zwsp, zwsp, "hi"}},
      {"growth of 20 code points pushes at once; 19 does not",
       {{0ms, "a"}, {1ms, "a" + twenty}, {2ms, "a" + twenty + nineteen}},
       {"a", "a" + twenty}},
      {"20 Chinese characters count as 20, not as 60 bytes",
       {{0ms, "开"}, {1ms, "开一二三四五六七八九十一二三四五六七八九"}, {2ms, "开一二三四五六七八九十一二三四五六七八九十"}},
       {"开", "开一二三四五六七八九十一二三四五六七八九十"}},
      {"0.35 s after the last push any growth goes",
       {{0ms, "a"}, {349ms, "ab"}, {350ms, "abc"}},
       {"a", "abc"}},
      {"a text of only U+200B is not blank but is the placeholder: no first push",
       {{0ms, "a"}, {0ms, zwsp}},
       {"a"}},
      {"past 1,000 characters the growth needed is a fiftieth of the text shown",
       {{0ms, std::string(2000, 'a')}, {1ms, std::string(2039, 'a')}, {2ms, std::string(2040, 'a')},
        {3ms, std::string(2079, 'a')}, {400ms, std::string(2081, 'a')}},
       {std::string(2000, 'a'), std::string(2040, 'a'), std::string(2081, 'a')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    const auto start = clock.now;
    CardThrottle t(clock.fn());
    std::vector<std::string> pushed;
    for (const auto& [at, answer] : c.texts) {
      // Times in the table count from the start of the case, so the clock is set, not advanced.
      clock.now = start + at;
      const std::string shown = CardThrottle::shown_text(answer);
      if (t.should_push(shown)) {
        // Recording the push gives the next decision its reference time and text; texts that were
        // held back leave both unchanged.
        t.pushed(shown);
        pushed.push_back(shown);
      }
    }
    EXPECT_EQ(pushed, c.pushed);
  }
}

TEST(CardThrottleTest, WithoutRecordingEveryTextCountsAsDue) {
  // Without a card nothing is recorded: the interval always holds.
  FakeClock clock;
  CardThrottle t(clock.fn());
  // The clock stands still here, yet "ab" is due straight after "a"; in the table above the same
  // step is refused because "a" was recorded.
  EXPECT_TRUE(t.should_push("a"));
  EXPECT_TRUE(t.should_push("ab"));
  EXPECT_TRUE(t.should_push("abc"));
}

TEST(AccessTokenCacheTest, CachedUntilTheMarginThenFetchedAgain) {
  FakeClock clock;
  int fetches = 0;
  // With 7200 s of life and a 300 s margin, a token is served for 6900 s. Numbering the tokens
  // shows which fetch an answer came from.
  AccessTokenCache cache([&] { return FetchedToken{"t" + std::to_string(++fetches), 7200s}; }, clock.fn(), 300s);
  EXPECT_EQ(cache.get(), "t1");
  clock.now += 6899s;
  EXPECT_EQ(cache.get(), "t1");
  clock.now += 1s;  // 300 s left: inside the margin
  EXPECT_EQ(cache.get(), "t2");
  EXPECT_EQ(fetches, 2);
}

TEST(AccessTokenCacheTest, StatedLifetimesAreBoundedAtBothEnds) {
  // A lifetime of 0, below zero or below the margin would fetch on every
  // call; a huge one would overflow the clock arithmetic.
  struct Case {
    const char* name;
    std::chrono::seconds stated;
    std::chrono::seconds refreshed_at;  // still cached one second before
  };
  const Case cases[] = {
      {"zero", 0s, 30s},
      {"negative", -5s, 30s},
      {"margin minus one", 299s, 150s},
      {"normal", 7200s, 6900s},
      {"INT64_MAX", std::chrono::seconds(std::numeric_limits<long long>::max()), 24h - 300s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    int fetches = 0;
    // The stated lifetime goes in raw, so this checks the bounds kept by the cache itself, apart
    // from those of stated_lifetime().
    AccessTokenCache cache([&] { return FetchedToken{"t" + std::to_string(++fetches), c.stated}; }, clock.fn(), 300s);
    EXPECT_EQ(cache.get(), "t1");
    clock.now += c.refreshed_at - 1s;
    EXPECT_EQ(cache.get(), "t1");
    clock.now += 1s;
    EXPECT_EQ(cache.get(), "t2");
    EXPECT_EQ(fetches, 2);
  }
}

// Numbers beyond the signed 64-bit range and huge floating values end at the maximum instead of
// wrapping round. A number inside a string is not converted: it gets the default, like an array or
// an absent field.
TEST(AccessTokenCacheTest, ExpireInNumbersAreBoundedAndAnythingElseGivesTheDefault) {
  struct Case {
    const char* answer;
    std::chrono::seconds lifetime;
  };
  const Case cases[] = {
      {R"({"expireIn": 7200})", 7200s},
      {R"({"expireIn": 0})", MIN_TOKEN_LIFETIME},
      {R"({"expireIn": -5})", MIN_TOKEN_LIFETIME},
      {R"({"expireIn": 9223372036854775807})", MAX_TOKEN_LIFETIME},
      {R"({"expireIn": 18446744073709551615})", MAX_TOKEN_LIFETIME},
      {R"({"expireIn": 1e300})", MAX_TOKEN_LIFETIME},
      {R"({"expireIn": "7200"})", DEFAULT_TOKEN_LIFETIME},
      {R"({"expireIn": [1]})", DEFAULT_TOKEN_LIFETIME},
      {R"({})", DEFAULT_TOKEN_LIFETIME},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const auto answer = json::parse(c.answer);
    // The next line dereferences answer, so a failed parse must end the test here.
    ASSERT_TRUE(answer);
    EXPECT_EQ(stated_lifetime(json::find(*answer, "expireIn")), c.lifetime);
  }
}

// Several callers may hold tokens of different age. Comparing the refused token with the cached
// one keeps a late refusal from throwing away a newer token and causing a needless fetch.
TEST(AccessTokenCacheTest, InvalidateForgetsOnlyTheRefusedToken) {
  FakeClock clock;
  int fetches = 0;
  AccessTokenCache cache([&] { return FetchedToken{"t" + std::to_string(++fetches), 7200s}; }, clock.fn());
  EXPECT_EQ(cache.get(), "t1");
  cache.invalidate("t0");  // an older token refused late: keep t1
  EXPECT_EQ(cache.get(), "t1");
  cache.invalidate("t1");
  EXPECT_EQ(cache.get(), "t2");
}

// The exception reaches the caller and the failure is not remembered, so the second get() runs the
// fetch again.
TEST(AccessTokenCacheTest, FailedFetchThrowsAndTheNextCallTriesAgain) {
  int calls = 0;
  AccessTokenCache cache([&]() -> FetchedToken {
    if (++calls == 1) throw std::runtime_error("access token: HTTP 500");
    return {"ok", 7200s};
  });
  EXPECT_THROW(cache.get(), std::runtime_error);
  EXPECT_EQ(cache.get(), "ok");
}

TEST(AccessTokenCacheTest, OneFetchInFlightForManyCallers) {
  std::atomic<int> fetches{0};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // The fetch blocks until release is set, which keeps it in flight while the other threads call
  // get(). The counter is atomic because fetches would overlap if the cache let more than one
  // through.
  AccessTokenCache cache([&] {
    ++fetches;
    std::unique_lock g(mu);
    cv.wait(g, [&] { return release; });
    return FetchedToken{"shared", 7200s};
  });
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element without a lock or
  // reallocation.
  std::vector<std::string> got(6);
  for (int i = 0; i < 6; ++i) threads.emplace_back([&, i] { got[i] = cache.get(); });
  // A thread that comes later than this would find the token cached, so a slow machine weakens the
  // check but does not fail it.
  std::this_thread::sleep_for(50ms);  // let every caller reach the cache
  {
    // Setting release under mu keeps the change from falling between the fetch's check of it and
    // its wait, where the wake-up would be lost.
    std::lock_guard g(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  EXPECT_EQ(fetches.load(), 1);
  for (const auto& g : got) EXPECT_EQ(g, "shared");
}

}  // namespace
}  // namespace ovra::channels::dingtalk
