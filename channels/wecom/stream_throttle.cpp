/*
 * Decides for each value of a growing answer whether it goes out as an update. The picker merges
 * the value into the answer, moves its part past any size cuts, and asks the throttle about the
 * stripped length of what remains.
 */
#include "channels/wecom/stream_throttle.hpp"

#include "channels/wecom/wecom.hpp"
#include "chat/markdown.hpp"
#include "common/text.hpp"

namespace ovra::channels::wecom {

StreamThrottle::StreamThrottle()
    : StreamThrottle(std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::duration<double>(WECOM_STREAM_MIN_INTERVAL_SEC)),
                     WECOM_STREAM_MIN_CHAR_DELTA) {}

bool StreamThrottle::should_push(std::string_view stripped, TimePoint now) const {
  if (stripped.empty()) return false;
  return should_push_length(text::length(stripped), now);
}

bool StreamThrottle::should_push_length(std::size_t length, TimePoint now) const {
  if (length == 0) return false;
  // A text shorter than the last push grows negatively and never reaches
  // the delta.
  if (length >= last_length_ && length - last_length_ >= min_char_delta_) return true;
  return !last_push_ || now - *last_push_ >= min_interval_;
}

void StreamThrottle::pushed(std::size_t length, TimePoint at) {
  last_length_ = length;
  last_push_ = at;
}

StreamPicker::Pick StreamPicker::next(std::string_view value, TimePoint now) {
  const GrowingAnswer::Step step = answer_.update(value);
  // Offsets into the replaced text mean nothing in the new one, so the part begins at 0 again.
  if (step.restarted) part_ = StreamSegments(max_bytes_);
  const std::string& raw = answer_.text();
  // One value can need several cuts: 50,000 new bytes against a limit of 20,480 take at least two.
  while (const auto cut = part_.cut(raw, now)) {
    part_.next(*cut);
    throttle_ = fresh_;
  }
  const std::size_t length = text::length(chat::strip_markdown(std::string_view(raw).substr(part_.start())));
  Pick pick{step.added, step.restarted, throttle_.should_push_length(length, now)};
  // Recorded at the decision, so the next value is measured against it: with a delta of 20 and a
  // still clock, lengths 5, 10, 30 push at 5 and 30.
  if (pick.push) throttle_.pushed(length, now);
  return pick;
}

}  // namespace ovra::channels::wecom
