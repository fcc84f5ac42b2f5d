// Fleet soak: three headless instances of the real program share eight bots
// (three WeCom, one Feishu, one DingTalk, three WeChat) through a
// three-member etcd started from the README's fleet example, while users
// write to every bot without pause and, at random moments from the seed, an
// instance is killed (SIGKILL) and started again, an instance is frozen
// (SIGSTOP) for longer than the lease's time-to-live and thawed, or an etcd
// member is killed and started again. One disruption at a time.
//
// Each message is judged by what the platforms' fakes got:
//   answered once     one answer (whole, or a failure text);
//   answered twice    more than one (must be 0);
//   lost              it reached a running owner and got no answer (must be
//                     0): an instance printed its "message" event, or the
//                     platform holds the program's receipt (Feishu's ack,
//                     DingTalk's callback answer, a later WeChat getupdates
//                     carrying the cursor that came with it), and no
//                     instance was disrupted (killed, frozen, or stopping
//                     its bots because its lease ran out) from a second
//                     before the message until its answer was due;
//   cut by a disruption  the same, but an instance was disrupted then: a
//                     killed or frozen process answers nothing, by design;
//   not reached       no instance took it and no receipt exists (pushed
//                     while no connection of its bot was open).
// The fakes are sampled every 20 ms: a moment two connections of one bot
// were open at its fake counts as an overlap (must be 0), except while an
// instance is frozen and for a few seconds after it is thawed: a stopped
// process keeps its sockets open until it runs again and closes them,
// which no program can avoid (the platforms time such connections out).
//
//   fleet_soak [seconds] [seed] [ttl-seconds] [disruption-interval-ms] [message-interval-ms]
//     defaults: 60 s, seed 1, lease 5 s, a disruption about every 15 s,
//     one message every 2000 ms per bot.
// Exits with status 77 (a skip) when the etcd program is not installed.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "app/tests/e2e_fleet_cluster.hpp"
#include "common/json.hpp"
#include "tests/fake_chat/fake_chat.hpp"
#include "tests/fake_dingtalk/fake_dingtalk.hpp"
#include "tests/fake_feishu/fake_feishu_server.hpp"
#include "tests/fake_ilink/fake_ilink.hpp"
#include "tests/fake_wecom/fake_wecom_server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/support.hpp"

#ifndef OVRA_README_PATH
#error "OVRA_README_PATH must name the README"
#endif

namespace ovra::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kInstances = 3;
constexpr int kWeComBots = 3, kWeChatBots = 3;
// Also sets the sampler's grace for WeChat: a long poll left over from a former owner can stay in
// flight about this long.
constexpr auto kHold = 1s;                 // of iLink's long polls
// The upper end of the window in which excused() looks for a disruption after a message was sent.
constexpr auto kAnswerDue = 10s;           // an answer takes well under a second here
constexpr auto kAfterThaw = 3s;            // for a thawed instance to close what it held
constexpr const char* kFailurePrefix = "接口异常";
enum Channel { wecom, feishu, dingtalk, wechat };
const char* const kLabels[] = {"WeCom", "Feishu", "DingTalk", "WeChat"};

struct Bot {
  Channel ch;
  int index;  // within its channel
  std::string label() const { return std::string(kLabels[ch]) + (ch == wecom || ch == wechat ? std::to_string(index) : ""); }
};

// The marker ties everything the fakes see back to one message: bot 3, message 12 gives "m3x12",
// which send() puts into the text and into the ids that the platforms' answers carry back.
std::string marker(int bot, int n) { return "m" + std::to_string(bot) + "x" + std::to_string(n); }
// The bot and message number in a text holding a marker.
std::optional<std::pair<int, int>> marker_in(const std::string& text) {
  // Searches anywhere in the text, so "oc_m3x12" and "cursor-m3x12" both give {3, 12}. The digit
  // limits keep both numbers within what std::stoi can hold in an int.
  static const std::regex re(R"(m([0-9]{1,3})x([0-9]{1,7}))");
  std::smatch m;
  if (!std::regex_search(text, m, re)) return std::nullopt;
  return std::pair{std::stoi(m[1].str()), std::stoi(m[2].str())};
}
// The chat fake streams these pieces, and whole_answer() joins the same ones, so report() can
// compare a delivered text exactly. Prompt and marker must be the same string for that to match.
std::vector<std::string> answer_pieces(const std::string& prompt) { return {"回答" + prompt, "，一", "，二", "，完。"}; }
std::string whole_answer(const std::string& prompt) {
  std::string s;
  for (const auto& p : answer_pieces(prompt)) s += p;
  return s;
}

// "HH:MM:SS.mmm" now, as the program's log writes its times.
std::string wall_clock() {
  const auto now = std::chrono::system_clock::now();
  const auto t = std::chrono::system_clock::to_time_t(now);
  // Adding 1000 and dropping the first digit keeps the leading zeros: 7 ms becomes "1007", then
  // "007".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  char when[32];
  std::strftime(when, sizeof when, "%H:%M:%S", std::localtime(&t));
  return std::string(when) + "." + std::to_string(1000 + ms).substr(1);
}

template <typename J>
std::string text_of(const J& v) {
  // Anything that is not a string reads as empty, so callers can look into a request without
  // checking types first. It is a template because the fakes use more than one JSON type.
  return v.is_string() ? v.template get<std::string>() : std::string();
}

// New whole lines of a growing file.
class Tail {
 public:
  explicit Tail(std::filesystem::path p) : path_(std::move(p)) {}
  // Opens the file afresh on each call and continues at the saved offset. A file that does not
  // exist yet gives no lines and leaves the offset alone, so a Tail may be made before its file
  // appears. The file must only grow.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::ifstream in(path_, std::ios::binary);
    if (!in) return out;
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    for (auto nl = chunk.find('\n'); nl != std::string::npos; nl = chunk.find('\n', start)) {
      out.push_back(chunk.substr(start, nl - start));
      start = nl + 1;
    }
    // Moves only past the last newline. With "ab\ncd" it returns "ab" and advances by 3, so the
    // unfinished "cd" is read again, complete, on a later call.
    offset_ += start;
    return out;
  }

 private:
  std::filesystem::path path_;
  std::size_t offset_ = 0;
};

