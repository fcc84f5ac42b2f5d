/*
 * Builds the JSON frames and message bodies that the bot sends, and reads a few fields from
 * frames. The body builders return plain JSON that make_frame can wrap with a command and a
 * request id, and encode_frame turns the frame into text. For stream replies encode_stream_reply
 * writes the text directly, without a JSON tree in between. The readers report a missing member
 * through their return value: empty text, false or "None".
 */
#include "wecom_bot/types.hpp"

#include <chrono>
#include <exception>

#include "common/random.hpp"
#include "wecom_bot/error.hpp"

namespace ovra::wecom {

// Rethrowing is the way to look inside an exception_ptr. A null pointer gives empty text, and a
// thrown object that isn't a std::exception gives a fixed one.
std::string error_text(const std::exception_ptr& e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string generate_random_string(std::size_t length) { return ovra::random::hex(length); }

// The result has the form prefix_milliseconds_random, for example x_1700000000000_ and then the
// random part, which keeps ids from the same millisecond apart. The time is wall-clock time and
// can jump back, so don't rely on ids for ordering.
std::string generate_req_id(std::string_view prefix) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::string id(prefix);
  id += '_';
  id += std::to_string(ms);
  id += '_';
  id += generate_random_string();
  return id;
}

// The view points into obj, so it must not outlive obj or a change to that member. A missing
// member, one that isn't a string and an empty string all look the same to the caller.
std::string_view string_member_view(const Json& obj, std::string_view key) {
  const Json* v = json::find(obj, key);
  return v && v->is_string() ? std::string_view(v->get_ref<const std::string&>()) : std::string_view();
}

std::string_view req_id_view(const WsFrame& frame) {
  const Json* headers = json::find(frame, "headers");
  return headers ? string_member_view(*headers, "req_id") : std::string_view();
}

// Copies the text, for callers that keep it longer than the object.
std::string string_member(const Json& obj, std::string_view key) { return std::string(string_member_view(obj, key)); }

std::string req_id_of(const WsFrame& frame) { return std::string(req_id_view(frame)); }

// A frame without errcode doesn't count as a success, and neither does 0.0, false or the string
// "0".
bool errcode_ok(const WsFrame& frame) {
  const Json* code = json::find(frame, "errcode");
  return code && code->is_number_integer() && code->get<long long>() == 0;
}

namespace {
std::string member_text(const WsFrame& frame, std::string_view key) {
  const Json* v = json::find(frame, key);
  return v ? json::str_of(*v) : std::string("None");
}
// Null, "", [] and {} count as empty. Numbers and booleans don't, not even 0 or false.
bool non_empty(const Json& v) { return !v.is_null() && !((v.is_object() || v.is_array() || v.is_string()) && v.empty()); }
}  // namespace

std::string errcode_text(const WsFrame& frame) { return member_text(frame, "errcode"); }
std::string errmsg_text(const WsFrame& frame) { return member_text(frame, "errmsg"); }

std::string encode_frame(const WsFrame& frame) { return json::dump_line_ascii(frame); }

// A null pointer leaves the body key out altogether, while a pointer to a JSON null would write it
// with the value null.
WsFrame make_frame(std::string_view cmd, std::string_view req_id, const Json* body) {
  WsFrame f = Json::object();
  f["cmd"] = std::string(cmd);
  f["headers"] = Json::object();
  f["headers"]["req_id"] = std::string(req_id);
  if (body) f["body"] = *body;
  return f;
}

// Takes over the caller's body without a deep copy, which matters for long contents.
WsFrame make_frame(std::string_view cmd, std::string_view req_id, Json&& body) {
  WsFrame f = make_frame(cmd, req_id);
  f["body"] = std::move(body);
  return f;
}

// Follows the member order of make_frame and make_stream_body for a reply without msg_item or
// feedback. A change to the basic layout there has to be repeated here, or the two ways of sending
// drift apart.
std::string encode_stream_reply(std::string_view cmd, const std::string& req_id, const std::string& stream_id,
                                const std::string& content, bool finish) {
  std::string out;
  // Only an estimate: escaped characters can make the text longer, and the string then grows as
  // usual.
  out.reserve(content.size() + req_id.size() + stream_id.size() + 128);
  out += "{\"cmd\": ";
  json::append_string(out, cmd, true);
  out += ", \"headers\": {\"req_id\": ";
  json::append_string(out, req_id, true);
  out += "}, \"body\": {\"msgtype\": \"stream\", \"stream\": {\"id\": ";
  json::append_string(out, stream_id, true);
  out += finish ? ", \"finish\": true, \"content\": " : ", \"finish\": false, \"content\": ";
  json::append_string(out, content, true);
  out += "}}}";
  return out;
}

// The command doubles as the prefix of the request id, so an answer that repeats only the id still
// shows what it belongs to.
WsFrame make_auth_frame(std::string_view bot_id, std::string_view secret) {
  Json body = Json::object();
  body["bot_id"] = std::string(bot_id);
  body["secret"] = std::string(secret);
  return make_frame(WsCmd::SUBSCRIBE, generate_req_id(WsCmd::SUBSCRIBE), &body);
}

WsFrame make_heartbeat_frame() { return make_frame(WsCmd::HEARTBEAT, generate_req_id(WsCmd::HEARTBEAT)); }

namespace {
Json stream_object(std::string_view stream_id, std::string content, bool finish, const Json& msg_item,
                   const Json& feedback) {
  Json s = Json::object();
  s["id"] = std::string(stream_id);
  s["finish"] = finish;
  s["content"] = std::move(content);
  // Items are attached only to the finishing message. With finish false, or with something other
  // than a non-empty array, they are dropped silently.
  if (finish && msg_item.is_array() && !msg_item.empty()) s["msg_item"] = msg_item;
  if (non_empty(feedback)) s["feedback"] = feedback;
  return s;
}
}  // namespace

Json make_stream_body(std::string_view stream_id, std::string content, bool finish, const Json& msg_item,
                      const Json& feedback) {
  Json b = Json::object();
  b["msgtype"] = "stream";
  b["stream"] = stream_object(stream_id, std::move(content), finish, msg_item, feedback);
  return b;
}

// Without feedback the card comes back unchanged, whatever its type. With feedback, a card that
// isn't an object is replaced by an empty one: null and {"id": "f"} give {"feedback": {"id":
// "f"}}.
Json merge_card_feedback(const Json& card, const Json& feedback) {
  if (!non_empty(feedback)) return card;
  Json out = card.is_object() ? card : Json::object();
  // ordered_json keeps an existing key in place on assignment and appends a new one.
  out["feedback"] = feedback;
  return out;
}

Json make_template_card_body(const Json& template_card, const Json& feedback) {
  Json b = Json::object();
  b["msgtype"] = "template_card";
  b["template_card"] = merge_card_feedback(template_card, feedback);
  return b;
}

Json make_stream_with_card_body(std::string_view stream_id, std::string_view content, bool finish,
                                const Json& msg_item, const Json& stream_feedback, const Json& template_card,
                                const Json& card_feedback) {
  Json b = Json::object();
  b["msgtype"] = "stream_with_template_card";
  b["stream"] = stream_object(stream_id, std::string(content), finish, msg_item, stream_feedback);
  // An empty card is left out, and card_feedback is then dropped with it.
  if (non_empty(template_card)) b["template_card"] = merge_card_feedback(template_card, card_feedback);
  return b;
}

Json make_update_card_body(const Json& template_card, const std::vector<std::string>& userids) {
  Json b = Json::object();
  b["response_type"] = "update_template_card";
  b["template_card"] = template_card;
  // With no user ids the key is absent, not an empty list.
  if (!userids.empty()) b["userids"] = userids;
  return b;
}

// The members of body are laid out beside chatid, not nested under a key. They are copied after
// it, so a chatid inside body replaces the argument. A body that isn't an object adds nothing.
Json make_send_message_body(std::string_view chatid, const Json& body) {
  Json b = Json::object();
  b["chatid"] = std::string(chatid);
  if (body.is_object())
    for (auto it = body.begin(); it != body.end(); ++it) b[it.key()] = it.value();
  return b;
}


}  // namespace ovra::wecom
