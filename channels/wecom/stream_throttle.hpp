// When a growing answer is pushed as a stream reply: the first non-empty text
// at once, then whenever it has grown by WECOM_STREAM_MIN_CHAR_DELTA code
// points since the last push, or WECOM_STREAM_MIN_INTERVAL_SEC have passed
// since it. No clock of its own: the caller passes "now".
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace ovra::channels::wecom {

class StreamThrottle {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  StreamThrottle(std::chrono::nanoseconds min_interval, std::size_t min_char_delta)
      : min_interval_(min_interval), min_char_delta_(min_char_delta) {}
  // The channel's constants.
  StreamThrottle();

  // Whether `stripped` (the answer so far, Markdown stripped) goes out now.
  // `length` is its length in code points when the caller knows it.
  bool should_push(std::string_view stripped, TimePoint now) const;
  bool should_push_length(std::size_t length, TimePoint now) const;
  // Records a push of `length` code points that completed at `at`.
  void pushed(std::size_t length, TimePoint at);

  std::size_t last_length() const { return last_length_; }
  const std::optional<TimePoint>& last_push() const { return last_push_; }

 private:
  std::chrono::nanoseconds min_interval_;
  std::size_t min_char_delta_;
  std::size_t last_length_ = 0;
  std::optional<TimePoint> last_push_;
};

}  // namespace ovra::channels::wecom