struct Args {
  int seconds = 60;
  std::uint32_t seed = 1;
  int ttl = 5;
  int disruption_ms = 15000;
  int message_ms = 2000;
};

struct Message {
  Clock::time_point sent;
  bool pushed = false;
  // Set only for WeChat, when the cursor comes back. For Feishu and DingTalk, receipt() works it
  // out from the transport ids.
  bool receipt = false;
  // -1 while no instance has printed the event. The first instance to print it stays recorded, and
  // excused() then looks at that instance's disruptions only.
  int taken_by = -1;  // instance slot that printed its "message" event
  // The id decides what counts as a separate answer: an update of the same stream or card
  // overwrites its entry, while each plain text gets a fresh number and so an entry of its own.
  std::map<std::string, std::string> answers;  // answer id -> text
};

// -1 stands for a figure that was not read, as when the slot holds no process.
struct Stats {
  long rss_kib = -1, threads = -1;
};

// The thread in run() sends the messages, a sampler thread watches the fakes and the instances'
// files, a short-lived disruptor thread does the damage, and the fakes call back with what they
// receive. They meet in msgs_ and its id maps, under mu_. Judging waits until sending and
// disrupting are over.
class Soak {
 public:
  explicit Soak(Args a) : args_(a), rng_(a.seed) {}

  int run() {
    // The position in bots_ is the bot number in the markers: WeCom takes 0 to 2, Feishu 3,
    // DingTalk 4, WeChat 5 to 7. The list must be complete before the sampler starts, since other
    // threads read it without a lock.
    for (int i = 0; i < kWeComBots; ++i) bots_.push_back({wecom, i});
    bots_.push_back({feishu, 0});
    bots_.push_back({dingtalk, 0});
    for (int i = 0; i < kWeChatBots; ++i) bots_.push_back({wechat, i});
    set_up_fakes();
    const std::string readme = read_file(OVRA_README_PATH);
    const auto etcd_lines = key_values(readme_block(readme, "## Fleet", "ETCD_NAME="));
    unit_ = key_values(readme_block(readme, "## Fleet", "[Unit]"), "Environment=");
    if (const std::string why = cluster_.start(etcd_lines, false); !why.empty()) {
      std::fprintf(stderr, "etcd: %s\n", why.c_str());
      return why.rfind("the etcd program is not installed", 0) == 0 ? 77 : 2;
    }
    for (int i = 0; i < kInstances; ++i) {
      prepare(i);
      start(i);
    }
    // From here on each return path must go through stop_sampler(), because destroying a
    // std::thread that is still joinable ends the program.
    sampler_ = std::thread([this] { sample(); });
    if (!poll_until([&] { return all_connected(); }, 90s)) {
      std::fprintf(stderr, "the bots did not all connect once\n");
      stop_sampler();
      return 2;
    }
    // The claims made while the bots were first spread are the baseline. report() subtracts them,
    // leaving the takeovers that came later.
    claims_before_ = claims();
    write_and_disrupt();
    settle();
    // Read while the processes still run, since their /proc entries go away with them.
    for (int i = 0; i < kInstances; ++i) end_[i] = stats_of(i);
    // Stopped before the SIGTERMs, so closing connections and shutdown log lines are not taken for
    // overlaps or lease fences.
    stop_sampler();
    // All are signalled first and waited for afterwards, so the instances shut down side by side
    // rather than one after another.
    for (int i = 0; i < kInstances; ++i)
      if (apps_[i]) ::kill(apps_[i]->pid(), SIGTERM);
    int exits_ok = 0;
    for (int i = 0; i < kInstances; ++i)
      if (apps_[i] && apps_[i]->wait_exit(30s) == std::optional<int>(0)) ++exits_ok;
    return report(exits_ok);
  }

