// DingTalk stream mode on the wire: the body of the connection-open call,
// the WebSocket address, the frames the server pushes and the
// acknowledgements we send back. Pure functions over JSON; no sockets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace ovra::channels::dingtalk {

// The topic of chatbot messages (a CALLBACK subscription).
inline constexpr std::string_view BOT_MESSAGE_TOPIC = "/v1.0/im/bot/messages/get";
inline constexpr std::string_view OPEN_CONNECTION_PATH = "/v1.0/gateway/connections/open";
// The client label sent with the open call.
inline constexpr std::string_view STREAM_UA = "ovra-client-dingtalk-stream-cpp/1.0";

// What the open call answered: where to connect and the one-time ticket.
struct OpenTicket {
  std::string endpoint;
  std::string ticket;
};

// {"clientId", "clientSecret", "subscriptions": [CALLBACK bot topic], "ua"}.
Json open_request_body(std::string_view client_id, std::string_view client_secret);

// The endpoint and ticket of a successful answer body; nullopt when the body
// is not a JSON object or either is missing or empty.
std::optional<OpenTicket> parse_open_answer(std::string_view body);

// True when the open call's HTTP error answer refuses us for good (the
// credentials or the request): a 4xx status, except those that only say
// "not now" (408, 425, 429, and DingTalk's rate-limit 403s, whose code
// names a QPS or frequency limit). Anything else is worth another try.
bool is_open_refusal(long status, std::string_view body);

// endpoint + "?ticket=" + the percent-encoded ticket ("&ticket=" when the
// endpoint already has a query).
std::string stream_url(const OpenTicket& t);

// The endpoint without its own query, followed by "?ticket=" with no value,
// for log lines.
std::string redacted_stream_url(std::string_view endpoint);

// True when the endpoint is a ws:// or wss:// address the WebSocket can open.
bool usable_stream_endpoint(std::string_view endpoint);

// `text` (an error that may quote the address opened) with the stream
// address shown as redacted_stream_url and the ticket's value, raw or
// encoded, replaced by "***".
std::string scrub_ticket(std::string_view text, const OpenTicket& t);

// Why an open answer without an endpoint and a ticket is unusable: its
// `code` and `message` (each cut to `cut` characters) when it is a JSON
// object, else only its size: never the rest, which may hold a ticket.
std::string describe_unusable_open_answer(std::string_view body, std::size_t cut);

enum class FrameKind {
  ping,        // SYSTEM ping: echo its data
  disconnect,  // SYSTEM disconnect: the server is about to close this socket
  system_other,
  callback,  // CALLBACK: a bot message and the like
  event,     // EVENT
  unknown,
};

struct StreamFrame {
  FrameKind kind = FrameKind::unknown;
  std::string topic;
  std::string message_id;
  Json headers = Json::object();  // as received (values are strings)
  std::string data;               // the JSON text carried in `data`
};

// Nullopt when the text is not a JSON object. Header values that are not
// strings are taken in their text form; a missing `data` is "".
std::optional<StreamFrame> parse_frame(std::string_view text);

// The callback's data parsed; an empty object for "" and for anything that
// is not a JSON object.
Json frame_data_object(const StreamFrame& f);

// The acknowledgement of a pushed frame: {"code", "headers": {"contentType",
// "messageId"}, "message", "data"} with `data` a JSON text.
std::string ack_frame(std::string_view message_id, int code, std::string_view message, std::string_view data);
// A ping's answer: code 200, "OK", its data echoed.
std::string ping_ack(const StreamFrame& ping);
// The acknowledgement of a handled callback: code 200 and {"response": message}.
std::string callback_ack(std::string_view message_id, int code, std::string_view message);
// An event's acknowledgement: {"status": "SUCCESS"}.
std::string event_ack(std::string_view message_id);

}  // namespace ovra::channels::dingtalk
