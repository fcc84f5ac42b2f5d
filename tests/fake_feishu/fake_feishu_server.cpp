/*
 * Plays the server side of Feishu for tests: cpp-httplib answers the REST calls, and a loopback
 * WebSocket server carries events, acks and pings. A client fetches a tenant token for its REST
 * calls, and asks discovery for a WebSocket URL whose ticket opens one connection; pushed events
 * then go out over the newest connection and the data frames that come back are kept as acks.
 * Message and card calls pass a bearer check, then a rule, a script or a default may set the
 * answer, and otherwise the built-in checks and limits decide. HTTP handlers, WebSocket callbacks
 * and test threads share one state behind a single non-recursive mutex, which is let go before
 * sleeping and before calling observers or ack listeners.
 */
#include "tests/fake_feishu/fake_feishu_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include <httplib.h>

#include "tests/support/http_server.hpp"
#include "tests/support/support.hpp"

namespace ovra::test {

using ovra::feishu::Frame;

namespace {

// The detour through unsigned char matters because std::tolower is undefined for negative values,
// which a plain char can hold for non-ASCII bytes.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Walks the pairs between '&' signs and returns the first match as raw text, without
// percent-decoding. For "a=1&ticket=tk5" and "ticket" the first pair is "a=1", the scan moves on
// to position 4 and returns "tk5". A missing name and an empty value look the same to the caller.
std::string query_param(const std::string& query, const std::string& name) {
  std::size_t pos = 0;
  // `<=` lets an empty query or a trailing '&' through: substr at exactly size() is valid and
  // gives an empty pair, after which the missing '&' ends the loop.
  while (pos <= query.size()) {
    const auto amp = query.find('&', pos);
    const std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    const auto eq = pair.find('=');
    if (eq != std::string::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

// Invalid UTF-8 is replaced instead of making dump() throw, so odd client bytes echoed in an
// answer can't break it. The result is a single line without extra spaces, and card sizes after an
// update are measured on this form.
std::string compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Drops entries from the front, so the oldest go first: 5 entries with a limit of 3 lose the first
// 2. A limit of 0 keeps everything.
template <typename T>
void keep_newest(std::vector<T>& v, std::size_t limit) {
  if (limit > 0 && v.size() > limit) v.erase(v.begin(), v.end() - static_cast<std::ptrdiff_t>(limit));
}

// A header row followed by |---|---| counts as one table, since only the second line consists of
// nothing but delimiter characters.
std::size_t markdown_tables(const std::string& text) {
  // Counts delimiter rows (|---|---|) outside code fences.
  std::size_t n = 0;
  bool fence = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    // A last line without a newline ends at the text's end; pos then becomes size() + 1 and the
    // loop stops.
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    const auto first = line.find_first_not_of(' ');
    if (first != std::string::npos && (line.compare(first, 3, "```") == 0 || line.compare(first, 3, "~~~") == 0)) {
      fence = !fence;
      continue;
    }
    // Both a pipe and a hyphen are needed, so a plain "---" rule or a row of empty cells isn't
    // taken for a delimiter row.
    if (fence || line.find('|') == std::string::npos || line.find('-') == std::string::npos) continue;
    // Colons are allowed for alignment marks such as |:--:|, and \r so that text with CRLF line
    // ends counts the same.
    if (line.find_first_not_of("|-: \t\r") == std::string::npos) ++n;
  }
  return n;
}

}  // namespace

// Holds all state and the request handlers. `mu` guards whatever changes after construction;
// helpers such as next_id, scripted, record, authorised and the card functions don't lock and
// expect the caller to hold it. Member order matters, since destruction runs from the last member
// to the first.
struct FakeFeishuServer::Impl {
  Options options;
  // Holds the certificate files the TLS server is given by path; declared before `http` so that it
  // outlives it.
  std::unique_ptr<TempDir> tls_dir;
  std::unique_ptr<httplib::Server> http;
  // Runs `http` by reference, so it is declared after it and goes away before it.
  std::unique_ptr<LoopbackHttpServer> http_runner;
  // Only borrowed from httplib to change the backlog; -1 until the socket options callback has
  // run.
  int listen_fd = -1;

  mutable std::mutex mu;
  // Answers used once each, front first; `defaults` is consulted only when the queue for the call
  // is empty.
  std::map<FeishuOp, std::deque<FeishuAnswer>> scripts;
  std::map<FeishuOp, FeishuAnswer> defaults;
  std::vector<FeishuRequest> recorded;
  std::vector<std::string> tokens;        // issued, in order
  std::vector<std::string> valid_tokens;  // not expired
  std::vector<int> client_close_codes;    // close frames clients sent
  // The highest sequence number taken per card id, shared by content and settings writes. Ids for
  // which no card was kept get an entry too.
  std::map<std::string, long long> card_sequences;
  struct Card {
    FeishuCardState state;
    Json json;  // the card as created, its element text kept current
    std::chrono::steady_clock::time_point streaming_since;
    std::chrono::milliseconds streaming_lifetime{0};
    std::deque<std::chrono::steady_clock::time_point> writes;  // taken within the last second
  };
  std::map<std::string, Card> card_map;
  // Creation order, which card_map can't give because it sorts by id.
  std::vector<std::string> card_order;
  // Asked before scripts and defaults; a rule that returns nothing passes the call on to them.
  std::map<FeishuOp, AnswerRule> rules;
  std::chrono::milliseconds streaming_lifetime;  // of cards created from now on
  // Messages taken, in order, and the chat of every message id known.
  struct Sent {
    std::string chat_id;
    std::string text;     // a text message's text
    std::string card_id;  // an interactive message's card
  };
  std::vector<Sent> sent;
  std::map<std::string, std::string> chat_of_message;
  std::vector<std::string> tickets;  // issued by discovery and not yet used
  std::string ws_address;            // handed out instead of our own, when set
  // While set, every upgrade is refused, whatever its ticket.
  std::optional<Refusal> refusal;
  Json pong_config;
  bool answer_pings = true;
  std::vector<FeishuFrameSeen> ping_frames, ack_frames;
  std::function<void(const FeishuFrameSeen&)> ack_listener;
  std::function<void(const FeishuRequest&)> request_observer;
  // Applies separately to recorded requests, pings and acks; 0 means no limit.
  std::size_t record_limit = 0;
  std::uint64_t next_seq = 1;
  // Shared by all generated ids, card ids included, so numbers of one kind can have gaps.
  int counter = 0;
  std::mt19937_64 rng{std::random_device{}()};
  // Last: stopped first, while the state its callbacks use still lives.
  LoopbackWsServer wss;

  // Pongs carry the same settings as discovery, as the SDKs expect.
  explicit Impl(Options o)
      : options(std::move(o)),
        streaming_lifetime(options.streaming_lifetime),
        pong_config(options.discovery_client_config),
        wss(ws_options(options)) {}

  // Static because it runs in the initialiser list. It is given the `options` member, not the
  // moved-from argument, which works because `options` is declared, and so initialised, first.
  static LoopbackWsServer::Options ws_options(const Options& o) {
    LoopbackWsServer::Options w;
    w.tls = o.tls;
    w.cert_pem = o.cert_pem;
    w.key_pem = o.key_pem;
    return w;
  }

  // The counter makes ids unique within one fake, and the random tail makes them differ between
  // runs: prefix "om_", counter 7 and tail 42 give "om_7_42".
  std::string next_id(const char* prefix) {
    return prefix + std::to_string(++counter) + "_" + std::to_string(rng() % 1000000);
  }

  // Keeps a message the fake took (called with `mu` held).
  void took_message(FeishuOp op, const FeishuRequest& r, const std::string& parent, const Json& data) {
    // A new message names its chat itself, while a reply inherits the chat of its parent. The
    // parent is known if this fake took it or push_event sent it; otherwise the chat is empty.
    const std::string chat = op == FeishuOp::create_message ? r.json.value("receive_id", "") : chat_of_message[parent];
    chat_of_message[data.value("message_id", "")] = chat;
    Sent m;
    m.chat_id = chat;
    // `content` is JSON inside a JSON string, hence the second parse. With exceptions off, bad
    // text gives a discarded value, is_object() is false, and the message is kept without text or
    // card.
    const Json content = Json::parse(r.json.value("content", ""), nullptr, false);
    if (content.is_object()) {
      if (r.json.value("msg_type", "") == "text" && content.contains("text") && content["text"].is_string())
        m.text = content["text"].get<std::string>();
      // An interactive message refers to its card as {"data": {"card_id": ...}}; the id is kept so
      // that conversation() can look up the card's current text.
      if (content.contains("data") && content["data"].is_object() && content["data"].contains("card_id") &&
          content["data"]["card_id"].is_string())
        m.card_id = content["data"]["card_id"].get<std::string>();
    }
    sent.push_back(std::move(m));
  }

  // The scripted answer for the next call of `op`, if any.
  std::optional<FeishuAnswer> scripted(FeishuOp op) {
    auto& q = scripts[op];
    if (!q.empty()) {
      auto a = std::move(q.front());
      q.pop_front();
      return a;
    }
    // Returned as a copy, so a default serves any number of calls, unlike a queued answer.
    if (auto it = defaults.find(op); it != defaults.end()) return it->second;
    return std::nullopt;
  }

  // Stores one copy and returns another, so the caller's request stays intact when the history is
  // trimmed or cleared.
  FeishuRequest record(FeishuOp op, const httplib::Request& req) {
    FeishuRequest r;
    r.op = op;
    r.method = req.method;
    r.path = req.path;
    const auto q = req.target.find('?');
    r.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    // Header names are case-insensitive in HTTP; storing them in lower case lets authorised() look
    // up "authorization" however the client wrote it.
    for (const auto& [name, value] : req.headers) r.headers[lower(name)] = value;
    r.body = req.body;
    r.json = Json::parse(req.body, nullptr, false);
    // A body that doesn't parse becomes null, so later code can test for an object without knowing
    // about discarded values.
    if (r.json.is_discarded()) r.json = nullptr;
    recorded.push_back(r);
    keep_newest(recorded, record_limit);
    return r;
  }

  // Hands a recorded request to the observer; called with `mu` held, which
  // it releases for the call and takes again.
  void observe(const FeishuRequest& r, std::unique_lock<std::mutex>& lock) {
    // Copied under the lock, because on_request() may replace the member while the call below runs
    // unlocked.
    auto observer = request_observer;
    if (!observer) return;
    // The observer may call this fake's public methods, which lock `mu` themselves; holding it
    // here would deadlock. Other threads can change the state in the meantime, so the caller must
    // not rely on anything read earlier.
    lock.unlock();
    observer(r);
    lock.lock();
  }

  static void send(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json; charset=utf-8");
  }

  // Builds the reply in order of precedence: a raw body replaces everything, then the answer's own
  // data, then the generated data, which is added only for code 0. Call it without `mu`, since the
  // delay would otherwise stall every other call.
  static void answer(httplib::Response& res, const FeishuAnswer& a, Json generated) {
    if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
    for (const auto& [name, value] : a.headers) res.set_header(name, value);
    if (a.raw_body) return send(res, a.http_status, *a.raw_body);
    Json body = {{"code", a.code}, {"msg", a.msg}};
    if (a.data) body["data"] = *a.data;
    else if (a.code == 0) body["data"] = std::move(generated);
    send(res, a.http_status, compact(body));
  }

  // Finds the element whose text the fake tracks: the one with id "md_stream_main", or else the
  // first. The pointer leads into `card`, so it is good only until that JSON is changed or moved.
  static Json* element_of(Json& card) {
    if (!card.is_object() || !card.contains("body") || !card["body"].is_object()) return nullptr;
    Json& els = card["body"]["elements"];
    if (!els.is_array() || els.empty()) return nullptr;
    for (auto& el : els)
      if (el.is_object() && el.value("element_id", "") == "md_stream_main") return &el;
    return els[0].is_object() ? &els[0] : nullptr;
  }

  // The refusal of a card with this JSON text, if any.
  std::optional<std::string> card_refusal(const std::string& card_text) const {
    // Measures the whole card as text in bytes, not just the element; a card of exactly the limit
    // passes.
    if (card_text.size() > options.card_max_bytes)
      return compact({{"code", 200860}, {"msg", "card content size exceeds the limit"}});
    Json parsed = Json::parse(card_text, nullptr, false);
    // Tables are counted in the tracked element only. Text that doesn't parse has no such element
    // and isn't refused here.
    if (Json* el = element_of(parsed); el && markdown_tables(el->value("content", "")) > options.card_max_tables)
      return compact({{"code", 11310}, {"msg", "card table number over limit"}});
    return std::nullopt;
  }

  // Whether one more write to `card` keeps within the writes per second,
  // counting it when it does.
  bool card_rate_ok(Card& card) {
    // Zero or a negative number turns the limit off.
    if (options.card_writes_per_second <= 0) return true;
    const auto now = std::chrono::steady_clock::now();
    while (!card.writes.empty() && now - card.writes.front() >= std::chrono::seconds(1)) card.writes.pop_front();
    // A sliding window of one second: with a limit of 10, an eleventh write is refused until the
    // oldest of the ten is a second old. Refused writes aren't counted, so retrying doesn't
    // prolong the wait.
    if (card.writes.size() >= static_cast<std::size_t>(options.card_writes_per_second)) return false;
    card.writes.push_back(now);
    return true;
  }

  // A content or settings write to a known card: streaming lifetime, size.
  std::optional<std::string> card_write(Card& card, FeishuOp op, const std::string& value) {
    // No timer runs; expiry is noticed by the first write after the lifetime. That write gets
    // 200850 and marks the card, and later ones get 300309 from the checks below.
    if (card.state.streaming &&
        std::chrono::steady_clock::now() - card.streaming_since >= card.streaming_lifetime) {
      card.state.streaming = false;
      card.state.timed_out = true;
      return compact({{"code", 200850}, {"msg", "card streaming timeout"}});
    }
    if (op == FeishuOp::card_element_content) {
      // A card whose streaming mode ended (closed or timed out) is frozen.
      if (card.state.closed || card.state.timed_out)
        return compact({{"code", 300309}, {"msg", "streaming mode is closed"}});
      // Worked out on a copy, so that an update refused for size or tables leaves the card with
      // its previous text.
      Json updated = card.json;
      if (Json* el = element_of(updated)) (*el)["content"] = value;
      // The whole card is serialised again with the new text, since the limit applies to the card
      // and not to `value` alone.
      if (auto refused = card_refusal(compact(updated))) return refused;
      card.json = std::move(updated);
      card.state.content = value;
      return std::nullopt;
    }
    // Only a timeout blocks settings writes; a card closed through its settings still takes
    // further ones.
    if (card.state.timed_out) return compact({{"code", 300309}, {"msg", "streaming mode is closed"}});
    Json settings = Json::parse(value, nullptr, false);
    if (settings.is_object() && settings.contains("config") && settings["config"].is_object() &&
        settings["config"].contains("streaming_mode") && settings["config"]["streaming_mode"] == false) {
      // Turning streaming_mode off is the one setting with an effect. Others are accepted and
      // change nothing.
      card.state.streaming = false;
      card.state.closed = true;
    }
    return std::nullopt;
  }

  // Checks the bearer token like Feishu does; false when it answered.
  bool authorised(const FeishuRequest& r, httplib::Response& res) {
    auto it = r.headers.find("authorization");
    const std::string value = it == r.headers.end() ? "" : it->second;
    // "Bearer " is 7 characters long, so a value of 7 or fewer carries no token.
    if (value.rfind("Bearer ", 0) != 0 || value.size() <= 7) {
      send(res, 400, compact({{"code", 99991661}, {"msg", "Missing access token for authorization."}}));
      return false;
    }
    const std::string token = value.substr(7);
    // Looks in valid_tokens, not `tokens`, so a token issued before expire_tokens() is refused
    // like an unknown one.
    if (std::find(valid_tokens.begin(), valid_tokens.end(), token) == valid_tokens.end()) {
      send(res, 400, compact({{"code", 99991663}, {"msg", "Invalid access token for authorization."}}));
      return false;
    }
    return true;
  }

  // Keeps a missing or non-string field apart from an empty one. Comparing the result with != also
  // catches the missing case, since an empty optional equals no string. The contains() check must
  // come first, as operator[] on const JSON requires the key to exist.
  static std::optional<std::string> string_field(const Json& j, const char* key) {
    if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return std::nullopt;
    return j[key].get<std::string>();
  }

  // Serves every message and card call. The request is recorded and observed before the token
  // check, so refused calls show up in requests() too. A failed token check returns before any
  // script is read, so it uses up no scripted answer.
  void rest(FeishuOp op, const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu);
    const FeishuRequest r = record(op, req);
    observe(r, lock);
    if (!authorised(r, res)) return;
    std::optional<FeishuAnswer> scripted_answer;
    // The rule runs with `mu` held, so it must work from the request it is given; calling a method
    // of this fake that locks would deadlock. The request is already recorded at this point.
    if (auto rule = rules.find(op); rule != rules.end() && rule->second) scripted_answer = rule->second(r);
    if (!scripted_answer) scripted_answer = scripted(op);
    Json data = Json::object();
    // Sent only when there is no scripted answer, so a script can also answer a request with
    // missing fields.
    std::optional<std::string> problem;
    if (!r.json.is_object()) problem = "request body is not a JSON object";
    switch (op) {
      case FeishuOp::create_message:
      case FeishuOp::reply_message: {
        // The id's type comes in the query string and the id in the body. A reply needs neither,
        // as its parent is in the path.
        if (op == FeishuOp::create_message && (query_param(r.query, "receive_id_type").empty() ||
                                               !string_field(r.json, "receive_id")))
          problem = "receive_id_type and receive_id are required";
        if (!string_field(r.json, "msg_type") || !string_field(r.json, "content"))
          problem = "msg_type and content (a string) are required";
        // Built even for a scripted answer, because a scripted success without data of its own
        // still carries this generated data.
        data = {{"message_id", next_id("om_")},
                {"msg_type", r.json.value("msg_type", "")},
                {"chat_id", r.json.value("receive_id", "oc_fake_chat")}};
        if (op == FeishuOp::reply_message) data["parent_id"] = req.matches[1].str();
        // The limit covers the encoded content string, wrapper included: {"text":"hi"} counts as
        // 13 bytes, not 2.
        if (!problem && !scripted_answer && r.json.value("msg_type", "") == "text" &&
            r.json["content"].get<std::string>().size() > options.text_max_bytes) {
          send(res, 400, compact({{"code", 230025}, {"msg", "The length of the message content reaches its limit."}}));
          return;
        }
        break;
      }
      case FeishuOp::create_card:
        // Also true when `type` is missing, since an empty optional differs from every string.
        if (string_field(r.json, "type") != "card_json" || !string_field(r.json, "data"))
          problem = "type card_json and data (a string) are required";
        data = {{"card_id", std::to_string(7355372766134157313ULL + static_cast<unsigned>(++counter))}};
        // A card is kept only when the built-in answer is used. After a scripted create its id is
        // unknown here; writes to it still pass the sequence check but skip the rate, size and
        // streaming checks.
        if (!problem && !scripted_answer) {
          const std::string text = r.json["data"].get<std::string>();
          if (auto refused = card_refusal(text)) {
            send(res, 400, *refused);
            return;
          }
          Card card;
          card.json = Json::parse(text, nullptr, false);
          card.state.card_id = data["card_id"].get<std::string>();
          card.state.streaming = card.json.is_object() && card.json.contains("config") &&
                                 card.json["config"].value("streaming_mode", false);
          if (Json* el = element_of(card.json)) card.state.content = el->value("content", "");
          card.streaming_since = std::chrono::steady_clock::now();
          // Copied into the card, so a later set_streaming_lifetime() doesn't alter cards that
          // already exist.
          card.streaming_lifetime = streaming_lifetime;
          card_order.push_back(card.state.card_id);
          card_map[card.state.card_id] = std::move(card);
        }
        break;
      case FeishuOp::card_element_content:
      case FeishuOp::card_settings: {
        const char* field = op == FeishuOp::card_settings ? "settings" : "content";
        if (!string_field(r.json, field) || !r.json.contains("sequence") || !r.json["sequence"].is_number_integer())
          problem = std::string(field) + " (a string) and sequence (an integer) are required";
        if (!problem && !scripted_answer) {
          const std::string card = req.matches[1].str();
          // Checked before the sequence number, so a write refused with 429 hasn't used its number
          // and can be retried with the same one. A write refused for its sequence, on the other
          // hand, has already taken a place in the window.
          if (auto it = card_map.find(card); it != card_map.end() && !card_rate_ok(it->second)) {
            res.set_header("x-ogw-ratelimit-reset", "1");
            send(res, 429, compact({{"code", 99991400}, {"msg", "request trigger frequency limit"}}));
            return;
          }
          const long long seq = r.json["sequence"].get<long long>();
          // Starts at 0 for a new id, so the first number must be at least 1. Numbers must rise
          // but may skip: after 3, another 3 is refused, while 4 or 9 passes.
          auto& last = card_sequences[card];
          if (seq <= last) {
            send(res, 400, compact({{"code", 300317}, {"msg", "sequence number compare failed"}}));
            return;
          }
          // Stored before card_write(), so a write refused for size, tables or ended streaming
          // still uses up its number and the next one needs a higher one.
          last = seq;
          if (auto it = card_map.find(card); it != card_map.end()) {
            if (auto refused = card_write(it->second, op, r.json[field].get<std::string>())) {
              send(res, 400, *refused);
              return;
            }
          }
        }
        break;
      }
      default:
        break;
    }
    if (problem && !scripted_answer) {
      send(res, 400, compact({{"code", 10002}, {"msg", *problem}}));
      return;
    }
    // Decides whether the client was told that the generated message exists. A script with its own
    // data or a raw body doesn't pass on the generated message_id, so such a message isn't kept.
    const bool success = !scripted_answer || (scripted_answer->code == 0 && scripted_answer->http_status == 200 &&
                                              !scripted_answer->raw_body && !scripted_answer->data);
    if (success && r.json.is_object() && (op == FeishuOp::create_message || op == FeishuOp::reply_message))
      took_message(op, r, op == FeishuOp::reply_message ? req.matches[1].str() : std::string(), data);
    // answer() may sleep for a scripted delay; it needs only locals, so other requests can go on
    // meanwhile.
    lock.unlock();
    answer(res, scripted_answer.value_or(FeishuAnswer{}), std::move(data));
  }

  // Differs from rest() in how scripts work: a raw body or a non-zero code is the answer, while a
  // scripted code 0 only adds its delay, after which the credentials are checked and a token is
  // issued as usual.
  void token(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu);
    const FeishuRequest r = record(FeishuOp::token, req);
    if (auto a = scripted(FeishuOp::token)) {
      lock.unlock();
      if (a->delay.count() > 0) std::this_thread::sleep_for(a->delay);
      if (a->raw_body) return send(res, a->http_status, *a->raw_body);
      if (a->code != 0) return send(res, a->http_status, compact({{"code", a->code}, {"msg", a->msg}}));
      // Taken again because the code below adds to the token lists.
      lock.lock();
    }
    // A missing field fails as well as a wrong one.
    if (string_field(r.json, "app_id") != options.app_id || string_field(r.json, "app_secret") != options.app_secret) {
      send(res, 400, compact({{"code", 10014}, {"msg", "app secret invalid"}}));
      return;
    }
    // With counter 1 and tail 42 this gives "t-g101_42" followed by 24 x's. It goes into both
    // lists, and expire_tokens() later empties only valid_tokens.
    const std::string t = "t-" + next_id("g10") + std::string(24, 'x');
    tokens.push_back(t);
    valid_tokens.push_back(t);
    // The token's fields sit at the top level, not under data.
    send(res, 200, compact({{"code", 0}, {"msg", "ok"}, {"tenant_access_token", t}, {"expire", options.token_expire}}));
  }