 private:
  // ---- fakes
  void set_up_fakes() {
    chat_.set_record_limit(100);
    chat_.set_handler([](const RecordedRequest& r) -> std::optional<ChatScript> {
      return ChatScript::sse(answer_pieces(r.param("prompt"))).pace(80ms);
    });
    // DingTalk keeps every received frame: the receipts are read at the end.
    dingtalk_.add_app("soak-ding-client", "soak-ding-secret");
    feishu_.set_record_limit(200);
    for (auto& f : ilinks_) {
      f.set_record_limit(200);
      f.set_hold(kHold);
    }
    // Only a frame with finish set counts as an answer; the partial frames before it are skipped.
    // The req_id leads back to the message through the entry send() made, and the stream id keeps
    // repeated final frames of one stream a single answer.
    wecom_.on_frame([this](const FakeJson& f) {
      if (!f.is_object() || f.value("cmd", "") != "aibot_respond_msg") return;
      const auto& stream = f["body"]["stream"];
      if (!stream.is_object() || stream.value("finish", false) != true) return;
      const std::string req = text_of(f["headers"]["req_id"]);
      std::lock_guard g(mu_);
      auto it = wecom_requests_.find(req);
      if (it == wecom_requests_.end()) return;
      msgs_[it->second.first][it->second.second].answers["stream-" + text_of(stream["id"])] =
          text_of(stream["content"]);
    });
    feishu_.on_ack([this](const FeishuFrameSeen& seen) {
      const auto id = seen.frame.header("message_id");
      if (!id) return;
      // A mutex of its own, because receipt() takes acks_mu_ while already holding mu_. Taking mu_
      // in here after acks_mu_ would reverse that order and could deadlock.
      std::lock_guard g(acks_mu_);
      feishu_acked_.insert(*id);
    });
    // The marker comes back in receive_id, because send() used "oc_" plus the marker as the chat
    // id. A text is an answer at once; for a card only its id is noted here, and collect() reads
    // its content later.
    feishu_.on_request([this](const FeishuRequest& r) {
      if (r.op != FeishuOp::create_message) return;
      const auto m = marker_in(text_of(r.json["receive_id"]));
      if (!m) return;
      // The content field is JSON packed into a string, so it needs a parse of its own. A string
      // that does not parse becomes a null value.
      const auto content = json::parse(text_of(r.json["content"])).value_or(Json());
      std::lock_guard g(mu_);
      if (text_of(r.json["msg_type"]) == "text")
        msgs_[m->first][m->second].answers["text-" + std::to_string(++feishu_texts_)] = text_of(content["text"]);
      else if (const std::string card = text_of(content["data"]["card_id"]); !card.empty())
        feishu_cards_[card] = *m;
    });
    // Creating a card ties its outTrackId to the message, through the conversation's marker in
    // openSpaceId. Later updates carry only the track id, and only one with flowStatus "3" is
    // recorded as an answer. Replies sent outside a card are gathered in collect().
    dingtalk_.on_request([this](const DingTalkRequest& r) {
      const Json body = r.json();
      std::lock_guard g(mu_);
      if (r.path == FakeDingTalk::kCardCreate) {
        if (const auto m = marker_in(text_of(body["openSpaceId"]))) ding_tracks_[text_of(body["outTrackId"])] = *m;
      } else if (r.path == FakeDingTalk::kCardUpdate && body["cardData"]["cardParamMap"]["flowStatus"] == "3") {
        const std::string track = text_of(body["outTrackId"]);
        if (auto it = ding_tracks_.find(track); it != ding_tracks_.end())
          msgs_[it->second.first][it->second.second].answers["card-" + track] =
              text_of(body["cardData"]["cardParamMap"]["msgContent"]);
      }
    });
    for (auto& f : ilinks_) {
      f.on_request([this](const IlinkRequest& r) {
        const Json body = r.json();
        std::lock_guard g(mu_);
        if (r.path == FakeIlinkService::kGetUpdates) {
          // send() hands out "cursor-" plus the marker along with the message, so a poll that
          // carries this cursor shows that the client took in that update.
          if (const auto m = marker_in(text_of(body["get_updates_buf"]))) msgs_[m->first][m->second].receipt = true;
        } else if (r.path == FakeIlinkService::kSendMessage) {
          // The reply repeats the context token "ctx-" plus the marker. Each send gets a new
          // number, so two sends for one message show up as two answers.
          if (const auto m = marker_in(text_of(body["msg"]["context_token"])))
            msgs_[m->first][m->second].answers["send-" + std::to_string(++wechat_sends_)] =
                text_of(body["msg"]["item_list"][0]["text_item"]["text"]);
        }
      });
    }
  }

  static FakeFeishuServer::Options feishu_options() {
    // Feishu's own reconnect settings wait up to two minutes; the client
    // does what the server says.
    FakeFeishuServer::Options o;
    o.discovery_client_config =
        Json{{"ReconnectCount", -1}, {"ReconnectInterval", 3}, {"ReconnectNonce", 2}, {"PingInterval", 30}};
    return o;
  }

  // Live connections of each bot at its fake.
  int connections(int b) {
    const Bot& bot = bots_[static_cast<std::size_t>(b)];
    switch (bot.ch) {
      case wecom: return wecom_.open_connections_of(wecom_id(bot.index));
      case feishu: return feishu_.open_connections();
      case dingtalk: return static_cast<int>(dingtalk_.open_connections());
      // WeChat has no lasting connection. A getupdates request in flight stands for one, so the
      // count falls to 0 for a moment between two polls.
      case wechat: return static_cast<int>(ilinks_[bot.index].in_flight(FakeIlinkService::kGetUpdates));
    }
    return 0;
  }
  static std::string wecom_id(int i) { return "soak-wecom-bot-" + std::to_string(i); }
  static std::string wechat_token(int i) { return "soak-wechat-token-" + std::to_string(i) + "-4f1a"; }

  bool all_connected() {
    // Exactly one each: 0 means no instance has the bot yet, 2 means that two hold it.
    for (int b = 0; b < static_cast<int>(bots_.size()); ++b)
      if (connections(b) != 1) return false;
    return true;
  }

  // ---- instances
  std::filesystem::path home(int i) const { return root_ / ("home" + std::to_string(i)); }
  std::filesystem::path data(int i) const { return root_ / ("data" + std::to_string(i)); }
  // The log lies under the instance's HOME, which prepare() points at home(i).
  std::filesystem::path log(int i) const { return home(i) / ".nuvrel" / "client.log"; }
  std::filesystem::path output(int i) const { return root_ / ("output" + std::to_string(i) + ".txt"); }

  // The four credential files share this shape: entries by agent id, with the first entry active.
  // The list must not be empty, since front() is read.
  static Json store(const std::vector<std::pair<std::string, Json>>& entries) {
    Json by_agent = Json::object();
    for (const auto& [agent, entry] : entries) by_agent[agent] = entry;
    return Json::object({{"byAgent", by_agent}, {"activeAgentId", entries.front().first}});
  }

