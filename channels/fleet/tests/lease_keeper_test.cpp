/*
 * Drives a LeaseKeeper along timelines on a hand-moved clock and checks when a renewal falls due,
 * when the lease counts as lost and when the next event comes. The table test moves the clock for
 * each step, makes at most one call and then compares the state and the renewal flag. Deadlines
 * run from the time a request was sent, while the retry after a failure runs from the clock's time
 * at that failure. Two smaller tests pin the next event and the interval lengths.
 */
#include "channels/fleet/lease_keeper.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovra::fleet {
namespace {

using namespace std::chrono_literals;
using State = LeaseKeeper::State;

// A clock that moves only when the test says so.
struct FakeClock {
  SteadyTime t = SteadyTime{} + 1000s;
  SteadyClock fn() {
    // The closure keeps a pointer to this object and reads t at each call, so a change of t
    // reaches a keeper that is already built. The FakeClock must therefore outlive the keeper and
    // stay in place.
    return [this] { return t; };
  }
};

struct Step {
  enum Kind { at, grant, renew, fail, reset } kind;
  std::chrono::milliseconds when;  // offset from the start of the case
  std::chrono::milliseconds sent = 0ms;  // grant/renew: when the request went out
  std::chrono::seconds ttl = 0s;         // grant/renew
  State state;                           // expected after the step
  // Rows that leave this out assert that no renewal is due, which includes the rows where the
  // lease is lost or absent.
  bool due = false;                      // a renewal is due after the step
};

// With a ttl of 10 s sent at 0, the renewal is due at 1666 ms and the loss comes at 5000 ms. A
// renewal sent at 3333 ms moves the loss to 8333 ms; a failure at 3400 ms puts the next try at
// 4400 ms. Rows one millisecond apart show that a deadline counts as reached at its exact time.
TEST(LeaseKeeper, RenewsEverySixthAndIsLostAtHalfTheTtl) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"no lease: nothing is due",
       {{Step::at, 0ms, 0ms, 0s, State::none}, {Step::at, 60s, 0ms, 0s, State::none}}},
      {"renewal due at a sixth of the ttl, counted from the send",
       {{Step::grant, 500ms, 0ms, 9s, State::held},
        {Step::at, 1499ms, 0ms, 0s, State::held, false},
        {Step::at, 1500ms, 0ms, 0s, State::held, true}}},
      {"each renewal moves both deadlines",
       {{Step::grant, 0ms, 0ms, 10s, State::held},
        {Step::renew, 3400ms, 3333ms, 10s, State::held, false},
        {Step::at, 8332ms, 0ms, 0s, State::held, true},
        {Step::at, 8333ms, 0ms, 0s, State::lost}}},
      {"failed renewals: retried every tenth, lost at half the ttl since the last good send",
       {{Step::grant, 100ms, 0ms, 10s, State::held},
        {Step::at, 3333ms, 0ms, 0s, State::held, true},
        {Step::fail, 3400ms, 0ms, 0s, State::held, false},
        {Step::at, 4399ms, 0ms, 0s, State::held, false},
        {Step::at, 4400ms, 0ms, 0s, State::held, true},
        {Step::fail, 4500ms, 0ms, 0s, State::held, false},
        {Step::at, 4999ms, 0ms, 0s, State::held, false},
        {Step::at, 5000ms, 0ms, 0s, State::lost, false}}},
      {"a slow answer counts from its send, not its arrival",
       {{Step::grant, 0ms, 0ms, 10s, State::held},
        {Step::renew, 4900ms, 3333ms, 10s, State::held},
        {Step::at, 8332ms, 0ms, 0s, State::held, true},
        {Step::at, 8333ms, 0ms, 0s, State::lost}}},
      {"an older answer arriving late moves nothing back",
       {{Step::grant, 0ms, 0ms, 10s, State::held},
        {Step::renew, 3500ms, 3400ms, 10s, State::held},
        {Step::renew, 3600ms, 3300ms, 10s, State::held},
        {Step::at, 8399ms, 0ms, 0s, State::held, true},
        {Step::at, 8400ms, 0ms, 0s, State::lost}}},
      {"the server's ttl, not the one asked for, sets the deadlines",
       {{Step::grant, 0ms, 0ms, 4s, State::held},
        {Step::at, 1333ms, 0ms, 0s, State::held, true},
        {Step::at, 2000ms, 0ms, 0s, State::lost}}},
      {"a ttl of 0 from a renewal: the lease is gone at once",
       {{Step::grant, 0ms, 0ms, 10s, State::held},
        {Step::renew, 3400ms, 3333ms, 0s, State::lost, false},
        {Step::reset, 3500ms, 0ms, 0s, State::none},
        {Step::grant, 3600ms, 3500ms, 10s, State::held}}},
      {"a late renewal revives a lease lost by time",
       {{Step::grant, 0ms, 0ms, 10s, State::held},
        {Step::at, 5000ms, 0ms, 0s, State::lost},
        {Step::renew, 5100ms, 4900ms, 10s, State::held}}},
      {"a failure without a lease changes nothing",
       {{Step::fail, 0ms, 0ms, 0s, State::none}, {Step::renew, 10ms, 0ms, 0s, State::none}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    const SteadyTime start = clock.t;
    LeaseKeeper k(clock.fn());
    int i = 0;
    for (const auto& s : c.steps) {
      SCOPED_TRACE(i++);
      // The clock goes to the step's time before the call, because renewal_failed() takes no time
      // and its retry is measured from the clock.
      clock.t = start + s.when;
      switch (s.kind) {
        // Nothing is called here, so a change of state in such a row comes from the passing of
        // time alone.
        case Step::at: break;
        case Step::grant: k.granted(start + s.sent, s.ttl); break;
        case Step::renew: k.renewed(start + s.sent, s.ttl); break;
        case Step::fail: k.renewal_failed(); break;
        case Step::reset: k.reset(); break;
      }
      EXPECT_EQ(k.state(), s.state);
      EXPECT_EQ(k.renewal_due(), s.due);
    }
  }
}

TEST(LeaseKeeper, NextEventIsTheEarlierOfRenewalAndLoss) {
  FakeClock clock;
  const SteadyTime start = clock.t;
  LeaseKeeper k(clock.fn());
  EXPECT_FALSE(k.next_event());
  k.granted(start, 10s);
  // A sixth of 10 s is 1666.67 ms, cut to whole milliseconds.
  EXPECT_EQ(k.next_event(), start + 1666ms);
  EXPECT_EQ(k.lost_at(), start + 5000ms);
  clock.t = start + 4900ms;
  k.renewal_failed();  // the retry would come after the loss
  // The retry would fall at 4900 + 1000 = 5900 ms, so the loss at 5000 ms is the earlier of the
  // two.
  EXPECT_EQ(k.next_event(), start + 5000ms);
  clock.t = start + 5000ms;
  EXPECT_EQ(k.next_event(), clock.t);  // lost: act now
}

// For 1 s, a sixth is 166 ms and a tenth is 100 ms. A tenth of a zero ttl would be 0, and the
// floor holds the retry at 100 ms instead.
TEST(LeaseKeeper, ShortTtlsKeepAFloorOnIntervals) {
  EXPECT_EQ(LeaseKeeper::renew_interval(1s), 166ms);
  EXPECT_EQ(LeaseKeeper::retry_interval(1s), 100ms);
  EXPECT_EQ(LeaseKeeper::retry_interval(0s), 100ms);
}

}  // namespace
}  // namespace ovra::fleet
