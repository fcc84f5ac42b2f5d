/*
 * Runs a loopback HTTP server and a WebSocket stream that together stand in for DingTalk in tests.
 * HTTP requests pass through handle(), which records them and answers from queued replies, then a
 * per-path rule, then built-in behaviour. An open call issues a ticket there, the stream callback
 * consumes it when a client connects, and client frames come back through a second callback into
 * received_. Server threads and test threads share this state under mu_, and the mutex and
 * condition-variable waits end when cv_ signals a new record. The mutex is not recursive, so
 * helpers called with it held must not lock it again.
 */
#include "tests/fake_dingtalk/fake_dingtalk.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <thread>

#include <httplib.h>

#include "tests/fake_dingtalk/stream_side.hpp"
#include "tests/support/http_server.hpp"

namespace ovra::test {

namespace {

// The size check must come first: std::equal takes its length from a alone and would read past the
// end of a shorter b.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values, which a plain char can hold for
           // non-ASCII bytes, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A missing member and one that is not a string both give "", so callers cannot tell them apart
// from an empty text.
std::string text_member(const Json& obj, const char* key) {
  const Json* v = json::find(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

std::string new_id(std::string_view prefix, std::uint64_t n) { return std::string(prefix) + std::to_string(n); }

// Drops from the front, where the oldest entries are, and keeps the order of the rest. With limit
// 3 and 5 entries, the first 2 are erased; limit 0 keeps everything.
template <typename T>
void keep_newest(std::vector<T>& v, std::size_t limit) {
  if (limit > 0 && v.size() > limit) v.erase(v.begin(), v.end() - static_cast<std::ptrdiff_t>(limit));
}

}  // namespace

DingTalkReply DingTalkReply::json(const Json& value, int status) {
  return DingTalkReply{status, json::dump_compact(value), {}};
}

DingTalkReply DingTalkReply::raw(std::string body, int status) { return DingTalkReply{status, std::move(body), {}}; }

DingTalkReply DingTalkReply::qps_limited() {
  return json(Json::object({{"requestid", "fake"},
                            {"code", "Forbidden.AccessDenied.QpsLimitForAppkeyAndApi"},
                            {"message", "调用该接口触发了限流"}}),
              403);
}

// The map's own lookup may distinguish case, so this scans all headers; when a name occurs more
// than once, the first match is returned.
std::string DingTalkRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return "";
}

Json DingTalkRequest::json() const {
  auto v = json::parse(body);
  return v ? std::move(*v) : Json();
}

// The stream is built before the HTTP runner starts, because an open call needs stream_->port() to
// name the endpoint.
FakeDingTalk::FakeDingTalk() : server_(std::make_unique<httplib::Server>()) {
  // The server takes ownership of the pool. A reply with a delay sleeps on its worker, so many
  // threads are needed to keep slow replies from holding up other requests.
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  stream_ = std::make_unique<Stream>(
      [this](const std::string& ticket) {
        std::lock_guard g(mu_);
        // Looking up and removing the ticket is one step under the lock, so of two connections
        // offering the same ticket only one gets true.
        if (tickets_open_.erase(ticket) == 0) return false;
        tickets_used_.push_back(ticket);
        cv_.notify_all();
        return true;
      },
      [this](std::size_t conn, const std::string& text) {
        // Parsing happens before locking to keep the lock short. Text that is not JSON is still
        // recorded, as a JSON string holding the original text.
        auto parsed = json::parse(text);
        std::lock_guard g(mu_);
        received_.emplace_back(conn, parsed ? std::move(*parsed) : Json(text));
        keep_newest(received_, record_limit_);
        cv_.notify_all();
      });
  // The library listens with a backlog of 5; a second listen() on the bound
  // socket raises it, so that bursts of clients are not held in SYN retries.
  auto fd_seen = std::make_shared<int>(-1);
  // Setting this callback replaces the library's default one, so SO_REUSEADDR has to be set here.
  // The descriptor is held through a shared_ptr because the server keeps the callback after the
  // constructor returns.
  server_->set_socket_options([fd_seen](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    *fd_seen = sock;
  });
  // Each pattern matches every path, so the choice by path is made in handle(). Methods without a
  // route, such as DELETE, never reach it and are not recorded.
  auto route = [this](const std::string& method) {
    return [this, method](const httplib::Request& req, httplib::Response& res) { handle(method, req.path, &req, &res); };
  };
  server_->Post(".*", route("POST"));
  server_->Put(".*", route("PUT"));
  server_->Get(".*", route("GET"));
  runner_ = std::make_unique<LoopbackHttpServer>(*server_, "fake DingTalk");
  port_ = runner_->port();
  // This must follow the runner's construction, since the descriptor stays -1 until the server has
  // created its socket.
  if (*fd_seen >= 0) ::listen(*fd_seen, 1024);
}

FakeDingTalk::~FakeDingTalk() {
  {
    std::lock_guard g(mu_);
    cv_.notify_all();
  }
  // The HTTP side goes first: its handlers use stream_ through ws_endpoint(), so the stream has to
  // outlive them.
  runner_.reset();
  stream_.reset();
}

std::string FakeDingTalk::api_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string FakeDingTalk::ws_endpoint() const { return "ws://127.0.0.1:" + std::to_string(stream_->port()) + "/connect"; }

void FakeDingTalk::hand_out_endpoint(std::string endpoint) {
  std::lock_guard g(mu_);
  handed_out_endpoint_ = std::move(endpoint);
}

// Adding a client_id again replaces its secret.
void FakeDingTalk::add_app(std::string client_id, std::string client_secret) {
  std::lock_guard g(mu_);
  apps_[std::move(client_id)] = std::move(client_secret);
}

void FakeDingTalk::push(std::string_view path, DingTalkReply reply) {
  std::lock_guard g(mu_);
  scripted_[std::string(path)].push_back(std::move(reply));
}

// Changes only the expireIn value of later token replies. No issue time is stored with a token, so
// the fake goes on accepting it until revoke_tokens() is called.
void FakeDingTalk::set_token_lifetime(std::chrono::seconds s) {
  std::lock_guard g(mu_);
  token_lifetime_ = s;
}

void FakeDingTalk::revoke_tokens() {
  std::lock_guard g(mu_);
  tokens_.clear();
}

void FakeDingTalk::set_card_outcome(bool success, bool delivered) {
  std::lock_guard g(mu_);
  card_success_ = success;
  card_delivered_ = delivered;
}

void FakeDingTalk::set_webhook_errcode(int errcode) {
  std::lock_guard g(mu_);
  webhook_errcode_ = errcode;
}

// Call with mu_ held. A reply is removed as it is taken, so each queued one answers a single
// request; nullopt lets handle() go on to the rule and the built-in answer.
std::optional<DingTalkReply> FakeDingTalk::take_scripted(const std::string& path) {
  auto it = scripted_.find(path);
  if (it == scripted_.end() || it->second.empty()) return std::nullopt;
  DingTalkReply r = std::move(it->second.front());
  it->second.pop_front();
  return r;
}

bool FakeDingTalk::token_ok_locked(const std::string& token) const { return tokens_.count(token) > 0; }

void FakeDingTalk::handle(const std::string& method, const std::string& path, const void* req_p, void* res_p) {
  const auto& req = *static_cast<const httplib::Request*>(req_p);
  auto& res = *static_cast<httplib::Response*>(res_p);
  DingTalkRequest rec;
  rec.method = method;
  rec.path = path;
  // The query is rebuilt from the parsed parameters, so it holds decoded values in key order and
  // can differ from the text the client sent.
  for (const auto& [k, v] : req.params) rec.query += (rec.query.empty() ? "" : "&") + k + "=" + v;
  rec.body = req.body;
  rec.headers = {req.headers.begin(), req.headers.end()};
  rec.at = std::chrono::steady_clock::now();
  const Json body = rec.json();

  std::optional<DingTalkReply> reply;
  std::function<void(const DingTalkRequest&)> observer;
  {
    // Recording, choosing the reply and changing state share one lock. A test woken by wait_for()
    // gets the mutex only after this block, so it also sees what the request changed, though the
    // client may not have its response yet.
    std::lock_guard g(mu_);
    // Copied so that it can be called after the lock is released, even if on_request() replaces it
    // meanwhile.
    observer = observer_;
    requests_.push_back(rec);
    keep_newest(requests_, record_limit_);
    cv_.notify_all();
    // A queued or rule reply bypasses all the built-in handling below. A scripted 200 for kToken,
    // for example, does not add its token to tokens_, so a card call using that token gets 401.
    reply = take_scripted(path);
    if (!reply)
      if (auto rule = rules_.find(path); rule != rules_.end() && rule->second) reply = rule->second(rec);
    if (!reply) {
      auto refuse = [](int status, const char* code, const char* message) {
        return DingTalkReply::json(
            Json::object({{"requestid", "fake"}, {"code", code}, {"message", message}}), status);
      };
      const std::string token = rec.header("x-acs-dingtalk-access-token");
      if (path == kOpen && method == "POST") {
        const auto app = apps_.find(text_member(body, "clientId"));
        if (app == apps_.end() || app->second != text_member(body, "clientSecret")) {
          reply = refuse(401, "authFailed", "鉴权失败");
        } else {
          // The number comes from the size of tickets_issued_, so that list must never be trimmed
          // or numbers would repeat. The first ticket on port 40123 is "ticket-1-40123"; the port
          // keeps tickets of fakes running side by side distinct.
          const std::string ticket = new_id("ticket-", tickets_issued_.size() + 1) + "-" + std::to_string(port_);
          tickets_issued_.push_back(ticket);
          tickets_open_.insert(ticket);
          // ws_endpoint() takes no lock, which is what allows calling it here.
          const std::string endpoint = handed_out_endpoint_.empty() ? ws_endpoint() : handed_out_endpoint_;
          reply = DingTalkReply::json(Json::object({{"endpoint", endpoint}, {"ticket", ticket}}));
        }
      } else if (path == kToken && method == "POST") {
        const auto app = apps_.find(text_member(body, "appKey"));
        if (app == apps_.end() || app->second != text_member(body, "appSecret")) {
          reply = refuse(400, "invalidClientIdOrSecret", "无效的clientId或者clientSecret");
        } else {
          const std::string t = new_id("tok-", next_token_++);
          tokens_.insert(t);
          reply = DingTalkReply::json(Json::object({{"accessToken", t}, {"expireIn", token_lifetime_.count()}}));
        }
      } else if (path == kCardCreate || path == kCardUpdate || path == kCardStreaming) {
        if (!token_ok_locked(token)) {
          reply = refuse(401, "InvalidAuthentication", "不合法的access_token");
        } else if (path == kCardCreate) {
          // A card is stored only if both flags are set. With success true and delivered false,
          // the answer reports success with a failed delivery result, and later updates for that
          // outTrackId find no card.
          if (card_success_ && card_delivered_) {
            DingTalkCard card;
            card.out_track_id = text_member(body, "outTrackId");
            card.open_space_id = text_member(body, "openSpaceId");
            cards_.push_back(std::move(card));
            // Has to come after the push_back, because it finds the card through cards_.
            take_card_params(body);
          }
          Json result = Json::object();
          result["outTrackId"] = text_member(body, "outTrackId");
          result["deliverResults"] = Json::array({Json::object({{"spaceType", "IM_ROBOT"},
                                                                {"spaceId", text_member(body, "openSpaceId")},
                                                                {"success", card_delivered_},
                                                                {"errorMsg", card_delivered_ ? "" : "no permission"},
                                                                {"carrierId", "carrier-1"}})});
          reply = DingTalkReply::json(Json::object({{"success", card_success_}, {"result", std::move(result)}}));
        } else {
          // The answer is success even when no card matches or the body sets nothing; tests see
          // the effect through cards().
          if (path == kCardUpdate) take_card_params(body);
          else take_card_stream(body);
          reply = DingTalkReply::json(Json::object({{"success", true}, {"result", true}}));
        }
      } else if (path == kWebhook && method == "POST") {
        const std::string conversation = req.get_param_value("session");
        const Json* text = json::find(body, "text");
        // The text is recorded whatever webhook_errcode_ is, so replies() also includes texts the
        // client was told had failed. A body without text content adds an empty string and still
        // counts.
        replies_[conversation].push_back(text != nullptr ? text_member(*text, "content") : std::string());
        keep_newest(replies_[conversation], record_limit_);
        cv_.notify_all();
        reply = DingTalkReply::json(Json::object({{"errcode", webhook_errcode_}, {"errmsg", webhook_errcode_ ? "bad" : "ok"}}));
      } else {
        // Also reached by a known path with the wrong method, such as a GET of kOpen.
        reply = refuse(404, "notFound", "no such path");
      }
    }
  }
  // Every branch above has set a reply by now. The observer and the delay run without the lock, so
  // the observer may call the fake and a slow reply does not block other requests.
  if (observer) observer(rec);
  if (reply->delay.count() > 0) std::this_thread::sleep_for(reply->delay);
  res.status = reply->status;
  res.set_content(reply->body, "application/json;charset=utf-8");
}

// Call with mu_ held, and do not keep the pointer: it points into cards_, and a later push_back
// may move the elements. The earliest card with the id is returned, or null if there is none.
DingTalkCard* FakeDingTalk::card_locked(const Json& body) {
  const std::string track = text_member(body, "outTrackId");
  for (auto& c : cards_)
    if (c.out_track_id == track) return &c;
  return nullptr;
}

// Updates are partial: only string parameters that are present overwrite the card. An update with
// just flowStatus "3" leaves the content as it was.
void FakeDingTalk::take_card_params(const Json& body) {
  DingTalkCard* card = card_locked(body);
  const Json* data = json::find(body, "cardData");
  const Json* params = data != nullptr ? json::find(*data, "cardParamMap") : nullptr;
  if (card == nullptr || params == nullptr) return;
  if (const Json* v = json::find(*params, "msgContent"); v != nullptr && v->is_string())
    card->content = v->get<std::string>();
  if (const Json* v = json::find(*params, "flowStatus"); v != nullptr && v->is_string())
    card->flow_status = v->get<std::string>();
}

// Content replaces the old text unless isFull is the boolean false, which appends. With "Hel"
// stored, "lo" and isFull false give "Hello"; without isFull the card holds just "lo". Keys other
// than msgContent are ignored.
void FakeDingTalk::take_card_stream(const Json& body) {
  DingTalkCard* card = card_locked(body);
  if (card == nullptr || text_member(body, "key") != "msgContent") return;
  const Json* full = json::find(body, "isFull");
  const std::string content = text_member(body, "content");
  if (full != nullptr && full->is_boolean() && !full->get<bool>()) card->content += content;
  else card->content = content;
}

// Keeps one rule per path, the latest. An empty function switches the rule off, since handle()
// tests it before calling.
void FakeDingTalk::answer_when(std::string_view path, ReplyRule rule) {
  std::lock_guard g(mu_);
  rules_[std::string(path)] = std::move(rule);
}

std::vector<DingTalkCard> FakeDingTalk::cards() const {
  std::lock_guard g(mu_);
  return cards_;
}

// Nothing is trimmed at once; each list shrinks when its next entry is added.
void FakeDingTalk::set_record_limit(std::size_t n) {
  std::lock_guard g(mu_);
  record_limit_ = n;
}

void FakeDingTalk::on_request(std::function<void(const DingTalkRequest&)> observer) {
  std::lock_guard g(mu_);
  observer_ = std::move(observer);
}

std::vector<DingTalkRequest> FakeDingTalk::requests(std::string_view path) const {
  std::lock_guard g(mu_);
  std::vector<DingTalkRequest> out;
  for (const auto& r : requests_)
    if (path.empty() || r.path == path) out.push_back(r);
  return out;
}

// Counts the records still kept, so with a record limit set the result never exceeds that limit.
std::size_t FakeDingTalk::count(std::string_view path) const {
  std::lock_guard g(mu_);
  return static_cast<std::size_t>(
      std::count_if(requests_.begin(), requests_.end(), [&](const auto& r) { return r.path == path; }));
}

// The condition is tested before waiting, so requests that already arrived count. Only kept
// records are counted, so n must not exceed a nonzero record limit.
bool FakeDingTalk::wait_for(std::string_view path, std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock g(mu_);
  return cv_.wait_for(g, limit, [&] {
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                  [&](const auto& r) { return r.path == path; })) >= n;
  });
}

