// The real program answers a Feishu user: a stored Feishu app is connected at
// start-up over the fake server's long connection, an event pushed there is
// acknowledged with a reply, and the fake chat service's answer streams into
// a card that is created, sent, updated and closed at the fake. The page
// follows the connection through the bridge (feishu_status, feishu_events).
#include <gtest/gtest.h>

#include <algorithm>

#include "app/tests/app_process.hpp"
#include "app/tests/channel_page.hpp"
#include "app/tests/chat_checks.hpp"
#include "app/tests/headless_bots.hpp"
#include "common/json.hpp"
#include "tests/fake_chat/fake_chat.hpp"
#include "tests/fake_feishu/fake_feishu_server.hpp"

namespace ovra::test {
namespace {

TEST_F(AppProcessTest, StoredFeishuAppAnswersAnEventWithAStreamingCard) {
  if (!ensure_display()) GTEST_SKIP() << "no X display and no Xvfb";
  // The fakes and the page are declared before p, so they outlive the program even when a failed
  // ASSERT leaves the test early.
  FakeFeishuServer feishu;
  FakeChatService chat;
  chat.push(ChatScript::sse({"## 回答", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"}));
  // The id and secret are taken from the fake's own options, so the stored credentials match what
  // it expects.
  const std::string app_id = feishu.options().app_id;
  const std::string app_secret = feishu.options().app_secret;
  // The agent id must be the one the credentials are stored under below; the chat request is
  // checked for it too.
  ChannelPage page("feishu", "agent-9");

  std::filesystem::create_directories(data_dir_);
  Json entry = Json::object({{"appId", app_id}, {"appSecret", app_secret}});
  write_file(data_dir_ / "feishu_credentials.json",
             json::dump_line(bot_store("agent-9", entry)));
  write_file(data_dir_ / "user_data.json", R"({"userId": "u1", "token": "login-e2e"})");
  // Both base addresses get a trailing slash here, yet the request paths checked below must still
  // start with a single one.
  env_["FEISHU_DOMAIN"] = feishu.domain() + "/";
  env_["API_BASE_URL"] = chat.base_url() + "/";
  env_["PLATFORM"] = "7";
  env_["WEBVIEW_URL"] = page.origin() + "/";

  auto p = start();
  ASSERT_TRUE(FakeFeishuServer::wait_until([&] { return feishu.open_connections() == 1; }, std::chrono::seconds(60)))
      << read_file(root_ / "output.txt");
  ASSERT_FALSE(feishu.push_event(FakeFeishuServer::message_event("你好", "oc_e2e_chat", "om_e2e_msg")).empty());
  // Switching streaming off is the card's last step, so once this request is in, the create, send
  // and update requests can be read without more waiting.
  ASSERT_TRUE(FakeFeishuServer::wait_until([&] { return feishu.count(FeishuOp::card_settings) == 1; },
                                           std::chrono::seconds(60)))
      << read_file(root_ / "output.txt");
  // The event's acknowledgement goes over the long connection, apart from the card's HTTP
  // requests, so it gets a wait of its own.
  EXPECT_TRUE(FakeFeishuServer::wait_until([&] { return feishu.acks().size() == 1; }));
  const std::string done = page.wait_report("done");
  ASSERT_FALSE(done.empty()) << read_file(root_ / "output.txt");
  const Json r = Json::parse(done);
  SCOPED_TRACE(r.dump(2));
  ASSERT_FALSE(r.contains("fatal"));

  expect_one_chat_request(chat, "你好", "agent-9", "7", "login-e2e");

  // These are the replies posted to the chat, not the connection's acknowledgements that
  // feishu.acks() counted above.
  const auto acks = feishu.requests(FeishuOp::reply_message);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].path, "/open-apis/im/v1/messages/om_e2e_msg/reply");
  EXPECT_EQ(acks[0].json["content"], "{\"text\":\"👌\"}");

  ASSERT_EQ(feishu.count(FeishuOp::create_card), 1);
  const auto sent = feishu.requests(FeishuOp::create_message);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json["receive_id"], "oc_e2e_chat");
  EXPECT_EQ(sent[0].json["msg_type"], "interactive");
  // content is a string that itself holds JSON, so it is parsed a second time to reach the card's
  // id. The update and settings paths below must carry the same id.
  const std::string card_id =
      json::parse(sent[0].json["content"].get<std::string>()).value()["data"]["card_id"].get<std::string>();

  const auto updates = feishu.requests(FeishuOp::card_element_content);
  ASSERT_FALSE(updates.empty());
  for (const auto& u : updates)
    EXPECT_EQ(u.path, "/open-apis/cardkit/v1/cards/" + card_id + "/elements/md_stream_main/content");
  // An update carries the text so far, not just the newest piece: the last one must hold both
  // pieces, joined with nothing between them.
  EXPECT_EQ(updates.back().json["content"], "## 回答ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  const auto settings = feishu.requests(FeishuOp::card_settings).at(0);
  EXPECT_EQ(settings.path, "/open-apis/cardkit/v1/cards/" + card_id + "/settings");
  // The settings are JSON inside a string and are compared as text, so key order and spacing
  // count.
  EXPECT_EQ(settings.json["settings"], "{\"config\":{\"streaming_mode\":false}}");
  // Closing the card takes the next number in the sequence of its updates: if the last update had
  // 4, the close must have 5.
  EXPECT_EQ(settings.json["sequence"], updates.back().json["sequence"].get<long long>() + 1);

  // What the page saw: the app connected, the message, the reply.
  const Json& statuses = r["statuses"];
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back()["status"], "connected");
  std::vector<std::string> types;
  for (const auto& e : r["events"]) types.push_back(e["type"]);
  EXPECT_NE(std::find(types.begin(), types.end(), "message"), types.end());
  EXPECT_EQ(types.back(), "reply_sent");
  for (const auto& e : r["events"]) {
    if (e["type"] != "message") continue;
    EXPECT_EQ(e["content"], "你好");
    EXPECT_EQ(e["chat_id"], "oc_e2e_chat");
    EXPECT_EQ(e["appId"], app_id);
  }
  // Events name the app by its id; the secret must appear nowhere in the whole report, whatever
  // the field.
  EXPECT_EQ(r.dump().find(app_secret), std::string::npos);
  // The test sends no signal: the program has to end by itself with status 0 within 30 seconds.
  // The output and log are read only after that, when nothing more is written to them.
  EXPECT_EQ(p->wait_exit(std::chrono::seconds(30)), 0);

  const std::string output = read_file(root_ / "output.txt");
  EXPECT_NE(output.find("[Feishu] 收到文本消息 | app_id=" + app_id + " | chat_id=oc_e2e_chat | content=\"你好\""),
            std::string::npos)
      << output;
  EXPECT_TRUE(log_has("[Feishu] 共 1 个通道已发起连接"));
  std::vector<std::string> secrets = {app_secret, "login-e2e"};
  // The fake issues its tokens during the run, so they can be collected only now; each is searched
  // for like the fixed secrets, in the output and in every log line.
  for (const auto& t : feishu.issued_tokens()) secrets.push_back(t);
  for (const auto& s : secrets) {
    EXPECT_EQ(output.find(s), std::string::npos) << s;
    for (const auto& line : log_lines()) EXPECT_EQ(line.find(s), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace ovra::test
