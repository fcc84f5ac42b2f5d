// Chaos soak: the real program (headless) with a bot on each of the four
// platforms, every one of its connections (the platforms' and the chat
// service's) through a fault proxy that resets, stalls, delays, half-opens
// and cuts them at random, while users write to every bot without pause.
// Afterwards each message is judged by what the platforms' fakes received:
//
//   answered once and whole   one answer, the chat service's whole text;
//   failure reply             no whole answer, a failure text ("接口异常…");
//   cut short                 an answer that is neither;
//   answered twice            more than one answer reached the user;
//   lost                      the message reached the program and got none;
//   not reached               the network ate it on the way in.
//
// A message reached the program when its frame (WeCom, Feishu, DingTalk)
// was acknowledged by the program, or its bytes, the frame whole, were
// acknowledged by the program's TCP stack on an open connection; a WeChat
// message when a later getupdates carried the cursor of the answer that
// brought it (the program read that answer whole).
//
//   chaos_soak [seconds] [seed] [fault-interval-ms] [message-interval-ms]
//     defaults: 30 s, seed 1, a fault about every 8 s per proxy (7 proxies),
//     one message every 1500 ms per bot.
//
// Exits with status 1 when a message was lost or answered twice, or the
// program did not live to the end.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "common/json.hpp"
#include "tests/fake_chat/fake_chat.hpp"
#include "tests/fake_dingtalk/fake_dingtalk.hpp"
#include "tests/fake_feishu/fake_feishu_server.hpp"
#include "tests/fake_ilink/fake_ilink.hpp"
#include "tests/fake_wecom/fake_wecom_server.hpp"
#include "tests/soak/ws_frame_scanner.hpp"
#include "tests/support/fault_proxy.hpp"
#include "tests/support/process.hpp"
#include "tests/support/support.hpp"

namespace ovra::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kWeComBot = "soak-wecom-bot";
constexpr const char* kWeComSecret = "soak-wecom-secret";
constexpr const char* kDingClient = "soak-ding-client";
constexpr const char* kDingSecret = "soak-ding-secret";
constexpr const char* kWeChatToken = "soak-wechat-token-7d21";
constexpr const char* kFailurePrefix = "接口异常";
constexpr std::chrono::seconds kAnswerLimit{30};
const char* const kChannels[] = {"WeCom", "Feishu", "DingTalk", "WeChat"};
const char* const kTags[] = {"wc", "fs", "dt", "wx"};
enum Channel { wecom, feishu, dingtalk, wechat };

std::string marker(int ch, int n) { return std::string("soak-") + kTags[ch] + "-" + std::to_string(n); }
// What the chat service answers to a prompt, in the pieces it streams.
std::vector<std::string> answer_pieces(const std::string& prompt) {
  return {"回答" + prompt, "，第一段", "，第二段", "，完。"};
}
std::string whole_answer(const std::string& prompt) {
  std::string s;
  for (const auto& p : answer_pieces(prompt)) s += p;
  return s;
}

std::uint16_t port_of(const std::string& url) {
  const auto colon = url.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
}

template <typename J>
std::string text_of(const J& v) {
  return v.is_string() ? v.template get<std::string>() : std::string();
}

Json store(const Json& entry) {
  return Json::object({{"byAgent", Json::object({{"agent-soak", entry}})}, {"activeAgentId", "agent-soak"}});
}

struct ProcStats {
  long rss_kib = 0;
  long threads = 0;
};
ProcStats stats_of(pid_t pid) {
  ProcStats s;
  s.rss_kib = std::max(0L, proc_status_field(pid, "VmRSS"));
  s.threads = std::max(0L, proc_status_field(pid, "Threads"));
  return s;
}

// What happened to every message, filled from the fakes' and proxies'
// threads.
class Ledger {
 public:
  struct Message {
    bool sent = false;
    bool cursor_seen = false;
    std::vector<std::pair<FaultProxy::ConnId, std::uint64_t>> frames;  // where its frame ended, per connection
    std::map<std::string, std::string> answers;  // answer id (stream, card, request) -> text
  };

  Message& at(int ch, int n) { return msgs_[ch][n]; }
  std::mutex& mu() { return mu_; }
  std::map<int, Message>& of(int ch) { return msgs_[ch]; }