// The id goes into the query unescaped and handle() reads it back from the session parameter, so
// use ids free of characters such as & or spaces.
std::string FakeDingTalk::session_webhook(std::string_view conversation) const {
  return api_url() + std::string(kWebhook) + "?session=" + std::string(conversation);
}

std::vector<std::string> FakeDingTalk::replies(std::string_view conversation) const {
  std::lock_guard g(mu_);
  // find() rather than operator[], so that asking about an unknown conversation adds no entry.
  const auto it = replies_.find(conversation);
  return it == replies_.end() ? std::vector<std::string>{} : it->second;
}

bool FakeDingTalk::wait_for_replies(std::string_view conversation, std::size_t n,
                                    std::chrono::milliseconds limit) const {
  std::unique_lock g(mu_);
  return cv_.wait_for(g, limit, [&] {
    const auto it = replies_.find(conversation);
    return it != replies_.end() && it->second.size() >= n;
  });
}

std::vector<std::string> FakeDingTalk::tickets_issued() const {
  std::lock_guard g(mu_);
  return tickets_issued_;
}

std::vector<std::string> FakeDingTalk::tickets_used() const {
  std::lock_guard g(mu_);
  return tickets_used_;
}

std::size_t FakeDingTalk::open_connections() const { return stream_->open_connections(); }
std::size_t FakeDingTalk::accepted_connections() const { return stream_->accepted_connections(); }
std::vector<int> FakeDingTalk::client_close_codes() const { return stream_->client_close_codes(); }

