#include "channels/dingtalk/card_throttle.hpp"

#include "common/text.hpp"

namespace ovra::channels::dingtalk {

CardThrottle::CardThrottle(SteadyClock clock, std::chrono::nanoseconds min_interval, std::size_t min_delta)
    : clock_(clock ? std::move(clock) : real_clock()), min_interval_(min_interval), min_delta_(min_delta) {}

std::string CardThrottle::shown_text(std::string_view answer) {
  if (text::trim_view(answer).empty()) return std::string(CARD_PLACEHOLDER);
  return std::string(answer);
}

bool CardThrottle::should_push(std::string_view shown) {
  if (first_ && !text::trim_view(shown).empty() && shown != CARD_PLACEHOLDER) {
    first_ = false;
    return true;
  }
  const auto len = static_cast<long long>(text::length(shown));
  const long long growth = len - static_cast<long long>(last_len_);
  if (growth >= static_cast<long long>(min_delta_)) return true;
  return !have_last_ || clock_() - last_time_ >= min_interval_;
}

void CardThrottle::pushed(std::string_view shown) {
  last_len_ = text::length(shown);
  last_time_ = clock_();
  have_last_ = true;
}

}  // namespace ovra::channels::dingtalk
