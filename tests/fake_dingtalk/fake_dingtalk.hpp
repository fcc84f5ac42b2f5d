// A fake DingTalk on 127.0.0.1 for tests and benchmarks: the OpenAPI over
// HTTP (the stream open call, the access token, the AI card calls and the
// session webhooks) and the stream-mode WebSocket on a port of its own.
//
//   FakeDingTalk dt;
//   dt.add_app("cid", "secret");
//   ... point the channel at dt.api_url() (DINGTALK_API_URL) ...
//   dt.wait_for_connections(1);
//   const std::string id = dt.push_callback(FakeDingTalk::text_message(dt, "conv-1", "staff-1", "hi"));
//   dt.wait_for_ack(id);
//   dt.replies("conv-1");  // texts posted to that conversation's webhook
//
// The open call hands out a fresh ticket (valid for one connection) and the
// WebSocket endpoint; the stream side accepts only unused tickets. Every
// HTTP request and every frame a client sends is recorded on arrival.
// Replies can be scripted per path: queued replies are taken in order, then
// the fake answers on its own (checking credentials and tokens).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace httplib { class Server; }

namespace ovra::test {

class LoopbackHttpServer;

struct DingTalkReply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
  static DingTalkReply json(const Json& value, int status = 200);
  static DingTalkReply raw(std::string body, int status = 200);
  // DingTalk's refusal for rate: HTTP 403 with the code of the per-app and
  // API limit.
  static DingTalkReply qps_limited();
};

// An AI card as the fake keeps it: its parameters after every update the
// fake took (`msgContent` is what the user sees, `flowStatus` "3" once
// finished).
struct DingTalkCard {
  std::string out_track_id;
  std::string open_space_id;  // where it was delivered
  std::string content;        // msgContent
  std::string flow_status;
};

struct DingTalkRequest {
  std::string method;
  std::string path;
  std::string query;
  std::string body;
  std::multimap<std::string, std::string> headers;
  std::chrono::steady_clock::time_point at;  // arrival

  std::string header(std::string_view name) const;  // case-insensitive; "" when absent
  Json json() const;                                 // null when the body is not JSON
};

class FakeDingTalk {
 public:
  static constexpr std::string_view kOpen = "/v1.0/gateway/connections/open";
  static constexpr std::string_view kToken = "/v1.0/oauth2/accessToken";
  static constexpr std::string_view kCardCreate = "/v1.0/card/instances/createAndDeliver";
  static constexpr std::string_view kCardUpdate = "/v1.0/card/instances";
  static constexpr std::string_view kCardStreaming = "/v1.0/card/streaming";
  static constexpr std::string_view kWebhook = "/robot/sendBySession";

  FakeDingTalk();
  ~FakeDingTalk();
  FakeDingTalk(const FakeDingTalk&) = delete;
  FakeDingTalk& operator=(const FakeDingTalk&) = delete;

  // "http://127.0.0.1:<port>", no trailing "/".
  std::string api_url() const;
  // "ws://127.0.0.1:<port>/connect": the endpoint the open call hands out.
  std::string ws_endpoint() const;
  // The endpoint later open calls hand out instead of ws_endpoint(), e.g. a
  // proxy's in front of it ("ws://127.0.0.1:<port>/connect"); "" goes back
  // to ws_endpoint().
  void hand_out_endpoint(std::string endpoint);

  // Credentials the open and token calls accept.
  void add_app(std::string client_id, std::string client_secret);
  // Queues a reply for one of the paths above (the webhook: kWebhook).
  void push(std::string_view path, DingTalkReply reply);
  // A rule asked about every request of `path` after the queued replies:
  // a reply it gives is sent instead of the fake's own, and the request
  // changes nothing (a refused card update leaves the card as it was). For
  // refusing one particular call, such as a card's finish. Called with the
  // fake's lock held: it must not call the fake.
  using ReplyRule = std::function<std::optional<DingTalkReply>(const DingTalkRequest&)>;
  void answer_when(std::string_view path, ReplyRule rule);
  // Every AI card created so far, in order.
  std::vector<DingTalkCard> cards() const;
  // Lifetime of the tokens handed out (default 7200 s).
  void set_token_lifetime(std::chrono::seconds s);
  // Every token handed out so far is refused from now on (401).
  void revoke_tokens();
  // What createAndDeliver answers: `success` and one delivery result.
  void set_card_outcome(bool success, bool delivered);

