// All four channels at once in the real program, driven through the bridge
// by a page of the test as the front end drives them: the program starts
// with an empty data directory, the page saves a bot of every platform and
// connects it, each platform's fake delivers a user's message over its own
// protocol, and the fake chat service's answer must arrive at the right
// platform in that platform's form, asked for on behalf of the right agent.
// Then every bot is disconnected, and a second start on the same data
// directory connects the stored bots by itself. The WeChat QR login has a
// case of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <thread>

#include "app/tests/app_process.hpp"
#include "app/tests/bridge_page.hpp"
#include "common/json.hpp"
#include "tests/fake_chat/fake_chat.hpp"
#include "tests/fake_dingtalk/fake_dingtalk.hpp"
#include "tests/fake_feishu/fake_feishu_server.hpp"
#include "tests/fake_ilink/fake_ilink.hpp"
#include "tests/fake_wecom/fake_wecom_server.hpp"

namespace ovra::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLoginToken = "login-four-9c1e";
constexpr const char* kWeComBotId = "four-wecom-bot";
constexpr const char* kWeComSecret = "four-wecom-secret-a71d";
constexpr const char* kDingClientId = "four-ding-client";
constexpr const char* kDingSecret = "four-ding-secret-50be";
constexpr const char* kWeChatToken = "four-wechat-bot-token-e3f2";

// What the chat service answers an agent: Markdown that names the agent, in
// paced pieces, so that streaming channels send more than one update.
std::string markdown_answer(const std::string& agent) {
  return "## 答案 " + agent + "\n**第一段**\n" + std::string(40, 'x') + "\n完";
}
std::string plain_answer(const std::string& agent) { return "答案 " + agent + "\n第一段\n" + std::string(40, 'x') + "\n完"; }
ChatScript answer_script(const std::string& agent) {
  return ChatScript::sse({"## 答案 " + agent, "\\x0A**第一段**", "\\x0A" + std::string(40, 'x'), "\\x0A完"}).pace(20ms);
}

struct Channel {
  std::string name;    // the bridge's word: wecom_connect, wecom_status...
  std::string label;   // the log's word
  std::string agent;   // a different agent per channel
  std::string id_key;  // the id in status reports and events
  std::string id;      // the credential id (WeChat: the bot token)
  std::string secret;  // "" for WeChat, whose token is both
  bool has_channel_field = true;  // Feishu events carry no `channel`
};

class FourChannelsTest : public AppProcessTest {
 protected:
  void SetUp() override {
    AppProcessTest::SetUp();
    if (HasFatalFailure()) return;
    if (!ensure_display()) GTEST_SKIP() << "no X display and no Xvfb";
    chat_.set_handler([](const RecordedRequest& r) -> std::optional<ChatScript> {
      return answer_script(r.param("agent_id"));
    });
    dingtalk_.add_app(kDingClientId, kDingSecret);
    channels_ = {
        {"feishu", "Feishu", "agent-fs", "appId", feishu_.options().app_id, feishu_.options().app_secret, false},
        {"wecom", "WeCom", "agent-wc", "botId", kWeComBotId, kWeComSecret},
        {"dingtalk", "DingTalk", "agent-dt", "clientId", kDingClientId, kDingSecret},
        {"wechat", "WeChat", "agent-wx", "botToken", kWeChatToken, ""},
    };
    env_["API_BASE_URL"] = chat_.base_url() + "/";
    env_["PLATFORM"] = "7";
    env_["WECOM_WS_URL"] = wecom_.url();
    env_["FEISHU_DOMAIN"] = feishu_.domain();
    env_["DINGTALK_API_URL"] = dingtalk_.api_url();
    env_["WEBVIEW_URL"] = page_.origin() + "/";
  }

  // Starts the program and waits for its page (the n-th load in this test).
  void start_program(int n) {
    app_ = start({}, "output" + std::to_string(n) + ".txt");
    ASSERT_TRUE(page_.wait_loaded(n)) << "the page never loaded\n" << output(n);
  }
  // Closes the window through the page; the program must then end with 0.
  void close_program(int n) {
    page_.close_window();
    EXPECT_EQ(app_->wait_exit(60s), 0) << output(n);
  }
  std::string output(int n) { return read_file(root_ / ("output" + std::to_string(n) + ".txt")); }

  // A bridge call that must succeed; its value.
  Json call(const std::string& op, const Json& args = Json::array()) {
    const auto r = page_.call(op, args);
    EXPECT_TRUE(r.ok) << op << " " << args.dump() << ": " << r.error;
    return r.value;
  }

