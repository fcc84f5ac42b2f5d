/*
 * Runs the start-up auto-connect on credential files written to a temporary folder and checks the
 * log lines, registry entries and chat settings that come out. Files and environment variables
 * must be in place before run_startup_autoconnect(), since both decide what it starts. The cases
 * cover complete and incomplete records, the flat form without byAgent, a missing login token and
 * a credential path that cannot be read.
 */
#include "app/autoconnect.hpp"

#include <gtest/gtest.h>

#include "app/defaults.hpp"
#include "channels/channel.hpp"
#include "common/text.hpp"
#include "tests/support/support.hpp"

namespace ovra::app {
namespace {

using channels::ChannelSet;

// dir is declared before set because members are built in that order and make_channel_set() needs
// the path; destruction runs in reverse, so the channels go first. The variables are cleared so
// that the environment the tests run in cannot change the expected settings. The one-hour Feishu
// delay is far longer than a test run.
struct Fixture {
  test::TempDir dir;
  test::EnvGuard env;
  ChannelSet set = channels::make_channel_set(dir.path());
  test::LogCapture logs;

  Fixture() {
    env.unset("API_BASE_URL");
    env.unset("PLATFORM");
    env.unset("WECHAT_ILINK_BASE_URL");
    set.feishu.registry->set_connected_delay(std::chrono::hours(1));
  }
  void write(const channels::Channel& ch, const std::string& content) { test::write_file(ch.store->path(), content); }

