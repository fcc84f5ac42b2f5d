#include "channels/wecom/stream_segments.hpp"

#include <algorithm>

#include "chat/markdown.hpp"

namespace ovra::channels::wecom {

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The longest prefix of `s` of at most `max` bytes that ends well: after a
// blank line in its second half, else after a line end in its second half,
// each outside code blocks and tables first, else at a character boundary.
std::size_t good_cut(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s.size();
  const chat::CleanCuts clean = chat::clean_cuts(s, max);
  if (clean.blank_line_end >= max / 2) return clean.blank_line_end;
  if (clean.line_end >= max / 2) return clean.line_end;
  const std::string_view head = s.substr(0, max);
  if (const auto p = head.rfind("\n\n"); p != std::string_view::npos && p + 2 >= max / 2) return p + 2;
  if (const auto p = head.rfind('\n'); p != std::string_view::npos && p + 1 >= max / 2) return p + 1;
  std::size_t cut = max;
  while (cut > 0 && is_continuation(s[cut])) --cut;
  return cut == 0 ? max : cut;
}

}  // namespace

StreamSegments::StreamSegments(std::size_t max_bytes, std::chrono::nanoseconds lifetime, std::size_t per_minute)
    : max_bytes_(std::max<std::size_t>(max_bytes, 16)), lifetime_(lifetime), per_minute_(std::max<std::size_t>(per_minute, 1)) {}

std::optional<std::size_t> StreamSegments::cut(std::string_view raw, TimePoint now) const {
  if (start_ >= raw.size()) return std::nullopt;
  const std::string_view rest = raw.substr(start_);
  if (rest.size() > max_bytes_) return start_ + good_cut(rest, max_bytes_);
  if (started_at_ && now - *started_at_ >= lifetime_) {
    // Old: the stream ends with the text so far, at a line end outside code
    // blocks and tables where there is one, so that neither stream shows a
    // fence without its pair.
    const std::size_t clean = chat::clean_line_end(rest, rest.size());
    return start_ + (clean > 0 ? clean : rest.size());
  }
  return std::nullopt;
}

void StreamSegments::first_frame(TimePoint now) {
  if (started_at_) return;
  started_at_ = now;
  recent_starts_.push_back(now);
}

void StreamSegments::next(std::size_t at) {
  start_ = std::max(start_, at);
  started_at_.reset();
}

std::chrono::nanoseconds StreamSegments::wait_before_first_frame(TimePoint now) {
  while (!recent_starts_.empty() && now - recent_starts_.front() >= std::chrono::minutes(1)) recent_starts_.pop_front();
  if (recent_starts_.size() < per_minute_) return std::chrono::nanoseconds(0);
  return recent_starts_.front() + std::chrono::minutes(1) - now;
}

}  // namespace ovra::channels::wecom
