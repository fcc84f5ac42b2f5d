// Answering one WeCom message: the text of its body, the stream reader
// thread, and the task on the connection loop that throttles the growing
// answer into stream replies.
#include <stdexcept>
#include <thread>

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

// Steps 6 to 9 of an answer: the stream reader, the throttled pushes and the
// finished reply. Failures propagate to the caller.
net::awaitable<void> stream_answer(WeComConnection& conn, const bot::WsFrame& reply_to, const std::string& stream_id,
                                   std::string prompt, chat::ChatConfigPtr config) {
  auto& client = *conn.client;
  const auto& options = *conn.options;
  auto queue = std::make_shared<AnswerQueue>(conn.gate, options.queue_capacity);
  CloseOnExit closer{queue};
  start_detached([queue, prompt = std::move(prompt), config = std::move(config), options = conn.options]() mutable {
    read_answer(std::move(queue), std::move(prompt), std::move(config), std::move(options));
  }, kReaderStack);

  StreamThrottle throttle;
  std::string final_answer;
  for (;;) {
    AnswerItem item = co_await queue->next();
    if (item.kind == AnswerItem::Kind::error) {
      std::string reply = chat::_strip_markdown(!final_answer.empty() ? final_answer
                                                : !item.text.empty()   ? item.text
                                                                       : std::string(FAILURE_TEXT));
      if (reply.empty()) reply = FAILURE_TEXT;
      co_await client.reply_stream(reply_to, stream_id, std::move(reply), true);
      emit_error(conn, item.text);
      co_return;
    }
    if (item.kind == AnswerItem::Kind::done) break;
    final_answer = std::move(item.text);
    std::string stripped = chat::_strip_markdown(final_answer);
    const std::size_t length = text::length(stripped);
    if (!throttle.should_push_length(length, conn.now())) continue;
    // Values that arrive while this push waits for its acknowledgement
    // supersede each other in the queue.
    co_await client.reply_stream(reply_to, stream_id, std::move(stripped), false);
    throttle.pushed(length, conn.now());
  }

  std::string reply = chat::_strip_markdown(final_answer);
  if (text::trim_view(reply).empty()) {
    emit_error(conn, EMPTY_ANSWER_EVENT);
    reply = EMPTY_ANSWER_REPLY;
  }
  co_await client.reply_stream(reply_to, stream_id, std::move(reply), true);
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
