#include "chat/chat_client.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "common/text.hpp"
#include "common/url.hpp"

namespace ovra::chat {
namespace {

// Encoded parameters keep letters, digits and "_.-~/"; everything else,
// space included, becomes %XX.
std::string encoded(std::string_view value) { return url::percent_encode(value, "_.-~/"); }

// The agent id, group id and platform go out as they are. They are digits or
// UUID-like ids in practice; should a value ever hold a byte that cannot
// stand in a query (a space, "&", "#", a control or non-ASCII byte), that
// byte is encoded so the address stays one well-formed request.
std::string verbatim(std::string_view value) {
  return url::percent_encode(value, "-._~/:@!$'()*+,;=?");
}

}  // namespace

http::Millis answer_timeout_setting() {
  const char* raw = std::getenv(kAnswerTimeoutVariable);
  const std::string value = text::trim(raw != nullptr ? raw : "");
  std::int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // Up to about 68 years: far enough for any wish, near enough for the clocks.
  constexpr std::int64_t kMaxSeconds = std::int64_t{1} << 31;
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || seconds < 1 ||
      seconds > kMaxSeconds) {
    return kDefaultAnswerTimeout;
  }
  return std::chrono::seconds(seconds);
}

std::string build_chat_url(std::string_view prompt, const ChatConfig& config) {
  std::string_view base = config.apiBaseUrl();
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return "";

  std::string u;
  u.reserve(base.size() + prompt.size() * 3 + config.token().size() * 3 + 200);
  u.append(base);
  u.append("/agent/chat/create?");
  u.append("prompt=").append(encoded(prompt));
  u.append("&agent_id=").append(verbatim(config.defaultAgentId()));
  u.append("&chat_group_id=").append(std::to_string(config.chatGroupId()));
  u.append("&file_url=").append(encoded(config.fileUrl()));
  u.append("&platform=").append(verbatim(config.platform()));
  u.append("&token=").append(encoded(config.token()));
  u.append("&think=").append(config.think() ? "1" : "0");
  u.append("&search=").append(config.search() ? "1" : "0");
  u.append("&plugin_id=").append(encoded(config.pluginId()));
  u.append("&plugin_param=").append(encoded(config.pluginParam()));
  u.append("&template_id=").append(encoded(config.templateId()));
  u.append("&bot=1");
  return u;
}

ChatStream::ChatStream(std::string_view prompt, const ChatConfig& config, const ChatOptions& options) {
  std::string address = build_chat_url(prompt, config);
  if (address.empty()) return;
  http::Request req;
  req.url = std::move(address);
  req.connect_timeout = options.connect_timeout;
  req.idle_timeout = options.idle_timeout;
  req.total_timeout = options.answer_timeout.value_or(answer_timeout_setting());
  req.ca_file = options.ca_file;
  req.secrets.push_back(config.token());
  // A request that reached the service starts an agent run; libcurl's own
  // second try on a reused connection would start another.
  req.at_most_once = true;
  stop_ = options.stop;
  transfer_ = std::make_unique<http::Transfer>(std::move(req), stop_.get());
  state_ = State::reading;
}

ChatStream::~ChatStream() = default;
ChatStream::ChatStream(ChatStream&&) noexcept = default;
ChatStream& ChatStream::operator=(ChatStream&&) noexcept = default;

std::optional<std::string_view> ChatStream::next_view() {
  for (;;) {
    switch (state_) {
      case State::over:
        return std::nullopt;
      case State::failure_pending:
        state_ = State::over;
        return std::string_view(failure_);
      case State::reading:
        break;
    }
    if (reader_.next_value()) return reader_.answer();
    if (!reader_.failure().empty()) {
      // The rest of the body is of no use: drop the connection now.
      if (transfer_) transfer_->close();
      failure_ = std::string(kFailurePrefix) + reader_.failure();
      state_ = State::failure_pending;
      continue;
    }
    if (!transfer_ || body_over_) {
      state_ = State::over;
      continue;
    }
    chunk_.clear();
    if (transfer_->read(chunk_)) {
      reader_.feed_buffer(chunk_);
      continue;
    }
    const http::Result& result = transfer_->result();
    body_over_ = true;
    switch (result.outcome) {
      case http::Outcome::ok:
        reader_.end_of_body();
        break;  // the last line, if any, is read on the next round
      case http::Outcome::cancelled:
        state_ = State::over;
        break;
      default:
        // A line cut off by the failure is incomplete and is not used.
        failure_ = std::string(kFailurePrefix) + result.description;
        state_ = State::failure_pending;
        break;
    }
  }
}

std::string ChatStream::drain() {
  bool any = false;
  while (next_view()) {
    // The failure value is always the last one.
    if (state_ == State::over && !failure_.empty()) return failure_;
    any = true;
  }
  // Ending the sequence appends no piece, so the answer is the last value.
  return any ? std::string(reader_.answer()) : std::string();
}

std::optional<std::string> ChatStream::next() {
  auto v = next_view();
  if (!v) return std::nullopt;
  return std::string(*v);
}

void ChatStream::close() noexcept {
  transfer_.reset();
  state_ = State::over;
}

void ChatStream::cancel() noexcept {
  if (transfer_) transfer_->cancel();
}

ChatStream iter_chat_create_cumulative(std::string_view prompt, const ChatConfig& config,
                                       const ChatOptions& options) {
  return ChatStream(prompt, config, options);
}

std::string fetch_chat_reply(std::string_view prompt, const ChatConfig& config, const ChatOptions& options) {
  ChatStream stream(prompt, config, options);
  return stream.drain();
}

}  // namespace ovra::chat