  void answer(int ch, int n, const std::string& id, const std::string& text) {
    std::lock_guard g(mu_);
    msgs_[ch][n].answers[id] = text;
  }
  std::size_t answered(int ch) {
    std::lock_guard g(mu_);
    std::size_t k = 0;
    for (auto& [n, m] : msgs_[ch]) k += !m.answers.empty();
    return k;
  }

 private:
  std::mutex mu_;
  std::map<int, Message> msgs_[4];
};

// The number in a marker of channel `ch` within `text`, or -1.
int number_in(const std::string& text, int ch) {
  const std::string prefix = std::string("soak-") + kTags[ch] + "-";
  const auto at = text.find(prefix);
  if (at == std::string::npos) return -1;
  std::size_t i = at + prefix.size(), j = i;
  while (j < text.size() && j - i < 9 && text[j] >= '0' && text[j] <= '9') ++j;
  return j == i ? -1 : std::stoi(text.substr(i, j - i));
}

struct Args {
  int seconds = 30;
  std::uint32_t seed = 1;
  int fault_interval_ms = 8000;
  int message_interval_ms = 1500;
};

class Soak {
 public:
  explicit Soak(Args args) : args_(args) {}

  int run() {
    set_up_fakes();
    set_up_proxies();
    write_data_dir();
    start_program();
    if (!wait_connected()) {
      std::fprintf(stderr, "the bots did not all connect; output:\n%s\n", read_file(root_ / "output.txt").c_str());
      return 2;
    }
    for (auto* p : proxies_) p->set_random(true);
    write_for(std::chrono::seconds(args_.seconds));
    for (auto* p : proxies_) p->set_random(false);
    settle();
    end_stats_ = stats_of(app_->pid());
    ran_throughout_ = app_->running();
    ::kill(app_->pid(), SIGTERM);
    const auto status = app_->wait_exit(30s);
    return report(status);
  }

 private:
  void set_up_fakes() {
    chat_.set_record_limit(100);
    chat_.set_handler([](const RecordedRequest& r) -> std::optional<ChatScript> {
      return ChatScript::sse(answer_pieces(r.param("prompt"))).pace(80ms);
    });
    dingtalk_.add_app(kDingClient, kDingSecret);
    dingtalk_.set_record_limit(200);
    feishu_.set_record_limit(200);
    ilink_.set_record_limit(200);
    ilink_.set_hold(2s);

    wecom_.on_frame([this](const FakeJson& f) {
      if (!f.is_object()) return;
      // The rest of an answer whose stream broke comes as a proactive
      // message to the user's conversation, named by the user's id.
      if (f.value("cmd", "") == "aibot_send_msg") {
        const FakeJson body = f.value("body", FakeJson::object());
        const FakeJson markdown = body.is_object() ? body.value("markdown", FakeJson::object()) : FakeJson();
        const int n = body.is_object() ? number_in(body.value("chatid", ""), wecom) : -1;
        const std::string content = markdown.is_object() ? markdown.value("content", "") : "";
        if (n >= 0) ledger_.answer(wecom, n, "proactive-" + text_of(f["headers"]["req_id"]), content);
        return;
      }
      if (f.value("cmd", "") != "aibot_respond_msg") return;
      const auto& stream = f["body"]["stream"];
      if (!stream.is_object() || stream.value("finish", false) != true) return;
      const std::string req = text_of(f["headers"]["req_id"]);
      int n = -1;
      {
        std::lock_guard g(ledger_.mu());
        auto it = wecom_requests_.find(req);
        if (it != wecom_requests_.end()) n = it->second;
      }
      // A whole answer names its message; a failure reply only its request.
      if (n < 0) n = number_in(text_of(stream["content"]), wecom);
      if (n >= 0) ledger_.answer(wecom, n, text_of(stream["id"]), text_of(stream["content"]));
    });
    // Its own lock: pushes wait for the server thread, which calls this.
    feishu_.on_ack([this](const FeishuFrameSeen& seen) {
      const auto id = seen.frame.header("message_id");
      if (!id) return;
      std::lock_guard g(acks_mu_);
      feishu_acked_.insert(*id);
    });
    feishu_.on_request([this](const FeishuRequest& r) {
      if (r.op != FeishuOp::create_message) return;
      const int n = number_in(text_of(r.json["receive_id"]), feishu);
      if (n < 0) return;
      const auto content = json::parse(text_of(r.json["content"])).value_or(Json());
      if (text_of(r.json["msg_type"]) == "text") {
        ledger_.answer(feishu, n, "text-" + std::to_string(++feishu_texts_), text_of(content["text"]));
      } else if (const std::string card = text_of(content["data"]["card_id"]); !card.empty()) {
        std::lock_guard g(ledger_.mu());
        feishu_cards_[card] = n;
      }
    });
    dingtalk_.on_request([this](const DingTalkRequest& r) {
      const Json body = r.json();
      if (r.path == FakeDingTalk::kCardCreate) {
        const int n = number_in(text_of(body["openSpaceId"]), dingtalk);
        std::lock_guard g(ledger_.mu());
        if (n >= 0) ding_tracks_[text_of(body["outTrackId"])] = n;
      } else if (r.path == FakeDingTalk::kCardUpdate &&
                 body["cardData"]["cardParamMap"]["flowStatus"] == "3") {
        const std::string track = text_of(body["outTrackId"]);
        int n = -1;
        {
          std::lock_guard g(ledger_.mu());
          if (auto it = ding_tracks_.find(track); it != ding_tracks_.end()) n = it->second;
        }
        if (n >= 0)
          ledger_.answer(dingtalk, n, "card-" + track, text_of(body["cardData"]["cardParamMap"]["msgContent"]));
      }
    });
    ilink_.on_request([this](const IlinkRequest& r) {
      const Json body = r.json();
      if (r.path == FakeIlinkService::kGetUpdates) {
        const int n = number_in(text_of(body["get_updates_buf"]), wechat);
        std::lock_guard g(ledger_.mu());
        if (n >= 0) ledger_.at(wechat, n).cursor_seen = true;
      } else if (r.path == FakeIlinkService::kSendMessage) {
        const int n = number_in(text_of(body["msg"]["context_token"]), wechat);
        if (n >= 0)
          ledger_.answer(wechat, n, "send-" + std::to_string(++wechat_sends_),
                         text_of(body["msg"]["item_list"][0]["text_item"]["text"]));
      }
    });
  }

