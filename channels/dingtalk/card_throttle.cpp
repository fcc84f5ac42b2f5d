#include "channels/dingtalk/card_throttle.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace ovra::channels::dingtalk {

CardThrottle::CardThrottle(SteadyClock clock, std::chrono::nanoseconds min_interval, std::size_t min_delta)
    : clock_(clock ? std::move(clock) : real_clock()), min_interval_(min_interval), min_delta_(min_delta) {}

std::string_view CardThrottle::shown_view(std::string_view answer) noexcept {
  return text::trim_view(answer).empty() ? CARD_PLACEHOLDER : answer;
}

std::string CardThrottle::shown_text(std::string_view answer) { return std::string(shown_view(answer)); }

bool CardThrottle::should_push(std::string_view shown) { return should_push(shown, text::length(shown)); }

bool CardThrottle::should_push(std::string_view shown, std::size_t length) {
  if (first_ && !text::trim_view(shown).empty() && shown != CARD_PLACEHOLDER) {
    first_ = false;
    return true;
  }
  const long long growth = static_cast<long long>(length) - static_cast<long long>(last_len_);
  // Every update carries the whole card: past a thousand characters the
  // growth that earns one scales with the text, or a long answer arriving
  // line by line would send its whole text again for every line.
  const std::size_t needed = std::max(min_delta_, last_len_ / DINGTALK_CARD_GROWTH_SHARE);
  if (growth >= static_cast<long long>(needed)) return true;
  return !have_last_ || clock_() - last_time_ >= min_interval_;
}

void CardThrottle::pushed(std::string_view shown) { pushed_length(text::length(shown)); }

void CardThrottle::pushed_length(std::size_t length) {
  last_len_ = length;
  last_time_ = clock_();
  have_last_ = true;
}

}  // namespace ovra::channels::dingtalk
