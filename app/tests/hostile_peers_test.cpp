// Bad input from any peer, against the real program running a bot on every
// platform at once: each platform sends a value nested 100,000 deep, the chat
// service answers one bot with such a value and another with a stream line
// that never ends, and iLink answers a poll with a body past the size cap.
// The program must stay up, report each failure the way its channel reports
// unreadable input, and every bot must answer a normal message afterwards.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <optional>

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

constexpr const char* kWeComBot = "hostile-wecom-bot";
constexpr const char* kWeComSecret = "hostile-wecom-secret";
constexpr const char* kDingClient = "hostile-ding-client";
constexpr const char* kDingSecret = "hostile-ding-secret";
constexpr const char* kWeChatToken = "hostile-wechat-token-5b1c";
constexpr std::size_t kDepth = 100'000;

// "[[[...]]]", kDepth levels.
std::string deep_value() { return std::string(kDepth, '[') + std::string(kDepth, ']'); }

// One bot of the program, as the test drives it through its platform's fake,
// with the platform's hostile input.
struct Bot : Driver {
  std::function<void()> send_unreadable;  // the platform's hostile input
  std::vector<std::string> reports;       // what the channel then logs
};

Bot with(Driver d, std::function<void()> send_unreadable, std::vector<std::string> reports) {
  return {std::move(d), std::move(send_unreadable), std::move(reports)};
}

class HostilePeersTest : public AppProcessTest {
 protected:
  void SetUp() override {
    AppProcessTest::SetUp();
    if (HasFatalFailure()) return;
    HeadlessBots bots;
    bots.user_id = "u-x";
    bots.login_token = "login-hostile";
    bots.wecom_bot = kWeComBot;
    bots.wecom_secret = kWeComSecret;
    bots.ding_client = kDingClient;
    bots.ding_secret = kDingSecret;
    bots.wechat_token = kWeChatToken;
    store_headless_bots(data_dir_, env_, bots, {chat_, wecom_, feishu_, dingtalk_, ilink_});
    chat_.set_stall_limit(10s);
    chat_.set_handler([](const RecordedRequest& r) -> std::optional<ChatScript> {
      const std::string prompt = r.param("prompt");
      if (prompt == "deep") return ChatScript::sse({deep_value()});
      // A line past 1 MiB that never ends; the stream then says nothing.
      if (prompt == "endless") return ChatScript::body("data: " + std::string(std::size_t{3} << 19, 'x')).then_stall();
      return ChatScript::sse({"正常回答 " + prompt});
    });
    // A bound on every answer in case a limit fails to end one.
    env_["OVRA_CHAT_ANSWER_TIMEOUT_SEC"] = "60";

    bots_ = {wecom_bot(), dingtalk_bot(), feishu_bot(), wechat_bot()};
  }

  Bot wecom_bot() {
    return with(
        wecom_driver(wecom_, kWeComBot),
        [this] {
          ASSERT_TRUE(wecom_.push_text(R"({"cmd":"aibot_msg_callback","headers":{"req_id":"deep-1"},"body":)" +
                                       deep_value() + "}"));
        },
        {std::string("[WeCom] bot_id=") + kWeComBot + " Failed to parse WebSocket message: invalid JSON"});
  }

  Bot dingtalk_bot() {
    return with(
        dingtalk_driver(dingtalk_, sent_),
        [this] {
          dingtalk_.push_raw(R"({"specVersion":"1.0","type":"CALLBACK","headers":{"messageId":"deep-1"},"data":)" +
                             deep_value() + "}");
        },
        {"[DingTalk] stream frame is not a JSON object"});
  }

  Bot feishu_bot() {
    return with(
        feishu_driver(feishu_, sent_),
        [this] { ASSERT_TRUE(feishu_.push_frame(feishu_.event_fragment("deep-1", 1, 0, deep_value()))); },
        {"event that is not a JSON object (" + std::to_string(2 * kDepth) + " bytes) refused"});
  }

