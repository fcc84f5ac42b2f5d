// The access token of one DingTalk app, cached until shortly before it
// expires. Only one fetch runs at a time: callers that need a token while
// one is being fetched wait for it and then use its result. A plain class
// with an injected fetch and clock.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "channels/dingtalk/reconnect.hpp"
#include "common/json.hpp"
#include "common/token_lifetime.hpp"

namespace ovra::channels::dingtalk {

// Bounds on the lifetime a token answer states (common/token_lifetime.hpp).
inline constexpr std::chrono::seconds DEFAULT_TOKEN_LIFETIME = token_lifetime::kDefault;
inline constexpr std::chrono::seconds MIN_TOKEN_LIFETIME = token_lifetime::kMin;
inline constexpr std::chrono::seconds MAX_TOKEN_LIFETIME = token_lifetime::kMax;
inline std::chrono::seconds bounded_lifetime(std::chrono::seconds stated) { return token_lifetime::bounded(stated); }
inline std::chrono::seconds stated_lifetime(const Json* expire_in) { return token_lifetime::stated(expire_in); }

struct FetchedToken {
  std::string token;
  std::chrono::seconds expires_in{DEFAULT_TOKEN_LIFETIME};
};

class AccessTokenCache {
 public:
  // `fetch` throws on failure; its text must not hold the secret.
  using Fetch = std::function<FetchedToken()>;
  explicit AccessTokenCache(Fetch fetch, SteadyClock clock = {},
                            std::chrono::seconds margin = std::chrono::minutes(5));

  // A token valid for at least the margin (at most half of its bounded
  // lifetime, so that short lifetimes still get used); fetches one when
  // needed. Throws what the fetch threw.
  std::string get();
  // The server refused `token`: forget it unless a newer one replaced it.
  void invalidate(std::string_view token);

 private:
  bool valid_locked() const;

  Fetch fetch_;
  SteadyClock clock_;
  std::chrono::seconds margin_;
  std::mutex fetch_mu_;  // held for the whole of one fetch
  mutable std::mutex mu_;
  std::string token_;
  SteadyTime refresh_at_{};  // the margin before the token expires
};

}  // namespace ovra::channels::dingtalk
