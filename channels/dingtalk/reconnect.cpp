/*
 * Computes the wait before the stream connection is opened again and the time a silent one has
 * left. The plan notes when a connection opened, settles that spell when it ends, then asks the
 * back-off for a delay. Nothing here locks, so calls on one object must not overlap.
 */
#include "channels/dingtalk/reconnect.hpp"

#include <algorithm>

#include "common/random.hpp"

namespace ovra::channels::dingtalk {

SteadyClock real_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

ReconnectBackoff::ReconnectBackoff(std::chrono::milliseconds base, std::chrono::milliseconds cap, Random random)
    : base_(base), cap_(cap), random_(std::move(random)) {
  if (!random_) random_ = [] { return static_cast<double>(random::u32()) / 4294967296.0; };
}

std::chrono::milliseconds ReconnectBackoff::next(std::optional<std::chrono::milliseconds> cap) {
  const auto limit = cap ? std::min(*cap, cap_) : cap_;
  auto d = base_;
  // Stopping at the limit keeps a long run of failures from overflowing: base 1 s, limit 10 s and
  // four failures double to 16 s, cut to 10 s below.
  for (int i = 0; i < failures_ && d < limit; ++i) d *= 2;
  d = std::min(d, limit);
  ++failures_;
  const double r = std::clamp(random_(), 0.0, 1.0);
  return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(d.count()) * (1.0 - 0.2 * r)));
}

ReconnectPlan::ReconnectPlan(ReconnectBackoff backoff, std::chrono::milliseconds stable_after,
                             std::chrono::milliseconds loss_cap, SteadyClock clock)
    : backoff_(std::move(backoff)),
      stable_after_(stable_after),
      loss_cap_(loss_cap),
      clock_(clock ? std::move(clock) : real_clock()) {}

void ReconnectPlan::opened() { opened_at_ = clock_(); }

void ReconnectPlan::settle_last_connection() {
  if (opened_at_ && clock_() - *opened_at_ >= stable_after_) backoff_.reset();
  // Cleared so that one spell is judged only once.
  opened_at_.reset();
}

std::chrono::milliseconds ReconnectPlan::after_loss() {
  settle_last_connection();
  return backoff_.next(loss_cap_);
}

std::chrono::milliseconds ReconnectPlan::after_notice() {
  settle_last_connection();
  if (backoff_.failures() == 0) {
    // The next early notice thus waits twice the base, before jitter.
    backoff_.next();  // counted, so that a notice on the replacement waits
    return std::chrono::milliseconds(0);
  }
  return backoff_.next();
}

Liveness::Liveness(std::chrono::milliseconds limit, SteadyClock clock)
    : limit_(limit), clock_(clock ? std::move(clock) : real_clock()), last_(clock_()) {}

std::chrono::milliseconds Liveness::remaining() const {
  // Truncating the elapsed time rounds the remainder up, so zero means dead() already holds and a
  // timer loop cannot spin.
  const auto left = limit_ - std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - last_);
  return std::max(left, std::chrono::milliseconds(0));
}

}  // namespace ovra::channels::dingtalk
