// Reconnect intervals, heartbeat intervals and pauses come from options that
// tests shorten and callers may get wrong. One of 0 or less would turn the
// loop that waits on it into a spin (a connection or a request per turn), so
// every such option goes through sane_interval before use. Short positive
// values are kept: tests rely on them.
#pragma once

#include <chrono>

namespace ovra::intervals {

using Millis = std::chrono::milliseconds;

inline constexpr Millis kMinReconnect{1000};
inline constexpr Millis kMinHeartbeat{1000};
inline constexpr Millis kMinPause{100};

// `configured` when it is positive, else `floor`.
constexpr Millis sane_interval(Millis configured, Millis floor) noexcept {
  return configured.count() > 0 ? configured : floor;
}

// The same for options held as a count of milliseconds.
constexpr long long sane_interval_ms(long long configured, Millis floor) noexcept {
  return configured > 0 ? configured : floor.count();
}

}  // namespace ovra::intervals