  // The auto-connect's own lines, in order.
  std::vector<std::string> channel_lines() const {
    std::vector<std::string> out;
    for (const auto& m : logs.messages())
      for (const char* prefix : {"[Feishu]", "[WeCom]", "[DingTalk]", "[WeChat]"})
        if (m.rfind(prefix, 0) == 0) out.push_back(m);
    return out;
  }
};

// JSON null stands for an entry without chat settings, which keeps it apart from settings whose
// fields are empty.
Json config_json(const channels::Channel& ch, const std::string& id) {
  auto c = ch.registry->_get_chat_config(id);
  return c ? c->to_json() : Json(nullptr);
}

// Logged ids are cut after 12 characters and agents after 8: cli_123456789 has 13 and loses its
// last, cli_12345678 fits. The nine-character Chinese agent loses one character, so the cut counts
// characters, not bytes. Agent B has an empty secret, which is why three Feishu records give a
// total of 2. Within a channel the order is that of the file, not alphabetical.
TEST(Autoconnect, StartsEveryStoredCredentialInOrderAndLogsIt) {
  Fixture fx;
  fx.env.set("API_BASE_URL", "http://chat.local/api//");
  fx.write(fx.set.feishu, R"({"byAgent": {
      "代理一二三四五六七": {"appId": "cli_123456789", "appSecret": "s1"},
      "A": {"appId": "cli_12345678", "appSecret": "s2"},
      "B": {"appId": "incomplete", "appSecret": ""}}})");
  fx.write(fx.set.wecom, R"({"byAgent": {"": {"botId": "bot", "secret": "s"}, "12345678": {"botId": "b2", "secret": "s"}}})");
  fx.write(fx.set.dingtalk, R"({"byAgent": {"123456789": {"clientId": "ding-client-id", "clientSecret": "s"}}})");
  fx.write(fx.set.wechat, R"({"byAgent": {"W": {"botToken": "very-secret-bot-token", "baseUrl": "http://ilink"}}})");

  run_startup_autoconnect("login-tok", fx.set);

  const std::vector<std::string> expected = {
      "[Feishu] 已发起长连接 app_id=cli_12345678.. defaultAgentId=代理一二三四五六..",
      "[Feishu] 已发起长连接 app_id=cli_12345678 defaultAgentId=A",
      "[Feishu] 共 2 个通道已发起连接",
      "[WeCom] 已发起长连接 bot_id=bot defaultAgentId=-",
      "[WeCom] 已发起长连接 bot_id=b2 defaultAgentId=12345678",
      "[WeCom] 共 2 个通道已发起连接",
      "[DingTalk] 已发起长连接 client_id=ding-client-.. defaultAgentId=12345678..",
      "[DingTalk] 共 1 个通道已发起连接",
      std::string("[WeChat] 已发起轮询连接 bot_token=") + defaults::kPresentMarker + " defaultAgentId=W",
      "[WeChat] 共 1 个通道已发起连接",
  };
  EXPECT_EQ(fx.channel_lines(), expected);
  // The bot token serves as the WeChat id, yet the log may show only the marker in its place; the
  // login token must not appear either.
  EXPECT_FALSE(fx.logs.contains("very-secret-bot-token"));
  EXPECT_FALSE(fx.logs.contains("login-tok"));

  std::vector<std::string> feishu_ids;
  for (const auto& e : fx.set.feishu.registry->entries()) feishu_ids.push_back(e.id);
  // Only the log text is shortened: the registry keeps full ids, and the chat settings below keep
  // the full agent 123456789.
  EXPECT_EQ(feishu_ids, (std::vector<std::string>{"cli_123456789", "cli_12345678"}));
  EXPECT_EQ(json::dump_line(config_json(fx.set.feishu, "cli_12345678")),
            R"({"apiBaseUrl": "http://chat.local/api", "platform": "1", "defaultAgentId": "A", "token": "login-tok"})");
  EXPECT_EQ(json::dump_line(config_json(fx.set.wecom, "bot")),
            R"({"apiBaseUrl": "http://chat.local/api", "platform": "1", "defaultAgentId": "", "token": "login-tok"})");
  EXPECT_EQ(json::dump_line(config_json(fx.set.dingtalk, "ding-client-id")),
            R"({"apiBaseUrl": "http://chat.local/api", "platform": "1", "defaultAgentId": "123456789", "token": "login-tok"})");
  const auto wechat = fx.set.wechat.registry->entries();
  ASSERT_EQ(wechat.size(), 1u);
  EXPECT_EQ(wechat[0].base_url, "http://ilink");
  EXPECT_EQ(wechat[0].chat_config->defaultAgentId(), "W");
}

TEST(Autoconnect, ChatSettingsWithoutTokenAndFromTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> api_base_url, platform;
    std::string base, platform_used;
  };
  // A variable set to empty differs from an unset one: unset gives the default address without its
  // trailing slash, empty stays empty. The platform is passed on untrimmed, so " 2 " keeps its
  // spaces.
  const Case cases[] = {
      {"defaults", std::nullopt, std::nullopt, text::rstrip_char(defaults::kChatApiBaseUrl, '/'), "1"},
      {"empty base URL stays empty", "", " 2 ", "", " 2 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to come before the variables are set, because its constructor clears them; a new one per
    // case also brings a new folder.
    Fixture fx;
    if (c.api_base_url) fx.env.set("API_BASE_URL", *c.api_base_url);
    if (c.platform) fx.env.set("PLATFORM", *c.platform);
    fx.write(fx.set.feishu, R"({"byAgent": {"A": {"appId": "app", "appSecret": "s"}}})");
    // The agent key has spaces around it, but the settings expected below hold plain "A".
    fx.write(fx.set.wecom, R"({"byAgent": {" A ": {"botId": "bot", "secret": "s"}}})");
    fx.write(fx.set.dingtalk, R"({"clientId": "legacy", "clientSecret": "s", "defaultAgentId": "A"})");
    run_startup_autoconnect("", fx.set);
    // No login token: Feishu starts without chat settings, the others with
    // an empty token.
    ASSERT_EQ(fx.set.feishu.registry->entries().size(), 1u);
    EXPECT_EQ(config_json(fx.set.feishu, "app"), nullptr);
    const Json expected = {{"apiBaseUrl", c.base}, {"platform", c.platform_used}, {"defaultAgentId", "A"}, {"token", ""}};
    EXPECT_EQ(config_json(fx.set.wecom, "bot"), expected);
    EXPECT_EQ(config_json(fx.set.dingtalk, "legacy"), expected);
  }
}

TEST(Autoconnect, NothingStoredLogsNothing) {
  Fixture fx;
  // Being the active agent does not help a record with an empty secret. With nothing started, not
  // even a total line is logged.
  fx.write(fx.set.wecom, R"({"byAgent": {"A": {"botId": "b", "secret": ""}}, "activeAgentId": "A"})");
  run_startup_autoconnect("tok", fx.set);
  EXPECT_TRUE(fx.channel_lines().empty());
  EXPECT_TRUE(fx.set.wecom.registry->entries().empty());
}

TEST(Autoconnect, UnreadableCredentialFileSkipsOnlyItsChannel) {
  Fixture fx;
  std::filesystem::create_directory(fx.set.wecom.store->path());  // a folder where the file belongs
  // DingTalk comes after WeCom in the start order, so its entry proves that the run went on past
  // the failure.
  fx.write(fx.set.dingtalk, R"({"byAgent": {"A": {"clientId": "ding", "clientSecret": "s"}}})");
  run_startup_autoconnect("tok", fx.set);
  EXPECT_TRUE(fx.logs.contains("[WeCom] 启动时读取凭证失败: credential file " + fx.set.wecom.store->path().string() +
                               " cannot be read"));
  EXPECT_TRUE(fx.set.wecom.registry->entries().empty());
  EXPECT_EQ(fx.set.dingtalk.registry->entries().size(), 1u);
  EXPECT_TRUE(std::filesystem::is_directory(fx.set.wecom.store->path()));
}

}  // namespace
}  // namespace ovra::app
