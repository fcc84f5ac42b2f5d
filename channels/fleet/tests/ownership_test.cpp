/*
 * Checks OwnershipPolicy alone and in a simulated fleet whose members see each other only through
 * a shared set of live names and a map of bot owners. In a round each live instance renews,
 * decides, writes its claims into the map and decides again, so what it runs follows from the
 * claims that went in. The policy remembers its lease and its waits for unowned bots between
 * calls, which is why several tests call decide() more than once on one object. Times are passed
 * in as arguments, so nothing sleeps.
 */
#include "channels/fleet/ownership.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace ovra::channels::fleet {
namespace {

using namespace std::chrono_literals;

const Clock::time_point t0 = Clock::time_point{} + 1h;
// With 10 s to live, an instance is fenced 5 s after its last renewal; 2 s is the wait before it
// claims a bot that prefers another instance.
const OwnershipPolicy::Options kOptions{10s, 2s};

std::set<std::string> bots(int n) {
  std::set<std::string> out;
  for (int i = 0; i < n; ++i) out.insert("wecom/bot-" + std::to_string(i));
  return out;
}

// A store that creates an ownership key only when absent, and instances
// that read it, decide, and claim in turn; every instance stores every bot.
struct Fleet {
  // A lost instance stays in this map; round() skips it because its name is gone from `live`.
  std::map<std::string, std::unique_ptr<OwnershipPolicy>> instances;
  std::set<std::string> live;
  std::map<std::string, std::string> owners;
  std::set<std::string> stored;
  std::map<std::string, Decision> last;

  Fleet(std::initializer_list<std::string> names, int n) : stored(bots(n)) {
    for (const auto& name : names) {
      instances[name] = std::make_unique<OwnershipPolicy>(name, kOptions);
      instances[name]->lease_granted(t0);
      live.insert(name);
    }
  }
  // Instances act in name order, and each sees the claims of those before it in the same round.
  void round(Clock::time_point now) {
    for (auto& [name, policy] : instances) {
      if (!live.count(name)) continue;
      // Rounds can lie further apart than the 5 s a lease holds without renewal, as from t0 + 4 s
      // to t0 + 20 s. Without this call first, the decision would be fenced and claim nothing.
      policy->lease_renewed(now);
      Decision d = policy->decide(FleetView{live, owners}, stored, now);
      for (const auto& bot : d.claim) owners.emplace(bot, name);  // a taken key stays its owner's
      // Decided again on the updated owners, so that bots claimed a moment ago already count as
      // running.
      last[name] = policy->decide(FleetView{live, owners}, stored, now);
    }
  }
  // The lease of `name` expires: its keys go with it.
  void lose(const std::string& name) {
    live.erase(name);
    last.erase(name);
    // erase() returns the iterator after the removed entry, so the loop must not advance again in
    // that case.
    for (auto it = owners.begin(); it != owners.end();) it = it->second == name ? owners.erase(it) : std::next(it);
  }
  std::map<std::string, int> counts() const {
    std::map<std::string, int> c;
    // Starting each live name at zero keeps an instance without bots in the minimum; otherwise an
    // uneven spread could pass as even.
    for (const auto& name : live) c[name] = 0;
    for (const auto& [bot, owner] : owners) ++c[owner];
    return c;
  }
  // Every stored bot runs on exactly one live instance: its owner.
  void expect_each_bot_runs_once() const {
    std::map<std::string, int> running;
    for (const auto& [name, d] : last)
      for (const auto& bot : d.run) {
        ++running[bot];
        EXPECT_EQ(owners.at(bot), name) << bot;
      }
    // A bot that nobody runs gets a zero from operator[] here and fails the check, just as one
    // that runs twice does.
    for (const auto& bot : stored) EXPECT_EQ(running[bot], 1) << bot;
  }
};

TEST(FleetOwnership, BotsSpreadEvenlyAndEachRunsOnceAlsoAfterAnInstanceIsLost) {
  struct Case {
    std::vector<std::string> names;
    int bots;
  };
  // The counts cover even and uneven splits: 31 bots on three instances must end as 11, 10 and 10,
  // and as 16 and 15 once one instance is gone. One bot on two instances leaves one of them idle.
  const std::vector<Case> cases = {{{"a"}, 5}, {{"a", "b", "c"}, 30}, {{"a", "b", "c"}, 31}, {{"a", "b"}, 1},
                                   {{"a", "b", "c", "d", "e"}, 300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.names.size()) + " instances, " + std::to_string(c.bots) + " bots");
    // The constructor takes a braced list and the case holds a vector, so the fleet starts empty
    // and the loop below repeats the constructor's steps.
    Fleet fleet({}, c.bots);
    for (const auto& name : c.names) {
      fleet.instances[name] = std::make_unique<OwnershipPolicy>(name, kOptions);
      fleet.instances[name]->lease_granted(t0);
      fleet.live.insert(name);
    }
    // Preferred owners claim at once, the others after one claim delay (to
    // the floor of the share) and two (to its ceiling).
    fleet.round(t0);
    fleet.round(t0 + 2s);
    fleet.round(t0 + 4s);
    EXPECT_EQ(fleet.owners.size(), static_cast<std::size_t>(c.bots));
    auto counts = fleet.counts();
    const auto [lo, hi] = std::minmax_element(counts.begin(), counts.end(),
                                              [](const auto& x, const auto& y) { return x.second < y.second; });
    EXPECT_LE(hi->second - lo->second, 1);
    fleet.expect_each_bot_runs_once();

    // A single instance has no survivor to take over its bots.
    if (c.names.size() < 2) continue;
    // The first instance dies; its lease runs out and the others take its
    // bots, evenly again.
    fleet.lose(c.names.front());
    // The freed bots are first seen unowned in this round, so the waits start here and the next
    // rounds come one and two claim delays later.
    fleet.round(t0 + 20s);
    fleet.round(t0 + 22s);
    fleet.round(t0 + 24s);
    EXPECT_EQ(fleet.owners.size(), static_cast<std::size_t>(c.bots));
    counts = fleet.counts();
    const auto [lo2, hi2] = std::minmax_element(counts.begin(), counts.end(),
                                                [](const auto& x, const auto& y) { return x.second < y.second; });
    EXPECT_LE(hi2->second - lo2->second, 1);
    fleet.expect_each_bot_runs_once();
  }
}

