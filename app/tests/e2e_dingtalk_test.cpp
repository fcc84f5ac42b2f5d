// The real program answers a DingTalk user: a stored DingTalk credential is
// connected at start-up over the fake DingTalk's stream, a callback is
// pushed, the fake chat service answers, and the AI card is created,
// streamed and finished at the fake. The page reads the status and the
// events through the bridge.
#include <gtest/gtest.h>

#include <httplib.h>

#include <condition_variable>
#include <mutex>

#include "app/tests/app_process.hpp"
#include "app/tests/headless_bots.hpp"
#include "common/json.hpp"
#include "tests/fake_chat/fake_chat.hpp"
#include "tests/fake_dingtalk/fake_dingtalk.hpp"
#include "tests/support/http_server.hpp"

namespace ovra::test {
namespace {

constexpr const char* kClientId = "e2e-ding-client";
// The stored credentials and the fake both take this value, and the test ends by searching the
// logs and the output for it, so it has to be a string that could not turn up there by chance.
constexpr const char* kSecret = "e2e-ding-secret-77aa";

// The page: waits until the connection is up and says so, then collects
// events until the answer is complete, and reports them with the status.
constexpr const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
(async function () {
  const api = window.ovra.api;
  const sleep = ms => new Promise(r => setTimeout(r, ms));
  let status = null;
  for (let i = 0; i < 600; i++) {
    status = await api.dingtalk_status('agent-7');
    if (status.status === 'connected') break;
    await sleep(50);
  }
  await fetch('/ready', { method: 'POST', body: JSON.stringify(status) });
  const events = [];
  for (let i = 0; i < 1200 && !events.some(e => e.type === 'reply_sent'); i++) {
    events.push(...await api.dingtalk_events());
    await sleep(50);
  }
  const after = await api.dingtalk_status('agent-7');
  await fetch('/report', { method: 'POST', body: JSON.stringify({ status: after, events: events }) });
})().catch(e => fetch('/report', { method: 'POST', body: JSON.stringify({ fatal: String(e) }) }));
</script></body></html>)HTML";

// Serves the script above and keeps what it posts back. The handlers run on the server's threads
// while the test blocks in wait(), so posts_ is shared and touched only under mu_. Page and posts
// have one origin, which lets the script use relative URLs.
class Page {
 public:
  Page() {
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kPage, "text/html; charset=utf-8");
    });
    for (const char* path : {"/ready", "/report"}) {
      // path is captured by value, since it is the loop's variable and the handler runs after the
      // loop is over.
      server_.Post(path, [this, path](const httplib::Request& req, httplib::Response& res) {
        {
          std::lock_guard g(mu_);
          posts_[path] = req.body;
        }
        // Notified once the lock's scope has closed, so a woken waiter can take mu_ at once.
        cv_.notify_all();
        res.set_content("ok", "text/plain");
      });
    }
    runner_ = std::make_unique<LoopbackHttpServer>(server_, "page server");
  }
  std::string origin() const { return runner_->origin(); }
  // Returns the body posted to path, or "" once limit has passed. The predicate is checked before
  // sleeping, so an earlier post is not missed; entries stay in the map, so a second call for the
  // same path returns at once.
  std::string wait(const std::string& path, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock g(mu_);
    cv_.wait_for(g, limit, [&] { return posts_.count(path) > 0; });
    return posts_.count(path) ? posts_[path] : "";
  }

 private:
  httplib::Server server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> posts_;
  // Declared last and so destroyed first, while the server, mutex and map that the handlers use
  // still exist.
  std::unique_ptr<LoopbackHttpServer> runner_;
};

