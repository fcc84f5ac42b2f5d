// The real program behind a company proxy: every fake (the chat service and
// all four platforms) is named by a host only the proxy knows, so nothing
// gets through without it. Every channel must connect and answer through an
// HTTP CONNECT proxy and through SOCKS5, and the proxy must have seen each
// fake; no_proxy sends everything around it; a wrong password shows up as
// the proxy's refusal in what each channel reports. A last case trusts a chat
// service and a WeCom endpoint whose certificates come from a CA named only
// in SSL_CERT_FILE.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>

#include "app/tests/app_process.hpp"
#include "app/tests/headless_bots.hpp"
#include "common/json.hpp"
#include "common/url.hpp"
#include "tests/fake_chat/fake_chat.hpp"
#include "tests/fake_dingtalk/fake_dingtalk.hpp"
#include "tests/fake_feishu/fake_feishu_server.hpp"
#include "tests/fake_ilink/fake_ilink.hpp"
#include "tests/fake_wecom/fake_wecom_server.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/test_proxy.hpp"

namespace ovra::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWeComBot = "proxied-wecom-bot";
constexpr const char* kWeComSecret = "proxied-wecom-secret";
constexpr const char* kDingClient = "proxied-ding-client";
constexpr const char* kDingSecret = "proxied-ding-secret";
constexpr const char* kWeChatToken = "proxied-wechat-token-77c1";
constexpr const char* kProxyUser = "corp";
constexpr const char* kProxyPassword = "pr0xy-pass";

// A fake's address with its host replaced by one only the proxy resolves.
std::string hidden(const std::string& address) {
  std::string out = address;
  const auto at = out.find("127.0.0.1");
  if (at != std::string::npos) out.replace(at, 9, "fakes.invalid");
  return out;
}

int port_of(const std::string& address) {
  const auto u = url::parse_url(address);
  return u ? std::stoi(u->port) : 0;
}

class ProxiedNetworkTest : public AppProcessTest {
 protected:
  void SetUp() override {
    AppProcessTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* n : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      env_.erase(n);
    chat_.set_handler([](const RecordedRequest& r) -> std::optional<ChatScript> {
      return ChatScript::sse({"回答 " + r.param("prompt")});
    });
    env_["OVRA_CHAT_ANSWER_TIMEOUT_SEC"] = "60";
    bots_ = {wecom_driver(wecom_, kWeComBot), dingtalk_driver(dingtalk_, sent_), feishu_driver(feishu_, sent_),
             wechat_driver(ilink_, sent_)};
  }

  // Stores the four bots and points the program at the fakes, by names only
  // the proxy knows when `hide`.
  void configure(bool hide) {
    HeadlessBots bots;
    bots.user_id = "u-proxy";
    bots.login_token = "login-proxied";
    bots.wecom_bot = kWeComBot;
    bots.wecom_secret = kWeComSecret;
    bots.ding_client = kDingClient;
    bots.ding_secret = kDingSecret;
    bots.wechat_token = kWeChatToken;
    store_headless_bots(data_dir_, env_, bots, {chat_, wecom_, feishu_, dingtalk_, ilink_},
                        [hide](const std::string& a) { return hide ? hidden(a) : a; });
  }

  void use_proxy(const std::string& url) {
    for (const char* n : {"http_proxy", "https_proxy", "all_proxy"}) env_[n] = url;
  }

  std::string output() const { return read_file(root_ / "output.txt"); }

  // Every bot connected and answering a message of its own, all at once.
  void expect_every_bot_answers() {
    for (const auto& b : bots_)
      ASSERT_TRUE(wait_for_log(connected_line(b.label), 60s))
          << b.label << "\n" << output();
    std::vector<std::string> keys;
    for (const auto& b : bots_) keys.push_back(b.send("你好 " + b.label));
    for (std::size_t i = 0; i < bots_.size(); ++i) {
      const auto got = await_answer(bots_[i], keys[i]);
      ASSERT_TRUE(got.has_value()) << bots_[i].label << "\n" << output();
      EXPECT_EQ(*got, "回答 你好 " + bots_[i].label);
    }
  }

  // The ports of every fake, the handed-out DingTalk stream endpoint
  // included.
  std::vector<std::pair<std::string, int>> fake_ports() const {
    return {{"chat", port_of(chat_.base_url())},           {"WeCom", port_of(wecom_.url())},
            {"DingTalk API", port_of(dingtalk_.api_url())}, {"DingTalk stream", port_of(dingtalk_.ws_endpoint())},
            {"Feishu", port_of(feishu_.domain())},          {"iLink", port_of(ilink_.base_url())}};
  }

  void stop(std::unique_ptr<Process>& p) {
    ASSERT_EQ(::kill(p->pid(), SIGTERM), 0);
    EXPECT_EQ(p->wait_exit(30s), 0) << output();
  }

  FakeChatService chat_;
  FakeWeComServer wecom_{FakeWeComServer::Options{false, "", "", kWeComBot, kWeComSecret}};
  FakeDingTalk dingtalk_;
  FakeFeishuServer feishu_;
  FakeIlinkService ilink_;
  std::vector<Driver> bots_;
  int sent_ = 0;
};

