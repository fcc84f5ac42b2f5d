// Answering one WeCom message: the text of its body, the stream reader
// thread, and the task on the connection loop that throttles the growing
// answer into stream replies.
#include <algorithm>
#include <stdexcept>
#include <thread>

#include "channels/wecom/stream_segments.hpp"
#include "channels/wecom/stream_throttle.hpp"
#include "channels/handled_store.hpp"
#include "channels/wecom/wecom.hpp"
#include "chat/markdown.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/threads.hpp"

namespace ovra::channels::wecom {

namespace {

constexpr std::size_t kRawCut = 2000;

std::string content_of_text(const Json& holder) {
  const Json* t = json::find(holder, "text");
  return t ? json::text_of_value(json::find(*t, "content")) : std::string();
}

void emit_error(WeComConnection& conn, std::string_view message) {
  conn.registry->_emit(Json::object({{"type", "error"}, {"message", message}, {"botId", conn.bot_id()}}));
}

// A reader runs curl, TLS and the chat stream's JSON: a few tens of KiB of
// stack. One is started per answer, so a small stack keeps them in the C
// library's stack cache.
constexpr std::size_t kReaderStack = 512 * 1024;

// The stream reader: walks the chat stream and hands every value to the
// loop. A closed queue (the answer or the connection is over) ends it
// quietly; it then abandons its request.
void read_answer(std::shared_ptr<AnswerQueue> queue, std::string prompt, chat::ChatConfigPtr config,
                 WeComOptionsPtr options) {
  set_thread_name("WeCom answer");
  using Put = AnswerQueue::PutResult;
  try {
    chat::ChatStream stream = chat::_iter_chat_create_cumulative(prompt, *config, options->chat);
    queue->attach(&stream);
    struct Detach {
      AnswerQueue& q;
      ~Detach() { q.detach(); }
    } detach{*queue};
    while (auto value = stream.next_view()) {
      const Put r = queue->put_cum(*value, options->handoff_timeout);
      if (r == Put::closed) return;
      if (r == Put::timed_out) throw std::runtime_error("the answer's task took no value for too long");
    }
    const Put r = queue->put(AnswerItem{AnswerItem::Kind::done, {}}, options->handoff_timeout);
    if (r == Put::timed_out) throw std::runtime_error("the answer's task took no value for too long");
  } catch (const std::exception& e) {
    if (queue->closed()) return;
    log::error("[WeCom] SSE 读取线程异常: {}", e.what());
    queue->put(AnswerItem{AnswerItem::Kind::error, e.what()}, options->error_handoff_timeout);
  }
}

// Closes the queue however the answer's task ends, its abandonment with the
// loop included, so that the reader stops.
struct CloseOnExit {
  std::shared_ptr<AnswerQueue> q;
  ~CloseOnExit() { q->close(); }
};

// One frame of the current stream. False when WeCom refused it as expired
// or too large (846608): the answer then goes on in a new stream. Other
// failures propagate.
net::awaitable<bool> push_frame(bot::WSClient& client, const bot::WsFrame& reply_to, const std::string& stream_id,
                                std::string content, bool finish) {
  try {
    co_await client.reply_stream(reply_to, stream_id, std::move(content), finish);
    co_return true;
  } catch (const std::exception& e) {
    if (std::string_view(e.what()).find(WECOM_STREAM_EXPIRED_CODE) == std::string_view::npos) throw;
    log::warning("[WeCom] 流式消息已过期或过大，其余内容改用新消息: {}", e.what());
  }
  co_return false;
}

// Steps 6 to 9 of an answer: the stream reader, the throttled pushes and the
// finished reply. A long or slow answer goes on in further streams on the
// same request (`stream_id` is always the current one). Failures propagate
// to the caller.
net::awaitable<void> stream_answer(WeComConnection& conn, const bot::WsFrame& reply_to, std::string& stream_id,
                                   std::string prompt, chat::ChatConfigPtr config) {
  auto& client = *conn.client;
  const auto& options = *conn.options;
  auto queue = std::make_shared<AnswerQueue>(conn.gate, options.queue_capacity);
  CloseOnExit closer{queue};
  start_detached([queue, prompt = std::move(prompt), config = std::move(config), options = conn.options]() mutable {
    read_answer(std::move(queue), std::move(prompt), std::move(config), std::move(options));
  }, kReaderStack);

  StreamThrottle throttle;
  StreamSegments segments(options.stream_max_bytes, options.stream_lifetime);
  std::string final_answer;
  std::size_t acked_end = 0;  // raw end of the last frame WeCom took in the current stream
  int refused_in_a_row = 0;
  // The current stream's text up to raw offset `to`. Each stream strips its
  // own part, so work per push stays bounded by the stream's size.
  const auto text_to = [&](std::size_t to) {
    const std::size_t from = std::min(segments.start(), to);
    return chat::_strip_markdown(std::string_view(final_answer).substr(from, to - from));
  };
  // Goes on in a new stream from raw offset `at`, within the platform's
  // rate of messages per conversation.
  const auto open_next = [&](std::size_t at) -> net::awaitable<void> {
    segments.next(at);
    acked_end = segments.start();
    stream_id = bot::generate_req_id("stream");
    throttle = StreamThrottle();
    if (const auto wait = segments.wait_before_first_frame(conn.now()); wait.count() > 0) {
      net::steady_timer pause(co_await net::this_coro::executor, wait);
      co_await pause.async_wait(net::use_awaitable);
    }
  };
  const auto refused = [&] {
    if (++refused_in_a_row > 2) throw std::runtime_error("WeCom refused the stream frames of this answer");
  };

  for (;;) {
    AnswerItem item = co_await queue->next();
    if (item.kind == AnswerItem::Kind::error) {
      std::string reply = !final_answer.empty() ? text_to(final_answer.size())
                          : chat::_strip_markdown(!item.text.empty() ? item.text : std::string(FAILURE_TEXT));
      if (text::trim_view(reply).empty()) reply = FAILURE_TEXT;
      co_await client.reply_stream(reply_to, stream_id, std::move(reply), true);
      emit_error(conn, item.text);
      co_return;
    }
    if (item.kind == AnswerItem::Kind::done) break;
    final_answer = std::move(item.text);

    // A stream that is full or near its end of life is finished here; the
    // rest of the answer goes on in the next one.
    while (auto cut = segments.cut(final_answer, conn.now())) {
      std::string part = text_to(*cut);
      if (!text::trim_view(part).empty()) {
        segments.first_frame(conn.now());
        if (!co_await push_frame(client, reply_to, stream_id, std::move(part), true)) {
          refused();
          co_await open_next(acked_end);
          continue;
        }
      }
      refused_in_a_row = 0;
      co_await open_next(*cut);
    }

    std::string stripped = text_to(final_answer.size());
    const std::size_t length = text::length(stripped);
    if (!throttle.should_push_length(length, conn.now())) continue;
    // Values that arrive while this push waits for its acknowledgement
    // supersede each other in the queue.
    const std::size_t end = final_answer.size();
    segments.first_frame(conn.now());
    if (co_await push_frame(client, reply_to, stream_id, std::move(stripped), false)) {
      acked_end = end;
      refused_in_a_row = 0;
      throttle.pushed(length, conn.now());
    } else {
      refused();
      co_await open_next(acked_end);
    }
  }

  std::string reply = text_to(final_answer.size());
  if (segments.start() == 0 && text::trim_view(reply).empty()) {
    emit_error(conn, EMPTY_ANSWER_EVENT);
    reply = EMPTY_ANSWER_REPLY;
  }
  // The answer may have ended exactly where the last stream was finished.
  if (text::trim_view(reply).empty()) co_return;
  segments.first_frame(conn.now());
  while (!co_await push_frame(client, reply_to, stream_id, reply, true)) {
    refused();
    co_await open_next(acked_end);
    reply = text_to(final_answer.size());
    if (text::trim_view(reply).empty()) break;  // all of it was taken already
  }
}

}  // namespace

std::chrono::steady_clock::time_point WeComConnection::now() const {
  return options && options->clock ? options->clock() : std::chrono::steady_clock::now();
}

std::string _extract_text_from_msg_body(const Json& body) {
  if (!body.is_object() || body.empty()) return "";
  const Json* type = json::find(body, "msgtype");
  const std::string msgtype = type && type->is_string() ? type->get<std::string>() : std::string();
  if (msgtype == bot::MessageType::Text) return text::trim(content_of_text(body));
  if (msgtype != bot::MessageType::Mixed) return "";

  const Json* parts = json::find(body, "mixed");
  if (!parts) parts = json::find(body, "mixed_msg");
  const Json* items = nullptr;
  if (parts && parts->is_object()) {
    items = json::find(*parts, "msg_item");
    if (!items) items = json::find(*parts, "items");
  } else if (parts && parts->is_array()) {
    items = parts;
  }
  std::string joined;
  if (items && items->is_array()) {
    for (const Json& item : *items) {
      if (!item.is_object()) continue;
      const Json* t = json::find(item, "msgtype");
      if (!t || !t->is_string() || t->get_ref<const std::string&>() != bot::MessageType::Text) continue;
      const std::string content = content_of_text(item);
      if (content.empty()) continue;
      if (!joined.empty()) joined += '\n';
      joined += content;
    }
  }
  return text::trim(joined);
}

std::string _msgid_of(const bot::WsFrame& frame) {
  const Json* body = json::find(frame, "body");
  return body != nullptr ? text::trim(json::text_of_value(json::find(*body, "msgid"))) : std::string();
}

bool _accept_frame(WeComConnection& conn, const bot::WsFrame& frame) {
  return accept_message(*conn.registry, conn.bot_id(), _msgid_of(frame), "botId", conn.bot_id());
}

net::awaitable<void> _handle_user_message(std::shared_ptr<WeComConnection> conn, bot::WsFrame frame) {
  auto& registry = *conn->registry;
  auto& client = *conn->client;
  // WeCom may push a message again around a reconnect.
  if (!_accept_frame(*conn, frame)) co_return;
  std::string stream_id;
  std::exception_ptr failure;
  try {
    static const Json kNoBody = Json::object();
    const Json* found = json::find(frame, "body");
    const Json& body = found ? *found : kNoBody;
    const std::string req_id = bot::req_id_of(frame);
    std::string prompt = _extract_text_from_msg_body(body);

    Json ev = Json::object();
    ev["type"] = "message";
    ev["content"] = prompt;
    ev["msgtype"] = json::find(body, "msgtype") ? body["msgtype"] : Json(nullptr);
    ev["raw"] = text::prefix(json::dump_line(frame), kRawCut);
    ev["botId"] = conn->bot_id();
    ev["reqId"] = req_id;
    registry._emit(std::move(ev));

    chat::ChatConfigPtr config = registry._get_chat_config(conn->bot_id());
    stream_id = bot::generate_req_id("stream");
    // Replies only read the request id; the whole message would be copied
    // into every push of a streamed answer.
    const bot::WsFrame reply_to = Json::object({{"headers", Json::object({{"req_id", req_id}})}});
    if (prompt.empty()) {
      co_await client.reply_stream(reply_to, stream_id, std::string(TEXT_ONLY_REPLY), true);
    } else if (!config || config->apiBaseUrl().empty()) {
      co_await client.reply_stream(reply_to, stream_id, std::string(NOT_CONFIGURED_REPLY), true);
    } else {
      co_await stream_answer(*conn, reply_to, stream_id, std::move(prompt), std::move(config));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const std::string what = bot::error_text(failure);
    log::error("[WeCom] 回复异常: {}", what);
    emit_error(*conn, what);
    try {
      if (stream_id.empty()) stream_id = bot::generate_req_id("stream");
      co_await client.reply_stream(frame, stream_id, std::string(FAILURE_TEXT) + ": " + what, true);
    } catch (...) {
      // The user may not get this one either; the page has the error event.
    }
  }
  registry._emit(Json::object({{"type", "reply_sent"}, {"botId", conn->bot_id()}}));
}

}  // namespace ovra::channels::wecom