  // Gives each instance its own home and data directory but the same bots and credentials, so that
  // all three compete for the same eight. It needs the fakes and etcd up already, as their
  // addresses go into the files and the environment.
  void prepare(int i) {
    std::filesystem::create_directories(home(i));
    std::filesystem::create_directories(data(i));
    write_file(data(i) / "user_data.json", R"({"userId": "u-soak", "token": "login-soak"})");
    std::vector<std::pair<std::string, Json>> wc, wx;
    for (int k = 0; k < kWeComBots; ++k)
      wc.emplace_back("agent-wc" + std::to_string(k),
                      Json::object({{"botId", wecom_id(k)}, {"secret", "soak-wecom-secret-" + std::to_string(k)}}));
    for (int k = 0; k < kWeChatBots; ++k)
      wx.emplace_back("agent-wx" + std::to_string(k),
                      Json::object({{"botToken", wechat_token(k)}, {"baseUrl", ilinks_[k].base_url() + "/"}}));
    write_file(data(i) / "wecom_credentials.json", json::dump_line(store(wc)));
    write_file(data(i) / "wechat_credentials.json", json::dump_line(store(wx)));
    write_file(data(i) / "feishu_credentials.json",
               json::dump_line(store({{"agent-fs", Json::object({{"appId", feishu_.options().app_id},
                                                                 {"appSecret", feishu_.options().app_secret}})}})));
    write_file(data(i) / "dingtalk_credentials.json",
               json::dump_line(store({{"agent-dt", Json::object({{"clientId", "soak-ding-client"},
                                                                 {"clientSecret", "soak-ding-secret"}})}})));
    // Only the first call copies the program; the other instances and later restarts run that same
    // copy.
    if (!std::filesystem::exists(root_ / "bin" / "ovra-client")) {
      std::filesystem::create_directories(root_ / "bin");
      std::filesystem::copy_file(build_dir() / "ovra-client", root_ / "bin" / "ovra-client");
    }
    auto env = base_env();
    env.erase("DISPLAY");
    env.erase("WAYLAND_DISPLAY");
    // The README unit's settings with this machine's addresses; the metrics
    // endpoint is left out (three instances share one loopback here).
    for (const auto& [key, value] : unit_)
      if (key != "OVRA_METRICS_ADDR") env[key] = cluster_.local(value);
    // Set after the loop over the unit's settings, so this run's value wins over one from the
    // README. disrupt() works out its freeze from the same number.
    env["OVRA_ETCD_LEASE_TTL_SEC"] = std::to_string(args_.ttl);
    env["HOME"] = home(i).string();
    env["FEISHU_CLIENT_DATA_DIR"] = data(i).string();
    env["WEBVIEW_URL"] = "about:blank";
    env["API_BASE_URL"] = chat_.base_url();
    env["WECOM_WS_URL"] = wecom_.url();
    env["FEISHU_DOMAIN"] = feishu_.domain();
    env["DINGTALK_API_URL"] = dingtalk_.api_url();
    env["OVRA_CHAT_ANSWER_TIMEOUT_SEC"] = "30";
    // Kept so that start() can launch the slot again after a kill with the same homes, bots and
    // addresses.
    envs_[i] = env;
  }

  void start(int i) {
    // The disruptor thread replaces the slot's process while the sending thread may be reading its
    // figures in stats_of(), so both go through apps_mu_.
    std::lock_guard g(apps_mu_);
    apps_[i] = std::make_unique<Process>(root_ / "bin" / "ovra-client", envs_[i], output(i),
                                         std::vector<std::string>{"--headless"});
    // A count above 1 makes report() mark the slot as restarted, since its first and last figures
    // then come from different processes.
    ++starts_[i];
  }
  Stats stats_of(int i) {
    std::lock_guard g(apps_mu_);
    Stats s;
    if (!apps_[i]) return s;
    s.rss_kib = proc_status_field(apps_[i]->pid(), "VmRSS");
    s.threads = proc_status_field(apps_[i]->pid(), "Threads");
    return s;
  }
  // Counts over the three whole logs, so a single result means little; run() and report() use the
  // difference between two calls.
  int claims() {
    int n = 0;
    for (int i = 0; i < kInstances; ++i) {
      const std::string text = read_file(log(i));
      for (auto at = text.find("fleet: claimed "); at != std::string::npos; at = text.find("fleet: claimed ", at + 1)) ++n;
    }
    return n;
  }

  // ---- disruptions
  void disrupted(int i, Clock::time_point from, Clock::time_point to) {
    std::lock_guard g(mu_);
    disruptions_[i].emplace_back(from, to);
  }
  // Call with mu_ held. Both ranges include their ends, and touching is enough: for a window from
  // 39 s to 50 s, a disruption from 48 s to 53 s counts and one from 51 s to 54 s does not.
  bool disrupted_within(int i, Clock::time_point from, Clock::time_point to) {
    for (const auto& [a, b] : disruptions_[i])
      if (a <= to && b >= from) return true;
    return false;
  }