  // Stores the ticket that on_upgrade() will look for, so each call allows one more connection.
  // The ticket is kept here even when another address is handed out, which lets a client arrive
  // through an intermediary. Needs `mu` held.
  std::string ws_url_with_ticket() {
    const std::string ticket = next_id("tk");
    tickets.push_back(ticket);
    const std::string base = ws_address.empty() ? wss.url() : ws_address;
    return base + "/ws/v2?fpid=493&aid=552564&device_id=" + next_id("dev") + "&access_key=" + next_id("ak") +
           "&service_id=" + std::to_string(options.service_id) + "&ticket=" + ticket;
  }

  void discovery(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu);
    const FeishuRequest r = record(FeishuOp::discovery, req);
    auto a = scripted(FeishuOp::discovery);
    // Any scripted answer skips the credential check. Without one, wrong credentials are reported
    // in the body's code while the HTTP status stays 200.
    if (!a && (string_field(r.json, "AppID") != options.app_id ||
               string_field(r.json, "AppSecret") != options.app_secret)) {
      send(res, 200, compact({{"code", 1000040345}, {"msg", "app_id or app_secret is invalid"}}));
      return;
    }
    // A ticket is issued here even if the scripted answer turns out to be an error that doesn't
    // carry the URL.
    Json data = {{"URL", ws_url_with_ticket()}};
    if (!options.discovery_client_config.is_null()) data["ClientConfig"] = options.discovery_client_config;
    lock.unlock();
    answer(res, a.value_or(FeishuAnswer{}), std::move(data));
  }

