// The Feishu channel: one long connection per Feishu app, the handling of
// each received message (acknowledgement, then an answer on a worker thread
// of its own), text replies with their retries, and the streaming card that
// grows with the agent's answer.
//
// Threads: the runner (`_run_ws`) runs on the connection thread that the
// registry starts and blocks in the long connection's start(); inbound events
// arrive on the client's own thread, which sends the "👌" acknowledgement and
// hands the answer (`_process_message`) to the process's answer scheduler
// (channels/answer_scheduler.hpp), which runs it on a thread of its own or
// answers with the busy reply. Answers share the connection's REST client,
// which is thread-safe.
//
// Secrets: the app secret lives only in the runner and the clients built from
// it; failure texts are scrubbed of it before they reach an entry, an event
// or a log line. Chat URLs are shown with their `token` value removed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels/feishu/client/open_platform.hpp"
#include "channels/registry.hpp"
#include "chat/chat_client.hpp"
#include "chat/chat_config.hpp"
#include "common/json.hpp"

namespace ovra::channels::feishu {

using ovra::feishu::ApiResult;
using ovra::feishu::FeishuError;

inline constexpr std::string_view FEISHU_STREAM_ELEMENT_ID = "md_stream_main";
inline constexpr double FEISHU_STREAM_MIN_INTERVAL_SEC = 0.35;
inline constexpr std::size_t FEISHU_STREAM_MIN_CHAR_DELTA = 20;
// U+200B: Feishu refuses an empty markdown text.
inline constexpr std::string_view FEISHU_STREAM_PLACEHOLDER = "\xE2\x80\x8B";

inline constexpr int FEISHU_SEND_RETRIES = 2;
inline constexpr int FEISHU_RETRY_WAIT_SEC = 1;
// The status texts of a long connection that cannot be opened, and of one
// lost and being opened again; the reason follows after ": ".
inline constexpr std::string_view FEISHU_LINK_RETRY_TEXT = "long connection failed, 正在重试";
inline constexpr std::string_view FEISHU_LINK_LOST_TEXT = "long connection lost, 正在重连";

// ---- platform limits ----------------------------------------------------------
// "doc": stated in Feishu's developer documentation; "reported": observed by
// users of other clients, kept here so that it is easy to change.

// doc: a card may hold at most 30 KB (refused with 200860 above). The card
// around the markdown text takes about 300 bytes; the rest of the margin
// absorbs Feishu's own way of counting.
inline constexpr std::size_t FEISHU_CARD_MAX_BYTES = 30 * 1024;
inline constexpr std::size_t FEISHU_CARD_TEXT_MAX_BYTES = FEISHU_CARD_MAX_BYTES - 2 * 1024;
// doc: at most 200 elements (300305). Our card has one markdown element, so
// only the tables inside it can come near a limit.
inline constexpr std::size_t FEISHU_CARD_MAX_ELEMENTS = 200;
// doc: at most 5 tables; reported: Markdown tables count (11310 / 230099).
inline constexpr std::size_t FEISHU_CARD_MAX_TABLES = 5;
// doc: a text message body holds at most 150 KB; measured on the content
// JSON that carries the text.
inline constexpr std::size_t FEISHU_TEXT_MAX_BYTES = 150 * 1024;
// doc: streaming mode closes by itself 10 minutes after it was turned on; a
// card is closed and the answer goes on in a new one a minute before.
inline constexpr std::chrono::seconds FEISHU_CARD_STREAM_LIFETIME{600};
inline constexpr std::chrono::seconds FEISHU_CARD_STREAM_ROLLOVER{540};
// A test and diagnostic setting: the card age in whole seconds at which
// the card is closed and the answer goes on in a new one, from 1 up to
// FEISHU_CARD_STREAM_ROLLOVER. Read once, when the program installs the
// runner.
inline constexpr const char* FEISHU_CARD_ROLLOVER_VARIABLE = "OVRA_FEISHU_CARD_ROLLOVER_SEC";
// doc: at most 10 CardKit operations per second on one card (the same page
// exempts streaming updates; we do not rely on it): growth alone pushes an
// update no sooner than this after the last one.
inline constexpr std::chrono::milliseconds FEISHU_CARD_MIN_UPDATE_GAP{100};
// doc: rate-limit answers (HTTP 429 or code 99991400 per app and endpoint;
// 230020 per chat). x-ogw-ratelimit-reset says when to try again.
inline constexpr long long FEISHU_CODE_RATE_LIMITED = 99991400;
inline constexpr long long FEISHU_CODE_CHAT_RATE_LIMITED = 230020;
// reported: a write after the streaming lifetime gets 200850 ("card
// streaming timeout"), later ones 300309 ("streaming mode is closed").
inline constexpr long long FEISHU_CODE_STREAM_TIMEOUT = 200850;
inline constexpr long long FEISHU_CODE_STREAM_CLOSED = 300309;
// Ours: waits for a rate limit are bounded, and so are the tries.
inline constexpr std::chrono::seconds FEISHU_RATE_WAIT_MAX{10};
inline constexpr std::chrono::seconds FEISHU_RATE_WAIT_DEFAULT{1};  // no reset header
inline constexpr int FEISHU_RATE_RETRIES = 3;
// Ours: attempts of the final content update and of the close.
inline constexpr int FEISHU_FINISH_ATTEMPTS = 3;

inline constexpr std::string_view ACK_TEXT = "👌";
inline constexpr std::string_view NOT_CONFIGURED_REPLY = "未配置对话接口，无法智能回复。";
inline constexpr std::string_view EMPTY_ANSWER_REPLY = "暂无回复";

// The five REST operations the channel uses. Implemented by the Feishu
// client; tests put a recording fake in its place. Each operation returns
// Feishu's answer or throws when none arrived. Must allow concurrent calls.
class FeishuRest {
 public:
  virtual ~FeishuRest() = default;
  virtual ApiResult create_message(std::string_view receive_id_type, std::string_view receive_id,
                                   std::string_view msg_type, std::string_view content) = 0;
  virtual ApiResult reply_message(std::string_view message_id, std::string_view msg_type,
                                  std::string_view content) = 0;
  virtual ApiResult create_card(std::string_view card_json) = 0;
  virtual ApiResult update_card_element_content(std::string_view card_id, std::string_view element_id,
                                                std::string_view content, long long sequence) = 0;
  virtual ApiResult update_card_settings(std::string_view card_id, std::string_view settings_json,
                                         long long sequence) = 0;
};

// The event long connection of one app: start() blocks while it runs and
// throws when it cannot run; close() may come from any thread and makes a
// running start() return.
class FeishuConnection {
 public:
  // How the WebSocket fares: open (`why` empty), or not (`why` says why,
  // `lost` when it had been open).
  using LinkObserver = std::function<void(bool open, bool lost, const std::string& why)>;
  virtual ~FeishuConnection() = default;
  virtual void start() = 0;
  virtual void close() = 0;
  // Before start(); a connection that cannot tell ignores it.
  virtual void set_link_observer(LinkObserver) {}
};

using EventHandler = std::function<void(const Json& event)>;

// How a connection behaves. The defaults are the production values; tests
// shorten the intervals and replace the collaborators.
struct FeishuOptions {
  // Pause between two attempts of a text send.
  std::chrono::milliseconds retry_wait{FEISHU_RETRY_WAIT_SEC * 1000};
  // Streaming card throttle: time since the last update, and growth in
  // characters, after which the next text is pushed.
  std::chrono::milliseconds stream_min_interval{static_cast<long>(FEISHU_STREAM_MIN_INTERVAL_SEC * 1000)};
  std::size_t stream_min_chars = FEISHU_STREAM_MIN_CHAR_DELTA;
  std::chrono::milliseconds stream_min_gap{FEISHU_CARD_MIN_UPDATE_GAP};
  // The monotonic clock of the throttle. Empty: std::chrono::steady_clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Waits between attempts. Empty: the calling thread sleeps.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Platform limits (see the constants); tests make them small.
  std::size_t card_text_max_bytes = FEISHU_CARD_TEXT_MAX_BYTES;
  std::size_t card_max_tables = FEISHU_CARD_MAX_TABLES;
  std::size_t text_max_bytes = FEISHU_TEXT_MAX_BYTES;
  std::chrono::milliseconds stream_rollover{FEISHU_CARD_STREAM_ROLLOVER};
  // Rate-limit answers: the wait without a reset header, the longest wait
  // and the retries of one call.
  std::chrono::milliseconds rate_wait_default{FEISHU_RATE_WAIT_DEFAULT};
  std::chrono::milliseconds rate_wait_max{FEISHU_RATE_WAIT_MAX};
  int rate_retries = FEISHU_RATE_RETRIES;
  int finish_attempts = FEISHU_FINISH_ATTEMPTS;
  // Settings of the agent chat requests (time-outs, a test CA).
  chat::ChatOptions chat;
  // Receives each standard-output line (without its line break). Empty:
  // standard output.
  std::function<void(const std::string&)> console;
  // Settings of the Feishu client that the default factories build (domain,
  // a test CA, time-outs, long-connection intervals); tests point them at a
  // fake server. The domain defaults to FEISHU_DOMAIN.
  ovra::feishu::ClientOptions rest_client;
  ovra::feishu::LongConnOptions long_conn;
  // Build the clients of one app; both may throw. Empty: the Feishu client
  // with the settings above (see make_feishu_runner's defaults).
  std::function<std::shared_ptr<FeishuRest>(const std::string& app_id, const std::string& app_secret)> make_rest;
  std::function<std::shared_ptr<FeishuConnection>(const std::string& app_id, const std::string& app_secret,
                                                  EventHandler on_event)>
      make_connection;
};

using FeishuOptionsPtr = std::shared_ptr<const FeishuOptions>;

// What one start keeps in its registry entry (ConnectionEntry::handles).
// Replaced as a whole, never changed in place.
struct FeishuHandles {
  std::shared_ptr<FeishuConnection> ws_client;
  std::shared_ptr<FeishuRest> rest_client;
};

// ---- streaming card decisions (no I/O) ------------------------------------

// The card in streaming mode with one markdown element holding the
// placeholder, as a fresh structure.
Json _feishu_streaming_card_template();
// Compact JSON text, non-ASCII unescaped: what card create sends as `data`.
std::string streaming_card_json();
// The settings that end streaming, as compact JSON text.
std::string streaming_close_settings_json();

// True for "" and texts made only of white space; U+200B is not white space.
bool is_blank(std::string_view s) noexcept;

// Decides which cumulative texts of one answer become content updates, and
// numbers the updates. Time is passed in, so tests need no clock.
class CardStreamThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // `min_gap`: no growth-driven update comes sooner than this after the
  // last one (the first real text still goes at once).
  CardStreamThrottle(std::chrono::milliseconds min_interval, std::size_t min_chars,
                     std::chrono::milliseconds min_gap = std::chrono::milliseconds(0))
      : min_interval_(min_interval), min_chars_(min_chars), min_gap_(min_gap) {}

