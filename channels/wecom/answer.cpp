// Answering one WeCom message: the text of its body, the stream reader
// thread, and the task on the connection loop that throttles the growing
// answer into stream replies.
// GCC 12 mistakes the frame allocator of Asio's awaitables for a mismatched
// new/delete pair once it inlines a coroutine's destruction.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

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

// The `content` of the `text` object of `holder`: a view of the text in the
// frame itself, or of `scratch` for a value of another kind. Bodies can be
// large; the text is copied only once it is trimmed.
std::string_view content_of_text(const Json& holder, std::string& scratch) {
  const Json* t = json::find(holder, "text");
  const Json* c = t ? json::find(*t, "content") : nullptr;
  if (c != nullptr && c->is_string()) return c->get_ref<const std::string&>();
  scratch = json::text_of_value(c);
  return scratch;
}

void emit_error(WeComConnection& conn, std::string_view message) {
  conn.registry->_emit(Json::object({{"type", "error"}, {"message", message}, {"botId", conn.bot_id()}}));
}

// How an answer's reader ended, when that is more than its values say: it
// never ran (refused), or a stop cut it off.
struct ReaderOutcome {
  std::atomic<bool> refused{false};
  std::atomic<bool> busy{false};
  std::atomic<bool> cut_off{false};
};

std::chrono::steady_clock::time_point now_of(const WeComOptions& options) {
  return options.clock ? options.clock() : std::chrono::steady_clock::now();
}