  // --- WebSocket callbacks (server thread)

  WsUpgrade on_upgrade(const WsRequest& request) {
    std::lock_guard lock(mu);
    // Comes before the ticket check, so a refused client's ticket isn't used up and works once the
    // refusal is lifted.
    if (refusal) {
      std::vector<std::pair<std::string, std::string>> h = {{"Handshake-Status", std::to_string(refusal->status)},
                                                            {"Handshake-Msg", refusal->msg}};
      if (!refusal->auth_code.empty()) h.emplace_back("Handshake-Autherrcode", refusal->auth_code);
      return WsUpgrade::refused(static_cast<unsigned>(refusal->status), std::move(h));
    }
    const auto q = request.target.find('?');
    const std::string query = q == std::string::npos ? "" : request.target.substr(q + 1);
    const std::string ticket = query_param(query, "ticket");
    auto it = std::find(tickets.begin(), tickets.end(), ticket);
    // Demands the expected path prefix and a ticket that discovery issued and nobody has used yet.
    if (request.target.rfind("/ws/v2", 0) != 0 || ticket.empty() || it == tickets.end()) {
      return WsUpgrade::refused(514, {{"Handshake-Status", "514"}, {"Handshake-Msg", "invalid ticket"},
                                      {"Handshake-Autherrcode", "1000040344"}});
    }
    tickets.erase(it);  // a ticket serves one connection
    return WsUpgrade::accepted();
  }

