// The one client of the agent chat service.
//
// A request is a GET of /agent/chat/create whose body is an event stream;
// the stream is read into a growing answer. Calls keep no shared state: any
// number may run at once on different threads, each with its own connection.
#pragma once

#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "chat/answer_reader.hpp"
#include "chat/chat_config.hpp"
#include "common/http.hpp"

namespace ovra::chat {

// The value that ends a failed stream starts with this.
inline constexpr std::string_view kFailurePrefix = "接口异常: ";

// The longest an answer may take, from the request to the end of its stream,
// unless OVRA_CHAT_ANSWER_TIMEOUT_SEC says otherwise. An agent that keeps a
// stream alive with a byte now and then would otherwise hold its request,
// and the thread that waits for it, for ever.
inline constexpr std::chrono::minutes kDefaultAnswerTimeout{30};
inline constexpr const char* kAnswerTimeoutVariable = "OVRA_CHAT_ANSWER_TIMEOUT_SEC";

// kAnswerTimeoutVariable when it holds a whole number of seconds from 1 on
// (blanks around it allowed), kDefaultAnswerTimeout otherwise. Read anew for
// every answer.
http::Millis answer_timeout_setting();

struct ChatOptions {
  // Establishing the connection.
  http::Millis connect_timeout{120'000};
  // Each wait for further data.
  http::Millis idle_timeout{120'000};
  // The whole answer; unset: answer_timeout_setting().
  std::optional<http::Millis> answer_timeout;
  // Extra CA bundle for tests with their own CA; peers are always verified.
  std::string ca_file;
  // When given and set (from any thread), the stream ends within about
  // 100 ms as cancel() ends it: no failure value, the answer so far stays
  // the last value. A stopped connection cuts its answers off this way.
  std::shared_ptr<const std::atomic<bool>> stop;
};

// The request address for `prompt`, or "" when the base URL is empty once its
// trailing "/" are removed. It carries the login token: show it only through
// url::redact_token.
std::string build_chat_url(std::string_view prompt, const ChatConfig& config);

// The growing answer to one prompt, read while the stream arrives.
//
// Each value is the whole answer so far (trimmed), not a delta. A failure
// ends the sequence with one more value, kFailurePrefix + a description that
// never holds the login token. Failures include a stream line or an answer
// past kMaxLineBytes / kMaxAnswerBytes, a body past http::kMaxBodyBytes and
// an answer that outlasts its answer timeout. With an empty base URL the sequence is empty
// and no request is made.
//
// The caller may stop at any point: close() or destruction abandons the
// request and closes its connection at once. Used from one thread; only
// cancel() may come from another, and ends the sequence without a failure
// value.
class ChatStream {
 public:
  ChatStream(std::string_view prompt, const ChatConfig& config, const ChatOptions& options = {});
  ~ChatStream();
  ChatStream(ChatStream&&) noexcept;
  ChatStream& operator=(ChatStream&&) noexcept;
  ChatStream(const ChatStream&) = delete;
  ChatStream& operator=(const ChatStream&) = delete;

  // The next value, valid until the next call, without copying the answer;
  // nullopt once the sequence is over.
  std::optional<std::string_view> next_view();
  // The same value as a copy.
  std::optional<std::string> next();

  // Consumes the rest of the sequence; its last value, "" when it produced
  // none. Cheaper than copying every value.
  std::string drain();

  // Abandons the request; the sequence is over.
  void close() noexcept;
  // Callable from another thread while this one waits in next(); not
  // together with close() or destruction.
  void cancel() noexcept;

  // Single-pass iteration: for (const std::string& v : stream) ...
  // Each step copies the whole answer so far; on long answers next_view()
  // avoids that.
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string*;
    using reference = const std::string&;

    iterator() = default;
    reference operator*() const { return value_; }
    pointer operator->() const { return &value_; }
    iterator& operator++() {
      advance();
      return *this;
    }
    void operator++(int) { advance(); }
    friend bool operator==(const iterator& a, const iterator& b) { return a.stream_ == b.stream_; }

   private:
    friend class ChatStream;
    explicit iterator(ChatStream* s) : stream_(s) { advance(); }
    void advance() {
      auto v = stream_->next();
      if (v) value_ = std::move(*v);
      else stream_ = nullptr;
    }
    ChatStream* stream_ = nullptr;
    std::string value_;
  };
  iterator begin() { return iterator(this); }
  iterator end() { return iterator(); }

 private:
  enum class State { reading, failure_pending, over };

  // Kept until close() or destruction, so that cancel() never races with
  // its release; a finished Transfer has already closed its connection.
  std::shared_ptr<const std::atomic<bool>> stop_;  // declared first: outlives transfer_
  std::unique_ptr<http::Transfer> transfer_;
  bool body_over_ = false;
  AnswerReader reader_;
  std::string chunk_;
  std::string failure_;
  State state_ = State::over;
};

ChatStream iter_chat_create_cumulative(std::string_view prompt, const ChatConfig& config,
                                       const ChatOptions& options = {});

// The last value of the sequence ("" when there was none); blocks until the
// stream has ended. A failure gives the failure value even when part of an
// answer had arrived.
std::string fetch_chat_reply(std::string_view prompt, const ChatConfig& config, const ChatOptions& options = {});

// The names the rest of the system knows these operations by.
inline std::string _build_chat_url(std::string_view prompt, const ChatConfig& config) {
  return build_chat_url(prompt, config);
}
inline ChatStream _iter_chat_create_cumulative(std::string_view prompt, const ChatConfig& config,
                                               const ChatOptions& options = {}) {
  return iter_chat_create_cumulative(prompt, config, options);
}
inline std::string _fetch_chat_reply(std::string_view prompt, const ChatConfig& config,
                                     const ChatOptions& options = {}) {
  return fetch_chat_reply(prompt, config, options);
}

}  // namespace ovra::chat
