/*
 * Serves the cached token under mu_, and fetches under fetch_mu_ when it is missing or due, so a
 * slow fetch does not hold mu_. Callers queued on fetch_mu_ check the cache again and share the
 * result. fetch_mu_ is taken before mu_.
 */
#include "channels/dingtalk/token_cache.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace ovra::channels::dingtalk {

AccessTokenCache::AccessTokenCache(Fetch fetch, SteadyClock clock, std::chrono::seconds margin)
    : fetch_(std::move(fetch)), clock_(clock ? std::move(clock) : real_clock()), margin_(margin) {}

bool AccessTokenCache::valid_locked() const { return !token_.empty() && clock_() < refresh_at_; }

std::string AccessTokenCache::get() {
  {
    std::lock_guard g(mu_);
    if (valid_locked()) return token_;
  }
  std::lock_guard single(fetch_mu_);
  {
    // Another caller may have fetched while this one waited.
    std::lock_guard g(mu_);
    if (valid_locked()) return token_;
  }
  FetchedToken fresh = fetch_();
  if (fresh.token.empty()) throw std::runtime_error("the access token answer holds no accessToken");
  std::lock_guard g(mu_);
  token_ = std::move(fresh.token);
  const auto lifetime = bounded_lifetime(fresh.expires_in);
  // With the default margin, a bounded lifetime of 7200 s refreshes after 6900 s.
  refresh_at_ = clock_() + lifetime - std::min(margin_, lifetime / 2);
  return token_;
}

void AccessTokenCache::invalidate(std::string_view token) {
  std::lock_guard g(mu_);
  if (token_ == token) token_.clear();
}

}  // namespace ovra::channels::dingtalk