  // Asks for the channel's status for its agent until it is `want`; the
  // last report.
  Json wait_status(const Channel& c, const std::string& want, std::chrono::seconds limit = 60s) {
    Json last;
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
      last = call(c.name + "_status", Json::array({c.agent}));
      if (last.is_object() && last["status"] == want) break;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < until);
    return last;
  }
  // Collects the channel's queued events into events_.
  void drain(const Channel& c) {
    const Json got = call(c.name + "_events");
    ASSERT_TRUE(got.is_array()) << got.dump();
    for (const auto& e : got) events_[c.name].push_back(e);
  }
  bool saw_event(const Channel& c, const Json& fields) const {
    auto it = events_.find(c.name);
    if (it == events_.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(), [&](const Json& e) {
      for (const auto& [k, v] : fields.items())
        if (!e.contains(k) || e[k] != v) return false;
      return true;
    });
  }
  std::string events_text(const Channel& c) const {
    auto it = events_.find(c.name);
    return it == events_.end() ? "[]" : Json(it->second).dump(1);
  }

  Json connect_args(const Channel& c, const std::string& platform) const {
    const std::string api = chat_.base_url() + "//";
    if (c.name == "wechat") return Json::array({c.id, api, platform, c.agent, kLoginToken, ilink_.base_url()});
    return Json::array({c.id, c.secret, api, platform, c.agent, kLoginToken});
  }
  Json disconnect_args(const Channel& c) const {
    return c.name == "feishu" ? Json::array() : Json::array({c.id});
  }

  // Delivers a user's text on the channel's platform, over its own protocol.
  // `round` keeps the conversations of the two starts apart.
  void send(const Channel& c, int round, const std::string& text) {
    const std::string r = std::to_string(round);
    if (c.name == "feishu") {
      // "connected" may come from the start's timer before the long
      // connection is up at the fake.
      ASSERT_TRUE(FakeFeishuServer::wait_until([&] { return feishu_.open_connections() == 1; }, 60s));
      ASSERT_FALSE(feishu_.push_event(FakeFeishuServer::message_event(text, "oc_chat_" + r, "om_msg_" + r)).empty());
    } else if (c.name == "wecom") {
      const Json push = wecom_.push_message_to(kWeComBotId, Json::object({{"msgtype", "text"}, {"text", {{"content", text}}}}));
      wecom_req_ids_[round] = push["headers"]["req_id"];
    } else if (c.name == "dingtalk") {
      ding_ids_[round] = dingtalk_.push_callback(FakeDingTalk::text_message(dingtalk_, "conv-" + r, "staff-" + r, text));
      ASSERT_FALSE(ding_ids_[round].empty());
    } else {
      ilink_.push_updates(Json::array({FakeIlinkService::text_message("wx-user-" + r + "@im.wechat", "ctx-" + r, text)}),
                          "cursor-" + r);
    }
  }

  // The answer to the message of `round` as the platform's fake received it.
  void expect_answer_at_platform(const Channel& c, int round) {
    SCOPED_TRACE(c.name + " round " + std::to_string(round));
    const std::string r = std::to_string(round);
    if (c.name == "feishu") expect_feishu_card(c, r);
    else if (c.name == "wecom") expect_wecom_stream(c, round);
    else if (c.name == "dingtalk") expect_dingtalk_card(c, round);
    else expect_wechat_text(c, r);
  }

  void expect_wecom_stream(const Channel& c, int round) {
    const Json req_id = wecom_req_ids_[round];
    auto frames = [&] {
      std::vector<Json> out;
      for (const auto& f : wecom_.frames_with_cmd("aibot_respond_msg"))
        if (f["headers"]["req_id"] == req_id) out.push_back(f);
      return out;
    };
    ASSERT_TRUE(wecom_.wait_until(
        [&] {
          const auto fs = frames();
          return !fs.empty() && fs.back()["body"]["stream"]["finish"] == true;
        },
        60s));
    const auto fs = frames();
    ASSERT_GE(fs.size(), 2u);
    int finished = 0;
    for (const auto& f : fs) {
      EXPECT_EQ(f["body"]["stream"]["id"], fs[0]["body"]["stream"]["id"]);
      finished += f["body"]["stream"]["finish"] == true;
    }
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(fs.back()["body"]["stream"]["content"], plain_answer(c.agent));
  }

  void expect_feishu_card(const Channel& c, const std::string& r) {
    const std::string chat_id = "oc_chat_" + r;
    std::string card_id;
    auto settings_of_card = [&] {
      if (card_id.empty()) {
        for (const auto& m : feishu_.requests(FeishuOp::create_message))
          if (m.json["receive_id"] == chat_id)
            card_id = json::parse(m.json["content"].get<std::string>()).value()["data"]["card_id"].get<std::string>();
      }
      std::vector<FeishuRequest> out;
      if (card_id.empty()) return out;
      for (const auto& s : feishu_.requests(FeishuOp::card_settings))
        if (s.path == "/open-apis/cardkit/v1/cards/" + card_id + "/settings") out.push_back(s);
      return out;
    };
    ASSERT_TRUE(FakeFeishuServer::wait_until([&] { return !settings_of_card().empty(); }, 60s))
        << "no card closed for " << chat_id;
    const auto settings = settings_of_card();
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings[0].json["settings"], "{\"config\":{\"streaming_mode\":false}}");
    // One card per message, sent once into the chat.
    EXPECT_EQ(feishu_.count(FeishuOp::create_card), std::stoi(r));
    int sent = 0;
    for (const auto& m : feishu_.requests(FeishuOp::create_message)) {
      if (m.json["receive_id"] != chat_id) continue;
      ++sent;
      EXPECT_EQ(m.json["msg_type"], "interactive");
    }
    EXPECT_EQ(sent, 1);

    std::vector<FeishuRequest> updates;
    for (const auto& u : feishu_.requests(FeishuOp::card_element_content))
      if (u.path.rfind("/open-apis/cardkit/v1/cards/" + card_id + "/", 0) == 0) updates.push_back(u);
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates.back().json["content"], markdown_answer(c.agent));
    EXPECT_EQ(settings[0].json["sequence"], updates.back().json["sequence"].get<long long>() + 1);

    int acks = 0;
    for (const auto& a : feishu_.requests(FeishuOp::reply_message)) {
      if (a.path != "/open-apis/im/v1/messages/om_msg_" + r + "/reply") continue;
      ++acks;
      EXPECT_EQ(a.json["content"], "{\"text\":\"👌\"}");
    }
    EXPECT_EQ(acks, 1);
  }

  void expect_dingtalk_card(const Channel& c, int round) {
    ASSERT_TRUE(dingtalk_.wait_for_ack(ding_ids_[round], 60s));
    const std::string space = "dtv1.card//IM_ROBOT.staff-" + std::to_string(round);
    std::string track;
    auto finish = [&]() -> Json {
      if (track.empty())
        for (const auto& cr : dingtalk_.requests(FakeDingTalk::kCardCreate))
          if (cr.json()["openSpaceId"] == space) track = cr.json()["outTrackId"].get<std::string>();
      if (track.empty()) return Json();
      for (const auto& u : dingtalk_.requests(FakeDingTalk::kCardUpdate)) {
        const Json body = u.json();
        if (body["outTrackId"] == track && body["cardData"]["cardParamMap"]["flowStatus"] == "3")
          return body["cardData"]["cardParamMap"];
      }
      return Json();
    };
    ASSERT_TRUE(poll_until([&] { return !finish().is_null(); }, 60s)) << "no finished card in " << space;
    EXPECT_EQ(finish()["msgContent"], markdown_answer(c.agent));
    int created = 0;
    for (const auto& cr : dingtalk_.requests(FakeDingTalk::kCardCreate)) created += cr.json()["openSpaceId"] == space;
    EXPECT_EQ(created, 1);
    for (const auto& any : dingtalk_.requests()) ding_tokens_.insert(any.header("x-acs-dingtalk-access-token"));
  }

  void expect_wechat_text(const Channel& c, const std::string& r) {
    auto sent = [&] {
      std::vector<IlinkRequest> out;
      for (const auto& s : ilink_.requests(FakeIlinkService::kSendMessage))
        if (s.json()["msg"]["context_token"] == "ctx-" + r) out.push_back(s);
      return out;
    };
    ASSERT_TRUE(poll_until([&] { return !sent().empty(); }, 60s));
    const auto s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].header("Authorization"), std::string("Bearer ") + c.id);
    EXPECT_EQ(s[0].json()["msg"]["to_user_id"], "wx-user-" + r + "@im.wechat");
    EXPECT_EQ(s[0].json()["msg"]["item_list"][0]["text_item"]["text"], plain_answer(c.agent));
  }

  // Exactly one chat request for `prompt`, on behalf of the channel's agent.
  void expect_one_chat_request(const Channel& c, const std::string& prompt, const std::string& platform) {
    std::vector<RecordedRequest> asked;
    for (const auto& q : chat_.requests())
      if (q.param("prompt") == prompt) asked.push_back(q);
    ASSERT_EQ(asked.size(), 1u) << prompt;
    EXPECT_EQ(asked[0].path, "/agent/chat/create");
    EXPECT_EQ(asked[0].param("agent_id"), c.agent);
    EXPECT_EQ(asked[0].param("platform"), platform);
    EXPECT_EQ(asked[0].param("token"), kLoginToken);
  }

  // A message on every platform at once; every answer checked where it
  // arrived, every chat request checked at the chat service.
  void answer_round(int round, const std::string& platform) {
    const std::size_t before = chat_.request_count();
    for (const auto& c : channels_) {
      ASSERT_NO_FATAL_FAILURE(drain(c));
      events_[c.name].clear();  // this round's events only
    }
    std::map<std::string, std::string> prompts;
    for (const auto& c : channels_) {
      prompts[c.name] = "你好 " + c.name + " " + std::to_string(round);
      send(c, round, prompts[c.name]);
    }
    for (const auto& c : channels_) expect_answer_at_platform(c, round);
    for (const auto& c : channels_) {
      SCOPED_TRACE(c.name + " round " + std::to_string(round));
      expect_one_chat_request(c, prompts[c.name], platform);
      // The page saw the message and the end of its handling.
      ASSERT_TRUE(poll_until(
          [&] {
            drain(c);
            // Feishu's carries no id.
            return saw_event(c, c.name == "feishu" ? Json::object({{"type", "reply_sent"}})
                                                   : Json::object({{"type", "reply_sent"}, {c.id_key, c.id}}));
          },
          60s))
          << events_text(c);
      EXPECT_TRUE(saw_event(c, Json::object({{"type", "message"}, {"content", prompts[c.name]}, {c.id_key, c.id}})))
          << events_text(c);
    }
    EXPECT_EQ(chat_.request_count(), before + channels_.size());
  }

  // Nothing secret in what the program printed or logged.
  void expect_no_secrets(int starts) {
    std::vector<std::string> secrets = {kLoginToken, kWeComSecret, kDingSecret, kWeChatToken,
                                        feishu_.options().app_secret};
    for (const auto& t : feishu_.issued_tokens()) secrets.push_back(t);
    for (const auto& t : ding_tokens_)
      if (!t.empty()) secrets.push_back(t);
    secrets.insert(secrets.end(), extra_secrets_.begin(), extra_secrets_.end());
    std::vector<std::string> texts;
    for (int n = 1; n <= starts; ++n) {
      EXPECT_TRUE(std::filesystem::exists(root_ / ("output" + std::to_string(n) + ".txt")));
      texts.push_back(output(n));
    }
    const auto lines = log_lines();
    EXPECT_FALSE(lines.empty());
    texts.insert(texts.end(), lines.begin(), lines.end());
    for (const auto& s : secrets)
      for (const auto& t : texts) EXPECT_EQ(t.find(s), std::string::npos) << s << " in: " << t.substr(0, 2000);
  }

  FakeChatService chat_;
  FakeWeComServer wecom_{FakeWeComServer::Options{false, "", "", kWeComBotId, kWeComSecret}};
  FakeFeishuServer feishu_;
  FakeDingTalk dingtalk_;
  FakeIlinkService ilink_;
  BridgePage page_;
  std::vector<Channel> channels_;
  std::map<std::string, std::vector<Json>> events_;
  std::map<int, Json> wecom_req_ids_;
  std::map<int, std::string> ding_ids_;
  std::set<std::string> ding_tokens_;
  std::vector<std::string> extra_secrets_;
  std::unique_ptr<Process> app_;  // last: the program ends before the fakes it talks to
};