  // Keeps only the newest `n` recorded requests, received frames and
  // webhook texts per conversation (0, the default: all). For a fake that
  // runs for days.
  void set_record_limit(std::size_t n);
  // Called with every HTTP request as it arrives, on the server's worker
  // thread, with no lock held. Set it before clients connect.
  void on_request(std::function<void(const DingTalkRequest&)> observer);

  std::vector<DingTalkRequest> requests(std::string_view path = "") const;
  std::size_t count(std::string_view path) const;
  bool wait_for(std::string_view path, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // The session webhook of a conversation.
  std::string session_webhook(std::string_view conversation) const;
  // Texts posted to a conversation's webhook, in order.
  std::vector<std::string> replies(std::string_view conversation) const;
  bool wait_for_replies(std::string_view conversation, std::size_t n,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The errcode the webhook answers with (0: ok).
  void set_webhook_errcode(int errcode);

  // ---- the stream side ----
  // Tickets handed out, and those a connection was opened with, in order.
  std::vector<std::string> tickets_issued() const;
  std::vector<std::string> tickets_used() const;
  // Connections currently open, and ever accepted.
  std::size_t open_connections() const;
  std::size_t accepted_connections() const;
  bool wait_for_connections(std::size_t accepted, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Frames sent to the newest open connection (or `conn`, an index into the
  // accepted ones); each returns the frame's messageId.
  std::string push_callback(const Json& data, std::optional<std::size_t> conn = std::nullopt);
  std::string ping(std::optional<std::size_t> conn = std::nullopt);
  std::string disconnect_notice(std::optional<std::size_t> conn = std::nullopt);
  // Any text as one frame, sent as is (for frames a client must survive).
  void push_raw(std::string text, std::optional<std::size_t> conn = std::nullopt);
  // Ends a connection: a close frame, or the TCP connection cut.
  void close_connection(std::optional<std::size_t> conn = std::nullopt);
  void drop_connection(std::optional<std::size_t> conn = std::nullopt);
  // The codes of the close frames clients sent, in order.
  std::vector<int> client_close_codes() const;
  // Every frame the clients sent, parsed, with the index of its connection.
  std::vector<std::pair<std::size_t, Json>> received() const;
  // The acknowledgement of `message_id`, once it arrives.
  std::optional<Json> wait_for_ack(std::string_view message_id,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  std::optional<Json> ack_of(std::string_view message_id) const;

  // A chatbot callback's data: text message, 1:1 ("1") or group ("2").
  static Json text_message(const FakeDingTalk& dt, std::string_view conversation, std::string_view staff_id,
                           std::string_view text, bool group = false);

 private:
  struct Stream;
  void handle(const std::string& method, const std::string& path, const void* req, void* res);
  std::optional<DingTalkReply> take_scripted(const std::string& path);
  std::string send_frame(std::string type, std::string topic,
                         const std::function<std::string(const std::string& id)>& data,
                         std::optional<std::size_t> conn);
  bool token_ok_locked(const std::string& token) const;
  // The card a card call names, and what the call sets (with `mu_` held).
  DingTalkCard* card_locked(const Json& body);
  void take_card_params(const Json& body);
  void take_card_stream(const Json& body);

  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<LoopbackHttpServer> runner_;
  std::unique_ptr<Stream> stream_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::string> apps_;
  std::map<std::string, std::deque<DingTalkReply>, std::less<>> scripted_;
  std::map<std::string, ReplyRule, std::less<>> rules_;
  std::vector<DingTalkCard> cards_;
  std::vector<DingTalkRequest> requests_;
  std::map<std::string, std::vector<std::string>, std::less<>> replies_;
  std::set<std::string> tokens_;
  std::uint64_t next_token_ = 1;
  std::chrono::seconds token_lifetime_{7200};
  bool card_success_ = true;
  bool card_delivered_ = true;
  int webhook_errcode_ = 0;
  std::vector<std::string> tickets_issued_;
  std::vector<std::string> tickets_used_;
  std::vector<std::pair<std::size_t, Json>> received_;
  std::set<std::string> tickets_open_;
  std::uint64_t next_message_ = 1;
  std::size_t record_limit_ = 0;
  std::function<void(const DingTalkRequest&)> observer_;
  std::string handed_out_endpoint_;
};

}  // namespace ovra::test
