// Each message is answered once by the real program, on all four channels at
// once: a platform that delivers a message again (the same message under the
// platform's own id) gets no second answer, neither on the same connection
// nor after the program was stopped with SIGTERM and started again on the
// same data directory. The program runs headless, with bots stored in its
// data directory, and prints its events on standard output, where each
// redelivery must show as one "重复消息，已跳过" debug event.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <functional>

#include "app/tests/app_process.hpp"
#include "app/tests/headless_bots.hpp"
#include "common/json.hpp"
#include "tests/fake_chat/fake_chat.hpp"
#include "tests/fake_dingtalk/fake_dingtalk.hpp"
#include "tests/fake_feishu/fake_feishu_server.hpp"
#include "tests/fake_ilink/fake_ilink.hpp"
#include "tests/fake_wecom/fake_wecom_server.hpp"

namespace ovra::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDuplicateText = "重复消息，已跳过";
constexpr const char* kLoginToken = "login-dedupe-5e2a";
constexpr const char* kWeComBotId = "dedupe-wecom-bot";
constexpr const char* kWeComSecret = "dedupe-wecom-secret-4b1c";
constexpr const char* kDingClientId = "dedupe-ding-client";
constexpr const char* kDingSecret = "dedupe-ding-secret-93fa";
constexpr const char* kWeChatToken = "dedupe-wechat-bot-token-0d7e";
constexpr const char* kJournals[] = {"feishu_handled.log", "wecom_handled.log", "dingtalk_handled.log",
                                     "wechat_handled.log"};

// One platform: how its fake delivers the message (every call the same
// message under its platform id, in a new envelope), how many answers the
// fake has received, and when a start's connection can take a delivery.
struct Channel {
  std::string label;       // the word in the program's event lines
  std::string message_id;  // the id the duplicate's debug event names
  std::string id_key;      // the connection's id in that event ("" for WeChat, whose debug events carry none)
  std::string id;
  std::function<void(int delivery)> deliver;
  std::function<int()> answers;
  std::function<bool(int n)> ready;
};

class DedupeTest : public AppProcessTest {
 protected:
  void SetUp() override {
    AppProcessTest::SetUp();
    if (HasFatalFailure()) return;
    chat_.set_default(ChatScript::sse({"只回答一次"}));
    HeadlessBots bots;
    bots.user_id = "u-dedupe";
    bots.login_token = kLoginToken;
    bots.wecom_bot = kWeComBotId;
    bots.wecom_secret = kWeComSecret;
    bots.ding_client = kDingClientId;
    bots.ding_secret = kDingSecret;
    bots.wechat_token = kWeChatToken;
    store_headless_bots(data_dir_, env_, bots, {chat_, wecom_, feishu_, dingtalk_, ilink_});

    feishu_event_ = FakeFeishuServer::message_event("你好 feishu", "oc_dedupe_chat", "om_dedupe_msg");
    wecom_body_ = Json::object(
        {{"msgid", "wecom-dedupe-msg"}, {"msgtype", "text"}, {"text", Json::object({{"content", "你好 wecom"}})}});
    ding_message_ = FakeDingTalk::text_message(dingtalk_, "conv-dedupe", "staff-dedupe", "你好 dingtalk");
    wechat_message_ = FakeIlinkService::text_message("wx-dedupe@im.wechat", "ctx-dedupe", "你好 wechat");
    wechat_message_["message_id"] = 7001;

    channels_ = {
        {"Feishu", "om_dedupe_msg", "appId", feishu_.options().app_id,
         [this](int delivery) {
           // Feishu redelivers under a new event id.
           Json event = feishu_event_;
           event["header"]["event_id"] = "ev_dedupe_" + std::to_string(delivery);
           ASSERT_FALSE(feishu_.push_event(event).empty());
         },
         [this] { return feishu_.count(FeishuOp::create_message); },
         // "connected" may come from the start's timer before the long
         // connection is up at the fake.
         [this](int n) { return feishu_.handshakes() >= n && feishu_.open_connections() == 1; }},
        {"WeCom", "wecom-dedupe-msg", "botId", kWeComBotId,
         [this](int) { wecom_.push_message_to(kWeComBotId, wecom_body_); },
         [this] {
           int finished = 0;
           for (const auto& f : wecom_.frames_with_cmd("aibot_respond_msg"))
             finished += f["body"]["stream"]["finish"] == true;
           return finished;
         },
         // Its "connected" follows the fake's answer to the subscription,
         // which names the connection's bot.
         [this](int n) { return wecom_.handshakes() >= n && wecom_.open_connections() == 1; }},
        {"DingTalk", ding_message_["msgId"].get<std::string>(), "clientId", kDingClientId,
         [this](int) {
           ding_frames_.push_back(dingtalk_.push_callback(ding_message_));
           ASSERT_FALSE(ding_frames_.back().empty());
         },
         [this] { return static_cast<int>(dingtalk_.requests(FakeDingTalk::kCardCreate).size()); },
         // "connected" comes with the ticket, before the stream is open on
         // the program's side; an answered ping shows it open.
         [this](int n) {
           return dingtalk_.accepted_connections() >= static_cast<std::size_t>(n) &&
                  dingtalk_.open_connections() == 1 && dingtalk_.wait_for_ack(dingtalk_.ping(), 5s).has_value();
         }},
        {"WeChat", "7001", "", "",
         [this](int delivery) {
           ilink_.push_updates(Json::array({wechat_message_}), "cursor-" + std::to_string(delivery));
         },
         [this] { return static_cast<int>(ilink_.count(FakeIlinkService::kSendMessage)); },
         [](int) { return true; }},
    };
  }

