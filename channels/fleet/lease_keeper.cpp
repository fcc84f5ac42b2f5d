/*
 * Turns the reported outcomes of lease requests into a state that is worked out from the clock at
 * each query. granted() sets the send time from which the renewal and the loss are both counted,
 * renewal_failed() moves the renewal alone, and reset() goes back to none. With a ttl of 10 s, a
 * renewal falls due 1666 ms after the send and the lease is lost at 5 s.
 */
#include "channels/fleet/lease_keeper.hpp"

#include <algorithm>
#include <utility>

namespace ovra::fleet {

using std::chrono::milliseconds;

LeaseKeeper::LeaseKeeper(SteadyClock clock) : clock_(std::move(clock)) {}

SteadyTime LeaseKeeper::now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

milliseconds LeaseKeeper::renew_interval(std::chrono::seconds ttl) {
  return std::max(milliseconds(100), std::chrono::duration_cast<milliseconds>(ttl) / 6);
}

milliseconds LeaseKeeper::retry_interval(std::chrono::seconds ttl) {
  return std::max(milliseconds(100), std::chrono::duration_cast<milliseconds>(ttl) / 10);
}

void LeaseKeeper::granted(SteadyTime sent_at, std::chrono::seconds ttl) {
  if (ttl.count() <= 0) {
    // Without a lease this stays false, so the state remains none instead of turning to lost.
    gone_ = have_;
    return;
  }
  // An answer to an older request than the one that last succeeded moves
  // nothing back.
  if (have_ && !gone_ && sent_at < last_ok_sent_) return;
  have_ = true;
  gone_ = false;
  ttl_ = ttl;
  last_ok_sent_ = sent_at;
  next_renewal_ = sent_at + renew_interval(ttl);
}

void LeaseKeeper::renewal_failed() {
  if (!have_) return;
  // Counts from now, not from the send; lost_at() does not move, so repeated failures still end in
  // lost.
  next_renewal_ = now() + retry_interval(ttl_);
}

void LeaseKeeper::reset() {
  have_ = false;
  gone_ = false;
  ttl_ = std::chrono::seconds(0);
}

std::optional<SteadyTime> LeaseKeeper::lost_at() const {
  if (!have_) return std::nullopt;
  if (gone_) return last_ok_sent_;
  return last_ok_sent_ + std::chrono::duration_cast<milliseconds>(ttl_) / 2;
}

LeaseKeeper::State LeaseKeeper::state() {
  if (!have_) return State::none;
  if (gone_ || now() >= *lost_at()) return State::lost;
  return State::held;
}

bool LeaseKeeper::renewal_due() { return state() == State::held && now() >= next_renewal_; }

std::optional<SteadyTime> LeaseKeeper::next_event() {
  switch (state()) {
    case State::none: return std::nullopt;
    case State::lost: return now();
    case State::held: break;
  }
  return std::min(next_renewal_, *lost_at());
}

}  // namespace ovra::fleet