  // Feishu's own settings wait 0 to 30 s before the first reconnect and
  // 120 s before the next ones, and ping every 2 minutes: a bot whose
  // connection broke would hear nothing for most of a short run. The
  // client follows whatever the server says, so the soak says less.
  static FakeFeishuServer::Options feishu_options() {
    FakeFeishuServer::Options o;
    o.discovery_client_config = Json{
        {"ReconnectCount", -1}, {"ReconnectInterval", 3}, {"ReconnectNonce", 2}, {"PingInterval", 30}};
    return o;
  }

  FaultProxy::Options proxy_options(std::uint16_t target, std::uint32_t salt) {
    FaultProxy::Options o;
    o.target_port = target;
    o.seed = args_.seed * 31 + salt;
    o.mean_interval = std::chrono::milliseconds(args_.fault_interval_ms);
    o.lifetime = std::chrono::seconds(args_.seconds) + 10min;
    return o;
  }

  // Finds each message's frames in what a WebSocket proxy forwards to the
  // program.
  void scan(FaultProxy& proxy, int ch) {
    // Each proxy's thread keeps to its own map.
    auto& scanners = scanners_[&proxy];
    proxy.on_to_client([this, ch, &scanners](FaultProxy::ConnId conn, std::uint64_t, std::string_view bytes) {
      auto& scanner = scanners[conn];
      scanner.feed(bytes, [&](std::uint64_t end, std::string_view payload) {
        const int n = number_in(std::string(payload), ch);
        if (n < 0) return;
        std::lock_guard g(ledger_.mu());
        ledger_.at(ch, n).frames.emplace_back(conn, end);
      });
    });
  }

  void set_up_proxies() {
    chat_proxy_.emplace(proxy_options(static_cast<std::uint16_t>(chat_.port()), 1));
    wecom_proxy_.emplace(proxy_options(wecom_.port(), 2));
    feishu_ws_proxy_.emplace(proxy_options(port_of(feishu_.ws_address()), 3));
    feishu_api_proxy_.emplace(proxy_options(port_of(feishu_.domain()), 4));
    const std::string ding_ws = dingtalk_.ws_endpoint();
    ding_ws_proxy_.emplace(proxy_options(port_of(ding_ws.substr(0, ding_ws.rfind('/'))), 5));
    ding_api_proxy_.emplace(proxy_options(port_of(dingtalk_.api_url()), 6));
    ilink_proxy_.emplace(proxy_options(static_cast<std::uint16_t>(ilink_.port()), 7));
    proxies_ = {&*chat_proxy_, &*wecom_proxy_, &*feishu_ws_proxy_, &*feishu_api_proxy_,
                &*ding_ws_proxy_, &*ding_api_proxy_, &*ilink_proxy_};
    for (auto* p : proxies_) p->set_random(false);  // on once every bot is up
    scan(*wecom_proxy_, wecom);
    scan(*feishu_ws_proxy_, feishu);
    scan(*ding_ws_proxy_, dingtalk);
    feishu_.hand_out_ws_address("ws://" + feishu_ws_proxy_->address());
    dingtalk_.hand_out_endpoint("ws://" + ding_ws_proxy_->address() + "/connect");
  }

