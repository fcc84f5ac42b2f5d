/*
 * Drives TokenCache with a scripted fetch and a hand-moved clock, so expiry is tested without real
 * waiting. The fixture counts each fetch before running the script, and the default script puts
 * that count into the token, so a token's number tells which fetch produced it. The
 * single-threaded tests step the clock across refresh boundaries or swap the script between calls.
 * The concurrent ones hold a fetch open on a shared future, check what other callers get
 * meanwhile, then release it.
 */
#include "channels/feishu/client/token_cache.hpp"

#include <atomic>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "channels/feishu/client/open_platform.hpp"
#include "tests/support/support.hpp"

namespace ovra::feishu {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// A fetch whose answers the test scripts, counting calls, on a clock the
// test moves.
class TokenCacheTest : public ::testing::Test {
 protected:
  // Atomic, like the call counter, because get() reads the clock and runs the fetch on whichever
  // thread called it.
  std::atomic<TimePoint::rep> now_ticks{0};
  std::atomic<int> calls{0};
  // Not synchronized: a test replaces it only while no other thread is inside get().
  std::function<TokenAnswer()> next = [this] {
    return TokenAnswer{true, "t-" + std::to_string(calls.load()), 7200s, 0, ""};
  };
  // The count goes up before the script runs, so the first token is "t-1", and a count of 1 seen
  // from another thread means that the fetch has already begun.
  TokenCache cache{[this] {
                     ++calls;
                     return next();
                   },
                   [this] { return TimePoint(TimePoint::duration(now_ticks.load())); }};

  void advance(std::chrono::seconds s) {
    now_ticks += std::chrono::duration_cast<TimePoint::duration>(s).count();
  }
};

// With the default five-minute margin the refresh is due at 7200 - 300 = 6900 s. At 6899 s the
// cached token still serves; at 6901 s a new one is fetched.
TEST_F(TokenCacheTest, KeepsTheTokenUntilFiveMinutesBeforeItExpires) {
  EXPECT_EQ(cache.get().token, "t-1");
  advance(7200s - 301s);
  EXPECT_EQ(cache.get().token, "t-1");
  advance(2s);  // 299 s left: refreshed ahead of expiry
  EXPECT_EQ(cache.get().token, "t-2");
  EXPECT_EQ(calls, 2);
}

// Half of 60 s is less than the five-minute margin, so the refresh is due at 60 - 30 = 30 s: the
// token is cached at 29 s and replaced at 31 s. Subtracting the full margin would put the refresh
// before the fetch itself.
TEST_F(TokenCacheTest, ShortLifetimesAreRefreshedAtHalfTime) {
  next = [this] { return TokenAnswer{true, "t-" + std::to_string(calls.load()), 60s, 0, ""}; };
  EXPECT_EQ(cache.get().token, "t-1");
  advance(29s);
  EXPECT_EQ(cache.get().token, "t-1");
  advance(2s);
  EXPECT_EQ(cache.get().token, "t-2");
}

TEST(TokenLifetimeTest, StatedLifetimesAreBoundedAtBothEnds) {
  // A lifetime of 0 or below would fetch on every call; a huge one would
  // overflow the clock arithmetic.
  struct Case {
    const char* name;
    std::chrono::seconds stated;
    std::chrono::seconds refreshed_at;  // still cached one second before
  };
  // Each refresh time is the bounded lifetime minus the smaller of 300 s and half of it. Halving
  // whole seconds rounds down: 299 / 2 gives 149, so that refresh falls at 299 - 149 = 150 s. Zero
  // and negative lifetimes are raised to 60 s first, and the largest is cut to 24 h.
  const Case cases[] = {
      {"zero", 0s, 30s},
      {"negative", -5s, 30s},
      {"just below the refresh margin", 299s, 150s},
      {"normal", 7200s, 6900s},
      {"INT64_MAX", std::chrono::seconds(std::numeric_limits<long long>::max()), 24h - 300s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TimePoint now{};
    int calls = 0;
    TokenCache cache([&] { return TokenAnswer{true, "t-" + std::to_string(++calls), c.stated, 0, ""}; },
                     [&] { return now; });
    EXPECT_EQ(cache.get().token, "t-1");
    now += c.refreshed_at - 1s;
    EXPECT_EQ(cache.get().token, "t-1");
    // Lands exactly on the refresh time, which already counts as due because the cache compares
    // with a strict less-than.
    now += 1s;
    EXPECT_EQ(cache.get().token, "t-2");
    EXPECT_EQ(calls, 2);
  }
}

TEST(TokenLifetimeTest, NumbersAreBoundedAndAnythingElseGivesTheDefault) {
  struct Case {
    const char* answer;
    std::chrono::seconds lifetime;
  };
  // Fractions are cut off, not rounded. The two largest numbers do not fit a signed 64-bit integer
  // and must still end at the maximum. A number inside a string is not taken as a number, so "60"
  // gives the default.
  const Case cases[] = {
      {R"({"expire": 7200})", 7200s},
      {R"({"expire": 0})", MIN_TOKEN_LIFETIME},
      {R"({"expire": -5})", MIN_TOKEN_LIFETIME},
      {R"({"expire": 90.7})", 90s},
      {R"({"expire": 9223372036854775807})", MAX_TOKEN_LIFETIME},
      {R"({"expire": 18446744073709551615})", MAX_TOKEN_LIFETIME},
      {R"({"expire": 1e300})", MAX_TOKEN_LIFETIME},
      {R"({"expire": "60"})", DEFAULT_TOKEN_LIFETIME},
      {R"({"expire": null})", DEFAULT_TOKEN_LIFETIME},
      {R"({})", DEFAULT_TOKEN_LIFETIME},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const auto answer = json::parse(c.answer);
    ASSERT_TRUE(answer);
    EXPECT_EQ(stated_lifetime(json::find(*answer, "expire")), c.lifetime);
  }
}

// The second fetch happens with the clock standing still, so it is the invalidation and not expiry
// that causes it.
TEST_F(TokenCacheTest, InvalidateDropsOnlyTheTokenItNames) {
  EXPECT_EQ(cache.get().token, "t-1");
  cache.invalidate("t-1");
  EXPECT_EQ(cache.get().token, "t-2");
  cache.invalidate("t-1");  // a late report about the old token keeps the new one
  EXPECT_EQ(cache.get().token, "t-2");
  EXPECT_EQ(calls, 2);
}

TEST_F(TokenCacheTest, RefusalsAndFailuresAreNotCached) {
  next = [] { return TokenAnswer{false, "", 0s, 10014, "app secret invalid"}; };
  auto refused = cache.get();
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.code, 10014);
  EXPECT_EQ(refused.msg, "app secret invalid");
  // A throwing fetch must also clear the in-progress mark; otherwise the next get() would wait for
  // a fetch that never ends.
  next = []() -> TokenAnswer { throw FeishuError("no answer"); };
  EXPECT_THROW(cache.get(), FeishuError);
  next = [] { return TokenAnswer{true, "t-ok", 7200s, 0, ""}; };
  EXPECT_EQ(cache.get().token, "t-ok");
  EXPECT_EQ(calls, 3);
}

// The count stays at 1 even for a caller that arrives after the release, since it then finds the
// token cached.
TEST_F(TokenCacheTest, ConcurrentCallersShareOneFetch) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  next = [this, gate] {
    gate.wait();
    return TokenAnswer{true, "t-shared", 7200s, 0, ""};
  };
  std::vector<std::future<TokenAnswer>> callers;
  for (int i = 0; i < 8; ++i) callers.push_back(std::async(std::launch::async, [this] { return cache.get(); }));
  ASSERT_TRUE(test::poll_until([&] { return calls.load() == 1; }));
  std::this_thread::sleep_for(20ms);  // let the others reach the cache; they must wait, not fetch
  release.set_value();
  for (auto& f : callers) EXPECT_EQ(f.get().token, "t-shared");
  EXPECT_EQ(calls, 1);
}

