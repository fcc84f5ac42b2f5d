// When a growing answer is pushed as a stream reply: the first non-empty text
// at once, then whenever it has grown by WECOM_STREAM_MIN_CHAR_DELTA code
// points since the last push, or WECOM_STREAM_MIN_INTERVAL_SEC have passed
// since it. No clock of its own: the caller passes "now".
//
// StreamPicker applies it to every value of the chat stream, on the stream
// reader's thread: the reader sees each value, while the answer's task on
// the connection loop waits for acknowledgements and would only see the
// latest one.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "channels/growing_answer.hpp"
#include "channels/wecom/stream_segments.hpp"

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

// Which values of a growing answer go out as stream updates, decided for
// every value as it is read. Growth is measured on the stripped text of the
// current stream's part of the answer: the part is cut where the answer's
// task cuts its streams for size, so stripping costs at most a stream's
// size per value, and a new part starts the throttle afresh (the first text
// of a new stream goes out at once). Plain class: the caller passes "now".
class StreamPicker {
 public:
  using TimePoint = StreamThrottle::TimePoint;

  struct Pick {
    std::string_view added;  // what the value adds (valid until the next call)
    bool restart = false;    // the value replaces the answer instead of extending it
    bool push = false;       // the answer as it now stands goes out as an update
  };

  explicit StreamPicker(std::size_t max_bytes = WECOM_STREAM_MAX_BYTES, StreamThrottle throttle = {})
      : max_bytes_(max_bytes), fresh_(throttle), throttle_(throttle), part_(max_bytes) {}

  Pick next(std::string_view value, TimePoint now);

  const std::string& answer() const noexcept { return answer_.text(); }

 private:
  std::size_t max_bytes_;
  StreamThrottle fresh_;
  StreamThrottle throttle_;
  StreamSegments part_;  // only ever cut for size: no frames, so it never ages
  GrowingAnswer answer_;
};

}  // namespace ovra::channels::wecom