TEST_F(FourChannelsTest, SavedBotsConnectAnswerDisconnectAndComeBackAfterARestart) {
  // First start, empty data directory: the page signs in and sets up a bot
  // on every platform.
  ASSERT_NO_FATAL_FAILURE(start_program(1));
  EXPECT_EQ(call("save_user_data", Json::array({"u-four", kLoginToken})), "");
  for (const auto& c : channels_) {
    SCOPED_TRACE(c.name);
    const Json save_args = c.name == "wechat" ? Json::array({c.agent, c.id, ilink_.base_url()})
                                              : Json::array({c.agent, c.id, c.secret});
    EXPECT_EQ(call("save_" + c.name + "_credentials", save_args), "");
    const Json stored = call("get_" + c.name + "_credentials", Json::array({c.agent}));
    EXPECT_EQ(stored["defaultAgentId"], c.agent);
    EXPECT_EQ(stored[c.id_key], c.id);

    const Json result = call(c.name + "_connect", connect_args(c, "7"));
    EXPECT_EQ(result["ok"], true) << result.dump();
    EXPECT_TRUE(result["status"] == "connecting" || result["status"] == "connected") << result.dump();
  }
  for (const auto& c : channels_) {
    SCOPED_TRACE(c.name);
    const Json status = wait_status(c, "connected");
    EXPECT_EQ(status, Json::object({{"status", "connected"}, {"errorMessage", ""}, {c.id_key, c.id}}));
    ASSERT_NO_FATAL_FAILURE(drain(c));
    EXPECT_TRUE(saw_event(c, Json::object({{"type", "status"}, {"status", "connecting"}, {c.id_key, c.id}})))
        << events_text(c);
    EXPECT_TRUE(saw_event(c, Json::object({{"type", "status"}, {"status", "connected"}, {c.id_key, c.id}})))
        << events_text(c);
    for (const auto& e : events_[c.name]) {
      if (c.has_channel_field) EXPECT_EQ(e["channel"], c.name) << e.dump();
      else EXPECT_FALSE(e.contains("channel")) << e.dump();
    }
  }
  // New chat settings per channel: the same agent on another platform
  // number, which the next chat requests must carry.
  for (const auto& c : channels_)
    EXPECT_EQ(call(c.name + "_set_chat_config", Json::array({chat_.base_url(), "9", c.agent, kLoginToken})), "");
  ASSERT_NO_FATAL_FAILURE(answer_round(1, "9"));

  for (const auto& c : channels_) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.name + "_disconnect", disconnect_args(c)), Json::object({{"ok", true}}));
    EXPECT_EQ(call(c.name + "_status", Json::array({c.agent})),
              Json::object({{"status", "idle"}, {"errorMessage", ""}, {c.id_key, nullptr}}));
    ASSERT_NO_FATAL_FAILURE(drain(c));
    EXPECT_TRUE(saw_event(c, Json::object({{"type", "status"}, {"status", "idle"}}))) << events_text(c);
  }
  // The platforms see the connections go.
  EXPECT_TRUE(wecom_.wait_until([&] { return wecom_.open_connections() == 0; }, 30s));
  EXPECT_TRUE(FakeFeishuServer::wait_until([&] { return feishu_.open_connections() == 0; }, 30s));
  EXPECT_TRUE(poll_until([&] { return dingtalk_.open_connections() == 0; }, 30s));
  ASSERT_NO_FATAL_FAILURE(close_program(1));
  EXPECT_FALSE(log_has("个通道已发起连接")) << "nothing was stored at the first start";

  // What the page stored, as files.
  const Json wechat_file = json::parse(read_file(data_dir_ / "wechat_credentials.json")).value_or(Json());
  EXPECT_EQ(wechat_file["byAgent"]["agent-wx"]["botToken"], kWeChatToken);
  EXPECT_EQ(wechat_file["activeAgentId"], "agent-wx");
  for (const char* file : {"user_data.json", "feishu_credentials.json", "wecom_credentials.json",
                           "dingtalk_credentials.json", "wechat_credentials.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat((data_dir_ / file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }

  // Second start on the same data directory: the stored bots connect by
  // themselves, with the start-up chat settings (PLATFORM 7) and the stored
  // login.
  const int wecom_handshakes = wecom_.handshakes();
  const int feishu_handshakes = feishu_.handshakes();
  const std::size_t ding_connections = dingtalk_.accepted_connections();
  ASSERT_NO_FATAL_FAILURE(start_program(2));
  for (const auto& c : channels_) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(log_has("[" + c.label + "] 共 1 个通道已发起连接"));
    const Json status = wait_status(c, "connected");
    EXPECT_EQ(status, Json::object({{"status", "connected"}, {"errorMessage", ""}, {c.id_key, c.id}}));
  }
  EXPECT_EQ(wecom_.handshakes(), wecom_handshakes + 1);
  EXPECT_EQ(feishu_.handshakes(), feishu_handshakes + 1);
  EXPECT_EQ(dingtalk_.accepted_connections(), ding_connections + 1);
  ASSERT_NO_FATAL_FAILURE(answer_round(2, "7"));
  ASSERT_NO_FATAL_FAILURE(close_program(2));

  expect_no_secrets(2);
}

