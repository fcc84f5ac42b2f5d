/*
 * Serves a cached token under a mutex and lets one caller at a time fetch a new one with the mutex
 * released. The fetcher stores the outcome, raises a generation counter and wakes the waiters,
 * which return the failure or loop to read the cache again. An empty token means that nothing is
 * cached.
 */
#include "channels/feishu/client/token_cache.hpp"

#include <algorithm>
#include <cmath>

namespace ovra::feishu {

TokenCache::TokenCache(Fetch fetch, Clock now, std::chrono::seconds refresh_ahead)
    : fetch_(std::move(fetch)), now_(std::move(now)), refresh_ahead_(refresh_ahead) {}

TokenAnswer TokenCache::get() {
  std::unique_lock lock(mu_);
  for (;;) {
    const auto now = now_();
    if (!token_.empty() && now < refresh_at_) return TokenAnswer{true, token_, {}, 0, ""};
    if (!fetching_) break;
    // Someone is fetching: a token that is due for refresh but not yet
    // expired still serves; otherwise wait for that fetch and take its outcome.
    if (!token_.empty() && now < expires_at_) return TokenAnswer{true, token_, {}, 0, ""};
    // Waiting on the counter, not on fetching_, lets a waiter proceed even if another fetch starts
    // before it wakes.
    const auto seen = generation_;
    done_.wait(lock, [&] { return generation_ != seen; });
    if (last_error_) std::rethrow_exception(last_error_);
    if (!last_answer_.ok) return last_answer_;
  }

  fetching_ = true;
  ++fetches_;
  lock.unlock();
  TokenAnswer answer;
  std::exception_ptr error;
  try {
    answer = fetch_();
    if (answer.ok && answer.token.empty()) answer = TokenAnswer{false, "", {}, answer.code, "empty tenant_access_token"};
  } catch (...) {
    error = std::current_exception();
  }
  lock.lock();
  fetching_ = false;
  ++generation_;
  last_error_ = error;
  last_answer_ = answer;
  last_answer_.token.clear();  // waiters read the cache, not this copy
  if (!error && answer.ok) {
    const auto now = now_();
    const auto lifetime = bounded_lifetime(answer.expire);
    token_ = answer.token;
    expires_at_ = now + lifetime;
    // A 400 s lifetime with a 300 s margin refreshes min(300, 200) = 200 s before expiry.
    refresh_at_ = expires_at_ - std::min<std::chrono::seconds>(refresh_ahead_, lifetime / 2);
  }
  // Copied under the lock, since invalidate() may clear the member once it is released.
  const std::string token = token_;
  lock.unlock();
  done_.notify_all();
  if (error) std::rethrow_exception(error);
  if (!answer.ok) return answer;
  return TokenAnswer{true, token, answer.expire, 0, ""};
}

void TokenCache::invalidate(const std::string& token) {
  std::lock_guard lock(mu_);
  if (!token.empty() && token == token_) {
    token_.clear();
    refresh_at_ = expires_at_ = {};
  }
}

int TokenCache::fetches() const {
  std::lock_guard lock(mu_);
  return fetches_;
}

}  // namespace ovra::feishu
