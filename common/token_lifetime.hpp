// How long an access token from a platform's token answer is kept. Below
// the floor every call would fetch a new token (a storm against the token
// endpoint); above the ceiling the deadline arithmetic could overflow the
// clock. Shared by the Feishu and DingTalk token caches.
#pragma once

#include <chrono>

#include "common/json.hpp"

namespace ovra::token_lifetime {

inline constexpr std::chrono::seconds kDefault{7200};
inline constexpr std::chrono::seconds kMin{60};
inline constexpr std::chrono::seconds kMax{24 * 3600};

// `stated` held within [kMin, kMax].
std::chrono::seconds bounded(std::chrono::seconds stated);
// The lifetime a token answer states in `value` (DingTalk's `expireIn`,
// Feishu's `expire`): a number is bounded as above (fractions dropped);
// absent or not a number gives the default.
std::chrono::seconds stated(const Json* value);

}  // namespace ovra::token_lifetime