  void write_data_dir() {
    std::filesystem::create_directories(data_dir_);
    write_file(data_dir_ / "user_data.json", R"({"userId": "u-soak", "token": "login-soak"})");
    write_file(data_dir_ / "wecom_credentials.json",
               json::dump_line(store(Json::object({{"botId", kWeComBot}, {"secret", kWeComSecret}}))));
    write_file(data_dir_ / "dingtalk_credentials.json",
               json::dump_line(store(Json::object({{"clientId", kDingClient}, {"clientSecret", kDingSecret}}))));
    write_file(data_dir_ / "feishu_credentials.json",
               json::dump_line(store(Json::object(
                   {{"appId", feishu_.options().app_id}, {"appSecret", feishu_.options().app_secret}}))));
    write_file(data_dir_ / "wechat_credentials.json",
               json::dump_line(store(Json::object(
                   {{"botToken", kWeChatToken}, {"baseUrl", "http://" + ilink_proxy_->address() + "/"}}))));
  }

  void start_program() {
    const auto built = build_dir() / "ovra-client";
    std::filesystem::create_directories(root_ / "bin");
    std::filesystem::create_directories(root_ / "home");
    // A copy outside the build tree counts as installed and keeps to the
    // data directory it is given.
    std::filesystem::copy_file(built, root_ / "bin" / "ovra-client");
    auto env = base_env();
    env.erase("DISPLAY");
    env.erase("WAYLAND_DISPLAY");
    env["HOME"] = (root_ / "home").string();
    env["FEISHU_CLIENT_DATA_DIR"] = data_dir_.string();
    env["WEBVIEW_URL"] = "about:blank";
    env["API_BASE_URL"] = "http://" + chat_proxy_->address();
    env["WECOM_WS_URL"] = "ws://" + wecom_proxy_->address();
    env["FEISHU_DOMAIN"] = "http://" + feishu_api_proxy_->address();
    env["DINGTALK_API_URL"] = "http://" + ding_api_proxy_->address();
    // Every answer has an end, also one whose request the network ate:
    // the settling below waits longer than that.
    env["OVRA_CHAT_ANSWER_TIMEOUT_SEC"] = std::to_string(kAnswerLimit.count());
    app_ = std::make_unique<Process>(root_ / "bin" / "ovra-client", env, root_ / "output.txt",
                                     std::vector<std::string>{"--headless"});
  }

  bool wait_connected() {
    return poll_until(
        [&] {
          const std::string out = read_file(root_ / "output.txt");
          for (const char* c : kChannels)
            if (out.find(std::string("[Nuvrel] ") + c + " event: {\"type\": \"status\", \"status\": \"connected\"") ==
                std::string::npos)
              return false;
          return wecom_.open_connections() == 1 && feishu_.open_connections() == 1 &&
                 dingtalk_.open_connections() == 1;
        },
        60s);
  }

  void send(int ch, int n) {
    const std::string text = marker(ch, n);
    switch (ch) {
      case wecom: {
        const FakeJson push = wecom_.push_message_to(
            kWeComBot, FakeJson{{"msgid", text},
                                {"chattype", "single"},
                                {"from", {{"userid", "user-" + text}}},
                                {"msgtype", "text"},
                                {"text", {{"content", text}}}});
        std::lock_guard g(ledger_.mu());
        wecom_requests_[text_of(push["headers"]["req_id"])] = n;
        break;
      }
      case feishu: {
        const std::string chat = "oc_" + text;
        const std::string id = feishu_.push_event(FakeFeishuServer::message_event(text, chat, "om_" + text));
        std::lock_guard g(ledger_.mu());
        if (!id.empty()) feishu_transport_[n] = id;
        else ++offline_[ch];
        break;
      }
      case dingtalk: {
        const std::string id =
            dingtalk_.push_callback(FakeDingTalk::text_message(dingtalk_, "conv-" + text, "staff-" + text, text));
        std::lock_guard g(ledger_.mu());
        ding_frames_[n] = id;
        break;
      }
      case wechat: {
        Json msg = FakeIlinkService::text_message("wx-" + text + "@im.wechat", "ctx-" + text, text);
        msg["message_id"] = 100000 + n;
        ilink_.push_updates(Json::array({msg}), "cursor-" + text);
        break;
      }
    }
    std::lock_guard g(ledger_.mu());
    ledger_.at(ch, n).sent = true;
  }