  void write_and_disrupt() {
    const auto start = Clock::now();
    const auto length = std::chrono::seconds(args_.seconds);
    // The first memory and thread figures wait for a warm-up of a tenth of the run, at most 10 s:
    // 6 s in a 60 s run, 10 s in a 300 s run.
    const auto warm = start + std::min<Clock::duration>(10s, length / 10);
    // Bots take turns, so the interval per bot is divided by their number: 2000 ms over 8 bots is
    // one message every 250 ms.
    const auto step = std::chrono::milliseconds(args_.message_ms) / static_cast<int>(bots_.size());
    std::uniform_real_distribution<double> spread(0.5, 1.5);
    // The factor lies between 0.5 and 1.5, so an interval of 15000 ms gives a wait of 7.5 s to
    // 22.5 s.
    auto next_disruption = start + std::chrono::milliseconds(static_cast<long>(args_.disruption_ms * spread(rng_)));
    std::atomic<bool> busy{false};
    bool was_busy = false;
    std::thread disruptor;
    bool warmed = false;
    int k = 0;
    // Each wake-up time is counted from the start, not from the last send. A send that takes too
    // long is followed by quicker ones until the schedule is met again.
    for (auto next = start; Clock::now() - start < length; next += step) {
      std::this_thread::sleep_until(next);
      // With 8 bots, k = 11 is bot 3, message 1, so the marker is "m3x1".
      const int b = k % static_cast<int>(bots_.size());
      send(b, k / static_cast<int>(bots_.size()));
      ++k;
      if (!warmed && Clock::now() >= warm) {
        for (int i = 0; i < kInstances; ++i) start_[i] = stats_of(i);
        warmed = true;
      }
      // The next one comes an interval after the last one ended.
      if (was_busy && !busy)
        next_disruption = Clock::now() + std::chrono::milliseconds(static_cast<long>(args_.disruption_ms * spread(rng_)));
      was_busy = busy;
      // None begins in the last 5 s of the run. One that is already under way may still outlast
      // the loop and is joined below.
      if (!busy && Clock::now() >= next_disruption && Clock::now() - start < length - 5s) {
        // The former thread has finished its work but is still joinable, and assigning over a
        // joinable std::thread would end the program.
        if (disruptor.joinable()) disruptor.join();
        busy = true;
        // Set by hand so that a disruption that ends before the next turn of the loop is still
        // noticed there and the next wait is drawn.
        was_busy = true;
        // All draws are made here, before the thread starts, so rng_ stays with one thread and
        // needs no lock.
        const int kind = std::uniform_int_distribution<int>(0, 2)(rng_);
        const int who = std::uniform_int_distribution<int>(0, kInstances - 1)(rng_);
        const double r = std::uniform_real_distribution<double>(0, 1)(rng_);
        disruptor = std::thread([this, kind, who, r, &busy] {
          disrupt(kind, who, r);
          busy = false;
        });
      }
    }
    // The thread holds a reference to the local busy, so it must end before this method returns.
    // It also means that every disruption is recorded before settle() and report() judge.
    if (disruptor.joinable()) disruptor.join();
    if (!warmed)
      for (int i = 0; i < kInstances; ++i) start_[i] = stats_of(i);
  }

  // `r` in [0, 1) picks the length.
  void disrupt(int kind, int who, double r) {
    const auto ttl = std::chrono::seconds(args_.ttl);
    // Taken at the start because the line is printed at the end; the time then matches the
    // instances' logs at the moment the disruption began.
    const std::string began = wall_clock();
    if (kind == 0) {
      // An instance dies and its service manager starts it again.
      const auto at = Clock::now();
      {
        std::lock_guard g(apps_mu_);
        ::kill(apps_[who]->pid(), SIGKILL);
        // Waits for the old process before start() puts a new one into the slot, so that the two
        // do not run side by side on the same home directory.
        apps_[who]->wait_exit(10s);
      }
      // Between 1 s and 5 s; r = 0.5 gives 3 s.
      std::this_thread::sleep_for(std::chrono::milliseconds(1000 + static_cast<int>(r * 4000)));
      start(who);
      // Covers the time from the kill to the restart. Adding it this late does no harm, because
      // messages are judged only after this thread has been joined.
      disrupted(who, at, Clock::now());
      ++kills_;
      std::printf("[soak] %s killed instance %d and started it again\n", began.c_str(), who);
    } else if (kind == 1) {
      // Frozen past its lease: its bots go to the others, and once thawed
      // it must stop them before doing anything else.
      const auto at = Clock::now();
      // Read before the freeze, so that only a fence logged from now on can raise the count above
      // it.
      const int fences_before = fences_of_[who].load();
      // Raised before the stop and lowered only kAfterThaw after the thaw, so overlaps counted in
      // between go to overlaps_frozen_, which does not fail the run.
      frozen_.fetch_add(1);
      {
        std::lock_guard g(apps_mu_);
        ::kill(apps_[who]->pid(), SIGSTOP);
      }
      // Always at least 1 s longer than the lease: with a lease of 5 s and r = 0.5 it is 7.5 s.
      // The lock is not held meanwhile, so stats_of() is not kept waiting.
      std::this_thread::sleep_for(ttl + std::chrono::milliseconds(1000 + static_cast<int>(r * 3000)));
      {
        std::lock_guard g(apps_mu_);
        ::kill(apps_[who]->pid(), SIGCONT);
      }
      const auto thawed = Clock::now();
      std::this_thread::sleep_for(kAfterThaw);
      frozen_.fetch_sub(1);
      disrupted(who, at, thawed + kAfterThaw);
      // The run passes only if each freeze counted here is matched by a fence, which the sampler
      // finds in the instance's log.
      ++freezes_;
      // Thawed, it found its lease run out and stopped its bots.
      if (poll_until([&] { return fences_of_[who].load() > fences_before; }, 10s)) ++fenced_after_thaw_;
      std::printf("[soak] %s froze instance %d for %.1f s\n", began.c_str(), who,
                  std::chrono::duration<double>(thawed - at).count());
    } else {
      // Members are numbered from 1 and instances from 0, so the same draw of 0 to 2 picks member
      // 1 to 3.
      const int member = who + 1;
      // Asked before the kill, while the member can still tell.
      const bool leader = cluster_.is_leader(member);
      cluster_.kill(member);
      // Down for 2 s to 6 s. The other two members are still a majority, so etcd can go on
      // serving. No disruption is recorded for this: an answer missing now counts as lost, unless
      // an instance stopped its bots because of its lease.
      std::this_thread::sleep_for(std::chrono::milliseconds(2000 + static_cast<int>(r * 4000)));
      cluster_.restart(member);
      ++etcd_kills_;
      leader_kills_ += leader;
      std::printf("[soak] %s killed etcd member %d%s and started it again\n", began.c_str(), member,
                  leader ? " (the leader)" : "");
    }
    std::fflush(stdout);
  }

