// The DingTalk channel: one stream-mode connection per chatbot (client id),
// each answering its users' texts through the agent chat service, into an
// AI markdown card that grows with the answer or, when no card can be
// started, as one text through the message's sessionWebhook.
//
// Threads of one connection: the connection thread runs its event loop with
// the stream client (open call, WebSocket, pings, acknowledgements,
// reconnection); the process's answer scheduler takes the callbacks in
// arrival order and answers them one at a time on a thread of its own
// (DingTalkChatHandler::process); the open calls
// run on a helper thread so that the loop never blocks.
// Stop and restart post the stop step to the connection's loop.
//
// The client secret lives in the connection thread and in its DingTalkApi
// only: no registry entry, event, log line or error text holds it, nor an
// access token.
#pragma once

#include <chrono>
#include <functional>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "channels/dingtalk/openapi.hpp"
#include "channels/dingtalk/reconnect.hpp"
#include "channels/registry.hpp"
#include "chat/chat_client.hpp"
#include "common/json.hpp"

namespace ovra::channels::dingtalk {

inline constexpr std::string_view CARD_TITLE = "AI 助手";
inline constexpr std::string_view TEXT_ONLY_REPLY = "暂仅支持文本类消息，请发送文字。";
inline constexpr std::string_view NOT_CONFIGURED_REPLY = "未配置对话接口，无法智能回复。";
inline constexpr std::string_view NO_CARD_REPLY = "收到，正在处理～";
inline constexpr std::string_view EMPTY_ANSWER_REPLY = "暂无回复";
inline constexpr std::string_view OPEN_FAILED_TEXT = "open connection failed, 请检查 Client ID / Client Secret";
// The start of the status text while open calls fail for want of an answer
// (no network yet, a server error); the failure follows after ": ".
inline constexpr std::string_view OPEN_RETRY_TEXT = "open connection failed, 正在重试";

// How connections behave. The defaults are the production values; tests
// shorten the intervals.
struct DingTalkOptions {
  ApiSettings api;  // api_url "" reads DINGTALK_API_URL when a connection starts
  chat::ChatOptions chat;
  // A connection from which no frame (DingTalk pings included) arrives for
  // this long is dropped and opened again.
  std::chrono::milliseconds dead_after{std::chrono::seconds(150)};
  std::chrono::milliseconds backoff_base{std::chrono::seconds(1)};
  std::chrono::milliseconds backoff_cap{std::chrono::seconds(60)};
  // A connection that stayed up this long resets the back-off.
  std::chrono::milliseconds stable_after{std::chrono::seconds(60)};
  // The longest wait after a connection was lost (notices and failed
  // openings wait up to backoff_cap).
  std::chrono::milliseconds loss_backoff_cap{std::chrono::seconds(10)};
  // The back-off's jitter, a value in [0, 1) per draw; empty: the system's
  // secure random (tests pass a fixed or seeded source).
  std::function<double()> jitter;
  // After a disconnect notice the old socket is kept until the answers to
  // its callbacks have been acknowledged on it, at most this long, then
  // closed by us.
  std::chrono::milliseconds goaway_grace{std::chrono::seconds(15)};
  // WebSocket opening (TCP, TLS, upgrade) and each write.
  std::chrono::milliseconds ws_open_timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds ws_write_timeout{std::chrono::seconds(10)};
  // Callbacks waiting for their answer (one is answered at a time); more
  // get the busy reply and are reported.
  std::size_t max_waiting_answers = WAITING_PER_BOT;
  // The card throttle's clock (tests).
  SteadyClock clock;
  // A card update refused for rate (HTTP 403 ...QpsLimit..., or 429) holds
  // the next updates back this long, doubling up to the cap.
  std::chrono::milliseconds card_rate_pause{std::chrono::seconds(1)};
  std::chrono::milliseconds card_rate_pause_cap{std::chrono::seconds(8)};
  // The finishing update is tried this often, pausing as above between
  // tries; then the whole answer goes out as a text instead.
  int card_finish_attempts = 4;
  // How the handler waits between finishing tries (tests: not at all).
  std::function<void(std::chrono::milliseconds)> sleep;
};

using DingTalkOptionsPtr = std::shared_ptr<const DingTalkOptions>;

// One pushed callback.
struct Callback {
  std::string message_id;
  std::string topic;
  Json data = Json::object();  // the callback's data (an empty map without)
};

// What goes back to DingTalk for a callback.
struct Ack {
  int code = 200;
  std::string message = "OK";
};

// The text pieces of an incoming chatbot message: `text.content` for text,
// the `text` of each rich-text item for richText, none for anything else.
Json extract_text_pieces(const Json& message);
// The pieces' text forms trimmed, empty ones dropped, joined with "\n",
// and the whole trimmed. Pieces that are not a list count as one piece.
std::string message_text(const Json& pieces);

// The chatbot handler of one connection.
class DingTalkChatHandler {
 public:
  DingTalkChatHandler(std::shared_ptr<ConnectionRegistry> registry, std::string client_id,
                      std::shared_ptr<DingTalkApi> api, DingTalkOptionsPtr options);
  // Handles one callback completely (the whole answer and every reply)
  // before returning its acknowledgement. Throws only when the message
  // cannot be read (then no reply and no "reply_sent" follow). Once `cut`
  // is set (a stop) the answer ends with what it has: the card is finished
  // with it, and CUT_OFF_NOTE follows as a text.
  Ack process(const Callback& callback, const AnswerScheduler::CutFlag& cut = {});
  // The short reply of a callback that gets no answer (busy, or its
  // connection stopped before its turn), and its "reply_sent".
  void refuse(const Callback& callback, AnswerScheduler::Refusal why);

 private:
  // True when the answer was cut off.
  bool answer(const Json& message, const std::string& text, AnswerTimer& timer, const AnswerScheduler::CutFlag& cut);
  std::shared_ptr<ConnectionRegistry> registry_;
  std::string client_id_;
  std::shared_ptr<DingTalkApi> api_;
  DingTalkOptionsPtr options_;
};

// The body of a connection thread.
void _run_dingtalk_sdk(const RunnerContext& ctx, const DingTalkOptionsPtr& options);

// A registry runner with these options.
Runner make_dingtalk_runner(DingTalkOptions options = {});
// Makes the process's DingTalk channel (start_dingtalk_connection) run
// stream-mode connections.
void install_dingtalk_runner();

}  // namespace ovra::channels::dingtalk