  Bot wechat_bot() {
    return with(
        wechat_driver(ilink_, sent_),
        [this] {
          // A deep answer, then one past the 16 MiB body cap.
          ilink_.push(FakeIlinkService::kGetUpdates, IlinkReply::raw(R"({"ret":0,"msgs":)" + deep_value() + "}"));
          ilink_.push(FakeIlinkService::kGetUpdates,
                      IlinkReply::raw(R"({"ret":0,"msgs":[],"pad":")" + std::string(std::size_t{17} << 20, 'p') +
                                      "\"}"));
        },
        {"[WeChat] 轮询异常: invalid JSON in the iLink answer", "[WeChat] 轮询异常: response body larger than 16 MiB"});
  }

  const Bot& bot(const std::string& label) const {
    for (const auto& b : bots_)
      if (b.label == label) return b;
    throw std::runtime_error("no bot " + label);
  }
  // In the log file: every channel's lines, the WeCom bot client's too.
  bool reported(const std::string& needle) const { return log_has(needle); }

  FakeChatService chat_;
  FakeWeComServer wecom_{FakeWeComServer::Options{false, "", "", kWeComBot, kWeComSecret}};
  FakeDingTalk dingtalk_;
  FakeFeishuServer feishu_;
  FakeIlinkService ilink_;
  std::vector<Bot> bots_;
  int sent_ = 0;
};

TEST_F(HostilePeersTest, EveryChannelSurvivesUnreadableInputAndKeepsAnswering) {
  auto p = start({"--headless"});
  for (const auto& b : bots_)
    ASSERT_TRUE(wait_for_log(connected_line(b.label), 60s))
        << b.label << "\n" << read_file(root_ / "output.txt");
  ASSERT_TRUE(poll_until(
      [&] { return wecom_.open_connections() == 1 && dingtalk_.open_connections() == 1 && feishu_.open_connections() == 1; },
      60s));

  // Every platform at once.
  for (const auto& b : bots_) ASSERT_NO_FATAL_FAILURE(b.send_unreadable()) << b.label;
  for (const auto& b : bots_)
    for (const auto& needle : b.reports)
      EXPECT_TRUE(poll_until([&] { return reported(needle); }, 60s)) << b.label << ": " << needle;
  ASSERT_TRUE(p->running()) << read_file(root_ / "output.txt");

  // The chat service's turn: a deep answer goes out as the text it is; an
  // endless line ends that answer with the usual failure reply.
  const Bot& ding = bot("DingTalk");
  const Bot& wechat = bot("WeChat");
  const std::string deep_key = ding.send("deep");
  const std::string endless_key = wechat.send("endless");
  const auto deep = await_answer(ding, deep_key);
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(deep->substr(0, 8), "[[[[[[[[");
  const auto endless = await_answer(wechat, endless_key);
  ASSERT_TRUE(endless.has_value());
  EXPECT_EQ(*endless, "接口异常: a line of the event stream is longer than 1 MiB");
  ASSERT_TRUE(p->running()) << read_file(root_ / "output.txt");

  // Every bot still answers, all at once.
  std::vector<std::string> keys;
  for (const auto& b : bots_) keys.push_back(b.send("你好 " + b.label));
  for (std::size_t i = 0; i < bots_.size(); ++i) {
    const auto got = await_answer(bots_[i], keys[i]);
    ASSERT_TRUE(got.has_value()) << bots_[i].label << "\n" << read_file(root_ / "output.txt");
    EXPECT_EQ(*got, "正常回答 你好 " + bots_[i].label);
  }
  EXPECT_TRUE(p->running());
  ASSERT_EQ(::kill(p->pid(), SIGTERM), 0);
  EXPECT_EQ(p->wait_exit(30s), 0) << read_file(root_ / "output.txt");
}

}  // namespace
}  // namespace ovra::test
