// The real program answers a WeCom user: a stored WeCom credential is
// connected at start-up to the fake WeCom endpoint (WECOM_WS_URL), the fake
// pushes a text, the fake chat service answers, and the answer arrives as
// stream frames of one stream id with one finished frame. The page follows
// the connection through the bridge (wecom_status, wecom_events).
#include <gtest/gtest.h>

#include <httplib.h>

#include <condition_variable>
#include <mutex>

#include "app/tests/app_process.hpp"
#include "common/json.hpp"
#include "tests/fake_chat/fake_chat.hpp"
#include "tests/fake_wecom/fake_wecom_server.hpp"
#include "tests/support/http_server.hpp"

namespace ovra::test {
namespace {

constexpr const char* kBotId = "e2e-bot-7";
constexpr const char* kSecret = "e2e-wecom-secret-3f9a";

// The page polls the bridge: it reports once the bot is connected, then
// again once a reply has been sent (or after 60 s), and closes the window.
constexpr const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
(async function () {
  const api = window.ovra.api;
  const events = [];
  const statuses = [];
  const report = async (kind) => fetch('/report/' + kind, { method: 'POST',
      body: JSON.stringify({ events: events, statuses: statuses }) });
  const deadline = Date.now() + 60000;
  let connectedReported = false;
  while (Date.now() < deadline) {
    for (const e of await api.wecom_events()) events.push(e);
    const s = await api.wecom_status('agent-9');
    if (statuses.length === 0 || statuses[statuses.length - 1].status !== s.status) statuses.push(s);
    if (!connectedReported && s.status === 'connected') { connectedReported = true; await report('connected'); }
    if (events.some(e => e.type === 'reply_sent')) break;
    await new Promise(r => setTimeout(r, 100));
  }
  await report('done');
  window.close();
})().catch(e => fetch('/report/done', { method: 'POST', body: JSON.stringify({ fatal: String(e) }) }));
</script></body></html>)HTML";

class PageServer {
 public:
  PageServer() {
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kPage, "text/html; charset=utf-8");
    });
    server_.Post(R"(/report/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        reports_[req.matches[1]] = req.body;
      }
      cv_.notify_all();
      res.set_content("ok", "text/plain");
    });
    runner_ = std::make_unique<LoopbackHttpServer>(server_, "page server");
  }
  std::string origin() const { return runner_->origin(); }
  std::string wait_report(const std::string& kind, std::chrono::seconds limit = std::chrono::seconds(90)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return reports_.count(kind) > 0; });
    return reports_.count(kind) ? reports_[kind] : std::string();
  }

 private:
  httplib::Server server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> reports_;
  std::unique_ptr<LoopbackHttpServer> runner_;  // last: stops before the state its handlers use goes
};

TEST_F(AppProcessTest, StoredWeComBotStreamsTheAgentAnswer) {
  if (!ensure_display()) GTEST_SKIP() << "no X display and no Xvfb";
  FakeWeComServer wecom(FakeWeComServer::Options{false, "", "", kBotId, kSecret});
  FakeChatService chat;
  chat.push(ChatScript::sse({"## 答案", "\\x0A**第一段**", "\\x0A" + std::string(40, 'x'), "\\x0A完"}).pace(
      std::chrono::milliseconds(20)));
  PageServer page;

  std::filesystem::create_directories(data_dir_);
  Json entry = Json::object({{"botId", kBotId}, {"secret", kSecret}});
  write_file(data_dir_ / "wecom_credentials.json",
             json::dump_line(Json::object({{"byAgent", Json::object({{"agent-9", entry}})}, {"activeAgentId", "agent-9"}})));
  write_file(data_dir_ / "user_data.json", R"({"userId": "u1", "token": "login-e2e"})");
  env_["API_BASE_URL"] = chat.base_url() + "/";
  env_["PLATFORM"] = "7";
  env_["WECOM_WS_URL"] = " " + wecom.url() + " ";
  env_["WEBVIEW_URL"] = page.origin() + "/";

  auto p = start();
  const std::string connected = page.wait_report("connected");
  ASSERT_FALSE(connected.empty()) << "the page never saw the bot connected\n" << read_file(root_ / "output.txt");
  const Json push = wecom.push_message(Json::parse(R"({"msgtype": "text", "text": {"content": "你好"}})"));
  const std::string done = page.wait_report("done");
  ASSERT_FALSE(done.empty()) << read_file(root_ / "output.txt");
  const Json r = Json::parse(done);
  SCOPED_TRACE(r.dump(2));
  ASSERT_FALSE(r.contains("fatal"));

  const auto asked = chat.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].param("prompt"), "你好");
  EXPECT_EQ(asked[0].param("agent_id"), "agent-9");
  EXPECT_EQ(asked[0].param("platform"), "7");
  EXPECT_EQ(asked[0].param("token"), "login-e2e");

  std::vector<Json> frames;
  for (const auto& f : wecom.frames_with_cmd("aibot_respond_msg"))
    if (f["headers"]["req_id"] == push["headers"]["req_id"]) frames.push_back(f);
  ASSERT_GE(frames.size(), 2u);
  const Json id = frames[0]["body"]["stream"]["id"];
  int finished = 0;
  for (const auto& f : frames) {
    EXPECT_EQ(f["body"]["stream"]["id"], id);
    finished += f["body"]["stream"]["finish"] == true;
  }
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(frames.back()["body"]["stream"]["finish"], true);
  EXPECT_EQ(frames.back()["body"]["stream"]["content"], "答案\n第一段\n" + std::string(40, 'x') + "\n完");

  // What the page saw: the bot connected, the message, the reply.
  const Json& statuses = r["statuses"];
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), Json::parse(R"({"status": "connected", "errorMessage": "", "botId": "e2e-bot-7"})"));
  std::vector<std::string> types;
  for (const auto& e : r["events"]) {
    EXPECT_EQ(e["channel"], "wecom");
    types.push_back(e["type"]);
  }
  EXPECT_NE(std::find(types.begin(), types.end(), "message"), types.end());
  EXPECT_EQ(types.back(), "reply_sent");
  for (const auto& e : r["events"]) {
    if (e["type"] != "message") continue;
    EXPECT_EQ(e["content"], "你好");
    EXPECT_EQ(e["botId"], kBotId);
  }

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