TEST(FleetOwnership, AnUnownedBotIsClaimedByItsPreferredInstanceFirstAndByOthersAfterTheDelay) {
  const std::set<std::string> live{"a", "b"};
  // A bot whose preferred owner is "b", seen by "a".
  std::string bot;
  // The last match is kept; which one it is does not matter, as long as "b" is its preferred
  // owner.
  for (const auto& candidate : bots(50))
    if (OwnershipPolicy::preferred(candidate, live) == "b") bot = candidate;
  ASSERT_FALSE(bot.empty());
  OwnershipPolicy a("a", kOptions);
  a.lease_granted(t0);
  // The turn at 0s matters although it claims nothing: it is the first sight of the unowned bot
  // and starts the wait. The turns at 1999 ms and 2 s show that the delay is over at exactly 2 s.
  const std::vector<std::pair<Clock::duration, bool>> turns = {{0s, false}, {1s, false}, {1999ms, false}, {2s, true}};
  for (const auto& [at, claims] : turns) {
    a.lease_renewed(t0 + at);
    EXPECT_EQ(a.decide(FleetView{live, {}}, {bot}, t0 + at).claim.size(), claims ? 1u : 0u)
        << std::chrono::duration_cast<std::chrono::milliseconds>(at).count();
  }
  // Owned meanwhile: the wait starts again if it is ever unowned later.
  EXPECT_TRUE(a.decide(FleetView{live, {{bot, "b"}}}, {bot}, t0 + 3s).claim.empty());
  // Had the wait from t0 survived, 3 s would exceed the 2 s delay and the bot would be claimed
  // here.
  EXPECT_TRUE(a.decide(FleetView{live, {}}, {bot}, t0 + 3s).claim.empty());
}

