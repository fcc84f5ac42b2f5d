/*
 * Turns DingTalk's stream-mode JSON into plain values and builds the JSON that goes back, keeping
 * no state between calls. An open answer gives an OpenTicket, from which the socket address is
 * built; the same ticket later drives the scrubbing of error texts that may quote that address. A
 * pushed text becomes a StreamFrame, whose message id and data feed the acknowledgement builders.
 * These end in one common builder, so the outer shape of an acknowledgement is set in a single
 * place.
 */
#include "channels/dingtalk/stream_frames.hpp"

#include "common/text.hpp"
#include "common/url.hpp"

namespace ovra::channels::dingtalk {

namespace {

// A missing key and a null both give "", so callers need one emptiness test for absent and empty
// values. A value that is not a string comes back in the text form json::str_of gives it.
std::string string_member(const Json& obj, std::string_view key) {
  const Json* v = json::find(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_string()) return v->get<std::string>();
  return json::str_of(*v);
}

}  // namespace

Json open_request_body(std::string_view client_id, std::string_view client_secret) {
  Json sub = Json::object({{"type", "CALLBACK"}, {"topic", BOT_MESSAGE_TOPIC}});
  Json body = Json::object();
  body["clientId"] = client_id;
  body["clientSecret"] = client_secret;
  body["subscriptions"] = Json::array({std::move(sub)});
  body["ua"] = STREAM_UA;
  return body;
}

std::optional<OpenTicket> parse_open_answer(std::string_view body) {
  const auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  OpenTicket t{string_member(*parsed, "endpoint"), string_member(*parsed, "ticket")};
  if (t.endpoint.empty() || t.ticket.empty()) return std::nullopt;
  return t;
}

bool is_open_refusal(long status, std::string_view body) {
  if (status < 400 || status >= 500) return false;
  if (status == 408 || status == 425 || status == 429) return false;
  if (status == 403) {
    // Forbidden.AccessDenied.QpsLimitForAppkeyAndApi, ...QpsLimitForApi,
    // ApiCountLimitForOrg and the like: a limit, not a verdict on us.
    const auto parsed = json::parse(body);
    // Lower-casing lets the "Limit" in "QpsLimitForApi" match "limit". A 403 whose body is no JSON
    // object, or has no code, leaves this empty, matches nothing and counts as a refusal.
    const std::string code =
        text::to_lower_ascii(parsed && parsed->is_object() ? string_member(*parsed, "code") : std::string());
    for (std::string_view limit : {"limit", "frequency", "flowcontrol"})
      if (code.find(limit) != std::string::npos) return false;
  }
  return true;
}

std::string stream_url(const OpenTicket& t) {
  const char sep = t.endpoint.find('?') == std::string::npos ? '?' : '&';
  return t.endpoint + sep + "ticket=" + url::percent_encode(t.ticket);
}

std::string redacted_stream_url(std::string_view endpoint) { return url::without_query(endpoint) + "?ticket="; }

bool usable_stream_endpoint(std::string_view endpoint) {
  const auto u = url::parse_url(endpoint);
  return u && (u->scheme == "ws" || u->scheme == "wss") && !u->host.empty();
}

std::string scrub_ticket(std::string_view text, const OpenTicket& t) {
  std::string out(text);
  const std::string full = stream_url(t);
  const std::string shown = redacted_stream_url(t.endpoint);
  // The whole address goes first: with the ticket in it already masked, this search would no
  // longer match and the endpoint's own query would stay in the text. Stepping past the
  // replacement keeps the scan from reading it again.
  for (std::size_t pos = 0; (pos = out.find(full, pos)) != std::string::npos; pos += shown.size())
    out.replace(pos, full.size(), shown);
  // The raw and encoded forms differ when the ticket has reserved characters, "a+b" against
  // "a%2Bb", so a text that may quote either one needs both passes.
  out = url::scrub(out, t.ticket);
  return url::scrub(out, url::percent_encode(t.ticket));
}

std::string describe_unusable_open_answer(std::string_view body, std::size_t cut) {
  const auto parsed = json::parse(body);
  std::string out = "the answer has no endpoint and ticket";
  // A body cut short may still hold a ticket: only its size is shown.
  if (!parsed || !parsed->is_object()) return out + " (not a JSON object, " + std::to_string(body.size()) + " bytes)";
  for (const char* key : {"code", "message"})
    if (const Json* v = json::find(*parsed, key); v != nullptr && !v->is_null())
      out += std::string(" ") + key + "=" + text::prefix(v->is_string() ? v->get<std::string>() : json::str_of(*v), cut);
  return out;
}

std::optional<StreamFrame> parse_frame(std::string_view text) {
  const auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  StreamFrame f;
  // Without a headers object f.headers stays an empty object, so the topic and message id read
  // from it below are "" and the frame is still returned.
  if (const Json* h = json::find(*parsed, "headers"); h != nullptr && h->is_object()) {
    for (const auto& [k, v] : h->items()) f.headers[k] = v.is_string() ? v.get<std::string>() : json::str_of(v);
  }
  f.topic = string_member(f.headers, "topic");
  f.message_id = string_member(f.headers, "messageId");
  if (const Json* d = json::find(*parsed, "data"); d != nullptr && !d->is_null()) {
    // `data` is a JSON text; an object sent in its place is taken as one.
    f.data = d->is_string() ? d->get<std::string>() : json::dump_compact(*d);
  }
  // An unlisted type leaves the kind at unknown; nullopt is kept for text that is no JSON object.
  const std::string type = string_member(*parsed, "type");
  if (type == "SYSTEM") {
    if (f.topic == "ping") f.kind = FrameKind::ping;
    else if (f.topic == "disconnect") f.kind = FrameKind::disconnect;
    else f.kind = FrameKind::system_other;
  } else if (type == "CALLBACK") {
    f.kind = FrameKind::callback;
  } else if (type == "EVENT") {
    f.kind = FrameKind::event;
  }
  return f;
}

Json frame_data_object(const StreamFrame& f) {
  if (f.data.empty()) return Json::object();
  auto parsed = json::parse(f.data);
  if (!parsed || !parsed->is_object()) return Json::object();
  return std::move(*parsed);
}

std::string ack_frame(std::string_view message_id, int code, std::string_view message, std::string_view data) {
  Json headers = Json::object({{"contentType", "application/json"}, {"messageId", message_id}});
  Json ack = Json::object();
  ack["code"] = code;
  ack["headers"] = std::move(headers);
  ack["message"] = message;
  // Stored as a string, so JSON is nested as text: {"response":"OK"} goes out as
  // "{\"response\":\"OK\"}".
  ack["data"] = data;
  return json::dump_compact(ack);
}

std::string ping_ack(const StreamFrame& ping) {
  // A ping without data is answered with "{}", since the data of an acknowledgement has to be a
  // JSON text and "" is not one.
  return ack_frame(ping.message_id, 200, "OK", ping.data.empty() ? std::string("{}") : ping.data);
}

std::string callback_ack(std::string_view message_id, int code, std::string_view message) {
  return ack_frame(message_id, code, message, json::dump_compact(Json::object({{"response", message}})));
}

std::string event_ack(std::string_view message_id) {
  return ack_frame(message_id, 200, "OK", json::dump_compact(Json::object({{"status", "SUCCESS"}, {"message", "OK"}})));
}

}  // namespace ovra::channels::dingtalk
