// Frames, commands, type values, options and request ids of WeCom's AI-bot
// WebSocket protocol.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/url.hpp"

namespace ovra::wecom {

class Logger;

// A frame is an open JSON object: members the client does not know pass
// through untouched, and the member order is kept.
using WsFrame = ovra::Json;
// The received frame handed back to a reply operation; only its
// headers.req_id is read.
using WsFrameHeaders = ovra::Json;
// A received frame as it is handed on: shared, since a push of up to 16 MiB
// reaches several events and handlers, and copying it for each would cost
// its size every time.
using FramePtr = std::shared_ptr<const WsFrame>;

struct WsCmd {
  static constexpr std::string_view SUBSCRIBE = "aibot_subscribe";
  static constexpr std::string_view HEARTBEAT = "ping";
  static constexpr std::string_view RESPONSE = "aibot_respond_msg";
  static constexpr std::string_view RESPONSE_WELCOME = "aibot_respond_welcome_msg";
  static constexpr std::string_view RESPONSE_UPDATE = "aibot_respond_update_msg";
  static constexpr std::string_view SEND_MSG = "aibot_send_msg";
  static constexpr std::string_view CALLBACK = "aibot_msg_callback";
  static constexpr std::string_view EVENT_CALLBACK = "aibot_event_callback";
};

struct MessageType {
  static constexpr std::string_view Text = "text";
  static constexpr std::string_view Image = "image";
  static constexpr std::string_view Mixed = "mixed";
  static constexpr std::string_view Voice = "voice";
  static constexpr std::string_view File = "file";
};

struct EventType {
  static constexpr std::string_view EnterChat = "enter_chat";
  static constexpr std::string_view TemplateCardEvent = "template_card_event";
  static constexpr std::string_view FeedbackEvent = "feedback_event";
};

struct TemplateCardType {
  static constexpr std::string_view TextNotice = "text_notice";
  static constexpr std::string_view NewsNotice = "news_notice";
  static constexpr std::string_view ButtonInteraction = "button_interaction";
  static constexpr std::string_view VoteInteraction = "vote_interaction";
  static constexpr std::string_view MultipleInteraction = "multiple_interaction";
};

inline constexpr std::string_view DEFAULT_WS_URL = "wss://openws.work.weixin.qq.com";

struct WSClientOptions {
  std::string bot_id;
  std::string secret;  // goes into the auth frame and nowhere else
  // Base delay of the reconnect back-off, in milliseconds.
  int reconnect_interval = 1000;
  // Reconnect attempts allowed since the last successful opening; -1 means
  // no limit, 0 gives up at the first failure.
  int max_reconnect_attempts = 10;
  // Time between heartbeat frames, in milliseconds.
  int heartbeat_interval = 30000;
  // Total time-out of one file download, in milliseconds.
  int request_timeout = 10000;
  // Empty means DEFAULT_WS_URL; ws:// is accepted for local test servers.
  std::string ws_url;
  // Null means a DefaultLogger with its default prefix.
  std::shared_ptr<Logger> logger;
};

// ceil(length / 2) secure random bytes as lower-case hex, cut to `length`.
std::string generate_random_string(std::size_t length = 8);
// "{prefix}_{unix time in ms}_{8 hex digits}".
std::string generate_req_id(std::string_view prefix);

// headers.req_id of a frame, "" when either is missing or not text.
std::string req_id_of(const WsFrame& frame);
// A string member of an object, "" when missing or not a string.
std::string string_member(const Json& obj, std::string_view key);
// The same without a copy; valid while the object is unchanged.
std::string_view req_id_view(const WsFrame& frame);
std::string_view string_member_view(const Json& obj, std::string_view key);
// True only for an `errcode` member that is the number 0.
bool errcode_ok(const WsFrame& frame);
// How `errcode` / `errmsg` read inside log lines and error texts; an absent
// member reads "None".
std::string errcode_text(const WsFrame& frame);
std::string errmsg_text(const WsFrame& frame);

// The wire form of a frame: one line, ", " and ": " separators, every
// non-ASCII character as a \u escape.
std::string encode_frame(const WsFrame& frame);
// `cmd`, `headers` {`req_id`}, then `body` when given.
WsFrame make_frame(std::string_view cmd, std::string_view req_id, const Json* body = nullptr);
// The same with the body moved in.
WsFrame make_frame(std::string_view cmd, std::string_view req_id, Json&& body);
// The wire form of a stream reply with neither items nor feedback, written
// directly: the same bytes as encode_frame(make_frame(cmd, req_id,
// make_stream_body(stream_id, content, finish))) without building the value,
// since a streamed answer sends one per pushed line, each with the whole
// answer so far.
std::string encode_stream_reply(std::string_view cmd, const std::string& req_id, const std::string& stream_id,
                                const std::string& content, bool finish);
WsFrame make_auth_frame(std::string_view bot_id, std::string_view secret);
WsFrame make_heartbeat_frame();

// Reply bodies. "Absent" arguments are null Json values; empty objects and
// lists count as absent where the protocol says "only when non-empty".
// `content` is taken by value so that an answer can be moved in: it may be
// the whole text of a long reply.
Json make_stream_body(std::string_view stream_id, std::string content, bool finish, const Json& msg_item = {},
                      const Json& feedback = {});
Json make_template_card_body(const Json& template_card, const Json& feedback = {});
Json make_stream_with_card_body(std::string_view stream_id, std::string_view content, bool finish,
                                const Json& msg_item = {}, const Json& stream_feedback = {},
                                const Json& template_card = {}, const Json& card_feedback = {});
Json make_update_card_body(const Json& template_card, const std::vector<std::string>& userids = {});
Json make_send_message_body(std::string_view chatid, const Json& body);
// A copy of `card` whose `feedback` member holds `feedback` (in place when
// the card had one, last otherwise); `card` unchanged when feedback is empty.
Json merge_card_feedback(const Json& card, const Json& feedback);

// Address parsing lives in the common library; the names stay usable here.
using ovra::url::parse_url;
using ovra::url::Url;

}  // namespace ovra::wecom