  void on_message(LoopbackWsServer::ConnId conn, const std::string& data, bool binary) {
    // Protocol frames are binary, so text messages are ignored; bytes that don't decode are
    // dropped below without closing the connection.
    if (!binary) return;
    auto frame = feishu::decode_frame(data);
    if (!frame) return;
    FeishuFrameSeen seen{*frame, std::chrono::steady_clock::now(), conn};
    if (frame->method == feishu::kMethodControl && frame->header("type") == "ping") {
      Json config;
      bool answer_it;
      {
        std::lock_guard lock(mu);
        // Recorded whether or not it will be answered, so tests can count pings while pongs are
        // switched off.
        ping_frames.push_back(seen);
        keep_newest(ping_frames, record_limit);
        answer_it = answer_pings;
        // Copied so that the pong can be built and sent after `mu` is released.
        config = pong_config;
      }
      if (!answer_it) return;
      Frame pong;
      pong.service = frame->service;
      pong.method = feishu::kMethodControl;
      pong.headers = {{"type", "pong"}};
      // A null config gives a pong without a payload.
      if (!config.is_null()) pong.payload = compact(config);
      wss.send_binary(conn, feishu::encode_frame(pong));
      return;
    }
    // The server sends the events, so a data frame coming from a client is taken as the ack of
    // one.
    if (frame->method == feishu::kMethodData) {
      std::function<void(const FeishuFrameSeen&)> listener;
      {
        std::lock_guard lock(mu);
        ack_frames.push_back(seen);
        keep_newest(ack_frames, record_limit);
        listener = ack_listener;
      }
      // Called outside the lock on a copy, so the listener may call acks() or push another event.
      if (listener) listener(seen);
    }
  }