// The stream reader: walks the chat stream, picks with the throttle which
// values go out as stream updates (it sees every value; the loop, waiting
// for acknowledgements, would see only the latest), and hands the growth
// of each to the loop. A closed queue (the answer or the connection is
// over) ends it quietly; it then abandons its request.
void read_answer(std::shared_ptr<AnswerQueue> queue, std::string prompt, chat::ChatConfigPtr config,
                 WeComOptionsPtr options, const AnswerScheduler::CutFlag& cut, ReaderOutcome& outcome) {
  set_thread_name("WeCom answer");
  using Put = AnswerQueue::PutResult;
  try {
    chat::ChatOptions chat_options = options->chat;
    chat_options.stop = cut;
    chat::ChatStream stream = chat::_iter_chat_create_cumulative(prompt, *config, chat_options);
    queue->attach(&stream);
    struct Detach {
      AnswerQueue& q;
      ~Detach() { q.detach(); }
    } detach{*queue};
    StreamPicker picker(options->stream_max_bytes);
    while (auto value = stream.next_view()) {
      const StreamPicker::Pick pick = picker.next(*value, now_of(*options));
      const Put r = queue->put_growth(pick.added, pick.restart, pick.push);
      if (r == Put::closed) return;
      if (r == Put::timed_out) throw std::runtime_error("the answer's task took no value for too long");
    }
    if (cut && cut->load()) outcome.cut_off = true;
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

// Whether a reply frame failed because the connection under it is gone (or
// stopped answering): not sent, dropped from its queue by a reconnect, or
// never acknowledged. Such an answer goes on as a proactive message once the
// bot is connected again.
bool connection_lost(const std::exception& e, bot::WSClient& client) {
  const auto* w = dynamic_cast<const bot::WeComError*>(&e);
  if (w != nullptr && w->kind() == bot::WeComError::Kind::timeout) return true;
  const std::string_view what = e.what();
  return what.starts_with("WebSocket not connected") || what.starts_with("WebSocket connection closed") ||
         !client.is_connected();
}

// The stream frames of an answer can no longer be sent: the failure, and
// what the connection looked like then (a usable one later has a new
// authentication or has acknowledged a frame since; a push proves nothing,
// it arrives while our direction may be dead).
struct LostReply {
  std::exception_ptr error;
  std::uint64_t authentications = 0;
  std::uint64_t acks = 0;

  void mark(std::exception_ptr e, const bot::WsConnectionManager& m) {
    if (error) return;
    again(std::move(e), m);
  }
  // Lost once more, on the connection that seemed usable.
  void again(std::exception_ptr e, const bot::WsConnectionManager& m) {
    error = std::move(e);
    authentications = m.authentications();
    acks = m.acks_received();
  }
};

// One frame of the current stream. `refused` when WeCom refused it as
// expired or too large (846608): the answer then goes on in a new stream.
// `lost` once the connection failed under this answer: nothing more is sent
// on its streams. Other failures propagate.
enum class Push { taken, refused, lost };

net::awaitable<Push> push_frame(bot::WSClient& client, const bot::WsFrame& reply_to, const std::string& stream_id,
                                std::string content, bool finish, AnswerTimer& timer, LostReply& lost) {
  if (lost.error) co_return Push::lost;
  try {
    co_await client.reply_stream(reply_to, stream_id, std::move(content), finish);
    timer.visible();
    co_return Push::taken;
  } catch (const std::exception& e) {
    if (std::string_view(e.what()).find(WECOM_STREAM_EXPIRED_CODE) == std::string_view::npos) {
      if (!connection_lost(e, client)) throw;
      lost.mark(std::current_exception(), client.ws_manager());
      log::warning("[WeCom] 连接中断，回答将在重连后以主动消息发送: {}", e.what());
    } else {
      log::warning("[WeCom] 流式消息已过期或过大，其余内容改用新消息: {}", e.what());
    }
  }
  co_return lost.error ? Push::lost : Push::refused;
}

// Waits, polling, until the bot is connected and authenticated again and the
// connection has acknowledged a frame since the loss; false past `until` or
// at a stop.
net::awaitable<bool> wait_for_connection(WeComConnection& conn, const LostReply& lost,
                                         std::chrono::steady_clock::time_point until) {
  const auto& m = conn.client->ws_manager();
  net::steady_timer timer(co_await net::this_coro::executor);
  for (;;) {
    if (conn.stopping || m.stopping()) co_return false;
    if (m.is_authenticated() && (m.authentications() != lost.authentications || m.acks_received() != lost.acks))
      co_return true;
    if (std::chrono::steady_clock::now() >= until) co_return false;
    timer.expires_after(std::chrono::milliseconds(50));
    boost::system::error_code ec;
    co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
  }
}

}  // namespace

std::vector<std::string> _cut_proactive_text(std::string_view text, std::size_t max_bytes, std::size_t max_parts) {
  std::vector<std::string> parts;
  while (!text.empty() && parts.size() < max_parts) {
    std::size_t n = std::min(text.size(), max_bytes);
    // Never inside a UTF-8 sequence.
    while (n < text.size() && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    if (n == 0) n = std::min(text.size(), max_bytes);
    parts.emplace_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return parts;
}

std::string _chat_id_of(const Json& body) {
  if (!body.is_object()) return "";
  std::string id = text::trim(json::text_of_value(json::find(body, "chatid")));
  if (!id.empty()) return id;
  const Json* from = json::find(body, "from");
  return from != nullptr && from->is_object() ? text::trim(json::text_of_value(json::find(*from, "userid")))
                                              : std::string();
}

namespace {

Json markdown_body(const std::string& content) {
  return Json::object({{"msgtype", "markdown"}, {"markdown", Json::object({{"content", content}})}});
}

// Rounds of sending the lost stream frame again before giving up; each one
// follows a connection that came back and failed again.
constexpr int kMaxResendRounds = 4;

// What the user has not got after the connection failed under an answer:
// `rest`, the whole text of stream `stream_id`, and `note`, a last stream of
// its own (`note_stream`: the cut-off note), either may be empty. Once the bot is connected
// again, the stream frame goes out again on the same request and stream: a
// stream frame replaces its stream's content, so the user sees it once
// whether or not the lost frame had reached WeCom, and it can be sent again
// after each further loss. Only when WeCom refuses it (the stream expired,
// too large, or the request not taken any more) does the rest go as proactive
// messages to the conversation, once, in at most WECOM_PROACTIVE_MAX_PARTS
// messages. Fails with the original failure when the bot does not come back
// in time, and with the send's own otherwise.
net::awaitable<void> deliver_after_loss(WeComConnection& conn, const bot::WsFrame& reply_to, const std::string& chat_id,
                                        const std::string& stream_id, std::string rest, const std::string& note_stream,
                                        std::string note, LostReply& lost, AnswerTimer& timer) {
  auto& client = *conn.client;
  if (text::trim_view(rest).empty()) rest.clear();
  if (rest.empty() && note.empty()) std::rethrow_exception(lost.error);
  const auto until = std::chrono::steady_clock::now() + conn.options->lost_reply_wait;
  // A rest past one frame's size is refused anyway.
  bool refused = rest.size() > conn.options->stream_max_bytes;
  for (int round = 0; !refused; ++round) {
    if (round == kMaxResendRounds || !co_await wait_for_connection(conn, lost, until)) {
      log::warning("[WeCom] 连接未及时恢复，回答未能送达");
      std::rethrow_exception(lost.error);
    }
    try {
      if (!rest.empty()) {
        co_await client.reply_stream(reply_to, stream_id, rest, true);
        rest.clear();
      }
      if (!note.empty()) {
        co_await client.reply_stream(reply_to, note_stream, note, true);
        note.clear();
      }
      timer.visible();
      log::info("[WeCom] 连接恢复后回答已在原消息中发送");
      co_return;
    } catch (const std::exception& e) {
      if (!connection_lost(e, client)) {
        log::warning("[WeCom] 重连后流式回复未被接受，其余内容改用主动消息: {}", e.what());
        refused = true;
      } else {
        lost.again(std::current_exception(), client.ws_manager());
      }
    }
  }

  const std::string text = rest.empty() ? note : note.empty() ? rest : rest + "\n\n" + note;
  if (chat_id.empty()) std::rethrow_exception(lost.error);
  // After a refusal its acknowledgement has shown the connection usable; a
  // rest too long for a stream frame still waits for one.
  if (!co_await wait_for_connection(conn, lost, until)) {
    log::warning("[WeCom] 连接未及时恢复，回答未能送达");
    std::rethrow_exception(lost.error);
  }
  const auto parts = _cut_proactive_text(text, WECOM_PROACTIVE_MAX_BYTES, WECOM_PROACTIVE_MAX_PARTS);
  std::size_t sent = 0;
  for (const auto& part : parts) {
    sent += part.size();
    co_await client.send_message(chat_id, markdown_body(part));
  }
  timer.visible();
  if (sent < text.size())
    log::warning("[WeCom] 回答过长，主动消息只发送了前 {} 字节（共 {} 字节）", sent, text.size());
  log::info("[WeCom] 连接恢复后回答已以主动消息发送（{} 条）", parts.size());
}

// Steps 6 to 9 of an answer: the stream reader, the pushes it picked and the
// finished reply. A long or slow answer goes on in further streams on the
// same request (`stream_id` is always the current one). Failures propagate
// to the caller. An answer the scheduler refused gets its short reply
// instead; one that a stop cut off ends with what it has and the note.
net::awaitable<void> stream_answer(WeComConnection& conn, const bot::WsFrame& reply_to, std::string& stream_id,
                                   const std::string& chat_id, std::string prompt, chat::ChatConfigPtr config,
                                   AnswerTimer& timer) {
  auto& client = *conn.client;
  const auto& options = *conn.options;
  auto queue = std::make_shared<AnswerQueue>(conn.gate, options.queue_capacity);
  CloseOnExit closer{queue};
  auto outcome = std::make_shared<ReaderOutcome>();
  const auto lane = conn.answers ? conn.answers
                                 : std::make_shared<const BotAnswers>(conn.registry, conn.registry->answer_scheduler(),
                                                                      "WeCom/" + conn.bot_id(), conn.bot_id());
  lane->submit(AnswerScheduler::Job{
      [queue, prompt = std::move(prompt), config = std::move(config), options = conn.options,
       outcome](const AnswerScheduler::CutFlag& cut) mutable {
        read_answer(queue, std::move(prompt), std::move(config), std::move(options), cut, *outcome);
      },
      [queue, outcome, timeout = options.error_handoff_timeout](AnswerScheduler::Refusal why) {
        outcome->busy = why == AnswerScheduler::Refusal::busy;
        outcome->refused = true;
        queue->put(AnswerItem{AnswerItem::Kind::done, {}}, timeout);
      }});

  StreamSegments segments(options.stream_max_bytes, options.stream_lifetime);
  std::string final_answer;
  bool fresh = false;  // a new stream is open: its first text goes out at once
  std::size_t acked_end = 0;  // raw end of the last frame WeCom took in the current stream
  int refused_in_a_row = 0;
  // Set once the connection failed under this answer: the reader's values
  // are still taken, and the rest goes out as a proactive message at the end.
  LostReply lost;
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
    fresh = true;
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
      timer.failed();
      if (co_await push_frame(client, reply_to, stream_id, reply, true, timer, lost) == Push::refused)
        throw std::runtime_error("WeCom refused the stream frames of this answer");
      if (lost.error) co_await deliver_after_loss(conn, reply_to, chat_id, stream_id, reply, {}, {}, lost, timer);
      emit_error(conn, item.text);
      co_return;
    }
    if (item.kind == AnswerItem::Kind::done) break;
    if (item.restart) {
      // The current stream shows the new text; finished streams keep theirs.
      final_answer.resize(std::min(final_answer.size(), segments.start()));
      acked_end = segments.start();
    }
    final_answer += item.text;
    if (lost.error) continue;

    // A stream that is full or near its end of life is finished here; the
    // rest of the answer goes on in the next one.
    while (auto cut = segments.cut(final_answer, conn.now())) {
      std::string part = text_to(*cut);
      if (!text::trim_view(part).empty()) {
        segments.first_frame(conn.now());
        const Push r = co_await push_frame(client, reply_to, stream_id, std::move(part), true, timer, lost);
        if (r == Push::lost) break;
        if (r == Push::refused) {
          refused();
          co_await open_next(acked_end);
          continue;
        }
      }
      refused_in_a_row = 0;
      co_await open_next(*cut);
    }
    if (lost.error) continue;

    if (!item.push && !fresh) continue;
    std::string stripped = text_to(final_answer.size());
    if (stripped.empty()) continue;
    // Growth that arrives while this push waits for its acknowledgement
    // waits in the queue, the updates picked meanwhile included.
    const std::size_t end = final_answer.size();
    segments.first_frame(conn.now());
    const Push r = co_await push_frame(client, reply_to, stream_id, std::move(stripped), false, timer, lost);
    if (r == Push::taken) {
      acked_end = end;
      refused_in_a_row = 0;
      fresh = false;
    } else if (r == Push::refused) {
      refused();
      co_await open_next(acked_end);
    }
  }

  if (const std::size_t merged = queue->merged_updates(); merged > 0)
    log::debug("[WeCom] {} 个流式更新因确认较慢与后续内容合并发送", merged);
  std::string last_stream;
  // What the user has not got yet in the current stream, when the connection
  // failed, and that stream.
  std::string rest;
  std::string rest_stream = stream_id;
  if (outcome->refused) {
    timer.failed();
    last_stream = outcome->busy ? BUSY_REPLY : NOT_ANSWERED_REPLY;
  } else {
    std::string reply = text_to(final_answer.size());
    if (segments.start() == 0 && text::trim_view(reply).empty() && !outcome->cut_off) {
      emit_error(conn, EMPTY_ANSWER_EVENT);
      timer.failed();
      reply = EMPTY_ANSWER_REPLY;
    }
    // The answer may have ended exactly where the last stream was finished.
    if (!text::trim_view(reply).empty()) {
      segments.first_frame(conn.now());
      for (;;) {
        const Push r = co_await push_frame(client, reply_to, stream_id, reply, true, timer, lost);
        if (r == Push::taken) break;
        if (r == Push::lost) {
          rest = reply;
          rest_stream = stream_id;
          break;
        }
        refused();
        co_await open_next(acked_end);
        reply = text_to(final_answer.size());
        if (text::trim_view(reply).empty()) break;  // all of it was taken already
      }
    }
    if (outcome->cut_off) {
      timer.failed();
      last_stream = CUT_OFF_NOTE;
      stream_id = bot::generate_req_id("stream");
    }
  }
  // A refused answer's only frame, or the note after a cut-off one.
  if (!last_stream.empty() &&
      co_await push_frame(client, reply_to, stream_id, last_stream, true, timer, lost) == Push::refused)
    throw std::runtime_error("WeCom refused the stream frames of this answer");
  if (lost.error)
    co_await deliver_after_loss(conn, reply_to, chat_id, rest_stream, rest, stream_id, last_stream, lost, timer);
}

}  // namespace

std::chrono::steady_clock::time_point WeComConnection::now() const {
  return options ? now_of(*options) : std::chrono::steady_clock::now();
}

std::string _extract_text_from_msg_body(const Json& body) {
  if (!body.is_object() || body.empty()) return "";
  const Json* type = json::find(body, "msgtype");
  const std::string msgtype = type && type->is_string() ? type->get<std::string>() : std::string();
  std::string scratch;
  if (msgtype == bot::MessageType::Text) return std::string(text::trim_view(content_of_text(body, scratch)));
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
      const std::string_view content = content_of_text(item, scratch);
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

net::awaitable<void> _handle_user_message(std::shared_ptr<WeComConnection> conn, bot::FramePtr shared) {
  const bot::WsFrame& frame = *shared;
  auto& registry = *conn->registry;
  auto& client = *conn->client;
  ++conn->answers_in_progress;
  struct Done {
    WeComConnection& c;
    ~Done() { --c.answers_in_progress; }
  } in_progress{*conn};
  // WeCom may push a message again around a reconnect.
  if (!_accept_frame(*conn, frame)) co_return;
  AnswerTimer timer("wecom");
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
      timer.failed();
      co_await client.reply_stream(reply_to, stream_id, std::string(NOT_CONFIGURED_REPLY), true);
    } else {
      co_await stream_answer(*conn, reply_to, stream_id, _chat_id_of(body), std::move(prompt), std::move(config),
                             timer);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    timer.failed();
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
  timer.end();
  registry._emit(Json::object({{"type", "reply_sent"}, {"botId", conn->bot_id()}}));
}

}  // namespace ovra::channels::wecom
