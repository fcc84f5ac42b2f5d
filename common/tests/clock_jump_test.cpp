#include "common/clock_jump.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace ovra::clock_jump {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Look {
  int wall_ms;    // wall clock, from a common origin
  int steady_ms;  // monotonic clock, from a common origin
  std::optional<int> jump_ms;
};

struct DetectorCase {
  const char* name;
  std::vector<Look> looks;
};

TEST(ClockJumpDetector, TellsASleepFromEverythingElse) {
  const DetectorCase cases[] = {
      {"first look is never a jump", {{60'000, 0, std::nullopt}}},
      {"clocks in step", {{0, 0, std::nullopt}, {2'000, 2'000, std::nullopt}, {4'000, 4'000, std::nullopt}}},
      // A busy machine looks late: both clocks moved on alike.
      {"late look", {{0, 0, std::nullopt}, {30'000, 30'000, std::nullopt}}},
      {"slewing within tolerance", {{0, 0, std::nullopt}, {2'000 + 4'999, 2'000, std::nullopt}}},
      {"just past tolerance", {{0, 0, std::nullopt}, {2'000 + 5'001, 2'000, 5'001}}},
      // Suspended for ten minutes: the monotonic clock stood still.
      {"sleep", {{0, 0, std::nullopt}, {602'000, 2'000, 600'000}}},
      {"wall clock set back", {{0, 0, std::nullopt}, {-3'600'000, 2'000, std::nullopt}}},
      // Each look compares with the one before, not with the start.
      {"one report per sleep",
       {{0, 0, std::nullopt}, {62'000, 2'000, 60'000}, {64'000, 4'000, std::nullopt}}},
      // Small drifts do not add up into a jump.
      {"drift does not accumulate",
       {{0, 0, std::nullopt}, {6'000, 2'000, std::nullopt}, {10'000, 4'000, std::nullopt},
        {14'000, 6'000, std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Detector d(milliseconds(5'000));
    const WallTime wall0{};
    const SteadyTime steady0{};
    for (const auto& look : c.looks) {
      const auto got = d.observe(wall0 + milliseconds(look.wall_ms), steady0 + milliseconds(look.steady_ms));
      if (look.jump_ms) {
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->count(), *look.jump_ms);
      } else {
        EXPECT_FALSE(got.has_value()) << got->count();
      }
    }
  }
}

// A watcher on clocks the test moves: its thread looks every few
// milliseconds and reports a jump once.
struct FakeClocks {
  std::atomic<long long> wall_ms{0};
  std::atomic<long long> steady_ms{0};
  Watcher::Options options() {
    Watcher::Options o;
    o.tick = milliseconds(1);
    o.tolerance = seconds(5);
    o.wall = [this] { return WallTime{} + milliseconds(wall_ms.load()); };
    o.steady = [this] { return SteadyTime{} + milliseconds(steady_ms.load()); };
    return o;
  }
};

TEST(ClockJumpWatcher, CallsEverySubscriberOnAJumpAndNoneAfterUnsubscribing) {
  FakeClocks clocks;
  Watcher w(clocks.options());
  std::atomic<int> a{0}, b{0};
  std::atomic<long long> seen{0};
  auto sub_a = w.subscribe([&](milliseconds j) {
    seen = j.count();
    ++a;
  });
  auto sub_b = w.subscribe([&](milliseconds) { ++b; });
  EXPECT_EQ(w.subscribers(), 2u);

  // The thread's first look may come after any first move, so the clock
  // keeps sleeping ten minutes at a time until a jump is seen.
  for (int i = 0; i < 5000 && a.load() == 0; ++i) {
    clocks.wall_ms += 600'000;
    std::this_thread::sleep_for(milliseconds(2));
  }
  ASSERT_GE(a.load(), 1);
  for (int i = 0; i < 5000 && b.load() != a.load(); ++i) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(b.load(), a.load());
  EXPECT_EQ(w.jumps(), static_cast<std::uint64_t>(a.load()));
  EXPECT_GE(seen.load(), 600'000);
  EXPECT_EQ(seen.load() % 600'000, 0);

  const int before_a = a.load(), before_b = b.load();
  sub_a.reset();
  EXPECT_EQ(w.subscribers(), 1u);
  w.fire();
  EXPECT_EQ(a.load(), before_a);
  EXPECT_EQ(b.load(), before_b + 1);
}

TEST(ClockJumpWatcher, ASubscriberThatThrowsDoesNotKeepTheOthersUninformed) {
  FakeClocks clocks;
  Watcher w(clocks.options());
  int told = 0;
  auto bad = w.subscribe([](milliseconds) { throw std::runtime_error("broken"); });
  auto good = w.subscribe([&](milliseconds) { ++told; });
  w.fire();
  EXPECT_EQ(told, 1);
}

TEST(ClockJumpWatcher, MovedSubscriptionUnsubscribesOnce) {
  FakeClocks clocks;
  Watcher w(clocks.options());
  Watcher::Subscription outer;
  {
    auto inner = w.subscribe([](milliseconds) {});
    outer = std::move(inner);
  }
  EXPECT_EQ(w.subscribers(), 1u);
  outer.reset();
  EXPECT_EQ(w.subscribers(), 0u);
}

}  // namespace
}  // namespace ovra::clock_jump