  std::optional<LoopbackWsServer::ConnId> newest() const {
    auto ids = wss.connections();
    if (ids.empty()) return std::nullopt;
    return ids.back();
  }
};

FakeFeishuServer::FakeFeishuServer() : FakeFeishuServer(Options{}) {}

// Sets up routes and WebSocket callbacks first and creates the HTTP runner last, so that the first
// request already finds everything in place. The lambdas hold a reference to the Impl, which stays
// at one heap address for the fake's lifetime.
FakeFeishuServer::FakeFeishuServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  Impl& im = *impl_;
  if (im.options.tls) {
    // httplib::SSLServer is given file paths, so the PEM texts from the options are written out
    // first.
    im.tls_dir = std::make_unique<TempDir>();
    write_file(*im.tls_dir / "server.pem", im.options.cert_pem);
    write_file(*im.tls_dir / "server.key", im.options.key_pem);
    im.http = std::make_unique<httplib::SSLServer>((*im.tls_dir / "server.pem").c_str(),
                                                   (*im.tls_dir / "server.key").c_str());
  } else {
    im.http = std::make_unique<httplib::Server>();
  }
  auto& s = *im.http;
  // cpp-httplib listens with a backlog of 5; keep the fd to raise it once bound.
  s.set_socket_options([&im](socket_t fd) {
    // Setting this callback replaces httplib's default socket options, so address reuse has to be
    // requested here.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    im.listen_fd = fd;
  });
  s.Post("/open-apis/auth/v3/tenant_access_token/internal",
         [&im](const httplib::Request& q, httplib::Response& r) { im.token(q, r); });
  s.Post("/open-apis/im/v1/messages",
         [&im](const httplib::Request& q, httplib::Response& r) { im.rest(FeishuOp::create_message, q, r); });
  // The captured group is the parent message's id, which rest() reads as matches[1]; the card
  // routes below pass the card id the same way.
  s.Post(R"(/open-apis/im/v1/messages/([^/]+)/reply)",
         [&im](const httplib::Request& q, httplib::Response& r) { im.rest(FeishuOp::reply_message, q, r); });
  s.Post("/open-apis/cardkit/v1/cards",
         [&im](const httplib::Request& q, httplib::Response& r) { im.rest(FeishuOp::create_card, q, r); });
  s.Put(R"(/open-apis/cardkit/v1/cards/([^/]+)/elements/([^/]+)/content)",
        [&im](const httplib::Request& q, httplib::Response& r) { im.rest(FeishuOp::card_element_content, q, r); });
  s.Patch(R"(/open-apis/cardkit/v1/cards/([^/]+)/settings)",
          [&im](const httplib::Request& q, httplib::Response& r) { im.rest(FeishuOp::card_settings, q, r); });
  s.Post("/callback/ws/endpoint", [&im](const httplib::Request& q, httplib::Response& r) { im.discovery(q, r); });

  LoopbackWsServer::Callbacks cb;
  cb.on_upgrade = [&im](const WsRequest& r) { return im.on_upgrade(r); };
  cb.on_message = [&im](LoopbackWsServer::ConnId c, const std::string& d, bool b) { im.on_message(c, d, b); };
  cb.on_close = [&im](LoopbackWsServer::ConnId, const WsCloseInfo& info) {
    // Only a real close frame has a code worth keeping; a connection that just broke off adds
    // nothing.
    if (!info.close_frame) return;
    std::lock_guard g(im.mu);
    im.client_close_codes.push_back(info.code);
  };
  im.wss.set_callbacks(std::move(cb));

  im.http_runner = std::make_unique<LoopbackHttpServer>(s, "fake Feishu");
  // Calling listen() again on a listening socket updates its backlog, so this must follow the
  // runner, which has bound the socket by then. The system may cap the value.
  if (im.listen_fd >= 0) ::listen(im.listen_fd, 1024);
}