  std::string output(int n) const { return read_file(root_ / ("output" + std::to_string(n) + ".txt")); }

  // The channel's events the n-th run printed.
  std::vector<Json> events(int n, const Channel& c) const { return printed_events(output(n), c.label); }
  int count(int n, const Channel& c, const std::string& type) const { return count_printed(output(n), c.label, type); }
  std::vector<Json> duplicates(int n, const Channel& c) const {
    std::vector<Json> out;
    for (const auto& e : events(n, c))
      if (e["type"] == "debug" && e["message"] == kDuplicateText) out.push_back(e);
    return out;
  }

  void start_program(int n) {
    app_ = start({"--headless"}, "output" + std::to_string(n) + ".txt");
    for (const auto& c : channels_) {
      SCOPED_TRACE(c.label + " start " + std::to_string(n));
      ASSERT_TRUE(poll_until([&] { return printed_connected(output(n), c.label); }, 60s)) << output(n);
      ASSERT_TRUE(poll_until([&] { return c.ready(n); }, 60s)) << output(n);
    }
  }
  // Every delivery so far was acknowledged, the duplicates as any other:
  // Feishu's events on receipt, DingTalk's callbacks with "OK".
  void stop_program(int n, std::size_t deliveries) {
    EXPECT_TRUE(poll_until([&] { return feishu_.acks().size() == deliveries; }, 20s)) << feishu_.acks().size();
    ASSERT_EQ(ding_frames_.size(), deliveries);
    for (const auto& frame : ding_frames_) {
      const auto ack = dingtalk_.wait_for_ack(frame, 20s);
      ASSERT_TRUE(ack.has_value()) << frame;
      EXPECT_EQ(json::parse((*ack)["data"].get<std::string>()).value_or(Json())["response"], "OK") << ack->dump();
    }
    ASSERT_EQ(::kill(app_->pid(), SIGTERM), 0);
    EXPECT_EQ(app_->wait_exit(30s), 0) << output(n);
  }

  // Delivers every channel's message again and waits for each redelivery's
  // debug event, the sign that the program has dealt with it; only then can
  // the fakes' counts show that no answer followed.
  void deliver_again(int n, int delivery) {
    for (const auto& c : channels_) ASSERT_NO_FATAL_FAILURE(c.deliver(delivery));
    for (const auto& c : channels_) {
      SCOPED_TRACE(c.label + " delivery " + std::to_string(delivery));
      ASSERT_TRUE(poll_until([&] { return !duplicates(n, c).empty(); }, 60s)) << output(n);
      const auto dups = duplicates(n, c);
      ASSERT_EQ(dups.size(), 1u) << output(n);
      EXPECT_EQ(dups[0]["messageId"], c.message_id) << dups[0].dump();
      if (!c.id_key.empty()) {
        EXPECT_EQ(dups[0][c.id_key], c.id) << dups[0].dump();
      }
      EXPECT_EQ(c.answers(), 1);
    }
  }

  FakeChatService chat_;
  FakeWeComServer wecom_{FakeWeComServer::Options{false, "", "", kWeComBotId, kWeComSecret}};
  FakeFeishuServer feishu_;
  FakeDingTalk dingtalk_;
  FakeIlinkService ilink_;
  Json feishu_event_, wecom_body_, ding_message_, wechat_message_;
  std::vector<std::string> ding_frames_;
  std::vector<Channel> channels_;
  std::unique_ptr<Process> app_;  // last: the program ends before the fakes it talks to
};

TEST_F(DedupeTest, AMessageDeliveredAgainIsAnsweredOnceAlsoAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(start_program(1));
  for (const auto& c : channels_) ASSERT_NO_FATAL_FAILURE(c.deliver(1));
  for (const auto& c : channels_) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(poll_until([&] { return count(1, c, "reply_sent") == 1 && c.answers() == 1; }, 60s)) << output(1);
  }
  EXPECT_EQ(chat_.request_count(), channels_.size()) << output(1);

  // The same message on the same connection.
  ASSERT_NO_FATAL_FAILURE(deliver_again(1, 2));
  ASSERT_NO_FATAL_FAILURE(stop_program(1, 2));
  for (const char* journal : kJournals) {
    struct stat st {};
    ASSERT_EQ(::stat((data_dir_ / journal).c_str(), &st), 0) << journal;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << journal;
  }

  // The same message once more, to the program started again on the same
  // data directory.
  ASSERT_NO_FATAL_FAILURE(start_program(2));
  ASSERT_NO_FATAL_FAILURE(deliver_again(2, 3));
  ASSERT_NO_FATAL_FAILURE(stop_program(2, 3));

  EXPECT_EQ(chat_.request_count(), channels_.size());
  for (const auto& c : channels_) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.answers(), 1);
    EXPECT_EQ(count(1, c, "message") + count(2, c, "message"), 1);
    EXPECT_EQ(count(1, c, "reply_sent") + count(2, c, "reply_sent"), 1);
  }
  // Feishu's "👌" on the message, once.
  EXPECT_EQ(feishu_.count(FeishuOp::reply_message), 1);

  // The journals name the bots, and the duplicates' events their messages,
  // without a secret (the WeChat bot is keyed by a digest of its token).
  std::vector<std::string> texts = {output(1), output(2)};
  for (const char* journal : kJournals) texts.push_back(read_file(data_dir_ / journal));
  const std::vector<std::string> secrets = {kLoginToken, kWeComSecret, kDingSecret, kWeChatToken,
                                            feishu_.options().app_secret};
  for (const auto& secret : secrets)
    for (const auto& t : texts) EXPECT_EQ(t.find(secret), std::string::npos) << secret << " in: " << t.substr(0, 2000);
}

}  // namespace
}  // namespace ovra::test
