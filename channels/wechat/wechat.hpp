// The WeChat channel: one long-polling loop per bot token over the iLink bot
// HTTP API, an answer per received message that asks the agent chat service
// for the whole answer and sends it back as one text, and the two QR-code
// calls through which the page obtains a bot token.
//
// Threads: the runner (`_run_wechat_polling`) runs on the connection thread
// that the registry starts; it never waits for answers. Messages are answered
// by `_process_message` on the process's answer scheduler
// (channels/answer_scheduler.hpp): at most `answer_workers` at once per
// connection, `answer_waiting` more queued in arrival order, and any further
// one gets the busy reply; answers share nothing but the registry and its
// event queue. A stop ends the long poll in flight at once. The bot token
// travels only in the
// Authorization header and in the `botToken` field of events: every failure
// text that reaches a log line or an event is scrubbed of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "channels/registry.hpp"
#include "chat/chat_config.hpp"
#include "common/json.hpp"

namespace ovra::http {
struct Result;
}

namespace ovra::channels::wechat {

inline constexpr const char* CHANNEL_VERSION = "1.0.3";
inline constexpr int GET_UPDATES_TIMEOUT_SEC = 50;
inline constexpr int SEND_MESSAGE_TIMEOUT_SEC = 30;
// Tries of one sendmessage in all, when iLink cannot have taken the earlier
// ones (see _send_may_retry), and the pause before the second (doubled
// before each later one).
inline constexpr int SEND_MESSAGE_TRIES = 3;
inline constexpr int SEND_RETRY_PAUSE_MS = 1000;
inline constexpr int QRCODE_TIMEOUT_SEC = 20;
inline constexpr int ERROR_PAUSE_SEC = 1;
inline constexpr int SESSION_EXPIRED_PAUSE_SEC = 300;
// ret or errcode of getupdates when the bot's login has expired (reported).
inline constexpr int SESSION_EXPIRED_CODE = -14;
inline constexpr std::string_view SESSION_EXPIRED_TEXT = "微信登录已过期，请重新扫码登录";

inline constexpr std::string_view GET_UPDATES_PATH = "/ilink/bot/getupdates";
inline constexpr std::string_view SEND_MESSAGE_PATH = "/ilink/bot/sendmessage";
inline constexpr std::string_view GET_BOT_QRCODE_PATH = "/ilink/bot/get_bot_qrcode";
inline constexpr std::string_view GET_QRCODE_STATUS_PATH = "/ilink/bot/get_qrcode_status";

inline constexpr std::string_view TEXT_ONLY_REPLY = "暂仅支持文本类消息，请发送文字。";
inline constexpr std::string_view NOT_CONFIGURED_REPLY = "未配置对话接口，无法智能回复。";
inline constexpr std::string_view EMPTY_ANSWER_REPLY = "暂无回复";

// How a connection behaves. The defaults are the production values; tests
// shorten the intervals and replace the collaborators.
struct WeChatOptions {
  // Connect and wait limit of one getupdates long poll.
  std::chrono::milliseconds poll_timeout{GET_UPDATES_TIMEOUT_SEC * 1000};
  // Connect and wait limit of one sendmessage.
  std::chrono::milliseconds send_timeout{SEND_MESSAGE_TIMEOUT_SEC * 1000};
  // The pause before a sendmessage is tried again; doubled before each
  // later try. The answer's cut flag ends it, and no try follows.
  std::chrono::milliseconds send_retry_pause{SEND_RETRY_PAUSE_MS};
  // The pause after an HTTP error or a failed poll, and after a poll that
  // came back sooner than this with `ret` other than 0 or with no iLink
  // answer at all (an empty body, "{}"): a server that answers at once must
  // not turn the loop into a busy one.
  std::chrono::milliseconds error_pause{ERROR_PAUSE_SEC * 1000};
  // Pause after getupdates says the login expired (ret or errcode -14):
  // only a new QR login helps, so polling again soon would only be refused.
  std::chrono::milliseconds session_expired_pause{SESSION_EXPIRED_PAUSE_SEC * 1000};
  // Messages answered at once per connection (0 counts as 1), and how many
  // more may wait; past that a message gets BUSY_REPLY.
  std::size_t answer_workers = ANSWERS_PER_BOT;
  std::size_t answer_waiting = WAITING_PER_BOT;
  // The clock that times a poll. Empty: std::chrono::steady_clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Waits one pause; returns early when `stop` is requested. Empty: waits on
  // the stop signal.
  std::function<void(std::chrono::milliseconds, const StopSignal& stop)> sleep;
  // The whole answer of the agent chat service. Empty: the chat client.
  std::function<std::string(std::string_view prompt, const chat::ChatConfig&)> fetch_reply;
  // Markdown to plain text. Empty: the chat client's stripping.
  std::function<std::string(std::string_view)> strip_markdown;
  // Receives each INBOUND line (without its line break). Empty: standard
  // output.
  std::function<void(const std::string&)> console;
};

using WeChatOptionsPtr = std::shared_ptr<const WeChatOptions>;

// ---- requests -------------------------------------------------------------

// Base64 of the decimal text of a fresh random 32-bit number.
std::string _build_wechat_uin();
// Header lines ("Name: value") of one request; a fresh X-WECHAT-UIN each call.
std::vector<std::string> _build_headers(std::string_view bot_token);
Json _build_base_info();
// "bot-" and the first 12 hex digits of a fresh version-4 UUID.
std::string _build_client_id();
// The base URL without its trailing "/" characters, followed by `path`.
std::string _endpoint(std::string_view base_url, std::string_view path);

// The text of a message: the first item of type 1 decides; "" without one.
std::string _extract_text(const Json& msg);

// The id under which a received message is remembered: its `message_id`,
// else "seq:" and its `seq`, else "" (then it is answered every time). 0 and
// "" count as absent.
std::string _handled_id(const Json& msg);

// The INBOUND console line of one received message.
std::string _inbound_line(std::string_view from_user_id, std::string_view context_token, std::string_view text,
                          const Json& msg);

// ---- the connection -------------------------------------------------------

// Sends one text. Failures become "error" events on `registry`; the result
// says whether iLink accepted the message. A try that failed before any
// answer in a way iLink cannot have acted on (_send_may_retry) is made
// again, SEND_MESSAGE_TRIES in all, with the same `client_id`, after
// `send_retry_pause` (doubling); once `cut` is set no further try is made.
// Only the last try's failure is reported.
bool _send_text_message(ConnectionRegistry& registry, std::string_view base_url, std::string_view bot_token,
                        std::string_view to_user_id, std::string_view context_token, std::string_view text,
                        const WeChatOptions& options, const AnswerScheduler::CutFlag& cut = {});

// Whether a failed sendmessage may be sent again without the user seeing
// the text twice: no answer byte came, and the request either never reached
// the server (no name, no connection, the connect time-out, a failed TLS
// handshake, a failed write) or the connection was reset or closed without
// a word (an empty reply). A time-out while waiting for the answer is not:
// iLink may be taking the text slowly. Statuses and `ret` refusals are
// answers and never tried again.
bool _send_may_retry(const http::Result& result);

// Answers one received message; ends with a "reply_sent" event. Never
// throws. Once `cut` is set (a stop) the answer ends with what it has, and
// CUT_OFF_NOTE follows it.
// `accepted`: when the message was taken on (its answer's time counts from
// there, the wait for a free answer thread included).
void _process_message(ConnectionRegistry& registry, std::string_view bot_token, std::string_view base_url,
                      const Json& msg, const WeChatOptions& options, const AnswerScheduler::CutFlag& cut = {},
                      std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now());

// The runner of one connection: polls until its entry is stopped or replaced,
// then marks the entry (if still its own) "idle" without an event. The stop
// ends the request in flight at once.
void _run_wechat_polling(const RunnerContext& ctx, const WeChatOptionsPtr& options);

// A registry runner with these options.
Runner make_wechat_runner(WeChatOptions options = {});
// Makes the process's WeChat channel (start_wechat_connection) run the
// polling loop.
void install_wechat_runner();

// ---- QR-code login ----------------------------------------------------------
// Arguments are page values; null stands for an absent argument. Both return
// iLink's answer object as it came (an empty object for an empty body or a
// JSON value that is not an object) and throw std::runtime_error on any
// failure: no connection, a time-out, a status of 400 or more, a body that is
// not JSON, a bot type that is not a whole number.

struct QrOptions {
  std::chrono::milliseconds timeout{QRCODE_TIMEOUT_SEC * 1000};
};

Json wechat_get_bot_qrcode(const Json& base_url = "", const Json& bot_type = 3, const QrOptions& options = {});
Json wechat_get_qrcode_status(const Json& qrcode, const Json& base_url = "", const QrOptions& options = {});

}  // namespace ovra::channels::wechat
