// A scriptable stand-in for the Feishu open platform on 127.0.0.1 (plain
// http:// and ws://, or TLS with a test certificate), for tests and
// benchmarks of the Feishu client and channel. Point FEISHU_DOMAIN (or the
// client's `domain` option) at domain().
//
// HTTP side: the tenant token endpoint (checks app id and secret, issues
// "t-..." tokens), the five REST operations (check the bearer token like
// Feishu: 99991661 without one, 99991663 for an unknown or expired one;
// card sequences must increase: 300317; Feishu's size limits and the card
// streaming lifetime, see Options), each recording method, path,
// query, headers and body and answering with scripted code/msg per operation
// and per call, and endpoint discovery (checks AppID/AppSecret, returns a
// ws:// URL with service_id and a one-time ticket, optionally a ClientConfig).
//
// WebSocket side: accepts clients that bring a fresh ticket, answers pings
// with pongs (optionally carrying a ClientConfig), pushes events whole or
// split into fragments in any order (cut at any byte, also inside a UTF-8
// character), records acknowledgements, drops or closes connections and
// refuses handshakes with the Handshake-* header fields.
//
// Everything runs on the server's own threads; every member may be called
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channels/feishu/client/frame.hpp"
#include "common/json.hpp"
#include "tests/support/ws_server.hpp"

namespace ovra::test {

enum class FeishuOp {
  token,                 // POST /open-apis/auth/v3/tenant_access_token/internal
  create_message,        // POST /open-apis/im/v1/messages?receive_id_type=...
  reply_message,         // POST /open-apis/im/v1/messages/{message_id}/reply
  create_card,           // POST /open-apis/cardkit/v1/cards
  card_element_content,  // PUT  /open-apis/cardkit/v1/cards/{card_id}/elements/{element_id}/content
  card_settings,         // PATCH /open-apis/cardkit/v1/cards/{card_id}/settings
  discovery,             // POST /callback/ws/endpoint
};

// A scripted answer. Without a script every operation succeeds the way
// Feishu does (with its own data: message_id, card_id, token, URL...).
struct FeishuAnswer {
  long long code = 0;
  std::string msg = "success";
  int http_status = 200;
  std::optional<Json> data;  // replaces the generated data when set
  std::chrono::milliseconds delay{0};
  std::optional<std::string> raw_body;  // sent as is instead of JSON
  std::map<std::string, std::string> headers;  // extra response header fields

  // A rate-limit answer as Feishu gives it: HTTP 429, code 99991400 (or
  // 230020 for a chat) and x-ogw-ratelimit-reset with the seconds to wait.
  static FeishuAnswer rate_limited(int reset_seconds, long long code = 99991400, int http_status = 429) {
    FeishuAnswer a = error(code, code == 230020 ? "The message sending frequency exceeds the limit."
                                                : "request trigger frequency limit",
                           http_status);
    a.headers["x-ogw-ratelimit-reset"] = std::to_string(reset_seconds);
    return a;
  }

  static FeishuAnswer ok() { return {}; }
  static FeishuAnswer error(long long code, std::string msg, int http_status = 400) {
    FeishuAnswer a;
    a.code = code;
    a.msg = std::move(msg);
    a.http_status = http_status;
    return a;
  }
  static FeishuAnswer raw(int http_status, std::string body) {
    FeishuAnswer a;
    a.http_status = http_status;
    a.raw_body = std::move(body);
    return a;
  }
};

// A card as the fake keeps it: its markdown element's text and whether it
// is still in streaming mode.
struct FeishuCardState {
  std::string card_id;
  std::string content;       // the element "md_stream_main" (or the first one)
  bool streaming = false;    // on until closed or timed out
  bool closed = false;       // closed by a settings update
  bool timed_out = false;    // streaming ended by the lifetime
};

struct FeishuRequest {
  FeishuOp op{};
  std::string method;
  std::string path;   // without the query
  std::string query;  // "" or "a=b&c=d"
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  Json json;  // the body parsed (null when it is no JSON)
};

// A frame the fake received, with when it arrived.
struct FeishuFrameSeen {
  ovra::feishu::Frame frame;
  std::chrono::steady_clock::time_point at;
  LoopbackWsServer::ConnId conn = 0;
};

class FakeFeishuServer {
 public:
  struct Options {
    std::string app_id = "cli_a1b2c3d4e5f60718";
    std::string app_secret = "fake-app-secret";
    int token_expire = 7200;  // seconds, as Feishu states it
    std::int32_t service_id = 110271;
    // data.ClientConfig of discovery answers (Feishu always sends one; the
    // official SDKs fail without it). Null leaves it out, for tests that want
    // the client's own settings to hold.
    Json discovery_client_config = Json{
        {"ReconnectCount", -1}, {"ReconnectInterval", 120}, {"ReconnectNonce", 30}, {"PingInterval", 120}};
    // Feishu's limits, enforced on the REST side (tests shorten them). A
    // card above card_max_bytes is refused with 200860, one with more
    // Markdown tables than card_max_tables with 11310; a text message whose
    // content is above text_max_bytes with 230025. Writes to a card in
    // streaming mode more than streaming_lifetime after it was created get
    // 200850 once, then 300309.
    std::size_t card_max_bytes = 30 * 1024;
    std::size_t card_max_tables = 5;
    std::size_t text_max_bytes = 150 * 1024;
    std::chrono::milliseconds streaming_lifetime{600000};
    // Non-zero: at most this many writes (content and settings updates) to
    // one card within any second; one more gets HTTP 429, code 99991400
    // and x-ogw-ratelimit-reset 1, and changes nothing. Feishu's
    // documented 10 per second, off by default.
    int card_writes_per_second = 0;
    bool tls = false;  // https:// and wss:// with this certificate
    std::string cert_pem;
    std::string key_pem;
  };

