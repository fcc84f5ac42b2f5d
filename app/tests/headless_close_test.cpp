// A server run ends in order: SIGTERM makes the headless program say goodbye
// on every WebSocket connection (a close frame with 1000) before it exits,
// so the platforms see the bots leave rather than vanish.
#include <gtest/gtest.h>
#include <signal.h>

#include "app/tests/app_process.hpp"
#include "app/tests/headless_bots.hpp"
#include "common/json.hpp"
#include "tests/fake_chat/fake_chat.hpp"
#include "tests/fake_dingtalk/fake_dingtalk.hpp"
#include "tests/fake_feishu/fake_feishu_server.hpp"
#include "tests/fake_wecom/fake_wecom_server.hpp"
#include "tests/support/support.hpp"

namespace ovra::test {
namespace {

using namespace std::chrono_literals;

Json store(const Json& entry) { return bot_store("agent-h", entry); }

TEST_F(AppProcessTest, HeadlessSigtermClosesEveryWebSocketWithACloseFrame) {
  env_.erase("DISPLAY");
  env_.erase("WAYLAND_DISPLAY");
  FakeWeComServer wecom(FakeWeComServer::Options{false, "", "", "h-bot", "h-wecom-secret"});
  FakeDingTalk dingtalk;
  dingtalk.add_app("h-client", "h-dingtalk-secret");
  FakeFeishuServer feishu;
  FakeChatService chat;

  std::filesystem::create_directories(data_dir_);
  write_file(data_dir_ / "wecom_credentials.json",
             json::dump_line(store(Json::object({{"botId", "h-bot"}, {"secret", "h-wecom-secret"}}))));
  write_file(data_dir_ / "dingtalk_credentials.json",
             json::dump_line(store(Json::object({{"clientId", "h-client"}, {"clientSecret", "h-dingtalk-secret"}}))));
  write_file(data_dir_ / "feishu_credentials.json",
             json::dump_line(store(Json::object(
                 {{"appId", feishu.options().app_id}, {"appSecret", feishu.options().app_secret}}))));
  env_["WEBVIEW_URL"] = "about:blank";
  env_["API_BASE_URL"] = chat.base_url();
  env_["WECOM_WS_URL"] = wecom.url();
  env_["DINGTALK_API_URL"] = dingtalk.api_url();
  env_["FEISHU_DOMAIN"] = feishu.domain();

  auto p = start({"--headless"});
  const auto all_open = [&] {
    return wecom.open_connections() == 1 && dingtalk.open_connections() == 1 && feishu.open_connections() == 1;
  };
  ASSERT_TRUE(poll_until(all_open, 60s)) << read_file(root_ / "output.txt");
  for (const char* channel : {"WeCom", "DingTalk", "Feishu"})
    ASSERT_TRUE(wait_for_log(connected_line(channel)))
        << channel;
  // The fakes count a connection once they have upgraded it; the program may
  // still be reading the upgrade answer, and a stop then cancels the opening
  // rather than closing. A frame answered by the program shows its side open.
  ASSERT_TRUE(dingtalk.wait_for_ack(dingtalk.ping(), 20s));
  ASSERT_TRUE(poll_until([&] { return !feishu.pings().empty(); }, 20s));

  ASSERT_EQ(::kill(p->pid(), SIGTERM), 0);
  EXPECT_EQ(p->wait_exit(20s), 0) << read_file(root_ / "output.txt");
  EXPECT_TRUE(poll_until([&] { return !feishu.client_close_codes().empty(); }, 10s));
  EXPECT_EQ(wecom.client_close_codes(), std::vector<int>{1000});
  EXPECT_EQ(dingtalk.client_close_codes(), std::vector<int>{1000});
  EXPECT_EQ(feishu.client_close_codes(), std::vector<int>{1000});
}

}  // namespace
}  // namespace ovra::test