  void write_for(std::chrono::seconds length) {
    const auto start = Clock::now();
    const auto warm = start + std::max<Clock::duration>(5s, length / 10);
    const auto step = std::chrono::milliseconds(args_.message_interval_ms) / 4;
    bool warmed = false;
    int n = 0;
    for (auto next = start; Clock::now() - start < length; next += step) {
      std::this_thread::sleep_until(next);
      const int ch = n % 4;
      send(ch, n / 4);
      ++n;
      if (!warmed && Clock::now() >= warm) {
        start_stats_ = stats_of(app_->pid());
        warmed = true;
      }
      if (n % 40 == 0) peak(stats_of(app_->pid()));
    }
    if (!warmed) start_stats_ = stats_of(app_->pid());
  }
  void peak(const ProcStats& s) {
    max_stats_.rss_kib = std::max(max_stats_.rss_kib, s.rss_kib);
    max_stats_.threads = std::max(max_stats_.threads, s.threads);
  }

  bool reached(int ch, int n, const Ledger::Message& m) {
    if (m.cursor_seen) return true;
    if (ch == feishu) {
      auto it = feishu_transport_.find(n);
      std::lock_guard g(acks_mu_);
      if (it != feishu_transport_.end() && feishu_acked_.count(it->second)) return true;
    }
    if (ch == dingtalk) {
      auto it = ding_frames_.find(n);
      if (it != ding_frames_.end() && dingtalk_.ack_of(it->second)) return true;
    }
    const FaultProxy* proxy = ch == wecom ? &*wecom_proxy_ : ch == feishu ? &*feishu_ws_proxy_ : &*ding_ws_proxy_;
    if (ch == wechat) return false;
    for (const auto& [conn, end] : m.frames)
      if (proxy->delivered_to_client(conn) >= end) return true;
    return false;
  }

  // Answers that live outside the observers: Feishu's cards (their final
  // state) and DingTalk's webhook texts.
  void collect() {
    for (const auto& card : feishu_.cards()) {
      std::lock_guard g(ledger_.mu());
      auto it = feishu_cards_.find(card.card_id);
      if (it != feishu_cards_.end() && !card.content.empty())
        ledger_.of(feishu)[it->second].answers["card-" + card.card_id] = card.content;
    }
    std::lock_guard g(ledger_.mu());
    for (auto& [n, m] : ledger_.of(dingtalk)) {
      const auto texts = dingtalk_.replies("conv-" + marker(dingtalk, n));
      for (std::size_t i = 0; i < texts.size(); ++i) m.answers["webhook-" + std::to_string(i)] = texts[i];
    }
  }

  // Waits until every message that reached the program has an answer (the
  // faults are off by now), or a bound passes.
  void settle() {
    poll_until(
        [&] {
          std::this_thread::sleep_for(200ms);  // collecting copies every card
          collect();
          std::lock_guard g(ledger_.mu());
          for (int ch = 0; ch < 4; ++ch)
            for (auto& [n, m] : ledger_.of(ch))
              if (m.answers.empty() && reached(ch, n, m)) return false;
          return true;
        },
        // An answer may take the chat limit twice (Feishu asks again for
        // the text when its card failed), plus retries of the replies.
        2 * kAnswerLimit + 15s);
    std::this_thread::sleep_for(3s);  // late duplicates
    collect();
  }

