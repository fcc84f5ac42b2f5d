// When to renew an instance's lease and when to give it up for lost. A plain
// decision class with an injected clock: the caller does the exchanges and
// reports how they went.
//
// etcd lets a lease expire `ttl` after the last renewal it applied, which
// comes after we sent it; so every deadline here counts from the moment the
// successful request was *sent*. Renewals go out every ttl/6 and, after a
// failed one, every ttl/10 (at least 100 ms), so an outage that begins just
// before a renewal is due still has a third of the ttl to end in (an etcd
// leader election takes a second or two; with ttl/3 it had a sixth, 1.7 s
// at the default, and a lost leader stopped every instance's bots). Once ttl/2 has passed since the last successful renewal was
// sent, the lease is lost: the owner stops its bots while the lease still
// holds on the server, so no other instance can have taken them over yet.
// A renewal answered with a time-to-live of 0 (the lease is gone) makes it
// lost at once.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace ovra::fleet {

using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyClock = std::function<SteadyTime()>;

class LeaseKeeper {
 public:
  enum class State {
    none,  // no lease yet, or it was given up: grant a new one
    held,  // renewed recently enough to run the bots
    lost,  // renewals failed for too long, or the lease is gone: stop the bots
  };

  // `clock` defaults to the steady clock.
  explicit LeaseKeeper(SteadyClock clock = {});

  // A grant or a renewal sent at `sent_at` succeeded with the server's
  // time-to-live (seconds; the server may grant other than asked for).
  // A ttl of 0 or less means the lease no longer exists.
  void granted(SteadyTime sent_at, std::chrono::seconds ttl);
  void renewed(SteadyTime sent_at, std::chrono::seconds ttl) { granted(sent_at, ttl); }
  // A renewal attempt got no usable answer.
  void renewal_failed();
  // The lease was revoked, or given up after being lost.
  void reset();

  State state();
  // True when a renewal is due now (only while held).
  bool renewal_due();
  // The next moment something is due: a renewal or the loss of the lease;
  // nullopt without a lease. For the caller's wait.
  std::optional<SteadyTime> next_event();
  // The moment the lease counts as lost unless renewed first.
  std::optional<SteadyTime> lost_at() const;

  static std::chrono::milliseconds renew_interval(std::chrono::seconds ttl);
  static std::chrono::milliseconds retry_interval(std::chrono::seconds ttl);

 private:
  SteadyTime now() const;

  SteadyClock clock_;
  bool have_ = false;
  bool gone_ = false;  // the server said the lease does not exist
  std::chrono::seconds ttl_{0};
  SteadyTime last_ok_sent_{};
  SteadyTime next_renewal_{};
};

}  // namespace ovra::fleet
