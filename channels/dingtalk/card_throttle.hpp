// Which texts of a growing answer go to the AI card. The first text that
// shows something goes at once; after that a text goes when the answer has
// grown by at least 20 characters or 0.35 s have passed since the last
// update. A plain class with an injected clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "channels/dingtalk/reconnect.hpp"

namespace ovra::channels::dingtalk {

inline constexpr double DINGTALK_CARD_MIN_INTERVAL_SEC = 0.35;
inline constexpr std::size_t DINGTALK_CARD_MIN_CHAR_DELTA = 20;
// On long answers an update waits for growth of a fiftieth of the text shown
// (above 1,000 characters, where that exceeds the 20 above), so that the
// updates of one answer carry a linear amount of text in all.
inline constexpr std::size_t DINGTALK_CARD_GROWTH_SHARE = 50;
// Shown while the answer has nothing visible yet: U+200B.
inline constexpr std::string_view CARD_PLACEHOLDER = "\u200b";

class CardThrottle {
 public:
  explicit CardThrottle(SteadyClock clock = {},
                        std::chrono::nanoseconds min_interval = std::chrono::milliseconds(350),
                        std::size_t min_delta = DINGTALK_CARD_MIN_CHAR_DELTA);

  // The text to show for a cumulative answer: the answer itself, or the
  // placeholder when it is blank.
  static std::string shown_text(std::string_view answer);
  // The same without a copy: a view of `answer` or of the placeholder.
  static std::string_view shown_view(std::string_view answer) noexcept;

  // Whether `shown` (from shown_text) is to be pushed now.
  bool should_push(std::string_view shown);
  // The same with the length of `shown` in code points given, for a caller
  // that keeps it as the answer grows rather than counting it per value.
  bool should_push(std::string_view shown, std::size_t length);
  // Records a push that went out (only with a card).
  void pushed(std::string_view shown);
  void pushed_length(std::size_t length);

 private:
  SteadyClock clock_;
  std::chrono::nanoseconds min_interval_;
  std::size_t min_delta_;
  std::size_t last_len_ = 0;  // of the last pushed text, in code points
  bool have_last_ = false;    // time 0: the interval holds before any push
  SteadyTime last_time_{};
  bool first_ = true;
};

}  // namespace ovra::channels::dingtalk