TEST(FleetOwnership, OnlyBotsOwnedHereAndStoredHereRun) {
  OwnershipPolicy a("a", kOptions);
  a.lease_granted(t0);
  // Each of the two other bots fails one condition: "mine-not-stored" is owned here but not
  // stored, "theirs" is stored but owned by "b".
  const FleetView view{{"a", "b"}, {{"mine", "a"}, {"mine-not-stored", "a"}, {"theirs", "b"}}};
  const Decision d = a.decide(view, {"mine", "theirs"}, t0 + 1s);
  EXPECT_EQ(d.run, (std::set<std::string>{"mine"}));
  EXPECT_TRUE(d.claim.empty());  // nothing unowned
}

TEST(FleetOwnership, WithoutARenewalForHalfTheTimeToLiveNothingRunsOrIsClaimed) {
  const FleetView view{{"a"}, {{"bot-1", "a"}}};
  // "bot-1" is owned here and should run whenever the lease holds. "bot-2" has no owner, so an
  // empty claim while fenced means that the claim was held back.
  const std::set<std::string> local{"bot-1", "bot-2"};
  struct Step {
    const char* what;
    std::function<void(OwnershipPolicy&)> event;
    // Offset from t0, passed only to decide(). It may go backwards between steps, as from 10999 ms
    // to 7 s.
    Clock::duration at;
    bool fenced;
  };
  // All steps act on one policy, so their order matters. A renewal revives a lease that ran out by
  // time, but after lease_lost() only a new grant does. The renewal at 6 s would hold until 11 s,
  // yet the loss fences the instance at 7 s.
  const std::vector<Step> steps = {
      {"no lease yet", [](OwnershipPolicy&) {}, 0s, true},
      {"granted", [](OwnershipPolicy& p) { p.lease_granted(t0); }, 0s, false},
      {"renewals fail: just before half the TTL", [](OwnershipPolicy&) {}, 4999ms, false},
      {"renewals fail: at half the TTL", [](OwnershipPolicy&) {}, 5s, true},
      {"a late answer to an old keep-alive does not go back", [](OwnershipPolicy& p) { p.lease_renewed(t0 - 1s); },
       5s, true},
      {"renewed again", [](OwnershipPolicy& p) { p.lease_renewed(t0 + 6s); }, 6s, false},
      {"still within", [](OwnershipPolicy&) {}, 10999ms, false},
      {"lost", [](OwnershipPolicy& p) { p.lease_lost(); }, 7s, true},
      {"a renewal cannot revive a lost lease", [](OwnershipPolicy& p) { p.lease_renewed(t0 + 8s); }, 8s, true},
      {"a new lease", [](OwnershipPolicy& p) { p.lease_granted(t0 + 9s); }, 9s, false},
  };
  OwnershipPolicy a("a", kOptions);
  for (const auto& s : steps) {
    s.event(a);
    const Decision d = a.decide(view, local, t0 + s.at);
    EXPECT_EQ(d.fenced, s.fenced) << s.what;
    EXPECT_EQ(d.run.empty(), s.fenced) << s.what;
    if (s.fenced) {
      EXPECT_TRUE(d.claim.empty()) << s.what;
    }
  }
}

TEST(FleetOwnership, AnInstanceNotYetSeenLiveCountsItselfInItsShare) {
  // Two bots, one other live instance: a share of one each, not two.
  OwnershipPolicy a("a", kOptions);
  a.lease_granted(t0);
  const FleetView view{{"b"}, {}};
  (void)a.decide(view, {"x", "y"}, t0);
  // Four seconds are two claim delays, so waiting no longer limits the claim, and still less than
  // the 5 s after which the unrenewed lease would fence it.
  EXPECT_EQ(a.decide(view, {"x", "y"}, t0 + 4s).claim.size(), 1u);
}

}  // namespace
}  // namespace ovra::channels::fleet
