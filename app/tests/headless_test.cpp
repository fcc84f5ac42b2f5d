// The program without a window, as on a server: no display at all, the stored
// bots connected at start-up, events on standard output, SIGTERM ending it in
// order, and the single-instance lock still in force.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>

#include "app/headless.hpp"
#include "app/tests/app_process.hpp"
#include "app/tests/headless_bots.hpp"
#include "common/json.hpp"
#include "tests/fake_chat/fake_chat.hpp"
#include "tests/fake_ilink/fake_ilink.hpp"

namespace ovra::test {
namespace {

using namespace std::chrono_literals;
constexpr const char* kBotToken = "headless-bot-token-77aa";

class HeadlessTest : public AppProcessTest {
 protected:
  void SetUp() override {
    AppProcessTest::SetUp();
    env_.erase("DISPLAY");
    env_.erase("WAYLAND_DISPLAY");
    std::filesystem::create_directories(data_dir_);
    env_["WEBVIEW_URL"] = "about:blank";
  }
  void store_wechat_bot(const std::string& base_url) {
    Json entry = Json::object({{"botToken", kBotToken}, {"baseUrl", base_url + "/"}});
    write_file(data_dir_ / "wechat_credentials.json",
               json::dump_line(bot_store("agent-h", entry)));
  }
};

TEST_F(HeadlessTest, AnswersWithoutADisplayAndEndsInOrderOnSigterm) {
  FakeIlinkService ilink;
  FakeChatService chat;
  chat.push(ChatScript::sse({"**headless** answer"}));
  store_wechat_bot(ilink.base_url());
  env_["API_BASE_URL"] = chat.base_url();
  ilink.push_updates(Json::array({FakeIlinkService::text_message("wx-h@im.wechat", "ctx-h", "ping")}), "c1");

  auto p = start({"--headless"});
  ASSERT_TRUE(ilink.wait_for(FakeIlinkService::kSendMessage, 1, 60s)) << read_file(root_ / "output.txt");
  EXPECT_EQ(ilink.requests(FakeIlinkService::kSendMessage).at(0).json()["msg"]["item_list"][0]["text_item"]["text"],
            "headless answer");
  ASSERT_TRUE(wait_for_log("[Nuvrel] WeChat event: {\"type\": \"reply_sent\""));

  // A second instance on the same data directory leaves at once; the first
  // one goes on.
  auto second = start({"--headless"}, "second.txt");
  EXPECT_EQ(second->wait_exit(30s), 0);
  EXPECT_TRUE(p->running());

  ASSERT_EQ(::kill(p->pid(), SIGTERM), 0);
  EXPECT_EQ(p->wait_exit(20s), 0) << read_file(root_ / "output.txt");
  EXPECT_TRUE(log_has("[Nuvrel] headless: stopped"));

  const std::string output = read_file(root_ / "output.txt");
  EXPECT_TRUE(printed_connected(output, "WeChat")) << output;
  EXPECT_EQ(output.find(kBotToken), std::string::npos);
  for (const auto& line : log_lines()) EXPECT_EQ(line.find(kBotToken), std::string::npos) << line;
}

// Returns what the command wrote to standard output; a caller that wants error text too adds 2>&1.
// A command that ends with a non-zero status gets "FAILED: " put in front of its output, which
// callers can test for.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (const auto n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    if (::pclose(f) != 0) out = "FAILED: " + out;
  }
  return out;
}

// The Debian package holds the program, its desktop entry and icon, declares
// the libraries it links, and the unpacked program runs as installed.
TEST_F(HeadlessTest, PackagedProgramRunsHeadlessFromAnUnpackedDeb) {
  const auto pkg_dir = root_ / "pkg";
  // Packs the existing build tree through its CPackConfig.cmake, while -B keeps the results in
  // this test's own directory.
  const std::string built = run("cd " + pkg_dir.parent_path().string() + " && cpack --config " +
                                (build_dir() / "CPackConfig.cmake").string() + " -G DEB -B " + pkg_dir.string() +
                                " 2>&1");
  ASSERT_EQ(built.rfind("FAILED", 0), std::string::npos) << built;
  std::filesystem::path deb;
  // Picks by extension, because cpack leaves its working files in the same directory.
  for (const auto& e : std::filesystem::directory_iterator(pkg_dir))
    if (e.path().extension() == ".deb") deb = e.path();
  ASSERT_FALSE(deb.empty()) << built;

  const std::string depends = run("dpkg-deb -f " + deb.string() + " Depends");
  EXPECT_NE(depends.find("libwebkit2gtk-4.1-0"), std::string::npos) << depends;
  EXPECT_NE(depends.find("libcurl"), std::string::npos) << depends;
  const auto unpacked = root_ / "unpacked";
  // dpkg-deb prints nothing when it unpacks without trouble, so any output, warnings included,
  // fails the test here.
  ASSERT_EQ(run("dpkg-deb -x " + deb.string() + " " + unpacked.string() + " 2>&1"), "");
  EXPECT_TRUE(std::filesystem::exists(unpacked / "usr/share/applications/ovra-client.desktop"));
  EXPECT_TRUE(std::filesystem::exists(unpacked / "usr/share/icons/hicolor/scalable/apps/ovra-client.svg"));
  // From here on start() launches the unpacked program instead of the one in the build tree.
  binary_ = unpacked / "usr/bin/ovra-client";
  ASSERT_TRUE(std::filesystem::exists(binary_));

  FakeIlinkService ilink;
  FakeChatService chat;
  chat.push(ChatScript::sse({"from the package"}));
  store_wechat_bot(ilink.base_url());
  env_["API_BASE_URL"] = chat.base_url();
  ilink.push_updates(Json::array({FakeIlinkService::text_message("wx-p@im.wechat", "ctx-p", "hi")}), "c1");
  auto p = start({"--headless"});
  ASSERT_TRUE(ilink.wait_for(FakeIlinkService::kSendMessage, 1, 60s)) << read_file(root_ / "output.txt");
  ASSERT_EQ(::kill(p->pid(), SIGTERM), 0);
  EXPECT_EQ(p->wait_exit(20s), 0);
}

// The exact text matters beyond this test: other tests wait for log lines by the beginning of this
// format, including the space after each colon and the order of the keys.
TEST(HeadlessEventLine, ShortensTheBotTokenAndKeepsEverythingElse) {
  const Json ev = Json::object({{"type", "message"}, {"botToken", "abcdefgh"}, {"content", "你好"}});
  EXPECT_EQ(app::headless_event_line("WeChat", ev),
            "[Nuvrel] WeChat event: {\"type\": \"message\", \"botToken\": \"abcd…\", \"content\": \"你好\"}");
  // An event without a botToken gains no such field.
  EXPECT_EQ(app::headless_event_line("WeCom", Json::object({{"type", "reply_sent"}})),
            "[Nuvrel] WeCom event: {\"type\": \"reply_sent\"}");
}

}  // namespace
}  // namespace ovra::test
