/*
 * Checks that the interval helpers replace zero and negative settings by the given floor but keep
 * positive ones, even those below it: 1 stays 1 against a floor of 1000.
 */
#include "common/intervals.hpp"

#include <gtest/gtest.h>

namespace ovra::intervals {
namespace {

TEST(Intervals, ZeroOrLessTakesTheFloorPositiveIsKept) {
  struct Case { long long configured; long long expected; };
  const Case cases[] = {{0, 1000}, {-1, 1000}, {-30000, 1000}, {1, 1}, {20, 20}, {30000, 30000}};
  for (const auto& c : cases) {
    EXPECT_EQ(sane_interval(Millis(c.configured), kMinReconnect).count(), c.expected) << c.configured;
    EXPECT_EQ(sane_interval_ms(c.configured, kMinHeartbeat), c.expected) << c.configured;
  }
  // Also proves at compile time that sane_interval can be used in constant expressions.
  static_assert(sane_interval(Millis(0), kMinPause) == kMinPause);
}

}  // namespace
}  // namespace ovra::intervals
