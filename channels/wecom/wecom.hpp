// The WeCom channel: one bot client (`wecom::WSClient`) per WeCom AI bot, on a
// thread and an event loop of its own; text and mixed messages answered with
// a stream reply that grows while the agent chat service writes its answer;
// fixed notices for images, voice and files; a welcome for a user who enters
// the chat.
//
// Threads: the runner (`_run_wecom_sdk`) runs on the connection thread that
// the registry starts, and everything that touches the bot client runs on its
// loop there: the handlers, one `_handle_user_message` task per message, the
// notices. The blocking read of the chat stream runs on one detached worker
// thread per answered message, started by the process's answer scheduler
// (which answers with the busy reply past its limits), which hands its values
// to the loop through an `AnswerQueue` (answer_queue.hpp). The stop step is posted to the loop
// through the connection's `LoopGate`; once the runner has left its loop the
// gate is closed, and a worker that is still reading ends at its next value.
//
// The bot secret lives only in the runner's context and the bot client's
// options; it reaches no log line and no event.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "channels/registry.hpp"
#include "channels/wecom/answer_queue.hpp"
#include "channels/wecom/stream_segments.hpp"
#include "chat/chat_client.hpp"
#include "common/asio.hpp"
#include "common/json.hpp"
#include "wecom_bot/client.hpp"

namespace ovra::channels::wecom {

namespace bot = ovra::wecom;

inline constexpr double WECOM_STREAM_MIN_INTERVAL_SEC = 0.35;
inline constexpr std::size_t WECOM_STREAM_MIN_CHAR_DELTA = 20;

// A test and diagnostic setting: the age in whole seconds at which a stream
// is finished and the answer goes on in a new one, from 1 up to
// WECOM_STREAM_LIFETIME (never later, or WeCom would expire the stream).
// Read once, when the program installs the runner.
inline constexpr const char* WECOM_STREAM_LIFETIME_VARIABLE = "OVRA_WECOM_STREAM_LIFETIME_SEC";

// The rest of an answer whose stream broke goes to its conversation as
// proactive messages once the bot is back: each within WeCom's size of one
// message, and only a few, well inside the conversation's 30 a minute.
inline constexpr std::size_t WECOM_PROACTIVE_MAX_BYTES = 20480;
inline constexpr std::size_t WECOM_PROACTIVE_MAX_PARTS = 3;

inline constexpr std::string_view TEXT_ONLY_REPLY = "暂仅支持文本类消息，请发送文字。";
inline constexpr std::string_view NOT_CONFIGURED_REPLY = "未配置对话接口，无法智能回复。";
inline constexpr std::string_view IMAGE_NOTICE = "暂不支持图片消息，请发送文字。";
inline constexpr std::string_view VOICE_NOTICE = "暂不支持语音消息，请发送文字。";
inline constexpr std::string_view FILE_NOTICE = "暂不支持文件消息，请发送文字。";
inline constexpr std::string_view EMPTY_ANSWER_REPLY = "暂无回复";
inline constexpr std::string_view EMPTY_ANSWER_EVENT = "对话接口返回内容为空";
inline constexpr std::string_view FAILURE_TEXT = "接口异常";
inline constexpr std::string_view WELCOME_TEXT = "您好！我是智能助手，有什么可以帮您的吗？";
inline constexpr std::string_view REPLACED_NOTICE = "企业微信通知：连接被新连接替换断开";

// The status text of a bot that stopped reconnecting because other clients
// kept taking it over (bot::TAKEOVER_LIMIT times within bot::TAKEOVER_WINDOW).
std::string taken_over_text();

// The bot WebSocket endpoint: WECOM_WS_URL (trimmed, non-empty) or WeCom's
// own. Read at every connection start; ws:// is accepted for local servers.
std::string wecom_ws_url();

// How the connections of one registry behave. The defaults are production's;
// tests and the benchmark shorten intervals and swap the logger.
struct WeComOptions {
  // Empty: wecom_ws_url() at each start.
  std::string ws_url;
  // Bot client settings; production keeps the client's defaults. Reconnecting
  // is always unlimited (with the client's capped back-off): a connection is
  // wanted until it is stopped.
  int heartbeat_interval = 30000;
  int reconnect_interval = 1000;
  // Null: the bot client's DefaultLogger (standard error).
  std::shared_ptr<bot::Logger> logger;
  // Called on the connection thread right after the client is built, before
  // it connects (tests shorten the acknowledgement time-out there).
  std::function<void(bot::WSClient&)> configure_client;
  // The agent chat client's settings for every answer.
  chat::ChatOptions chat;
  // The throttle's clock. Empty: std::chrono::steady_clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Longest wait of the stream reader to hand the end of its answer, and
  // its failure, to the loop. Growth never waits: past `queue_capacity`
  // items it joins the one at the tail.
  std::chrono::milliseconds handoff_timeout{std::chrono::seconds(300)};
  std::chrono::milliseconds error_handoff_timeout{std::chrono::seconds(5)};
  std::size_t queue_capacity = 4;
  // Largest stream update; an answer goes on in a new stream past it.
  // Tests of the transport raise it to send frames larger than the socket
  // buffers.
  std::size_t stream_max_bytes = WECOM_STREAM_MAX_BYTES;
  // Age at which a stream is finished and the answer goes on in a new one.
  std::chrono::nanoseconds stream_lifetime = WECOM_STREAM_LIFETIME;
  // Longest wait of an answer whose stream broke for the bot to be connected
  // again before its rest goes out as a proactive message.
  std::chrono::milliseconds lost_reply_wait{std::chrono::seconds(30)};
};

using WeComOptionsPtr = std::shared_ptr<const WeComOptions>;

// What the tasks of one connection share. Lives on the connection's loop.
struct WeComConnection {
  std::shared_ptr<ConnectionRegistry> registry;
  EntryHandle entry;
  bot::WSClient* client = nullptr;
  std::shared_ptr<LoopGate> gate;
  WeComOptionsPtr options;
  // Where the stream readers run (channels/answer_scheduler.hpp); null: the
  // registry's scheduler under a key of the bot id.
  std::shared_ptr<const BotAnswers> answers;
  // Answer tasks under way on the loop: a stop lets them send their last
  // frames before the connection closes.
  int answers_in_progress = 0;
  // Set by the stop step: an answer whose stream broke no longer waits for
  // the bot to come back.
  bool stopping = false;

