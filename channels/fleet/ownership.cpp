#include "channels/fleet/ownership.hpp"

#include <algorithm>
#include <cstdint>

namespace ovra::channels::fleet {
namespace {

// FNV-1a: the same on every instance and build, unlike std::hash.
std::uint64_t weight(const std::string& bot, const std::string& instance) {
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const std::string& s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
  };
  mix(bot);
  h ^= 0xff;  // keeps ("ab","c") apart from ("a","bc")
  h *= 1099511628211ull;
  mix(instance);
  // FNV's low bits mix poorly for short inputs; a final avalanche.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

}  // namespace

OwnershipPolicy::OwnershipPolicy(std::string self, Options options) : self_(std::move(self)), options_(options) {}

void OwnershipPolicy::lease_granted(Clock::time_point sent) { renewed_ = sent; }

void OwnershipPolicy::lease_renewed(Clock::time_point sent) {
  if (renewed_ && sent > *renewed_) renewed_ = sent;
}

void OwnershipPolicy::lease_lost() { renewed_.reset(); }

std::optional<Clock::time_point> OwnershipPolicy::fence_at() const {
  if (!renewed_) return std::nullopt;
  return *renewed_ + options_.ttl / 2;
}

bool OwnershipPolicy::fenced(Clock::time_point now) const {
  const auto at = fence_at();
  return !at || now >= *at;
}

std::string OwnershipPolicy::preferred(const std::string& bot, const std::set<std::string>& live) {
  std::string best;
  std::uint64_t best_weight = 0;
  for (const auto& instance : live) {
    const std::uint64_t w = weight(bot, instance);
    if (best.empty() || w > best_weight) {
      best = instance;
      best_weight = w;
    }
  }
  return best;
}

Decision OwnershipPolicy::decide(const FleetView& view, const std::set<std::string>& local, Clock::time_point now) {
  Decision d;
  // Unowned bots: remembered from their first sighting, forgotten once owned.
  for (auto it = unowned_since_.begin(); it != unowned_since_.end();)
    it = view.owners.count(it->first) || !local.count(it->first) ? unowned_since_.erase(it) : std::next(it);
  for (const auto& bot : local)
    if (!view.owners.count(bot)) unowned_since_.emplace(bot, now);

  d.fenced = fenced(now);
  if (d.fenced) return d;

  std::size_t owned = 0;
  for (const auto& [bot, owner] : view.owners) {
    if (owner != self_) continue;
    ++owned;
    if (local.count(bot)) d.run.insert(bot);
  }

  // The fair share counts every bot the fleet knows of: stored here or owned
  // anywhere. A view without this instance (not yet seen live) counts it in.
  std::set<std::string> all = local;
  for (const auto& [bot, owner] : view.owners) all.insert(bot);
  std::set<std::string> live = view.live;
  live.insert(self_);
  // Up to the floor of the share first (at least one), the ceiling only for
  // bots left unowned for two claim delays: by then every instance below
  // the floor has had its turn, so no two instances end up more than one
  // bot apart.
  const std::size_t floor_share = std::max<std::size_t>(all.size() / live.size(), 1);
  const std::size_t ceil_share = (all.size() + live.size() - 1) / live.size();

  struct Candidate {
    std::string bot;
    std::size_t limit;
    int rank;  // preferred here first, then by how long they waited
    Clock::time_point since;
  };
  std::vector<Candidate> candidates;
  for (const auto& [bot, since] : unowned_since_) {
    const auto waited = now - since;
    const bool mine = preferred(bot, live) == self_;
    const std::size_t limit = waited >= 2 * options_.claim_delay ? ceil_share : floor_share;
    if (mine || waited >= options_.claim_delay) candidates.push_back({bot, limit, mine ? 0 : 1, since});
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& x, const Candidate& y) {
    return x.rank != y.rank ? x.rank < y.rank : x.since < y.since;
  });
  for (const auto& c : candidates)
    if (owned + d.claim.size() < c.limit) d.claim.push_back(c.bot);
  return d;
}

}  // namespace ovra::channels::fleet