struct ProxyKind {
  const char* name;
  TestProxy::Kind kind;
};
void PrintTo(const ProxyKind& k, std::ostream* os) { *os << k.name; }

class ThroughEachProxy : public ProxiedNetworkTest, public ::testing::WithParamInterface<ProxyKind> {};

TEST_P(ThroughEachProxy, EveryChannelConnectsAndAnswersThroughTheProxyAlone) {
  TestProxy proxy({GetParam().kind, kProxyUser, kProxyPassword});
  configure(true);
  use_proxy(proxy.url(kProxyUser, kProxyPassword));
  auto p = start({"--headless"});
  ASSERT_NO_FATAL_FAILURE(expect_every_bot_answers());
  for (const auto& [what, port] : fake_ports()) EXPECT_TRUE(proxy.saw_target_port(port)) << what << " not through the proxy";
  EXPECT_EQ(proxy.refused(), 0u);
  // The proxy's password stays out of the log and the output.
  EXPECT_FALSE(log_has(kProxyPassword));
  EXPECT_EQ(output().find(kProxyPassword), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(stop(p));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ThroughEachProxy,
                         ::testing::Values(ProxyKind{"HttpConnect", TestProxy::Kind::http},
                                           ProxyKind{"Socks5", TestProxy::Kind::socks5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProxiedNetworkTest, NoProxyGoesAroundTheProxy) {
  TestProxy proxy;
  configure(false);
  use_proxy(proxy.url());
  env_["no_proxy"] = "localhost, 127.0.0.0/8";
  auto p = start({"--headless"});
  ASSERT_NO_FATAL_FAILURE(expect_every_bot_answers());
  EXPECT_TRUE(proxy.targets().empty()) << proxy.targets().front();
  ASSERT_NO_FATAL_FAILURE(stop(p));
}

TEST_F(ProxiedNetworkTest, AWrongPasswordShowsAsTheProxysRefusal) {
  TestProxy proxy({TestProxy::Kind::http, kProxyUser, kProxyPassword});
  configure(true);
  use_proxy(proxy.url(kProxyUser, "wrong-pass"));
  auto p = start({"--headless"});
  // The page hears it from three channels' events; Feishu's long connection
  // reports its failures in the log only (its status events do not carry
  // them).
  const std::pair<std::string, std::string> reports[] = {{"WeCom", "[Nuvrel] WeCom event: "},
                                                         {"DingTalk", "[Nuvrel] DingTalk event: "},
                                                         {"WeChat", "[Nuvrel] WeChat event: "},
                                                         {"Feishu", "[Feishu"}};
  for (const auto& [label, prefix] : reports) {
    EXPECT_TRUE(poll_until(
        [&] {
          for (const auto& line : log_lines())
            if (line.find(prefix) != std::string::npos &&
                line.find("refused the credentials (HTTP 407 Proxy Authentication Required") != std::string::npos)
              return true;
          return false;
        },
        60s))
        << label << "\n" << output();
  }
  EXPECT_GT(proxy.refused(), 0u);
  EXPECT_FALSE(log_has("wrong-pass"));
  ASSERT_NO_FATAL_FAILURE(stop(p));
}

// A company that inspects TLS: its root is named only in SSL_CERT_FILE, and
// the chat service (libcurl) and WeCom's endpoint (our WebSocket transport)
// both present certificates it issued.
class PrivateCaProcessTest : public AppProcessTest {};

TEST_F(PrivateCaProcessTest, ACaNamedOnlyInSslCertFileIsTrusted) {
  env_.erase("DISPLAY");
  env_.erase("WAYLAND_DISPLAY");
  const auto ca = TestCa::generate("company inspection CA");
  const auto dir = root_ / "ca";
  std::filesystem::create_directories(dir);
  const auto ca_file = ca.write_to(dir);
  FakeChatService chat(TlsFiles{(dir / "server.pem").string(), (dir / "server.key").string()});
  chat.set_default(ChatScript::sse({"经过公司证书的回答"}));
  FakeWeComServer wecom(FakeWeComServer::Options{true, ca.server_cert_pem, ca.server_key_pem, kWeComBot, kWeComSecret});
  std::filesystem::create_directories(data_dir_);
  write_file(data_dir_ / "wecom_credentials.json",
             json::dump_line(bot_store("agent-x", Json::object({{"botId", kWeComBot}, {"secret", kWeComSecret}}))));
  env_["WEBVIEW_URL"] = "about:blank";
  env_["API_BASE_URL"] = chat.base_url();
  env_["WECOM_WS_URL"] = wecom.url();
  env_["SSL_CERT_FILE"] = ca_file.string();
  auto p = start({"--headless"});
  const auto bot = wecom_driver(wecom, kWeComBot);
  ASSERT_TRUE(wait_for_log(connected_line("WeCom"), 60s))
      << read_file(root_ / "output.txt");
  const std::string key = bot.send("你好");
  const auto got = await_answer(bot, key);
  ASSERT_TRUE(got.has_value()) << read_file(root_ / "output.txt");
  EXPECT_EQ(*got, "经过公司证书的回答");
  ASSERT_EQ(::kill(p->pid(), SIGTERM), 0);
  EXPECT_EQ(p->wait_exit(30s), 0);
}

}  // namespace
}  // namespace ovra::test