  const std::string& bot_id() const { return entry.id; }
  std::chrono::steady_clock::time_point now() const;
};

// The text of a message body: a "text" message's content, or a "mixed"
// message's text items joined by line feeds; trimmed; "" for anything else.
std::string _extract_text_from_msg_body(const Json& body);

// Where a proactive message to the conversation of a message body goes: its
// `chatid` (group chats), else the sender's `from.userid` (a single chat);
// "" without either.
std::string _chat_id_of(const Json& body);

// `text` in pieces of at most `max_bytes`, never cut inside a UTF-8
// sequence, and at most `max_parts` of them (the rest is left out).
std::vector<std::string> _cut_proactive_text(std::string_view text, std::size_t max_bytes, std::size_t max_parts);

// The body's `msgid` ("" without one), and whether the message it names is
// to be answered (false for one taken on already: see handled_store.hpp).
std::string _msgid_of(const bot::WsFrame& frame);
bool _accept_frame(WeComConnection& conn, const bot::WsFrame& frame);

// Answers one text or mixed message with a streamed reply; ends with a
// "reply_sent" event. Runs as a task on the connection's loop; never throws.
// The frame is the one the bot client received, shared, not copied.
net::awaitable<void> _handle_user_message(std::shared_ptr<WeComConnection> conn, bot::FramePtr frame);

// The runner of one connection: returns once its loop has been stopped (by
// the stop step) or failed; the entry, if still its own, ends "idle".
void _run_wecom_sdk(const RunnerContext& ctx, const WeComOptionsPtr& options);

// A registry runner with these options.
Runner make_wecom_runner(WeComOptions options = {});
// Makes the process's WeCom channel (start_wecom_connection) run bots.
void install_wecom_runner();

}  // namespace ovra::channels::wecom