  // The messages the program itself reported ("message" events on its
  // output): reached by its own word, whatever the network evidence says.
  void read_program_events() {
    std::istringstream lines(read_file(root_ / "output.txt"));
    for (std::string line; std::getline(lines, line);) {
      for (int ch = 0; ch < 4; ++ch) {
        const std::string prefix = std::string("[Nuvrel] ") + kChannels[ch] + " event: ";
        if (line.rfind(prefix, 0) != 0) continue;
        const auto ev = json::parse(std::string_view(line).substr(prefix.size()));
        if (!ev || (*ev)["type"] != "message") continue;
        if (const int n = number_in(text_of((*ev)["content"]), ch); n >= 0) told_[ch].insert(n);
      }
    }
  }

  int report(std::optional<int> exit_status) {
    read_program_events();
    struct Counts {
      int sent = 0, whole = 0, failure = 0, cut = 0, twice = 0, lost = 0, not_reached = 0;
    };
    Counts total;
    std::vector<std::string> lost_list, twice_list, cut_list;
    int told_only = 0;
    std::printf("%-9s %6s %6s %7s %5s %6s %5s %8s\n", "channel", "sent", "whole", "failure", "cut", "twice", "lost",
                "unreach");
    for (int ch = 0; ch < 4; ++ch) {
      Counts c;
      std::lock_guard g(ledger_.mu());
      for (auto& [n, m] : ledger_.of(ch)) {
        if (!m.sent) continue;
        ++c.sent;
        const std::string expected = whole_answer(marker(ch, n));
        int whole = 0, failure = 0, other = 0;
        for (const auto& [id, text] : m.answers) {
          if (text == expected) ++whole;
          else if (text.rfind(kFailurePrefix, 0) == 0) ++failure;
          else ++other;
        }
        // A cut card beside a whole text is one answer; two whole or failed
        // answers are two.
        if (whole + failure >= 2) {
          ++c.twice;
          twice_list.push_back(marker(ch, n));
        } else if (whole == 1) ++c.whole;
        else if (failure == 1) ++c.failure;
        else if (other > 0) {
          ++c.cut;
          cut_list.push_back(marker(ch, n) + ": " + m.answers.begin()->second);
        } else if (reached(ch, n, m) || told_[ch].count(n)) {
          ++c.lost;
          lost_list.push_back(marker(ch, n));
        } else ++c.not_reached;
        told_only += told_[ch].count(n) && !reached(ch, n, m);
      }
      std::printf("%-9s %6d %6d %7d %5d %6d %5d %8d\n", kChannels[ch], c.sent, c.whole, c.failure, c.cut, c.twice,
                  c.lost, c.not_reached);
      total.sent += c.sent, total.whole += c.whole, total.failure += c.failure, total.cut += c.cut;
      total.twice += c.twice, total.lost += c.lost, total.not_reached += c.not_reached;
    }
    std::printf("%-9s %6d %6d %7d %5d %6d %5d %8d\n", "all", total.sent, total.whole, total.failure, total.cut,
                total.twice, total.lost, total.not_reached);
    std::printf("feishu pushes with no open connection: %d\n", offline_[feishu]);
    std::printf("messages the program reported without the network's evidence: %d\n", told_only);
    std::printf("reconnects (WebSocket connections after the first): WeCom %d, Feishu %d, DingTalk %zu\n",
                wecom_.handshakes() - 1, feishu_.handshakes() - 1, dingtalk_.accepted_connections() - 1);
    const char* names[] = {"chat", "wecom ws", "feishu ws", "feishu api", "dingtalk ws", "dingtalk api", "ilink"};
    for (std::size_t i = 0; i < proxies_.size(); ++i) {
      std::printf("proxy %-12s connections %4zu refused %3zu faults %3zu (", names[i], proxies_[i]->accepted(),
                  proxies_[i]->refused(), proxies_[i]->faults());
      for (std::size_t k = 0; k < FaultProxy::kFaultKinds; ++k)
        std::printf("%s%s %zu", k ? ", " : "", FaultProxy::name(static_cast<FaultProxy::Fault>(k)),
                    proxies_[i]->faults(static_cast<FaultProxy::Fault>(k)));
      std::printf(")\n");
    }
    std::printf("program RSS %ld KiB -> %ld KiB (peak %ld), threads %ld -> %ld (peak %ld)\n", start_stats_.rss_kib,
                end_stats_.rss_kib, std::max(max_stats_.rss_kib, end_stats_.rss_kib), start_stats_.threads,
                end_stats_.threads, std::max(max_stats_.threads, end_stats_.threads));
    std::printf("program still running at the end: %s\n", ran_throughout_ ? "yes" : "NO");
    std::printf("program exit status after SIGTERM: %s\n",
                exit_status ? std::to_string(*exit_status).c_str() : "none within 30 s");
    auto list = [](const char* what, const std::vector<std::string>& v) {
      if (v.empty()) return;
      std::printf("%s:", what);
      for (std::size_t i = 0; i < v.size() && i < 20; ++i) std::printf(" %s", v[i].c_str());
      std::printf("%s\n", v.size() > 20 ? " ..." : "");
    };
    list("lost", lost_list);
    list("answered twice", twice_list);
    list("cut short", cut_list);
    if (const char* keep = std::getenv("OVRA_SOAK_KEEP"); keep && *keep) {
      const std::filesystem::path to = keep;
      std::ofstream faults(to / "faults.txt");
      for (std::size_t i = 0; i < proxies_.size(); ++i)
        for (const auto& f : proxies_[i]->fault_log()) {
          const auto t = std::chrono::system_clock::to_time_t(f.at);
          const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(f.at.time_since_epoch()).count() % 1000;
          char when[32];
          std::strftime(when, sizeof when, "%H:%M:%S", std::localtime(&t));
          faults << when << "." << std::setw(3) << std::setfill('0') << ms << " " << names[i] << " conn "
                 << f.conn << " " << FaultProxy::name(f.kind);
          if (f.kind != FaultProxy::Fault::reset && f.kind != FaultProxy::Fault::stall)
            faults << (f.dir == FaultProxy::Direction::to_client ? " towards the program" : " towards the server");
          faults << "\n";
        }
      std::filesystem::copy_file(root_ / "output.txt", to / "output.txt",
                                 std::filesystem::copy_options::overwrite_existing);
      std::filesystem::copy_file(root_ / "home" / ".nuvrel" / "client.log", to / "client.log",
                                 std::filesystem::copy_options::overwrite_existing);
    }
    return total.lost == 0 && total.twice == 0 && ran_throughout_ ? 0 : 1;
  }

