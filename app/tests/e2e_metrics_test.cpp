// The operators' view of the real program: with OVRA_METRICS_ADDR set it
// serves /metrics in the Prometheus text format, /healthz and /readyz, and
// with NOTIFY_SOCKET set it tells systemd it is ready and pings the
// watchdog, headless and with the window. /readyz follows a bot's loss and
// return, and the counters move when a message is answered.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <thread>

#include "app/tests/app_process.hpp"
#include "app/tests/headless_bots.hpp"
#include "app/tests/notify_socket.hpp"
#include "common/json.hpp"
#include "tests/fake_chat/fake_chat.hpp"
#include "tests/fake_wecom/fake_wecom_server.hpp"
#include "tests/support/prometheus_text.hpp"

namespace ovra::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBotId = "metrics-wecom-bot";
constexpr const char* kSecret = "metrics-wecom-secret-71c2";

class MetricsProcessTest : public AppProcessTest {
 protected:
  void SetUp() override {
    AppProcessTest::SetUp();
    if (HasFatalFailure()) return;
    chat_.set_default(ChatScript::sse({"第一段", "第一段，第二段"}));
    std::filesystem::create_directories(data_dir_);
    write_file(data_dir_ / "user_data.json", R"({"userId": "u-metrics", "token": "login-metrics-3f"})");
    write_file(data_dir_ / "wecom_credentials.json",
               json::dump_line(bot_store("agent-m", Json::object({{"botId", kBotId}, {"secret", kSecret}}))));
    env_["WEBVIEW_URL"] = "about:blank";
    env_["API_BASE_URL"] = chat_.base_url();
    env_["WECOM_WS_URL"] = wecom_.url();
    env_["OVRA_METRICS_ADDR"] = "127.0.0.1:0";
    // A bot out of "connected" for a second makes the program not ready.
    env_["OVRA_READY_GRACE_SEC"] = "1";
    env_["NOTIFY_SOCKET"] = notify_.path().string();
    env_["WATCHDOG_USEC"] = "400000";
    ASSERT_TRUE(notify_.ok());
  }

  std::string output() const { return read_file(root_ / "output.txt"); }

  // The port the program printed it serves on.
  int wait_for_port() {
    static const std::regex line(R"(\[Nuvrel\] metrics: serving /metrics, /healthz and /readyz on 127\.0\.0\.1:(\d+))");
    int port = 0;
    poll_until([&] {
      std::smatch m;
      const std::string out = output();
      if (!std::regex_search(out, m, line)) return false;
      port = std::stoi(m[1]);
      return true;
    }, 60s);
    return port;
  }

  // Status and body of a GET; -1 when it could not be made.
  std::pair<int, std::string> get(const std::string& path) const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5, 0);
    c.set_read_timeout(5, 0);
    auto r = c.Get(path.c_str());
    if (!r) return {-1, ""};
    return {r->status, r->body};
  }

  PromText metrics() const {
    const auto [status, body] = get("/metrics");
    EXPECT_EQ(status, 200);
    auto p = parse_prometheus_text(body);
    EXPECT_TRUE(p.text.has_value()) << p.error << "\n" << body;
    return p.text.value_or(PromText{});
  }
  double value(const std::string& name, const std::map<std::string, std::string>& labels = {{"channel", "wecom"}}) {
    return metrics().value(name, labels).value_or(-1);
  }

  int finished_replies() const {
    int n = 0;
    for (const auto& f : wecom_.frames_with_cmd("aibot_respond_msg")) n += f["body"]["stream"]["finish"] == true;
    return n;
  }

  FakeChatService chat_;
  FakeWeComServer wecom_{FakeWeComServer::Options{false, "", "", kBotId, kSecret}};
  NotifySocket notify_{root_ / "notify.sock"};
  int port_ = 0;
  std::unique_ptr<Process> app_;  // last: ends before the fakes
};