TEST_F(TokenCacheTest, WaitersShareARefusalToo) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  next = [gate] {
    gate.wait();
    return TokenAnswer{false, "", 0s, 10014, "app secret invalid"};
  };
  std::vector<std::future<TokenAnswer>> callers;
  for (int i = 0; i < 4; ++i) callers.push_back(std::async(std::launch::async, [this] { return cache.get(); }));
  ASSERT_TRUE(test::poll_until([&] { return calls.load() == 1; }));
  std::this_thread::sleep_for(20ms);
  release.set_value();
  for (auto& f : callers) EXPECT_EQ(f.get().code, 10014);
  // The count is a range because a refusal is not cached: a caller that reaches the cache only
  // after the first fetch ended makes its own, which the open gate lets through at once. Four
  // callers make at most four fetches.
  EXPECT_LE(calls, 4);
  EXPECT_GE(calls, 1);
}

TEST_F(TokenCacheTest, AnOldButValidTokenServesWhileARefreshRuns) {
  EXPECT_EQ(cache.get().token, "t-1");
  // At 7100 s the token is past its refresh time of 6900 s but short of its expiry at 7200 s.
  advance(7200s - 100s);  // due for refresh, still valid
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  next = [gate] {
    gate.wait();
    return TokenAnswer{true, "t-new", 7200s, 0, ""};
  };
  auto refresher = std::async(std::launch::async, [this] { return cache.get(); });
  // The refresh must be under way before this thread calls get(); otherwise this thread could
  // become the fetcher and block on a gate that only it can open.
  ASSERT_TRUE(test::poll_until([&] { return calls.load() == 2; }));
  EXPECT_EQ(cache.get().token, "t-1");  // not blocked behind the refresh
  release.set_value();
  // Waiting for the refresher ensures that the new token is stored before the last get() looks.
  EXPECT_EQ(refresher.get().token, "t-new");
  EXPECT_EQ(cache.get().token, "t-new");
}

}  // namespace
}  // namespace ovra::feishu
