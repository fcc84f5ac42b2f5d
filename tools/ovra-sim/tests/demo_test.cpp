// The demo end to end: ovra-sim with its settings file, and the real
// ovra-client (on Xvfb when there is no display) opening the console page
// with ?autoplay=1. The page logs WeChat in by QR code, saves and connects
// the other three bots through the bridge, sets the chat configs and writes
// one message on each platform; the simulator must then have received a
// final reply from the bot on all four.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "common/json.hpp"
#include "tests/support/process.hpp"
#include "tests/support/support.hpp"

namespace ovra::test {
namespace {

std::map<std::string, std::string> read_env_file(const std::filesystem::path& p) {
  std::map<std::string, std::string> out;
  std::istringstream in(read_file(p));
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

class DemoTest : public ::testing::Test {
 protected:
  // The inherited DISPLAY, or an Xvfb of our own; false when neither exists.
  bool ensure_display() {
    if (env_.count("DISPLAY") && !env_["DISPLAY"].empty()) return true;
    if (!std::filesystem::exists("/usr/bin/Xvfb")) return false;
    const auto fd_file = root_ / "xvfb-display.txt";
    xvfb_ = std::make_unique<Process>("/usr/bin/Xvfb", base_env(), fd_file,
                                      std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1600x900x24",
                                                               "-nolisten", "tcp"});
    std::string number;
    poll_until(
        [&] {
          std::istringstream in(read_file(fd_file));
          for (std::string line; std::getline(in, line);)
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) number = line;
          return !number.empty() || !xvfb_->running();
        },
        std::chrono::seconds(20));
    if (number.empty()) return false;
    env_["DISPLAY"] = ":" + number;
    return true;
  }

  TempDir root_;
  std::map<std::string, std::string> env_ = base_env();
  std::unique_ptr<Process> xvfb_;
};

TEST_F(DemoTest, AutoplayGetsAFinalReplyOnEveryPlatform) {
  if (!ensure_display()) GTEST_SKIP() << "no X display and no Xvfb";
  const auto sim_env = root_ / "sim.env";
  auto sim = std::make_unique<Process>(build_dir() / "tools" / "ovra-sim" / "ovra-sim", base_env(), root_ / "sim.txt",
                                       std::vector<std::string>{"--env-file", sim_env.string(), "--autoplay"});
  ASSERT_TRUE(poll_until([&] { return std::filesystem::exists(sim_env); }, std::chrono::seconds(30)))
      << read_file(root_ / "sim.txt");
  const auto settings = read_env_file(sim_env);
  for (const char* key : {"WEBVIEW_URL", "API_BASE_URL", "WECHAT_ILINK_BASE_URL", "WECOM_WS_URL", "FEISHU_DOMAIN",
                          "DINGTALK_API_URL"})
    ASSERT_EQ(settings.count(key), 1u) << key;
  EXPECT_NE(settings.at("WEBVIEW_URL").find("?autoplay=1"), std::string::npos);

  // A private copy of the program counts as installed: it reads no
  // .env.local of the source tree.
  std::filesystem::create_directories(root_ / "bin");
  std::filesystem::create_directories(root_ / "home");
  std::filesystem::copy_file(build_dir() / "ovra-client", root_ / "bin" / "ovra-client");
  auto env = env_;
  for (const auto& [k, v] : settings) env[k] = v;
  env["HOME"] = (root_ / "home").string();
  env["FEISHU_CLIENT_DATA_DIR"] = (root_ / "data").string();
  auto client = std::make_unique<Process>(root_ / "bin" / "ovra-client", env, root_ / "client.txt");

  const std::string control = settings.at("WEBVIEW_URL").substr(0, settings.at("WEBVIEW_URL").find("/?"));
  httplib::Client http(control.c_str());
  std::map<std::string, Json> seen;
  const bool all = poll_until(
      [&] {
        bool done = true;
        for (const char* channel : {"wechat", "wecom", "feishu", "dingtalk"}) {
          auto r = http.Get((std::string("/api/") + channel + "/replies").c_str());
          if (!r || r->status != 200) return false;
          seen[channel] = json::parse(r->body).value_or(Json());
          done = done && seen[channel].value("finalReplies", 0) >= 1;
        }
        return done;
      },
      std::chrono::seconds(150));
  ASSERT_TRUE(all) << [&] {
    std::string s;
    for (const auto& [k, v] : seen) s += k + ": " + v.dump() + "\n";
    return s + read_file(root_ / "client.txt") + read_file(root_ / "sim.txt");
  }();

  for (const auto& [channel, replies] : seen) {
    SCOPED_TRACE(channel + ": " + replies.dump());
    const Json& items = replies["items"];
    ASSERT_GE(items.size(), 2u);
    EXPECT_EQ(items[0]["role"], "user");  // the page's one message, then the bot
    std::string final_text;
    for (const auto& it : items)
      if (it["role"] == "bot" && it["final"] == true && it["kind"] != "ack") final_text = it["text"];
    // The simulated agent quotes the question in every answer.
    EXPECT_NE(final_text.find(items[0]["text"].get<std::string>()), std::string::npos);
    EXPECT_NE(final_text.find("no account needed"), std::string::npos);
  }
  // The growing replies grew at the platform, not in one piece.
  for (const char* channel : {"wecom", "feishu", "dingtalk"}) {
    int most = 0;
    for (const auto& it : seen[channel]["items"]) most = std::max(most, it.value("updates", 0));
    EXPECT_GT(most, 1) << channel;
  }

  client.reset();
  ::kill(sim->pid(), SIGTERM);
  EXPECT_EQ(sim->wait_exit(std::chrono::seconds(30)), 0) << read_file(root_ / "sim.txt");
}

}  // namespace
}  // namespace ovra::test
