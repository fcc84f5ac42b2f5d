/*
 * Replays short histories of a link, made of a claim that it is connected and of its socket
 * opening or going down, and checks what LinkStatus wants shown after each step. Before the claim
 * nothing is shown, but a failure is remembered and corrects the claim as soon as it is made.
 * After it, a report comes only when the status or its reason changes.
 */
#include "channels/link_status.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ovra::channels {
namespace {

// One call on LinkStatus and the report it should return.
struct Step {
  enum Kind { claim, open, down } kind;
  std::string reason;  // down only
  // What is to be shown after the step; nullopt: nothing new.
  std::optional<LinkStatus::Report> expected;
};

constexpr auto C = ChannelStatus::connecting;
constexpr auto OK = ChannelStatus::connected;

TEST(LinkStatus, ShowsWhatTheSocketDoesAfterTheFirstConnected) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the fourth case the second "timed out" is silent because it repeats what is shown, while
  // "refused" is reported although the status stays connecting: a new reason is news too.
  const Case cases[] = {
      {"socket opens before the claim: the claim stands",
       {{Step::open, "", std::nullopt}, {Step::claim, "", std::nullopt}}},
      {"socket still opening at the claim: no correction yet",
       {{Step::claim, "", std::nullopt}, {Step::open, "", std::nullopt}}},
      {"socket failed before the claim: corrected right after it",
       {{Step::down, "refused", std::nullopt},
        {Step::claim, "", LinkStatus::Report{C, "refused"}},
        {Step::open, "", LinkStatus::Report{OK, ""}}}},
      {"opening deadline passes after the claim",
       {{Step::claim, "", std::nullopt},
        {Step::down, "timed out", LinkStatus::Report{C, "timed out"}},
        {Step::down, "timed out", std::nullopt},
        {Step::down, "refused", LinkStatus::Report{C, "refused"}},
        {Step::open, "", LinkStatus::Report{OK, ""}},
        {Step::open, "", std::nullopt}}},
      {"a lost connection shows connecting while it is opened again",
       {{Step::claim, "", std::nullopt},
        {Step::open, "", std::nullopt},
        {Step::down, "lost: code 1006", LinkStatus::Report{C, "lost: code 1006"}},
        {Step::open, "", LinkStatus::Report{OK, ""}}}},
      {"a second claim changes nothing",
       {{Step::claim, "", std::nullopt},
        {Step::down, "x", LinkStatus::Report{C, "x"}},
        {Step::claim, "", std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, since what a step returns depends on the steps before it.
    LinkStatus s;
    int i = 0;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(i++);
      std::optional<LinkStatus::Report> got;
      switch (step.kind) {
        case Step::claim: got = s.claimed(); break;
        case Step::open: got = s.opened(); break;
        case Step::down: got = s.down(step.reason); break;
      }
      // Ends the test on a mismatch: the lines below read both reports, so both must be there.
      ASSERT_EQ(got.has_value(), step.expected.has_value());
      if (got) {
        EXPECT_EQ(got->status, step.expected->status);
        EXPECT_EQ(got->reason, step.expected->reason);
      }
    }
  }
}

}  // namespace
}  // namespace ovra::channels