FakeFeishuServer::~FakeFeishuServer() {
  // HTTP goes first, while the state its handlers refer to is still whole. Clearing the callbacks
  // then keeps connections that end during teardown from reaching into the Impl.
  impl_->http_runner.reset();
  impl_->wss.set_callbacks({});
}

std::string FakeFeishuServer::domain() const {
  return impl_->http_runner->origin(impl_->options.tls ? "https" : "http");
}

// Read without the lock, because nothing changes the options after construction.
const FakeFeishuServer::Options& FakeFeishuServer::options() const { return impl_->options; }

// Appends, so answers from several calls are used in the order they were given.
void FakeFeishuServer::script(FeishuOp op, std::vector<FeishuAnswer> answers) {
  std::lock_guard lock(impl_->mu);
  for (auto& a : answers) impl_->scripts[op].push_back(std::move(a));
}

void FakeFeishuServer::set_default(FeishuOp op, FeishuAnswer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->defaults[op] = std::move(answer);
}

// Replaces an earlier rule for the same call, and an empty function removes it. Rules apply to
// message and card calls; token and discovery look only at scripts and defaults.
void FakeFeishuServer::answer_when(FeishuOp op, AnswerRule rule) {
  std::lock_guard lock(impl_->mu);
  impl_->rules[op] = std::move(rule);
}

