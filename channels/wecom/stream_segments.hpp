// Where the streams of one long answer begin and end. WeCom takes a stream
// update of at most 20,480 bytes and a stream that finishes within 6 minutes
// of its first frame; a longer or slower answer goes on in a new stream on
// the same request. Offsets are into the raw (Markdown) answer, so that the
// text of a finished stream never changes afterwards. A plain class: the
// caller passes "now".
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string_view>

namespace ovra::channels::wecom {

// Size of one stream update (`stream.content`, the whole text of the stream
// so far): documented with the stream reply format.
inline constexpr std::size_t WECOM_STREAM_MAX_BYTES = 20480;
// An unfinished stream expires 6 minutes after its first frame (documented;
// later frames fail with errcode 846608). Finished with a margin.
inline constexpr std::chrono::seconds WECOM_STREAM_LIFETIME{330};
// 30 messages per minute per conversation, replies and proactive messages
// together (documented); the streams of one answer keep to 20 of them.
inline constexpr std::size_t WECOM_STREAMS_PER_MINUTE = 20;
// The errcode of a frame for an expired or refused stream.
inline constexpr std::string_view WECOM_STREAM_EXPIRED_CODE = "846608";

class StreamSegments {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit StreamSegments(std::size_t max_bytes = WECOM_STREAM_MAX_BYTES,
                          std::chrono::nanoseconds lifetime = WECOM_STREAM_LIFETIME,
                          std::size_t per_minute = WECOM_STREAMS_PER_MINUTE);

  // Where the current stream must end, given the whole raw answer so far:
  // nullopt while it may go on. Its text is raw[start(), cut). Stripping
  // only shortens Markdown, so raw pieces within the limit give updates
  // within it.
  std::optional<std::size_t> cut(std::string_view raw, TimePoint now) const;

  // The current stream's first frame went out at `now` (once per stream).
  void first_frame(TimePoint now);
  // The current stream ended at raw offset `at`; the next starts there.
  void next(std::size_t at);
  // How long to wait before the next stream may send its first frame.
  std::chrono::nanoseconds wait_before_first_frame(TimePoint now);

  std::size_t start() const { return start_; }
  bool has_frames() const { return started_at_.has_value(); }

 private:
  std::size_t max_bytes_;
  std::chrono::nanoseconds lifetime_;
  std::size_t per_minute_;
  std::size_t start_ = 0;
  std::optional<TimePoint> started_at_;
  std::deque<TimePoint> recent_starts_;  // first frames within the last minute
};

}  // namespace ovra::channels::wecom