// The count lives in the stream rather than under mu_, so it is polled every 2 ms. It is checked
// before the deadline, so a zero limit still succeeds if enough connections exist.
bool FakeDingTalk::wait_for_connections(std::size_t accepted, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (stream_->accepted_connections() < accepted) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The id is made first because data may need it, as in ping(). The lock covers only the counter
// and is released before data runs and the frame is sent.
std::string FakeDingTalk::send_frame(std::string type, std::string topic,
                                     const std::function<std::string(const std::string&)>& data,
                                     std::optional<std::size_t> conn) {
  std::string id;
  {
    std::lock_guard g(mu_);
    id = new_id("msg-", next_message_++);
  }
  Json headers = Json::object();
  headers["appId"] = "fake-app";
  headers["connectionId"] = "fake-conn";
  headers["contentType"] = "application/json";
  headers["messageId"] = id;
  headers["time"] = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
  headers["topic"] = std::move(topic);
  Json frame = Json::object();
  frame["specVersion"] = "1.0";
  frame["type"] = std::move(type);
  frame["headers"] = std::move(headers);
  // The payload is a string inside the frame, not a nested object, so a client has to parse it a
  // second time. For a ping with id msg-1 it is the text {"opaque":"msg-1"}.
  frame["data"] = data(id);
  stream_->send(json::dump_compact(frame), conn);
  return id;
}

// The returned id is the frame's messageId, the one to pass to wait_for_ack(). It is unrelated to
// any msgId inside data.
std::string FakeDingTalk::push_callback(const Json& data, std::optional<std::size_t> conn) {
  const std::string text = json::dump_compact(data);
  return send_frame("CALLBACK", "/v1.0/im/bot/messages/get", [&](const std::string&) { return text; }, conn);
}

std::string FakeDingTalk::ping(std::optional<std::size_t> conn) {
  // The opaque value is the frame's own id, so tests can check the echo.
  return send_frame(
      "SYSTEM", "ping", [](const std::string& id) { return json::dump_compact(Json::object({{"opaque", id}})); },
      conn);
}

// Only sends the notice; ending the connection takes a separate close_connection() or
// drop_connection().
std::string FakeDingTalk::disconnect_notice(std::optional<std::size_t> conn) {
  return send_frame(
      "SYSTEM", "disconnect",
      [](const std::string&) { return json::dump_compact(Json::object({{"reason", "persistent connection is timeout"}})); },
      conn);
}

void FakeDingTalk::push_raw(std::string text, std::optional<std::size_t> conn) { stream_->send(std::move(text), conn); }

void FakeDingTalk::close_connection(std::optional<std::size_t> conn) { stream_->close(conn); }
void FakeDingTalk::drop_connection(std::optional<std::size_t> conn) { stream_->drop(conn); }

std::vector<std::pair<std::size_t, Json>> FakeDingTalk::received() const {
  std::lock_guard g(mu_);
  return received_;
}

// Any received frame whose headers carry this messageId matches, and the earliest is returned. A
// frame already dropped by the record limit is not found.
std::optional<Json> FakeDingTalk::ack_of(std::string_view message_id) const {
  std::lock_guard g(mu_);
  for (const auto& [conn, frame] : received_) {
    const Json* h = json::find(frame, "headers");
    if (h != nullptr && text_member(*h, "messageId") == message_id) return frame;
  }
  return std::nullopt;
}

// Repeats the search of ack_of() instead of calling it, because mu_ is already held here.
std::optional<Json> FakeDingTalk::wait_for_ack(std::string_view message_id, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock g(mu_);
  for (;;) {
    for (const auto& [conn, frame] : received_) {
      const Json* h = json::find(frame, "headers");
      if (h != nullptr && text_member(*h, "messageId") == message_id) return frame;
    }
    // The deadline is fixed before the loop, so wakeups for unrelated requests or frames do not
    // extend the total wait.
    if (cv_.wait_until(g, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

Json FakeDingTalk::text_message(const FakeDingTalk& dt, std::string_view conversation, std::string_view staff_id,
                                std::string_view text, bool group) {
  Json m = Json::object();
  m["conversationId"] = conversation;
  m["conversationType"] = group ? "2" : "1";
  // Built from the conversation and sender only: "conv-1" and "staff-1" give "msg-conv-1-staff-1"
  // for every text. Change the field in the returned object when a test needs distinct ids.
  m["msgId"] = "msg-" + std::string(conversation) + "-" + std::string(staff_id);
  m["msgtype"] = "text";
  m["createAt"] = 1765792800000LL;
  m["senderId"] = "$:LWCP_v1:$sender";
  m["senderNick"] = "Tester";
  m["senderStaffId"] = staff_id;
  m["robotCode"] = "robot";
  m["isInAtList"] = group;
  m["sessionWebhook"] = dt.session_webhook(conversation);
  // Both times are constants, 5400000 apart, and do not follow the clock.
  m["sessionWebhookExpiredTime"] = 1765798200000LL;
  m["text"] = Json::object({{"content", text}});
  return m;
}

}  // namespace ovra::test