  FakeFeishuServer();
  explicit FakeFeishuServer(Options options);
  ~FakeFeishuServer();
  FakeFeishuServer(const FakeFeishuServer&) = delete;
  FakeFeishuServer& operator=(const FakeFeishuServer&) = delete;

  // "http://127.0.0.1:{port}" (https with tls): the value for FEISHU_DOMAIN.
  std::string domain() const;
  const Options& options() const;

  // --- HTTP side
  // Answers for the next calls of `op`, in order; afterwards the default.
  void script(FeishuOp op, std::vector<FeishuAnswer> answers);
  void set_default(FeishuOp op, FeishuAnswer answer);
  // A rule asked about every call of `op` before the scripts: an answer it
  // gives is sent instead of the fake's own, and the call changes nothing
  // (a refused card update leaves the card as it was). For refusing one
  // particular call, such as the update carrying an answer's final text.
  // Called with the fake's lock held: it must not call the fake.
  using AnswerRule = std::function<std::optional<FeishuAnswer>(const FeishuRequest&)>;
  void answer_when(FeishuOp op, AnswerRule rule);
  void clear_scripts();
  // Every token issued so far becomes invalid (calls with it get 99991663).
  void expire_tokens();
  std::vector<std::string> issued_tokens() const;
  // Keeps only the newest `n` recorded requests, pings and acks (0, the
  // default: all). For a fake that runs for days.
  void set_record_limit(std::size_t n);
  // Called with every HTTP request as it arrives (after it is recorded,
  // before it is answered), on a server thread, with no lock held. Set it
  // before clients connect.
  void on_request(std::function<void(const FeishuRequest&)> observer);
  // Every card created so far, in order of creation.
  std::vector<FeishuCardState> cards() const;
  // What a chat shows, in order: every message the fake took into it
  // (created in it, or a reply to one of its messages, the pushed events'
  // messages included), a text as its text, a card as what it holds now.
  struct Shown {
    std::string text;     // a card's Markdown as it is
    std::string card_id;  // "" for a text message
  };
  std::vector<Shown> conversation(const std::string& chat_id) const;
  // Changes Options::streaming_lifetime for the cards created from now on.
  void set_streaming_lifetime(std::chrono::milliseconds lifetime);
  std::vector<FeishuRequest> requests() const;
  std::vector<FeishuRequest> requests(FeishuOp op) const;
  int count(FeishuOp op) const;
  void clear_requests();

  // --- WebSocket side
  // Refuse upgrades with HTTP `status` and Handshake-Status/-Msg/-Autherrcode
  // fields (an empty auth code leaves that field out); nullopt accepts again.
  struct Refusal {
    int status = 514;
    std::string auth_code;
    std::string msg = "auth failed";
  };
  void refuse_handshakes(std::optional<Refusal> refusal);
  // ClientConfig carried by pongs (initially the discovery one); null sends
  // pongs without payload.
  void set_pong_config(Json client_config);
  void set_answer_pings(bool on);
  // The "scheme://host:port" that later discovery answers hand out instead
  // of this server's own, e.g. a proxy's in front of it; the path and the
  // ticket stay the fake's. "" goes back to our own.
  void hand_out_ws_address(std::string address);
  // This server's own WebSocket address, "ws://127.0.0.1:<port>".
  std::string ws_address() const;

  int handshakes() const;  // accepted upgrades
  int open_connections() const;
  // The codes of the close frames clients sent, in order.
  std::vector<int> client_close_codes() const;
  std::vector<LoopbackWsServer::ConnId> connections() const;
  std::vector<FeishuFrameSeen> pings() const;
  std::vector<FeishuFrameSeen> acks() const;
  // Called on the server thread for every ack as it arrives.
  void on_ack(std::function<void(const FeishuFrameSeen&)> listener);

  // Sends `event` (compact JSON, non-ASCII unescaped) to the newest open
  // connection, cut into `parts` fragments of about equal byte length (1: not
  // split), sent in `order` of seq (empty: ascending; seqs may repeat or be
  // left out). Returns the transport message_id, "" when no connection is open.
  std::string push_event(const Json& event, int parts = 1, std::vector<int> order = {});
  // One frame as given (encoded), or raw bytes, to the newest connection.
  bool push_frame(const ovra::feishu::Frame& frame);
  bool push_raw(const std::string& bytes, bool binary = true);
  // The data frame of one fragment, headers as Feishu sends them.
  ovra::feishu::Frame event_fragment(const std::string& message_id, int sum, int seq, std::string payload);

  int close_connections(int code = 1000, const std::string& reason = "");
  int drop_connections();
  LoopbackWsServer& ws();

  // An im.message.receive_v1 envelope (schema 2.0) for a text message.
  static Json message_event(const std::string& text, const std::string& chat_id = "oc_fake_chat",
                            const std::string& message_id = "om_fake_message");

  // Polls `cond` until it holds or `limit` passes.
  static bool wait_until(const std::function<bool()>& cond,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovra::test