TEST_F(FourChannelsTest, WeChatQrLoginThroughTheBridgeStoresTheTokenAndConnects) {
  // The QR code comes from the login host; the confirmed scan names the API
  // host the bot then uses (the fixture's iLink).
  FakeIlinkService login;
  constexpr const char* kQrToken = "qr-bot-token-8d0a";
  extra_secrets_.push_back(kQrToken);
  login.push(FakeIlinkService::kGetQrcodeStatus, IlinkReply::json(Json::object({{"status", "wait"}})));
  login.push(FakeIlinkService::kGetQrcodeStatus, IlinkReply::error(502, "bad gateway"));
  login.push(FakeIlinkService::kGetQrcodeStatus, IlinkReply::json(Json::object({{"status", "scaned"}})));
  login.push(FakeIlinkService::kGetQrcodeStatus,
             IlinkReply::json(Json::object({{"status", "confirmed"},
                                            {"bot_token", kQrToken},
                                            {"ilink_bot_id", "bot-qr@im.bot"},
                                            {"ilink_user_id", "owner@im.wechat"},
                                            {"baseurl", ilink_.base_url()}})));

  ASSERT_NO_FATAL_FAILURE(start_program(1));
  const Json qr = call("wechat_get_bot_qrcode", Json::array({" " + login.base_url() + "/ ", 3}));
  ASSERT_TRUE(qr.contains("qrcode")) << qr.dump();
  EXPECT_FALSE(qr.value("qrcode_img_content", "").empty());
  const auto asked = login.requests(FakeIlinkService::kGetBotQrcode);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].param("bot_type"), "3");
  EXPECT_FALSE(asked[0].has_header("Authorization"));

  // The page asks until the scan is confirmed; a failed answer of the login
  // host fails that one call and the page asks again.
  std::vector<std::string> seen;
  Json confirmed;
  for (int i = 0; i < 20 && confirmed.is_null(); ++i) {
    const auto r = page_.call("wechat_get_qrcode_status", Json::array({qr["qrcode"], login.base_url()}));
    if (!r.ok) {
      seen.push_back("failed");
      continue;
    }
    seen.push_back(r.value.value("status", "?"));
    if (r.value["status"] == "confirmed") confirmed = r.value;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"wait", "failed", "scaned", "confirmed"}));
  ASSERT_FALSE(confirmed.is_null());
  for (const auto& q : login.requests(FakeIlinkService::kGetQrcodeStatus))
    EXPECT_EQ(q.param("qrcode"), qr["qrcode"].get<std::string>());

  const Channel wechat{"wechat", "WeChat", "agent-qr", "botToken", confirmed["bot_token"].get<std::string>(), ""};
  const Json result = call("wechat_connect", Json::array({confirmed["bot_token"], chat_.base_url(), "7", "agent-qr",
                                                          kLoginToken, confirmed["baseurl"]}));
  EXPECT_EQ(result["ok"], true) << result.dump();
  EXPECT_EQ(wait_status(wechat, "connected")["status"], "connected");

  // Connecting stored the token under the agent, with the confirmed host.
  const Json file = json::parse(read_file(data_dir_ / "wechat_credentials.json")).value_or(Json());
  EXPECT_EQ(file["byAgent"]["agent-qr"], Json::object({{"botToken", kQrToken}, {"baseUrl", ilink_.base_url()}}))
      << file.dump();
  EXPECT_EQ(file["activeAgentId"], "agent-qr");
  EXPECT_EQ(call("get_wechat_credentials", Json::array({"agent-qr"})),
            Json::object({{"botToken", kQrToken}, {"defaultAgentId", "agent-qr"}, {"baseUrl", ilink_.base_url()}}));
  struct stat st {};
  ASSERT_EQ(::stat((data_dir_ / "wechat_credentials.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The token works: the bot polls the confirmed host with it and answers.
  ASSERT_TRUE(ilink_.wait_for(FakeIlinkService::kGetUpdates, 1));
  EXPECT_EQ(ilink_.requests(FakeIlinkService::kGetUpdates).at(0).header("Authorization"),
            std::string("Bearer ") + kQrToken);
  EXPECT_EQ(login.count(FakeIlinkService::kGetUpdates), 0u);
  send(wechat, 1, "扫码后你好");
  expect_answer_at_platform(wechat, 1);
  expect_one_chat_request(wechat, "扫码后你好", "7");
  close_program(1);

  expect_no_secrets(1);
}

}  // namespace
}  // namespace ovra::test