  // The text a content update carries for `text`: itself, or the
  // placeholder when it is blank.
  static std::string_view shown_text(std::string_view text) noexcept;

  // Whether `shown` (a shown_text result) is pushed now. Clears the
  // first-text flag when it decides on the first real text. `length` is
  // its length in code points, for callers that keep count as it grows.
  bool should_push(std::string_view shown, Clock::time_point now);
  bool should_push(std::string_view shown, std::size_t length, Clock::time_point now);
  // Records a successful push.
  void pushed(std::string_view shown, Clock::time_point now);
  void pushed(std::string_view shown, std::size_t length, Clock::time_point now);

  // The sequence of the next update (content or settings); raises it.
  long long next_sequence() noexcept { return ++sequence_; }
  long long sequence() const noexcept { return sequence_; }
  const std::string& last_pushed() const noexcept { return last_pushed_; }

 private:
  std::chrono::milliseconds min_interval_;
  std::size_t min_chars_;
  std::chrono::milliseconds min_gap_;
  long long sequence_ = 0;
  std::string last_pushed_;
  std::size_t last_pushed_len_ = 0;
  std::optional<Clock::time_point> last_update_;
  bool first_text_ = true;
};

// ---- limits (no I/O) -------------------------------------------------------------

// Bytes of `s` inside a JSON string (escapes counted, non-ASCII unescaped).
std::size_t json_escaped_size(std::string_view s) noexcept;