TEST_F(MetricsProcessTest, HeadlessReadinessFollowsABotAndCountersFollowAnAnswer) {
  env_.erase("DISPLAY");
  env_.erase("WAYLAND_DISPLAY");
  app_ = start({"--headless"});
  port_ = wait_for_port();
  ASSERT_GT(port_, 0) << output();

  // Ready for systemd once the stored bots are started; then the main loop
  // pings the watchdog (the first ping goes out with READY=1).
  ASSERT_TRUE(poll_until([&] { return notify_.count("READY=1") == 1 && notify_.count("WATCHDOG=1") >= 3; }, 30s))
      << ::testing::PrintToString(notify_.messages());
  EXPECT_EQ(get("/healthz").first, 200);
  ASSERT_TRUE(poll_until([&] { return value("ovra_bots", {{"channel", "wecom"}, {"status", "connected"}}) == 1; }, 60s))
      << output();
  EXPECT_EQ(get("/readyz").first, 200);

  // The bot loses its connection and cannot get it back for a while.
  wecom_.refuse_connections(true);
  wecom_.drop_connections();
  ASSERT_TRUE(poll_until([&] { return get("/readyz").first == 503; }, 60s)) << output();
  EXPECT_EQ(value("ovra_bots", {{"channel", "wecom"}, {"status", "connected"}}), 0);
  EXPECT_EQ(get("/healthz").first, 200);  // the process itself is fine

  // Back again.
  wecom_.refuse_connections(false);
  ASSERT_TRUE(poll_until([&] { return get("/readyz").first == 200; }, 90s)) << output();
  EXPECT_GE(value("ovra_reconnects_total"), 1);

  // One message answered: received, completed, both latencies observed.
  ASSERT_TRUE(poll_until([&] { return wecom_.open_connections() == 1; }, 30s));
  EXPECT_EQ(value("ovra_messages_received_total"), 0);
  wecom_.push_message_to(kBotId, Json::object({{"msgid", "metrics-msg-1"},
                                               {"msgtype", "text"},
                                               {"text", Json::object({{"content", "你好"}})}}));
  ASSERT_TRUE(poll_until([&] { return finished_replies() == 1; }, 60s)) << output();
  ASSERT_TRUE(poll_until([&] { return value("ovra_answers_completed_total") == 1; }, 10s)) << output();
  const PromText t = metrics();
  const std::map<std::string, std::string> wecom{{"channel", "wecom"}};
  EXPECT_EQ(t.value("ovra_messages_received_total", wecom), 1);
  EXPECT_EQ(t.value("ovra_answers_failed_total", wecom), 0);
  EXPECT_EQ(t.value("ovra_answer_first_update_seconds_count", wecom), 1);
  EXPECT_EQ(t.value("ovra_answer_duration_seconds_count", wecom), 1);
  EXPECT_GE(*t.value("ovra_answer_duration_seconds_sum", wecom), *t.value("ovra_answer_first_update_seconds_sum", wecom));
  EXPECT_GT(t.value("process_resident_memory_bytes").value_or(0), 1e6);
  EXPECT_GE(t.value("process_threads").value_or(0), 2);
  EXPECT_GT(t.value("process_open_fds").value_or(0), 3);
  for (const char* ch : {"feishu", "dingtalk", "wechat"})
    EXPECT_EQ(t.sum("ovra_bots", {{"channel", ch}}), 0) << ch;
  // No bot id, secret or token in what anyone on the port can read.
  const std::string body = get("/metrics").second;
  for (const char* secret : {kBotId, kSecret, "login-metrics-3f"}) EXPECT_EQ(body.find(secret), std::string::npos);

  // Checked by Prometheus's own tool too where it is installed.
  if (std::system("command -v promtool >/dev/null 2>&1") == 0) {
    write_file(root_ / "metrics.txt", body);
    const std::string cmd = "promtool check metrics < '" + (root_ / "metrics.txt").string() + "' > '" +
                            (root_ / "promtool.txt").string() + "' 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << read_file(root_ / "promtool.txt");
  }

  ASSERT_EQ(::kill(app_->pid(), SIGTERM), 0);
  EXPECT_EQ(app_->wait_exit(30s), 0) << output() << "\nlog:\n" << ::testing::PrintToString(log_lines());
  EXPECT_EQ(notify_.count("STOPPING=1"), 1) << ::testing::PrintToString(notify_.messages()) << output();
}

TEST_F(MetricsProcessTest, WithTheWindowTheWindowsLoopBeatsAndPingsTheWatchdog) {
  if (!ensure_display()) GTEST_SKIP() << "no X display and no Xvfb installed: window test skipped";
  app_ = start();
  port_ = wait_for_port();
  ASSERT_GT(port_, 0) << output();
  // Pings past the first one come from the window's loop.
  ASSERT_TRUE(poll_until([&] { return notify_.count("READY=1") == 1 && notify_.count("WATCHDOG=1") >= 3; }, 60s))
      << ::testing::PrintToString(notify_.messages());
  EXPECT_EQ(get("/healthz").first, 200);
  ASSERT_TRUE(poll_until([&] { return get("/readyz").first == 200; }, 60s)) << output();
  EXPECT_TRUE(parse_prometheus_text(get("/metrics").second).text.has_value());
}

}  // namespace
}  // namespace ovra::test