TEST_F(AppProcessTest, StoredDingTalkBotAnswersIntoTheAiCard) {
  if (!ensure_display()) GTEST_SKIP() << "no X display and no Xvfb";
  FakeDingTalk dt;
  dt.add_app(kClientId, kSecret);
  FakeChatService chat;
  // The second piece starts with a backslash and x0A as plain characters, not with a newline; the
  // finished card is expected to have a real line break there.
  chat.push(ChatScript::sse({"## Card answer", "\\x0Awith **markdown**"}));
  Page page;

  // The files must be on disk before start(), because stored bots are connected at start-up.
  std::filesystem::create_directories(data_dir_);
  Json entry = Json::object({{"clientId", kClientId}, {"clientSecret", kSecret}});
  write_file(data_dir_ / "dingtalk_credentials.json",
             json::dump_line(bot_store("agent-7", entry)));
  write_file(data_dir_ / "user_data.json", R"({"userId": "u1", "token": "login-e2e-dt"})");
  env_["API_BASE_URL"] = chat.base_url();
  env_["PLATFORM"] = "3";
  env_["DINGTALK_API_URL"] = dt.api_url();
  env_["WEBVIEW_URL"] = page.origin() + "/";

  // p is declared after the fakes and the page, so when a failed ASSERT returns early it is
  // destroyed before the servers it talks to.
  auto p = start();
  ASSERT_TRUE(dt.wait_for_connections(1, std::chrono::seconds(60))) << read_file(root_ / "output.txt");
  // A script that throws before this post reports only to /report, so the wait here then ends with
  // "" after 60 seconds.
  const std::string ready = page.wait("/ready");
  ASSERT_FALSE(ready.empty()) << read_file(root_ / "output.txt");
  const Json ready_status = Json::parse(ready);
  // The script posts its last status even when its 600 tries run out, so the post alone does not
  // prove a connection.
  EXPECT_EQ(ready_status["status"], "connected");
  EXPECT_EQ(ready_status["clientId"], kClientId);

  const std::string id = dt.push_callback(FakeDingTalk::text_message(dt, "conv-e2e", "staff-e2e", "你好"));
  ASSERT_TRUE(dt.wait_for_ack(id, std::chrono::seconds(60)));
  const std::string report = page.wait("/report");
  ASSERT_FALSE(report.empty());
  const Json r = Json::parse(report);
  SCOPED_TRACE(r.dump(2));
  ASSERT_FALSE(r.contains("fatal"));
  EXPECT_EQ(r["status"]["status"], "connected");

  std::vector<std::string> types;
  for (const auto& ev : r["events"]) {
    types.push_back(ev["type"]);
    EXPECT_EQ(ev["channel"], "dingtalk");
  }
  EXPECT_NE(std::find(types.begin(), types.end(), "message"), types.end());
  // The page stops polling after the batch that holds reply_sent, so an event queued behind it in
  // that batch would fail this check.
  EXPECT_EQ(types.back(), "reply_sent");

  const auto asked = chat.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].param("prompt"), "你好");
  EXPECT_EQ(asked[0].param("agent_id"), "agent-7");
  EXPECT_EQ(asked[0].param("platform"), "3");

  const auto create = dt.requests(FakeDingTalk::kCardCreate);
  ASSERT_EQ(create.size(), 1u);
  // The space is addressed by the sender's staff id, not by the conversation id conv-e2e.
  EXPECT_EQ(create[0].json()["openSpaceId"], "dtv1.card//IM_ROBOT.staff-e2e");
  const auto streamed = dt.requests(FakeDingTalk::kCardStreaming);
  ASSERT_FALSE(streamed.empty());
  // The first line at once; the short second one within the throttle only
  // with the finish.
  EXPECT_EQ(streamed.front().json()["content"], "## Card answer");
  const auto updates = dt.requests(FakeDingTalk::kCardUpdate);
  ASSERT_FALSE(updates.empty());
  const Json finish = updates.back().json()["cardData"]["cardParamMap"];
  EXPECT_EQ(finish["flowStatus"], "3");
  EXPECT_EQ(finish["msgContent"], "## Card answer\nwith **markdown**");
  // The script never ends the program, so the test does, before it reads the logs.
  p->kill();

  EXPECT_TRUE(log_has("[DingTalk] 共 1 个通道已发起连接"));
  for (const auto& line : log_lines()) {
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    EXPECT_EQ(line.find("login-e2e-dt"), std::string::npos) << line;
    EXPECT_EQ(line.find("tok-"), std::string::npos) << line;
  }
  EXPECT_EQ(read_file(root_ / "output.txt").find(kSecret), std::string::npos);
}

}  // namespace
}  // namespace ovra::test