  // ---- users
  void send(int b, int n) {
    const Bot& bot = bots_[static_cast<std::size_t>(b)];
    const std::string text = marker(b, n);
    {
      std::lock_guard g(mu_);
      // Stored before the push, so a callback that comes in during the push finds the message with
      // its time set. mu_ is released again before pushing, because the fakes' callbacks take it
      // too.
      msgs_[b][n].sent = Clock::now();
    }
    bool pushed = true;
    switch (bot.ch) {
      case wecom: {
        pushed = wecom_.open_connections_of(wecom_id(bot.index)) > 0;
        const FakeJson push = wecom_.push_message_to(
            wecom_id(bot.index), FakeJson{{"msgid", text}, {"msgtype", "text"}, {"text", {{"content", text}}}});
        std::lock_guard g(mu_);
        // WeCom answers carry only the req_id of the push, so this entry is what leads the final
        // frame back to the message.
        wecom_requests_[text_of(push["headers"]["req_id"])] = {b, n};
        break;
      }
      case feishu: {
        const std::string id = feishu_.push_event(FakeFeishuServer::message_event(text, "oc_" + text, "om_" + text));
        pushed = !id.empty();
        std::lock_guard g(mu_);
        // The id that the push returned. receipt() looks for it among the acks, whose message_id
        // header names the same id.
        feishu_transport_[{b, n}] = id;
        break;
      }
      case dingtalk: {
        // A conversation for each message, so collect() can ask for the replies to exactly this
        // one.
        const std::string id =
            dingtalk_.push_callback(FakeDingTalk::text_message(dingtalk_, "conv-" + text, "staff-" + text, text));
        pushed = !id.empty();
        std::lock_guard g(mu_);
        ding_frames_[{b, n}] = id;
        break;
      }
      case wechat: {
        Json msg = FakeIlinkService::text_message("wx-" + text + "@im.wechat", "ctx-" + text, text);
        // Distinct for each message while n stays below 1000000: bot 5, message 12 gives 5000012.
        msg["message_id"] = 1000000 * b + n;
        ilinks_[bot.index].push_updates(Json::array({msg}), "cursor-" + text);
        break;
      }
    }
    std::lock_guard g(mu_);
    msgs_[b][n].pushed = pushed;
  }