// Clears only what shapes future answers; recorded requests, tokens, cards and messages stay.
void FakeFeishuServer::clear_scripts() {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.clear();
  impl_->defaults.clear();
  impl_->rules.clear();
}

// Shows the chat as a user would see it now: a card appears with its latest text at the place
// where its message was sent, so streamed updates change an entry and don't add one.
std::vector<FakeFeishuServer::Shown> FakeFeishuServer::conversation(const std::string& chat_id) const {
  std::lock_guard lock(impl_->mu);
  std::vector<Shown> out;
  for (const auto& m : impl_->sent) {
    if (m.chat_id != chat_id) continue;
    if (m.card_id.empty()) {
      out.push_back({m.text, ""});
    } else {
      const auto card = impl_->card_map.find(m.card_id);
      // A card this fake didn't keep, for instance after a scripted create, shows up with its id
      // and no text.
      out.push_back({card == impl_->card_map.end() ? std::string() : card->second.state.content, m.card_id});
    }
  }
  return out;
}

void FakeFeishuServer::set_streaming_lifetime(std::chrono::milliseconds lifetime) {
  std::lock_guard lock(impl_->mu);
  impl_->streaming_lifetime = lifetime;
}

// Snapshots in creation order. A card past its lifetime still reads as streaming until a write to
// it reveals the timeout.
std::vector<FeishuCardState> FakeFeishuServer::cards() const {
  std::lock_guard lock(impl_->mu);
  std::vector<FeishuCardState> out;
  for (const auto& id : impl_->card_order) out.push_back(impl_->card_map.at(id).state);
  return out;
}

// Tokens stay in issued_tokens(), but calls using them are refused until the client fetches a new
// one.
void FakeFeishuServer::expire_tokens() {
  std::lock_guard lock(impl_->mu);
  impl_->valid_tokens.clear();
}

std::vector<std::string> FakeFeishuServer::issued_tokens() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tokens;
}

// Existing records are trimmed when the next one of their kind arrives, not at once.
void FakeFeishuServer::set_record_limit(std::size_t n) {
  std::lock_guard lock(impl_->mu);
  impl_->record_limit = n;
}

// Told of message and card calls only; token and discovery requests are recorded without it. It
// runs on the thread handling the request, which waits for it before answering.
void FakeFeishuServer::on_request(std::function<void(const FeishuRequest&)> observer) {
  std::lock_guard lock(impl_->mu);
  impl_->request_observer = std::move(observer);
}

std::vector<FeishuRequest> FakeFeishuServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

// Filters a copy from requests(), which does the locking; locking here as well would deadlock.
std::vector<FeishuRequest> FakeFeishuServer::requests(FeishuOp op) const {
  std::vector<FeishuRequest> out;
  for (auto& r : requests())
    if (r.op == op) out.push_back(r);
  return out;
}

// Counts what is still recorded, so a record limit or clear_requests() lowers the result.
int FakeFeishuServer::count(FeishuOp op) const { return static_cast<int>(requests(op).size()); }

void FakeFeishuServer::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->recorded.clear();
}

// Affects new upgrades only, and nullopt lets them through again. Connections already open aren't
// touched.
void FakeFeishuServer::refuse_handshakes(std::optional<Refusal> refusal) {
  std::lock_guard lock(impl_->mu);
  impl_->refusal = std::move(refusal);
}

// Changes pongs only; discovery goes on sending the config from the options.
void FakeFeishuServer::set_pong_config(Json client_config) {
  std::lock_guard lock(impl_->mu);
  impl_->pong_config = std::move(client_config);
}

void FakeFeishuServer::hand_out_ws_address(std::string address) {
  std::lock_guard g(impl_->mu);
  impl_->ws_address = std::move(address);
}

// Always this fake's own address, even while hand_out_ws_address() makes discovery give out
// another.
std::string FakeFeishuServer::ws_address() const { return impl_->wss.url(); }

void FakeFeishuServer::set_answer_pings(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->answer_pings = on;
}

int FakeFeishuServer::handshakes() const { return impl_->wss.upgrades_accepted(); }
int FakeFeishuServer::open_connections() const { return impl_->wss.open_connections(); }
std::vector<int> FakeFeishuServer::client_close_codes() const {
  std::lock_guard g(impl_->mu);
  return impl_->client_close_codes;
}
std::vector<LoopbackWsServer::ConnId> FakeFeishuServer::connections() const { return impl_->wss.connections(); }

std::vector<FeishuFrameSeen> FakeFeishuServer::pings() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ping_frames;
}

std::vector<FeishuFrameSeen> FakeFeishuServer::acks() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ack_frames;
}

// Replaces the previous listener, and an empty function stops the calls. It sees acks that arrive
// from now on, not those already recorded.
void FakeFeishuServer::on_ack(std::function<void(const FeishuFrameSeen&)> listener) {
  std::lock_guard lock(impl_->mu);
  impl_->ack_listener = std::move(listener);
}

