// Which bots this instance of a fleet may run, decided from what the
// coordination store shows (the live instances and each bot's owner) and
// from this instance's lease, on an injected clock. No network here: the
// caller reads the store, asks decide(), tries the claims (each a create
// only when absent, bound to the lease), and starts and stops bots to match
// `run`.
//
// - Claims: an unowned bot is claimed at once by its preferred live instance
//   (rendezvous hashing of bot and instance, the same on every instance), by
//   any other live instance once it has stayed unowned for `claim_delay`
//   (the preferred one may be at its share or slow). An instance claims up
//   to the floor of bots over live instances (at least one), and up to the
//   ceiling only for bots unowned for twice `claim_delay`, so the bots of a
//   lost instance spread evenly over the others: no two end up more than
//   one bot apart.
// - Fencing by time: a bot may run only while the lease was last renewed
//   less than half its time-to-live ago. A lease that cannot be renewed
//   stops every bot well before the store can hand them to another
//   instance, whatever the store said last; a lost lease stops them at once.
//   With a new lease the bots are claimed again (the old keys went with the
//   old lease).
// - No rebalancing: an instance that joins takes unowned bots only; the
//   others keep theirs until they stop or lose them.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ovra::channels::fleet {

using Clock = std::chrono::steady_clock;

// What the store showed at one read.
struct FleetView {
  std::set<std::string> live;                 // instances with a lease, this one included while it has one
  std::map<std::string, std::string> owners;  // bot key -> owning instance
};

struct Decision {
  std::vector<std::string> claim;  // try to create these ownership keys, in this order
  std::set<std::string> run;       // exactly the bots to have running now
  bool fenced = false;             // no lease, or renewed too long ago: nothing runs
};

class OwnershipPolicy {
 public:
  struct Options {
    std::chrono::milliseconds ttl{10'000};
    std::chrono::milliseconds claim_delay{2'000};
  };
  OwnershipPolicy(std::string self, Options options);

  // `sent`: when the grant or keep-alive request was sent, not when its
  // answer came: the store started the time-to-live no earlier than that.
  void lease_granted(Clock::time_point sent);
  void lease_renewed(Clock::time_point sent);
  // The store says the lease is gone (expired or revoked).
  void lease_lost();

  bool has_lease() const { return renewed_.has_value(); }
  // The last moment bots may run without a further renewal.
  std::optional<Clock::time_point> fence_at() const;
  bool fenced(Clock::time_point now) const;

  // `local`: the bot keys stored in this instance's data directory.
  Decision decide(const FleetView& view, const std::set<std::string>& local, Clock::time_point now);

  // The live instance that claims `bot` first; "" with none live.
  static std::string preferred(const std::string& bot, const std::set<std::string>& live);

 private:
  std::string self_;
  Options options_;
  std::optional<Clock::time_point> renewed_;
  std::map<std::string, Clock::time_point> unowned_since_;
};

}  // namespace ovra::channels::fleet
