// The real program answers a WeCom user: a stored WeCom credential is
// connected at start-up to the fake WeCom endpoint (WECOM_WS_URL), the fake
// pushes a text, the fake chat service answers, and the answer arrives as
// stream frames of one stream id with one finished frame. The page follows
// the connection through the bridge (wecom_status, wecom_events).
#include <gtest/gtest.h>

#include "app/tests/app_process.hpp"
#include "app/tests/channel_page.hpp"
#include "app/tests/chat_checks.hpp"
#include "app/tests/headless_bots.hpp"
#include "common/json.hpp"
#include "tests/fake_chat/fake_chat.hpp"
#include "tests/fake_wecom/fake_wecom_server.hpp"

namespace ovra::test {
namespace {

constexpr const char* kBotId = "e2e-bot-7";
constexpr const char* kSecret = "e2e-wecom-secret-3f9a";

TEST_F(AppProcessTest, StoredWeComBotStreamsTheAgentAnswer) {
  if (!ensure_display()) GTEST_SKIP() << "no X display and no Xvfb";
  FakeWeComServer wecom(FakeWeComServer::Options{false, "", "", kBotId, kSecret});
  FakeChatService chat;
  // Each \\x0A is sent as four plain characters (backslash, x, 0, A), and the text expected below
  // has a line break in its place. The heading and bold marks must be gone there too.
  chat.push(ChatScript::sse({"## 答案", "\\x0A**第一段**", "\\x0A" + std::string(40, 'x'), "\\x0A完"}).pace(
      std::chrono::milliseconds(20)));
  ChannelPage page("wecom", "agent-9");

  std::filesystem::create_directories(data_dir_);
  Json entry = Json::object({{"botId", kBotId}, {"secret", kSecret}});
  write_file(data_dir_ / "wecom_credentials.json",
             json::dump_line(bot_store("agent-9", entry)));
  write_file(data_dir_ / "user_data.json", R"({"userId": "u1", "token": "login-e2e"})");
  env_["API_BASE_URL"] = chat.base_url() + "/";
  env_["PLATFORM"] = "7";
  // With blanks around the address, the connected report comes only if the program copes with the
  // padding.
  env_["WECOM_WS_URL"] = " " + wecom.url() + " ";
  env_["WEBVIEW_URL"] = page.origin() + "/";

  auto p = start();
  // The push must wait for this report, as the bot has to be connected to get the message. An
  // empty string means that no report came.
  const std::string connected = page.wait_report("connected");
  ASSERT_FALSE(connected.empty()) << "the page never saw the bot connected\n" << read_file(root_ / "output.txt");
  const Json push = wecom.push_message(Json::parse(R"({"msgtype": "text", "text": {"content": "你好"}})"));
  const std::string done = page.wait_report("done");
  ASSERT_FALSE(done.empty()) << read_file(root_ / "output.txt");
  const Json r = Json::parse(done);
  SCOPED_TRACE(r.dump(2));
  ASSERT_FALSE(r.contains("fatal"));

  expect_one_chat_request(chat, "你好", "agent-9", "7", "login-e2e");

  std::vector<Json> frames;
  // Only frames that echo the push's req_id answer this message.
  for (const auto& f : wecom.frames_with_cmd("aibot_respond_msg"))
    if (f["headers"]["req_id"] == push["headers"]["req_id"]) frames.push_back(f);
  // A single finished frame could hold the right text without any streaming, so two are required.
  // This also guards frames[0] and frames.back() below.
  ASSERT_GE(frames.size(), 2u);
  const Json id = frames[0]["body"]["stream"]["id"];
  int finished = 0;
  for (const auto& f : frames) {
    EXPECT_EQ(f["body"]["stream"]["id"], id);
    // The comparison adds 1 for a finished frame and 0 otherwise, so false, false, true gives 1.
    // With the check on the last frame, nothing may follow the finished one.
    finished += f["body"]["stream"]["finish"] == true;
  }
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(frames.back()["body"]["stream"]["finish"], true);
  // The last frame carries the whole answer, all four pieces joined, and not just the final piece.
  EXPECT_EQ(frames.back()["body"]["stream"]["content"], "答案\n第一段\n" + std::string(40, 'x') + "\n完");

  // What the page saw: the bot connected, the message, the reply.
  const Json& statuses = r["statuses"];
  ASSERT_FALSE(statuses.empty());
  // The objects are compared whole, so an additional field in the status would fail here as well.
  EXPECT_EQ(statuses.back(), Json::parse(R"({"status": "connected", "errorMessage": "", "botId": "e2e-bot-7"})"));
  std::vector<std::string> types;
  for (const auto& e : r["events"]) {
    EXPECT_EQ(e["channel"], "wecom");
    types.push_back(e["type"]);
  }
  EXPECT_NE(std::find(types.begin(), types.end(), "message"), types.end());
  EXPECT_EQ(types.back(), "reply_sent");
  // The search for "message" above keeps this loop from passing without having checked anything.
  for (const auto& e : r["events"]) {
    if (e["type"] != "message") continue;
    EXPECT_EQ(e["content"], "你好");
    EXPECT_EQ(e["botId"], kBotId);
  }

  // The output and the log are read for secrets only after the exit, when the program can add
  // nothing more.
  EXPECT_EQ(p->wait_exit(std::chrono::seconds(30)), 0);
  EXPECT_TRUE(log_has("[WeCom] 共 1 个通道已发起连接"));
  EXPECT_EQ(r.dump().find(kSecret), std::string::npos);
  EXPECT_EQ(read_file(root_ / "output.txt").find(kSecret), std::string::npos);
  for (const auto& line : log_lines()) {
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    EXPECT_EQ(line.find("login-e2e"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace ovra::test
