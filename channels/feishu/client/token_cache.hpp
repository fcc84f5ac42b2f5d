// The tenant access token of one app: fetched when first needed, kept until
// shortly before it expires, fetched again after Feishu called it invalid.
// One fetch at a time: callers that need a token meanwhile wait for that
// fetch and share its outcome, or keep using the old token while it is still
// valid.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

#include "common/json.hpp"
#include "common/token_lifetime.hpp"

namespace ovra::feishu {

// Bounds on the lifetime a token answer states (common/token_lifetime.hpp).
inline constexpr std::chrono::seconds DEFAULT_TOKEN_LIFETIME = token_lifetime::kDefault;
inline constexpr std::chrono::seconds MIN_TOKEN_LIFETIME = token_lifetime::kMin;
inline constexpr std::chrono::seconds MAX_TOKEN_LIFETIME = token_lifetime::kMax;
inline std::chrono::seconds bounded_lifetime(std::chrono::seconds stated) { return token_lifetime::bounded(stated); }
inline std::chrono::seconds stated_lifetime(const Json* expire) { return token_lifetime::stated(expire); }

// What one token request gave.
struct TokenAnswer {
  bool ok = false;
  std::string token;
  std::chrono::seconds expire{0};  // lifetime Feishu stated
  long long code = -1;             // Feishu's code (a refusal when not 0)
  std::string msg;
};

class TokenCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Asks Feishu; throws FeishuError when no answer arrived.
  using Fetch = std::function<TokenAnswer()>;

  // A token is refreshed `refresh_ahead` before it expires (at most half of
  // its lifetime ahead, so that short lifetimes still get used). The stated
  // lifetime is bounded first.
  explicit TokenCache(Fetch fetch, Clock now = &std::chrono::steady_clock::now,
                      std::chrono::seconds refresh_ahead = std::chrono::minutes(5));

  // A usable token (ok), or the refusal of the fetch this call waited for or
  // made. Throws what the fetch threw.
  TokenAnswer get();
  // Forgets `token` if it is still the cached one, so that the next get()
  // fetches; a token fetched meanwhile by another caller is kept.
  void invalidate(const std::string& token);

  int fetches() const;

 private:
  Fetch fetch_;
  Clock now_;
  std::chrono::seconds refresh_ahead_;

  mutable std::mutex mu_;
  std::condition_variable done_;
  std::string token_;
  std::chrono::steady_clock::time_point refresh_at_{}, expires_at_{};
  bool fetching_ = false;
  unsigned long long generation_ = 0;  // completed fetches
  TokenAnswer last_answer_;
  std::exception_ptr last_error_;
  int fetches_ = 0;
};

}  // namespace ovra::feishu