  Args args_;
  TempDir root_;
  std::filesystem::path data_dir_ = root_ / "data";
  Ledger ledger_;
  // Filled on the fakes' threads, under the ledger's lock.
  std::map<std::string, int> wecom_requests_, feishu_cards_, ding_tracks_;
  std::map<int, std::string> ding_frames_, feishu_transport_;
  std::mutex acks_mu_;
  std::set<std::string> feishu_acked_;
  std::atomic<int> feishu_texts_{0}, wechat_sends_{0};
  int offline_[4] = {};
  // Filled before the proxies get connections; each inner map is then
  // touched on its proxy's thread only.
  std::map<const FaultProxy*, std::map<FaultProxy::ConnId, WsFrameScanner>> scanners_;
  ProcStats start_stats_, end_stats_, max_stats_;
  std::set<int> told_[4];
  bool ran_throughout_ = false;

  FakeChatService chat_;
  FakeWeComServer wecom_{FakeWeComServer::Options{false, "", "", kWeComBot, kWeComSecret, 0, false}};
  FakeFeishuServer feishu_{feishu_options()};
  FakeDingTalk dingtalk_;
  FakeIlinkService ilink_;
  std::optional<FaultProxy> chat_proxy_, wecom_proxy_, feishu_ws_proxy_, feishu_api_proxy_, ding_ws_proxy_,
      ding_api_proxy_, ilink_proxy_;
  std::vector<FaultProxy*> proxies_;
  std::unique_ptr<Process> app_;  // last: the program ends before what it talks to
};

}  // namespace
}  // namespace ovra::test

int main(int argc, char** argv) {
  ovra::test::Args a;
  if (argc > 1) a.seconds = std::atoi(argv[1]);
  if (argc > 2) a.seed = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  if (argc > 3) a.fault_interval_ms = std::atoi(argv[3]);
  if (argc > 4) a.message_interval_ms = std::atoi(argv[4]);
  if (a.seconds <= 0 || a.fault_interval_ms <= 0 || a.message_interval_ms <= 0) {
    std::fprintf(stderr, "usage: chaos_soak [seconds] [seed] [fault-interval-ms] [message-interval-ms]\n");
    return 2;
  }
  std::printf("chaos soak: %d s, seed %u, a fault about every %d ms per proxy, a message every %d ms per bot\n",
              a.seconds, a.seed, a.fault_interval_ms, a.message_interval_ms);
  std::fflush(stdout);
  ovra::test::Soak soak(a);
  return soak.run();
}