  // ---- the sampler: overlaps at the fakes, and what the instances print
  void sample() {
    // Two connections that drop to one for up to 250 ms and come back are still the same overlap,
    // so flicker is not counted several times.
    constexpr auto kDip = 250ms;
    // One stretch of overlap on one bot: when it began, when it was last seen, and whether it is
    // already in the totals.
    struct Run {
      bool on = false, counted = false;
      Clock::time_point since, last;
    };
    std::vector<Run> runs(bots_.size());
    std::vector<Tail> outputs, logs;
    for (int i = 0; i < kInstances; ++i) {
      outputs.emplace_back(output(i));
      logs.emplace_back(log(i));
    }
    auto last_read = Clock::now();
    while (!done_) {
      const auto now = Clock::now();
      for (std::size_t b = 0; b < bots_.size(); ++b) {
        auto& run = runs[b];
        // The poll of an owner that has just let go may stay in flight until its hold ends, so for
        // WeChat an overlap has to last 1.5 s. The other channels have no grace: the first sample
        // counts.
        const auto grace = bots_[b].ch == wechat ? kHold + 500ms : 0ms;
        if (connections(static_cast<int>(b)) > 1) {
          if (!run.on) run = {true, false, now, now};
          run.last = now;
          // Counts a stretch once, however long it lasts. For WeChat that is the first sample at
          // least 1.5 s after the overlap was first seen.
          if (!run.counted && now - run.since >= grace) {
            run.counted = true;
            std::lock_guard g(mu_);
            (frozen_.load() > 0 ? overlaps_frozen_ : overlaps_)[bots_[b].label()]++;
          }
        } else if (run.on && now - run.last > kDip) {
          run.on = false;
        }
      }
      if (now - last_read >= 100ms) {
        last_read = now;
        for (int i = 0; i < kInstances; ++i) {
          // The output tells which instance took a message; the log, read next, tells when an
          // instance stopped its bots because of its lease.
          for (const auto& line : outputs[i].lines()) took(i, line);
          for (const auto& line : logs[i].lines())
            if (line.find("fleet: lease not renewed in time, stopping every bot") != std::string::npos ||
                line.find("fleet: lease lost, stopping every bot") != std::string::npos) {
              // A lease fence counts as a disruption too. The line may have been written at any
              // time since the last read, about 100 ms ago, so the range starts 200 ms back.
              disrupted(i, now - 200ms, now);
              ++fences_;
              ++fences_of_[i];
            }
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  // Takes a line that starts with "[Nuvrel] " and has JSON after " event: ". If instance 1 prints
  // an event of type "message" with content "m3x12", message 12 of bot 3 is marked as taken by 1.
  // Other lines, and JSON that does not parse, are passed over.
  void took(int i, const std::string& line) {
    static const std::string mid = " event: ";
    if (line.rfind("[Nuvrel] ", 0) != 0) return;
    const auto at = line.find(mid);
    if (at == std::string::npos) return;
    const auto ev = json::parse(std::string_view(line).substr(at + mid.size()));
    if (!ev || (*ev)["type"] != "message") return;
    if (const auto m = marker_in(text_of((*ev)["content"]))) {
      std::lock_guard g(mu_);
      auto& msg = msgs_[m->first][m->second];
      if (msg.taken_by < 0) msg.taken_by = i;
    }
  }
  void stop_sampler() {
    done_ = true;
    if (sampler_.joinable()) sampler_.join();
  }

  // ---- judging
  void collect() {
    // Cards are filled in step by step, so their text is read from the fake here. collect() may
    // run many times: the same card gives the same key and only refreshes its entry.
    for (const auto& card : feishu_.cards()) {
      std::lock_guard g(mu_);
      auto it = feishu_cards_.find(card.card_id);
      // A card still empty is no answer; the message stays open until there is text.
      if (it != feishu_cards_.end() && !card.content.empty())
        msgs_[it->second.first][it->second.second].answers["card-" + card.card_id] = card.content;
    }
    std::lock_guard g(mu_);
    for (std::size_t b = 0; b < bots_.size(); ++b) {
      if (bots_[b].ch != dingtalk) continue;
      for (auto& [n, m] : msgs_[static_cast<int>(b)]) {
        const auto texts = dingtalk_.replies("conv-" + marker(static_cast<int>(b), n));
        // Numbered by position in the fake's list, so a repeated call overwrites the same entries
        // instead of adding answers, while a second reply gets a key of its own.
        for (std::size_t i = 0; i < texts.size(); ++i) m.answers["webhook-" + std::to_string(i)] = texts[i];
      }
    }
  }
  // Under mu_.
  bool receipt(int b, int n, const Message& m) {
    if (m.receipt) return true;
    const Channel ch = bots_[static_cast<std::size_t>(b)].ch;
    if (ch == feishu) {
      auto it = feishu_transport_.find({b, n});
      // Taken with mu_ already held. This order, mu_ first, is the one to keep.
      std::lock_guard g(acks_mu_);
      return it != feishu_transport_.end() && !it->second.empty() && feishu_acked_.count(it->second);
    }
    if (ch == dingtalk) {
      auto it = ding_frames_.find({b, n});
      return it != ding_frames_.end() && !it->second.empty() && dingtalk_.ack_of(it->second);
    }
    // WeCom has no receipt here, so only the instance's printed event shows that such a message
    // arrived.
    return false;
  }
  // Under mu_: whether the message's answer may have been cut by a
  // disruption: of the instance that took it, or of any when none is known.
  bool excused(const Message& m) {
    // A message sent at 40 s is checked against disruptions between 39 s and 50 s.
    const auto from = m.sent - 1s, to = m.sent + kAnswerDue;
    if (m.taken_by >= 0) return disrupted_within(m.taken_by, from, to);
    for (int i = 0; i < kInstances; ++i)
      if (disrupted_within(i, from, to)) return true;
    return false;
  }

  void settle() {
    // Waits until each message known to have arrived has an answer or an excuse. After 45 s it
    // goes on regardless, and report() counts what is still open as lost.
    poll_until(
        [&] {
          // The fakes are queried in full on each try, so this pause keeps the polling from
          // running hot.
          std::this_thread::sleep_for(300ms);
          collect();
          std::lock_guard g(mu_);
          for (auto& [b, list] : msgs_)
            for (auto& [n, m] : list)
              if (m.answers.empty() && (m.taken_by >= 0 || receipt(b, n, m)) && !excused(m)) return false;
          return true;
        },
        45s);
    std::this_thread::sleep_for(3s);  // late duplicates
    collect();
  }

  int report(int exits_ok) {
    // Each message falls into exactly one of the five groups after sent, so those five add up to
    // it.
    struct Counts {
      int sent = 0, once = 0, twice = 0, lost = 0, cut = 0, unreached = 0;
    };
    Counts all;
    std::map<Channel, Counts> by_channel;
    std::vector<std::string> lost_list, twice_list;
    std::printf("%-9s %6s %6s %6s %5s %12s %8s\n", "channel", "sent", "once", "twice", "lost", "cut-by-chaos", "unreach");
    {
      std::lock_guard g(mu_);
      for (auto& [b, list] : msgs_) {
        auto& c = by_channel[bots_[static_cast<std::size_t>(b)].ch];
        for (auto& [n, m] : list) {
          ++c.sent;
          int answers = 0;
          const std::string whole = whole_answer(marker(b, n));
          for (const auto& [id, text] : m.answers) {
            // A card cut short beside the whole text is one answer.
            answers += text == whole || text.rfind(kFailurePrefix, 0) == 0;
          }
          // A cut text counts only when nothing complete arrived. The whole text and a cut card
          // make 1, a cut card alone makes 1, the whole text twice makes 2, and so does the whole
          // text with a failure text.
          if (answers == 0 && !m.answers.empty()) answers = 1;
          if (answers >= 2) {
            ++c.twice;
            twice_list.push_back(marker(b, n));
          } else if (answers == 1) {
            ++c.once;
          } else if (m.taken_by >= 0 || receipt(b, n, m)) {
            if (excused(m)) {
              ++c.cut;
            } else {
              ++c.lost;
              // The slot that took the message follows the marker, as in "m3x12@1"; "@?" means
              // that only the platform's receipt is known.
              lost_list.push_back(marker(b, n) + (m.taken_by >= 0 ? "@" + std::to_string(m.taken_by) : "@?"));
            }
          } else {
            ++c.unreached;
          }
        }
      }
    }
    for (const auto& [ch, c] : by_channel) {
      std::printf("%-9s %6d %6d %6d %5d %12d %8d\n", kLabels[ch], c.sent, c.once, c.twice, c.lost, c.cut, c.unreached);
      all.sent += c.sent, all.once += c.once, all.twice += c.twice, all.lost += c.lost, all.cut += c.cut,
          all.unreached += c.unreached;
    }
    std::printf("%-9s %6d %6d %6d %5d %12d %8d\n", "all", all.sent, all.once, all.twice, all.lost, all.cut,
                all.unreached);
    int overlaps = 0, frozen = 0;
    std::string where;
    for (const auto& [label, k] : overlaps_) overlaps += k, where += " " + label + "=" + std::to_string(k);
    // Printed for information; only the overlaps outside a freeze decide the exit status.
    for (const auto& [label, k] : overlaps_frozen_) frozen += k;
    std::printf("two connections of one bot at once: %d%s\n", overlaps, where.c_str());
    std::printf("the same while an instance was frozen or just thawed (its sockets held open): %d\n", frozen);
    std::printf("disruptions: %d instance kills, %d freezes, %d etcd member kills (%d of the leader); %d lease fences seen\n",
                kills_.load(), freezes_.load(), etcd_kills_.load(), leader_kills_.load(), fences_.load());
    std::printf("freezes after which the instance stopped its bots (lease run out): %d of %d\n",
                fenced_after_thaw_.load(), freezes_.load());
    std::printf("takeovers (claims after the first spread): %d\n", claims() - claims_before_);
    for (int i = 0; i < kInstances; ++i)
      std::printf("instance %d: RSS %ld KiB -> %ld KiB, threads %ld -> %ld (the process at the end%s)\n", i,
                  start_[i].rss_kib, end_[i].rss_kib, start_[i].threads, end_[i].threads,
                  starts_[i] > 1 ? " is a restarted one" : "");
    std::printf("instances that exited with status 0 on SIGTERM: %d of %d\n", exits_ok, kInstances);
    const auto list = [](const char* what, const std::vector<std::string>& v) {
      if (v.empty()) return;
      std::printf("%s:", what);
      for (std::size_t i = 0; i < v.size() && i < 20; ++i) std::printf(" %s", v[i].c_str());
      std::printf("%s\n", v.size() > 20 ? " ..." : "");
    };
    list("lost", lost_list);
    list("answered twice", twice_list);
    // The directory must exist already, because copy_file does not create it and throws when it
    // cannot write.
    if (const char* keep = std::getenv("OVRA_SOAK_KEEP"); keep && *keep) {
      const std::filesystem::path to = keep;
      for (int i = 0; i < kInstances; ++i) {
        std::filesystem::copy_file(log(i), to / ("client" + std::to_string(i) + ".log"),
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(output(i), to / ("output" + std::to_string(i) + ".txt"),
                                   std::filesystem::copy_options::overwrite_existing);
      }
    }
    // Cut and unreached messages do not fail a run. Besides no loss, duplicate or overlap, it
    // needs a clean exit of every instance and a lease fence after every freeze.
    return all.lost == 0 && all.twice == 0 && overlaps == 0 && exits_ok == kInstances &&
                   fenced_after_thaw_ == freezes_
               ? 0
               : 1;
  }

  Args args_;
  std::mt19937 rng_;
  // Declared before apps_, so it is destroyed after the processes that keep their homes and logs
  // in it.
  TempDir root_;
  std::vector<Bot> bots_;
  std::vector<std::pair<std::string, std::string>> unit_;
  std::map<std::string, std::string> envs_[kInstances];

  // Guards the members from msgs_ to wechat_sends_ while the threads run. Where acks_mu_ is needed
  // as well, mu_ comes first.
  std::mutex mu_;
  std::map<int, std::map<int, Message>> msgs_;  // bot -> number -> message
  // From a platform's id to the bot and message number, for answers that do not carry the marker
  // themselves.
  std::map<std::string, std::pair<int, int>> wecom_requests_, feishu_cards_, ding_tracks_;
  // The other way round: from bot and message number to the id whose acknowledgement receipt()
  // looks for.
  std::map<std::pair<int, int>, std::string> feishu_transport_, ding_frames_;
  std::map<int, std::vector<std::pair<Clock::time_point, Clock::time_point>>> disruptions_;
  std::map<std::string, int> overlaps_, overlaps_frozen_;
  int feishu_texts_ = 0, wechat_sends_ = 0;
  std::mutex acks_mu_;
  std::set<std::string> feishu_acked_;

  std::atomic<int> frozen_{0}, kills_{0}, freezes_{0}, etcd_kills_{0}, fences_{0}, fenced_after_thaw_{0},
      leader_kills_{0};
  // Raised by the sampler and watched by disrupt(), which waits for the frozen instance's own
  // count to rise.
  std::atomic<int> fences_of_[kInstances] = {};
  int starts_[kInstances] = {};  // under apps_mu_
  std::atomic<bool> done_{false};
  std::thread sampler_;
  int claims_before_ = 0;
  Stats start_[kInstances], end_[kInstances];

  FakeChatService chat_;
  FakeWeComServer wecom_{FakeWeComServer::Options{false, "", "", "", "", 0, false}};
  FakeFeishuServer feishu_{feishu_options()};
  FakeDingTalk dingtalk_;
  FakeIlinkService ilinks_[kWeChatBots];
  EtcdCluster cluster_;
  std::mutex apps_mu_;
  std::unique_ptr<Process> apps_[kInstances];  // last: the programs end before what they talk to
};

}  // namespace
}  // namespace ovra::test

int main(int argc, char** argv) {
  ovra::test::Args a;
  // atoi turns text that is no number into 0, which the check below refuses. The seed is not
  // checked, so 0 is allowed there.
  if (argc > 1) a.seconds = std::atoi(argv[1]);
  if (argc > 2) a.seed = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  if (argc > 3) a.ttl = std::atoi(argv[3]);
  if (argc > 4) a.disruption_ms = std::atoi(argv[4]);
  if (argc > 5) a.message_ms = std::atoi(argv[5]);
  if (a.seconds <= 0 || a.ttl <= 0 || a.disruption_ms <= 0 || a.message_ms <= 0) {
    std::fprintf(stderr,
                 "usage: fleet_soak [seconds] [seed] [ttl-seconds] [disruption-interval-ms] [message-interval-ms]\n");
    // The same status as a failed setup; 1 is kept for a run that finished and did not pass.
    return 2;
  }
  std::printf("fleet soak: %d s, seed %u, lease %d s, a disruption about every %d ms, a message every %d ms per bot\n",
              a.seconds, a.seed, a.ttl, a.disruption_ms, a.message_ms);
  std::fflush(stdout);
  ovra::test::Soak soak(a);
  return soak.run();
}
