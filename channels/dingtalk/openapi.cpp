/*
 * Talks to DingTalk's HTTP API for one client id: it opens stream connections, keeps an access
 * token, drives an AI card and posts texts to a message's webhook. Card calls go through
 * call_with_token, which takes the token from tokens_ and renews it once when DingTalk rejects it;
 * opening a connection and replying by webhook use no token. A card passes through start_card,
 * then stream_card for the growing text, then finish_card, tied together by the outTrackId made at
 * the start. Failures surface as ApiError, except that open_connection and start_card return
 * nothing and give the reason through `why`.
 */
#include "channels/dingtalk/openapi.hpp"

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace ovra::channels::dingtalk {

namespace {

constexpr std::size_t kBodyCut = 300;

// An absent or null member gives "", so callers test for emptiness alone; a value that is not a
// string comes back in its text form.
std::string member_text(const Json& obj, std::string_view key) {
  const Json* v = json::find(obj, key);
  if (v == nullptr || v->is_null()) return {};
  return v->is_string() ? v->get<std::string>() : json::str_of(*v);
}

// "HTTP 403: <body>" or the transport's own description.
std::string failure_text(const http::Response& resp) {
  // With this outcome the server did answer, so its status and the start of its body say more than
  // the transport's description.
  if (resp.result.outcome == http::Outcome::http_status)
    return fmt::format("HTTP {}: {}", resp.result.status, text::prefix(resp.body, kBodyCut));
  return resp.result.description;
}

// Anything but a JSON object becomes an empty object, so callers look members up without checking
// first; a garbled body then reads as an answer whose members are all missing.
Json parse_object(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return Json::object();
  return std::move(*parsed);
}

// Not the opposite of is_false: a missing `success`, or the string "true", makes both return
// false. Creating a card demands is_true, while later updates fail only on is_false.
bool is_true(const Json& obj, std::string_view key) {
  const Json* v = json::find(obj, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

bool is_false(const Json& obj, std::string_view key) {
  const Json* v = json::find(obj, key);
  return v != nullptr && v->is_boolean() && !v->get<bool>();
}

// The layout goes out as JSON text inside a string, because it is the value of one card parameter
// and not a nested object.
std::string card_layout() {
  Json order = Json::array(
      {"msgTitle", "msgContent", "staticMsgContent", "msgTextList", "msgImages", "msgSlider", "msgButtons"});
  return json::dump_compact(Json::object({{"order", std::move(order)}}));
}

// The flow status is "1" when the card is created, "2" before its first text and "3" when it is
// finished.
Json card_params(std::string_view flow_status, std::string_view content, std::string_view title) {
  Json p = Json::object();
  p["flowStatus"] = flow_status;
  p["msgContent"] = content;
  p["staticMsgContent"] = "";
  p["msgTitle"] = title;
  p["sys_full_json_obj"] = card_layout();
  return p;
}

}  // namespace

// A blank variable counts as unset. The trailing slash goes because paths are appended to this
// address as they are.
std::string configured_api_url() {
  std::string v = text::trim(files::env("DINGTALK_API_URL").value_or(""));
  if (v.empty()) v = std::string(DEFAULT_API_URL);
  return text::rstrip_char(v, '/');
}

// Tells a rejected token from other refusals, since only the former is worth a new token. A 401 is
// enough by itself; other statuses from 400 up need a known code, or a message that both names the
// token and calls it invalid or expired. So a 403 with code "InvalidAuthentication" matches, while
// one with a QpsLimit code and no word of the token does not. The needles must be lower case, as
// the answer is lowered first.
bool is_invalid_token_answer(long status, std::string_view body) {
  if (status == 401) return true;
  if (status < 400) return false;
  const Json answer = parse_object(body);
  const std::string code = text::to_lower_ascii(member_text(answer, "code"));
  const std::string message = text::to_lower_ascii(member_text(answer, "message"));
  for (std::string_view needle : {"invalidauthentication", "invalidaccesstoken", "accesstokenexpired",
                                  "invalid.accesstoken", "tokenexpired"})
    if (code.find(needle) != std::string::npos) return true;
  const bool about_token =
      message.find("access_token") != std::string::npos || message.find("accesstoken") != std::string::npos;
  return about_token && (message.find("不合法") != std::string::npos || message.find("invalid") != std::string::npos ||
                         message.find("expired") != std::string::npos || message.find("过期") != std::string::npos);
}

// The token source captures `this`, so the object has to stay at its address for as long as
// tokens_ may fetch.
DingTalkApi::DingTalkApi(ApiSettings settings, std::string client_id, std::string client_secret, SteadyClock clock)
    : settings_(std::move(settings)),
      client_id_(std::move(client_id)),
      client_secret_(std::move(client_secret)),
      tokens_([this] { return fetch_token(); }, std::move(clock)) {
  if (settings_.api_url.empty()) settings_.api_url = configured_api_url();
  settings_.api_url = text::rstrip_char(text::trim(settings_.api_url), '/');
}

http::Request DingTalkApi::json_request(std::string method, std::string url, const Json& body) const {
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers = {"Content-Type: application/json", "Accept: application/json",
                 // Without this curl holds bodies over 1 KiB back for a "100 Continue".
                 "Expect:"};
  req.body = json::dump_compact(body);
  req.connect_timeout = settings_.timeout;
  req.total_timeout = settings_.timeout;
  req.idle_timeout = settings_.timeout;
  // A redirect comes back as the answer instead of carrying the secret or token in this request to
  // another address.
  req.follow_redirects = false;
  // The body of a refusal is needed later: failure_text quotes it and is_invalid_token_answer
  // looks for its code.
  req.keep_error_body = true;
  req.ca_file = settings_.ca_file;
  req.secrets = {client_secret_};
  return req;
}

// Authenticates with the client id and secret in the body. `refused` becomes true only when the
// server answered with a status that is_open_refusal recognises; a network failure leaves it
// false, so the caller can tell bad credentials from a passing fault.
std::optional<OpenTicket> DingTalkApi::open_connection(std::string* why, bool* refused) const {
  const http::Response resp =
      http::perform(json_request("POST", settings_.api_url + std::string(OPEN_CONNECTION_PATH),
                                 open_request_body(client_id_, client_secret_)));
  std::string failure;
  std::optional<OpenTicket> ticket;
  if (!resp.result.ok()) {
    failure = failure_text(resp);
  } else {
    ticket = parse_open_answer(resp.body);
    if (!ticket) failure = describe_unusable_open_answer(resp.body, kBodyCut);
  }
  // Written on success too, then from an empty text, so an old reason does not linger. The
  // server's answer may echo the secret, hence the scrub.
  if (why != nullptr) *why = url::scrub(failure, client_secret_);
  if (refused != nullptr)
    *refused = resp.result.outcome == http::Outcome::http_status && is_open_refusal(resp.result.status, resp.body);
  return ticket;
}

FetchedToken DingTalkApi::fetch_token() const {
  Json body = Json::object({{"appKey", client_id_}, {"appSecret", client_secret_}});
  const http::Response resp =
      http::perform(json_request("POST", settings_.api_url + std::string(ACCESS_TOKEN_PATH), body));
  if (!resp.result.ok()) throw ApiError(url::scrub("access token: " + failure_text(resp), client_secret_));
  const Json answer = parse_object(resp.body);
  FetchedToken t;
  t.token = member_text(answer, "accessToken");
  // An empty token is turned into an error here, before it could be handed out as a usable one.
  if (t.token.empty()) throw ApiError("access token: the answer holds no accessToken");
  t.expires_in = stated_lifetime(json::find(answer, "expireIn"));
  return t;
}

std::string DingTalkApi::access_token() { return tokens_.get(); }

// Makes at most two rounds. If the first answer rejects the token, that token is dropped and the
// request is built again with a new one, even for an at_most_once call. A second rejection drops
// the token as well, then ends in the ApiError below.
Json DingTalkApi::call_with_token(std::string method, std::string_view path, const Json& body, std::string_view what,
                                  bool at_most_once) {
  const std::string url = settings_.api_url + std::string(path);
  http::Response resp;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::string token = tokens_.get();
    http::Request req = json_request(method, url, body);
    req.at_most_once = at_most_once;
    req.headers.push_back("x-acs-dingtalk-access-token: " + token);
    req.secrets.push_back(token);
    resp = http::perform(std::move(req));
    if (resp.result.outcome == http::Outcome::http_status && is_invalid_token_answer(resp.result.status, resp.body)) {
      tokens_.invalidate(token);
      if (attempt == 0) continue;
    }
    if (!resp.result.ok())
      throw ApiError(url::scrub(url::scrub(fmt::format("{}: {}", what, failure_text(resp)), token), client_secret_));
    break;
  }
  return parse_object(resp.body);
}

// Creates the card and delivers it in one call. Conversation type "2" addresses the group, so
// conversationId "abc" gives "dtv1.card//IM_GROUP.abc"; any other type, a missing one included,
// addresses the sender by staff id.
std::optional<AiCard> DingTalkApi::start_card(const Json& message, std::string_view title, std::string* why) {
  auto fail = [&](std::string text) -> std::optional<AiCard> {
    if (why != nullptr) *why = std::move(text);
    return std::nullopt;
  };
  const std::string conversation_type = member_text(message, "conversationType");
  Json body = Json::object();
  AiCard card{random::uuid4(), std::string(title), false};
  body["cardTemplateId"] = AI_CARD_TEMPLATE_ID;
  body["outTrackId"] = card.out_track_id;
  body["cardData"] = Json::object({{"cardParamMap", card_params("1", "", title)}});
  body["callbackType"] = "STREAM";
  body["imGroupOpenSpaceModel"] = Json::object({{"supportForward", true}});
  body["imRobotOpenSpaceModel"] = Json::object({{"supportForward", true}});
  body["userIdType"] = 1;
  if (conversation_type == "2") {
    const std::string cid = member_text(message, "conversationId");
    if (cid.empty()) return fail("the group message has no conversationId");
    body["openSpaceId"] = "dtv1.card//IM_GROUP." + cid;
    body["imGroupOpenDeliverModel"] = Json::object({{"robotCode", client_id_}});
  } else {
    const std::string staff = member_text(message, "senderStaffId");
    if (staff.empty()) return fail("the message has no senderStaffId");
    body["openSpaceId"] = "dtv1.card//IM_ROBOT." + staff;
    body["imRobotOpenDeliverModel"] = Json::object({{"spaceType", "IM_ROBOT"}});
  }
  Json answer;
  try {
    answer = call_with_token("POST", CARD_CREATE_AND_DELIVER_PATH, body, "card createAndDeliver", true);
  } catch (const std::exception& e) {
    // Turned into a reason instead of passed on, so the handler can go on with plain text replies.
    return fail(e.what());
  }
  if (!is_true(answer, "success")) return fail("card createAndDeliver: success is not true: " +
                                               text::prefix(json::dump_line(answer), kBodyCut));
  const Json* result = json::find(answer, "result");
  const Json* deliveries = result != nullptr ? json::find(*result, "deliverResults") : nullptr;
  // The call as a whole can succeed while a delivery failed, and then nobody would see the card.
  // One failed entry rejects it; an answer without the list is accepted.
  if (deliveries != nullptr && deliveries->is_array()) {
    for (const auto& d : *deliveries) {
      if (!is_true(d, "success"))
        return fail(fmt::format("card delivery to {} failed: {}", member_text(d, "spaceType"),
                                member_text(d, "errorMsg")));
    }
  }
  return card;
}

void DingTalkApi::stream_card(AiCard& card, std::string_view markdown) {
  if (!card.inputting) {
    // The card leaves its "processing" look once, before the first text.
    Json put = Json::object();
    put["outTrackId"] = card.out_track_id;
    put["cardData"] = Json::object({{"cardParamMap", card_params("2", "", card.title)}});
    put["cardUpdateOptions"] = Json::object({{"updateCardDataByKey", true}});
    const Json answer = call_with_token("PUT", CARD_INSTANCES_PATH, put, "card update");
    if (is_false(answer, "success")) throw ApiError("card update: success is false");
    // Set only after the switch succeeded: if it throws, the next update tries the switch again,
    // and once set, a failing text update does not repeat it.
    card.inputting = true;
  }
  Json body = Json::object();
  body["outTrackId"] = card.out_track_id;
  body["guid"] = random::uuid4();
  body["key"] = AI_CARD_CONTENT_KEY;
  body["content"] = markdown;
  // The content replaces the card's text rather than adding to it, so callers pass the whole
  // answer so far.
  body["isFull"] = true;
  body["isFinalize"] = false;
  body["isError"] = false;
  const Json answer = call_with_token("PUT", CARD_STREAMING_PATH, body, "card streaming");
  if (is_false(answer, "success")) throw ApiError("card streaming: success is false");
}

// Sends the closing text together with status "3" in one update of the card, without reading or
// changing `inputting`. It therefore also works when no text was streamed before, and can be
// called again after a throw.
void DingTalkApi::finish_card(AiCard& card, std::string_view markdown) {
  Json put = Json::object();
  put["outTrackId"] = card.out_track_id;
  put["cardData"] = Json::object({{"cardParamMap", card_params("3", markdown, card.title)}});
  put["cardUpdateOptions"] = Json::object({{"updateCardDataByKey", true}});
  const Json answer = call_with_token("PUT", CARD_INSTANCES_PATH, put, "card finish");
  if (is_false(answer, "success")) throw ApiError("card finish: success is false");
}

void DingTalkApi::reply_text(const Json& message, std::string_view reply) const {
  const std::string webhook = member_text(message, "sessionWebhook");
  if (webhook.empty()) throw ApiError("the message has no sessionWebhook");
  Json body = Json::object();
  body["msgtype"] = "text";
  body["text"] = Json::object({{"content", reply}});
  http::Request req = json_request("POST", webhook, body);
  req.secrets.push_back(webhook);  // the session in it lets anyone post
  req.at_most_once = true;         // a copy sent again by libcurl is a second message
  const http::Response resp = http::perform(std::move(req));
  if (!resp.result.ok()) throw ApiError("sessionWebhook: " + failure_text(resp));
  const Json answer = parse_object(resp.body);
  // The webhook can report a failure inside a successful HTTP answer. A number other than 0
  // throws; a missing errcode, or one that is not a number, passes as sent.
  if (const Json* code = json::find(answer, "errcode"); code != nullptr && code->is_number() && code->get<double>() != 0)
    throw ApiError(fmt::format("sessionWebhook errcode {}: {}", json::str_of(*code), member_text(answer, "errmsg")));
}

}  // namespace ovra::channels::dingtalk