// Where the card's part of `s` ends: the longest prefix whose JSON-escaped
// size is at most `max_bytes` and which holds at most `max_tables` Markdown
// tables; s.size() when all of it fits. A cut falls after a line outside a
// code block where one fits, else after any line, else between characters.
std::size_t card_fit(std::string_view s, std::size_t max_bytes, std::size_t max_tables);
// card_fit for a text that only grows between calls (each `s` extends the
// one before): it goes on from the last whole line it has seen, so each call
// costs what the text added and its last, unfinished line.
class CardFit {
 public:
  CardFit(std::size_t max_bytes, std::size_t max_tables) : max_bytes_(max_bytes), max_tables_(max_tables) {}
  std::size_t fit(std::string_view s);

  // Where the scan stands at the start of a line.
  struct State {
    std::size_t size = 0;        // escaped bytes up to `pos`
    std::size_t pos = 0;         // start of the current line
    std::size_t prev_start = 0;  // start of the line before it
    std::size_t last_line_end = 0, last_clean_end = 0;
    std::size_t tables = 0;
    bool in_fence = false;
  };

 private:
  std::size_t max_bytes_;
  std::size_t max_tables_;
  State done_;  // after the last whole line seen
};
// Where a card closed early should end: the last line end within
// [0, card_fit] outside code blocks and tables, else the last line end,
// else card_fit itself.
std::size_t card_cut(std::string_view s, std::size_t max_bytes, std::size_t max_tables);