// Builds one fragment without sending it, so tests can alter it and pass it to push_frame().
// Fragments of one event share message_id and `sum`, while each gets its own seq_id; `seq` counts
// from 0.
Frame FakeFeishuServer::event_fragment(const std::string& message_id, int sum, int seq, std::string payload) {
  Frame f;
  {
    std::lock_guard lock(impl_->mu);
    f.seq_id = impl_->next_seq++;
    f.log_id = impl_->rng() % 100000000000ULL;
  }
  f.service = impl_->options.service_id;
  f.method = feishu::kMethodData;
  f.headers = {{"type", "event"},
               {"message_id", message_id},
               {"sum", std::to_string(sum)},
               {"seq", std::to_string(seq)},
               {"trace_id", "trace-" + message_id}};
  f.payload = std::move(payload);
  f.log_id_new = "02" + std::to_string(f.log_id);
  return f;
}

// Sends an event split over `parts` frames to the newest connection and returns the id that ties
// the frames together, or an empty string when nobody is connected. That id is the transport's,
// not the chat message's id inside the event.
std::string FakeFeishuServer::push_event(const Json& event, int parts, std::vector<int> order) {
  // Chosen once, so all fragments go to the same connection even if another client connects
  // meanwhile.
  const auto conn = impl_->newest();
  if (!conn) return "";
  std::string message_id;
  {
    std::lock_guard lock(impl_->mu);
    message_id = impl_->next_id("msg");
  }
  const std::string payload = compact(event);
  if (event.is_object() && event.contains("event") && event["event"].is_object() &&
      event["event"].contains("message") && event["event"]["message"].is_object()) {
    // Replies to this message land in its chat.
    const Json& m = event["event"]["message"];
    // Done before anything is sent, because a reply could arrive right after the last fragment and
    // must find its chat.
    std::lock_guard lock(impl_->mu);
    impl_->chat_of_message[m.value("message_id", "")] = m.value("chat_id", "");
  }
  parts = std::max(parts, 1);
  std::vector<std::string> pieces;
  // Rounds up so that the parts cover the whole payload: 10 bytes in 3 parts give (10 + 2) / 3 =
  // 4, hence pieces of 4, 4 and 2. The cut is by bytes and may fall inside a UTF-8 character, so a
  // receiver has to join the pieces before decoding.
  const std::size_t step = (payload.size() + static_cast<std::size_t>(parts) - 1) / static_cast<std::size_t>(parts);
  for (int i = 0; i < parts; ++i) {
    // With more parts than bytes the last offsets would pass the end and substr would throw. For 3
    // bytes in 5 parts the step is 1, and the clamp makes the last two pieces empty.
    const std::size_t from = std::min(payload.size(), static_cast<std::size_t>(i) * step);
    pieces.push_back(payload.substr(from, step));
  }
  if (order.empty())
    for (int i = 0; i < parts; ++i) order.push_back(i);
  // `order` may shuffle, repeat or leave out fragments: {1, 0, 1} with two parts sends the second
  // one twice. Numbers outside the range are skipped.
  for (int seq : order) {
    if (seq < 0 || seq >= parts) continue;
    const Frame f = event_fragment(message_id, parts, seq, pieces[static_cast<std::size_t>(seq)]);
    impl_->wss.send_binary(*conn, feishu::encode_frame(f));
  }
  return message_id;
}

bool FakeFeishuServer::push_frame(const Frame& frame) { return push_raw(feishu::encode_frame(frame), true); }

// Sends any bytes as they are, so tests can deliver malformed frames or a text message. Returns
// false when nobody is connected.
bool FakeFeishuServer::push_raw(const std::string& bytes, bool binary) {
  const auto conn = impl_->newest();
  if (!conn) return false;
  return binary ? impl_->wss.send_binary(*conn, bytes) : impl_->wss.send_text(*conn, bytes);
}

int FakeFeishuServer::close_connections(int code, const std::string& reason) {
  return impl_->wss.close_all(code, reason);
}

int FakeFeishuServer::drop_connections() { return impl_->wss.drop_all(); }

LoopbackWsServer& FakeFeishuServer::ws() { return impl_->wss; }

// Builds a one-to-one text message as push_event() expects it. The event id derives from
// message_id, so two events with the same message_id also share their event id.
Json FakeFeishuServer::message_event(const std::string& text, const std::string& chat_id,
                                     const std::string& message_id) {
  // Feishu carries `content` as a JSON string, so it is serialised on its own and then embedded.
  // The dump below uses the strict default, unlike compact(), so `text` must be valid UTF-8 or it
  // throws.
  const Json content = {{"text", text}};
  return Json{
      {"schema", "2.0"},
      {"header",
       {{"event_id", "ev_" + message_id},
        {"token", ""},
        {"create_time", "1765792800000"},
        {"event_type", "im.message.receive_v1"},
        {"tenant_key", "fake_tenant"},
        {"app_id", "cli_a1b2c3d4e5f60718"}}},
      {"event",
       {{"sender",
         {{"sender_id", {{"union_id", "on_fake"}, {"user_id", "fake_user"}, {"open_id", "ou_fake"}}},
          {"sender_type", "user"},
          {"tenant_key", "fake_tenant"}}},
        {"message",
         {{"message_id", message_id},
          {"create_time", "1765792800000"},
          {"update_time", "1765792800000"},
          {"chat_id", chat_id},
          {"chat_type", "p2p"},
          {"message_type", "text"},
          {"content", content.dump(-1, ' ', false)}}}}}};
}

bool FakeFeishuServer::wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  return poll_until(cond, limit);
}

}  // namespace ovra::test
