// The real program answers a WeChat user: a stored WeChat credential is
// connected at start-up, the fake iLink service delivers a message, the fake
// chat service answers with Markdown, and the plain answer arrives at the
// fake's sendmessage.
#include <gtest/gtest.h>

#include "app/tests/app_process.hpp"
#include "app/tests/chat_checks.hpp"
#include "app/tests/headless_bots.hpp"
#include "common/json.hpp"
#include "tests/fake_chat/fake_chat.hpp"
#include "tests/fake_ilink/fake_ilink.hpp"

namespace ovra::test {
namespace {

constexpr const char* kBotToken = "e2e-bot-token-5d1c";

TEST_F(AppProcessTest, StoredWeChatBotAnswersAMessageWithThePlainAgentReply) {
  if (!ensure_display()) GTEST_SKIP() << "no X display and no Xvfb";
  FakeIlinkService ilink;
  FakeChatService chat;
  chat.push(ChatScript::sse({"## Answer", "\\x0A**bold** and `code`"}));

  std::filesystem::create_directories(data_dir_);
  Json entry = Json::object({{"botToken", kBotToken}, {"baseUrl", ilink.base_url() + "/"}});
  write_file(data_dir_ / "wechat_credentials.json",
             json::dump_line(bot_store("agent-9", entry)));
  write_file(data_dir_ / "user_data.json", R"({"userId": "u1", "token": "login-e2e"})");
  env_["API_BASE_URL"] = chat.base_url() + "/";
  env_["PLATFORM"] = "7";
  env_["WEBVIEW_URL"] = "about:blank";

  ilink.push_updates(Json::array({FakeIlinkService::text_message("wx-user@im.wechat", "ctx-e2e", "你好")}), "c1");
  auto p = start();
  ASSERT_TRUE(ilink.wait_for(FakeIlinkService::kSendMessage, 1, std::chrono::seconds(60)))
      << read_file(root_ / "output.txt");

  expect_one_chat_request(chat, "你好", "agent-9", "7", "login-e2e");

  const auto sent = ilink.requests(FakeIlinkService::kSendMessage).at(0);
  EXPECT_EQ(sent.header("Authorization"), std::string("Bearer ") + kBotToken);
  const Json msg = sent.json()["msg"];
  EXPECT_EQ(msg["to_user_id"], "wx-user@im.wechat");
  EXPECT_EQ(msg["context_token"], "ctx-e2e");
  EXPECT_EQ(msg["item_list"][0]["text_item"]["text"], "Answer\nbold and code");
  // The first poll started from an empty cursor, the next one from the
  // cursor the service handed out.
  ASSERT_TRUE(ilink.wait_for(FakeIlinkService::kGetUpdates, 2));
  const auto polls = ilink.requests(FakeIlinkService::kGetUpdates);
  EXPECT_EQ(polls[0].json()["get_updates_buf"], "");
  EXPECT_EQ(polls[1].json()["get_updates_buf"], "c1");
  p->kill();

  const std::string output = read_file(root_ / "output.txt");
  EXPECT_NE(output.find("[WeChat][INBOUND] from_user_id=wx-user@im.wechat context_token=ctx-e2e text='你好'"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find(kBotToken), std::string::npos);
  EXPECT_TRUE(log_has("[WeChat] 共 1 个通道已发起连接"));
  for (const auto& line : log_lines()) {
    EXPECT_EQ(line.find(kBotToken), std::string::npos) << line;
    EXPECT_EQ(line.find("login-e2e"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace ovra::test