// `s` in consecutive pieces whose text-message content JSON ({"text": ...})
// stays within `max_bytes`, cut after a line where one lies in the second
// half of a piece, else between characters. Joined they give `s`.
std::vector<std::string> split_text(std::string_view s, std::size_t max_bytes);

// A refusal for sending too fast: HTTP 429, code 99991400 or 230020.
bool is_rate_limited(const ApiResult& r) noexcept;
// How long to wait before trying a rate-limited call again.
std::chrono::milliseconds rate_wait(const ApiResult& r, const FeishuOptions& options) noexcept;
// Runs `call`; while Feishu answers that it is rate-limited, waits as it
// says (bounded) and calls again, at most options.rate_retries times.
ApiResult with_rate_retry(const FeishuOptions& options, const std::function<ApiResult()>& call);

// ---- inbound events (no I/O) ------------------------------------------------

// An event, or part of one, as a map: objects as they are, JSON text of an
// object parsed, anything else an empty object.
Json _event_to_dict(const Json& obj);

// What the handler reads from one delivered event.
struct InboundMessage {
  std::string chat_id;
  Json raw_content;        // the content as received ("" when absent)
  std::string text;        // the prompt, untrimmed
  Json message_id;         // null when absent
  std::string source_message_id;  // its text form, trimmed
  std::string msg_type;
};

// Throws on an event it cannot read at all.
InboundMessage parse_inbound(const Json& data);

// The received line of standard output.
std::string inbound_line(std::string_view app_id, std::string_view chat_id, std::string_view text);

// ---- sending ----------------------------------------------------------------

// Sends one text into the chat, or as a reply to `reply_to_message_id` when
// that is non-empty after trimming. Retries refusals with codes 99991663 or
// 99991661 or "401" in their msg, and failures without an answer, up to
// `retries` more times; rate-limit answers wait and are tried again. A text
// above the message size limit goes out as several messages in order (only
// the first one a reply); true when all of them were sent. Failures become
// events on `registry`.
bool _send_feishu_message(ConnectionRegistry& registry, std::string_view chat_id, std::string_view text,
                          int retries, FeishuRest* rest_client, std::string_view reply_to_message_id,
                          const FeishuOptions& options);

// The card operations; each throws when Feishu gave no answer.
// Gives the card id (nullopt without one) and an error text ("" when none).
// The forms with options wait out rate-limit answers.
std::pair<std::optional<std::string>, std::string> _create_feishu_streaming_card(FeishuRest& rest_client);
std::pair<std::optional<std::string>, std::string> _create_feishu_streaming_card(FeishuRest& rest_client,
                                                                                 const FeishuOptions& options);
bool _send_feishu_interactive_card(FeishuRest& rest_client, std::string_view chat_id, std::string_view card_id);
bool _send_feishu_interactive_card(FeishuRest& rest_client, std::string_view chat_id, std::string_view card_id,
                                   const FeishuOptions& options);
bool _feishu_card_stream_patch_content(FeishuRest& rest_client, std::string_view card_id,
                                       std::string_view markdown_content, long long sequence);
void _feishu_card_stream_close(FeishuRest& rest_client, std::string_view card_id, long long sequence);

// The cumulative answer texts of one prompt: the next one, or nullopt at the
// end. A view stays valid until the next call.
using AnswerSource = std::function<std::optional<std::string_view>()>;

// Answers with a streaming card fed by `next_text`; true when the answer
// landed whole. A card that reaches its streaming lifetime is closed and the
// answer goes on in a new card; what does not fit a card follows as text
// messages. A failure to create or send the first card propagates. When it
// gives false after the whole answer was read, `whole_answer` (if given)
// receives it, so the caller can send it as text without asking again.
bool stream_card_reply(ConnectionRegistry& registry, FeishuRest& rest_client, std::string_view chat_id,
                       const AnswerSource& next_text, const FeishuOptions& options,
                       std::optional<std::string>* whole_answer = nullptr);
// The same, reading the agent chat stream of `prompt`.
bool _send_feishu_streaming_card_reply(ConnectionRegistry& registry, FeishuRest& rest_client,
                                       std::string_view chat_id, std::string_view prompt,
                                       const chat::ChatConfig& config, const FeishuOptions& options,
                                       std::optional<std::string>* whole_answer = nullptr);

// ---- the connection ---------------------------------------------------------

// Answers one message: card, else text. Ends with a "reply_sent" event.
// Never throws. Once `cut` is set (a stop) the answer ends with what it has
// (the card is closed with it) and CUT_OFF_NOTE follows as a text.
// `accepted`: when the message was taken on, where its answer's time starts.
void _process_message(ConnectionRegistry& registry, const std::string& content, const std::string& chat_id,
                      const chat::ChatConfigPtr& config, const std::shared_ptr<FeishuRest>& rest_client,
                      const FeishuOptionsPtr& options, const AnswerScheduler::CutFlag& cut = {},
                      std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now());

// The inbound handler of the connection that `entry` started. Never throws.
// `answers`: where its answers run; null: the registry's scheduler under a
// key of the app id.
void on_im_message(const std::shared_ptr<ConnectionRegistry>& registry, const EntryHandle& entry,
                   const Json& data, const FeishuOptionsPtr& options,
                   const std::shared_ptr<const BotAnswers>& answers = nullptr);

// The body of one connection thread.
void _run_ws(const RunnerContext& ctx, const FeishuOptionsPtr& options);

// A registry runner with these options; empty factories take the Feishu
// client (available when the program is built with it).
Runner make_feishu_runner(FeishuOptions options = {});
// Makes the process's Feishu channel (start_feishu_connection) connect.
void install_feishu_runner();

// The long connection of the first entry that has one; nullptr otherwise.
std::shared_ptr<FeishuConnection> get_feishu_client(const ConnectionRegistry& registry);

}  // namespace ovra::channels::feishu
