/*
 * Calls the channel operations by name through a Bridge, as JSON arguments, and checks the
 * returned JSON, the credential files and the registries. The fixture registers the operations on
 * a fresh channel set, so a call passes from the bridge to that set's stores and registries. Much
 * of the checking concerns argument forms: how many there are, null against empty text, and
 * numbers where text is expected. Results are often compared as dumped text, which fixes the key
 * order too.
 */
#include "app/bridge_channels.hpp"

#include <gtest/gtest.h>

#include "channels/channel.hpp"
#include "tests/support/support.hpp"

namespace ovra::app {
namespace {

// set is declared before bridge and so outlives it, whatever the registered operations refer to in
// it. Exceptions from an operation pass through call() to the test.
struct Fixture {
  test::TempDir dir;
  test::EnvGuard env;
  channels::ChannelSet set = channels::make_channel_set(dir.path());
  Bridge bridge;

  Fixture() {
    env.unset("WECHAT_ILINK_BASE_URL");
    set.feishu.registry->set_connected_delay(std::chrono::hours(1));
    register_channel_ops(bridge, set);
  }
  Json call(const std::string& name, std::vector<Json> args = {}) { return bridge.call(name, std::move(args)); }
  std::string file(const channels::Channel& ch) {
    // "(none)" tells a file that was never written from one that is empty.
    return std::filesystem::exists(ch.store->path()) ? test::read_file(ch.store->path()) : "(none)";
  }
};

// Comparing whole vectors fixes the order as well as the names, so a new operation must be added
// here at its place. WeChat alone has the two QR code operations, between saving and connecting.
TEST(BridgeChannels, OperationsInDeclarationOrder) {
  Fixture fx;
  const std::vector<std::string> expected = {
      "get_feishu_credentials", "save_feishu_credentials", "feishu_connect", "feishu_disconnect", "feishu_status",
      "feishu_events", "feishu_set_chat_config",
      "get_wecom_credentials", "save_wecom_credentials", "wecom_connect", "wecom_disconnect", "wecom_status",
      "wecom_events", "wecom_set_chat_config",
      "get_dingtalk_credentials", "save_dingtalk_credentials", "dingtalk_connect", "dingtalk_disconnect",
      "dingtalk_status", "dingtalk_events", "dingtalk_set_chat_config",
      "get_wechat_credentials", "save_wechat_credentials", "wechat_get_bot_qrcode", "wechat_get_qrcode_status",
      "wechat_connect", "wechat_disconnect", "wechat_status", "wechat_events", "wechat_set_chat_config",
  };
  EXPECT_EQ(fx.bridge.names(), expected);
}

// With three arguments the first is the agent and the record is stored under it. Fewer, or a null
// third, name no agent: the file is still written, but with an empty byAgent. An empty third
// argument counts as given, so the agent is stored with an empty secret. For WeChat the third is
// the base URL, and empty text there becomes the default address.
TEST(BridgeChannels, CredentialSaveForms) {
  struct Case {
    const char* name;
    const char* op;
    std::vector<Json> args;
    const char* store;  // feishu, wecom, wechat
    const char* expected_file;
  };
  const Case cases[] = {
      {"three arguments", "save_feishu_credentials", {"A", "app", "sec"}, "feishu",
       R"({"byAgent": {"A": {"appId": "app", "appSecret": "sec"}}, "activeAgentId": "A"})"},
      {"null third argument is the two-argument form", "save_feishu_credentials", {"A", "app", nullptr}, "feishu",
       R"({"byAgent": {}, "activeAgentId": ""})"},
      {"two arguments store nothing", "save_wecom_credentials", {"bot", "sec"}, "wecom",
       R"({"byAgent": {}, "activeAgentId": ""})"},
      {"empty third argument is the three-argument form", "save_wecom_credentials", {"A", "bot", ""}, "wecom",
       R"({"byAgent": {"A": {"botId": "bot", "secret": ""}}, "activeAgentId": "A"})"},
      {"numbers as text, 0 as empty", "save_wecom_credentials", {42, 7, Json(0)}, "wecom",
       R"({"byAgent": {"42": {"botId": "7", "secret": ""}}, "activeAgentId": "42"})"},
      {"WeChat with one argument", "save_wechat_credentials", {"tok"}, "wechat",
       R"({"byAgent": {}, "activeAgentId": ""})"},
      {"WeChat with three arguments", "save_wechat_credentials", {"A", "tok", ""}, "wechat",
       R"({"byAgent": {"A": {"botToken": "tok", "baseUrl": "https://ilinkai.weixin.qq.com"}}, "activeAgentId": "A"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case keeps a record or active agent saved by one case out of the next
    // one's file.
    Fixture fx;
    EXPECT_EQ(fx.call(c.op, c.args), Json(""));
    const std::string store = c.store;
    // Any name other than feishu and wecom falls through to WeChat, so a DingTalk case would need
    // its own branch here.
    const auto& ch = store == "feishu" ? fx.set.feishu : store == "wecom" ? fx.set.wecom : fx.set.wechat;
    EXPECT_EQ(fx.file(ch), c.expected_file);
  }
}

TEST(BridgeChannels, GetCredentials) {
  Fixture fx;
  test::write_file(fx.set.wecom.store->path(), R"({"botId": "legacy", "secret": "s", "defaultAgentId": "L"})");
  EXPECT_EQ(json::dump_line(fx.call("get_wecom_credentials")),
            R"({"botId": "legacy", "secret": "s", "defaultAgentId": "L"})");
  // Saved under the text "7" and fetched with the number 7: both must reach the same record.
  fx.call("save_dingtalk_credentials", {"7", "cid", "cs"});
  EXPECT_EQ(json::dump_line(fx.call("get_dingtalk_credentials", {7})),
            R"({"clientId": "cid", "clientSecret": "cs", "defaultAgentId": "7"})");
  // Nothing was saved for WeChat, so the fields come back empty rather than missing, except the
  // base URL, which has its default.
  EXPECT_EQ(json::dump_line(fx.call("get_wechat_credentials", {nullptr})),
            R"({"botToken": "", "defaultAgentId": "", "baseUrl": "https://ilinkai.weixin.qq.com"})");
}

TEST(BridgeChannels, TooFewArgumentsFail) {
  Fixture fx;
  const std::pair<const char*, std::vector<Json>> calls[] = {
      {"save_feishu_credentials", {"only"}},
      {"feishu_connect", {"app"}},
      {"wecom_connect", {}},
      {"save_wechat_credentials", {}},
      {"wechat_connect", {}},
  };
  // The message must contain the operation's name, so that the page can tell which call failed.
  // The checks after the loop show that the refused Feishu calls left neither a connection nor a
  // file.
  for (const auto& [op, args] : calls) {
    SCOPED_TRACE(op);
    try {
      fx.call(op, args);
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(op), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(fx.set.feishu.registry->entries().empty());
  EXPECT_FALSE(std::filesystem::exists(fx.set.feishu.store->path()));
}

// The steps share one fixture and build on each other, so their order matters: the status,
// settings and disconnect calls work on the connections opened first.
TEST(BridgeChannels, ControlOperations) {
  Fixture fx;
  EXPECT_EQ(json::dump_line(fx.call("feishu_connect", {"app", "sec"})), R"({"ok": true, "status": "connecting"})");
  EXPECT_EQ(fx.set.feishu.registry->_get_chat_config("app"), nullptr);
  EXPECT_EQ(json::dump_line(fx.call("wecom_connect", {"bot", "sec", "http://chat/", "1", 42.9, "t"})),
            R"({"ok": true, "status": "connecting"})");
  // The same 42.9 is read in two ways: WeCom cuts it to the whole number "42", while WeChat below
  // keeps the text "42.9" as the agent its credential is stored under.
  EXPECT_EQ(fx.set.wecom.registry->_get_chat_config("bot")->defaultAgentId(), "42");
  EXPECT_EQ(json::dump_line(fx.call("wechat_connect", {"tok", "", "", 42.9})), R"({"ok": true, "status": "connecting"})");
  EXPECT_EQ(fx.set.wechat.store->get("42.9").id, "tok");
  // A secret of spaces counts as missing. The refusal is an ordinary result with ok false, not an
  // exception as with too few arguments.
  EXPECT_EQ(json::dump_line(fx.call("dingtalk_connect", {"cid", " "})),
            R"({"ok": false, "error": "请填写 Client ID 和 Client Secret"})");

  EXPECT_EQ(json::dump_line(fx.call("feishu_status")), R"({"status": "connecting", "errorMessage": "", "appId": "app"})");
  EXPECT_EQ(json::dump_line(fx.call("wecom_status", {"42"})),
            R"({"status": "connecting", "errorMessage": "", "botId": "bot"})");
  EXPECT_EQ(fx.call("wecom_set_chat_config", {"http://new", "1", 42, "t"}), Json(""));
  EXPECT_EQ(fx.set.wecom.registry->_get_chat_config("bot")->apiBaseUrl(), "http://new");

  // Reading the events empties the queue: the first call returns the one event, the second an
  // empty array.
  EXPECT_EQ(fx.call("feishu_events").size(), 1u);
  EXPECT_EQ(fx.call("feishu_events"), Json::array());
  // Feishu's disconnect ignores any argument and stops everything.
  EXPECT_EQ(json::dump_line(fx.call("feishu_disconnect", {"other"})), R"({"ok": true})");
  EXPECT_TRUE(fx.set.feishu.registry->entries().empty());
  // An unknown id stops nothing, whereas no argument at all stops each WeCom connection.
  fx.call("wecom_disconnect", {"unknown"});
  EXPECT_EQ(fx.set.wecom.registry->entries().size(), 1u);
  fx.call("wecom_disconnect");
  EXPECT_TRUE(fx.set.wecom.registry->entries().empty());
  EXPECT_EQ(json::dump_line(fx.call("wechat_events").back()), R"({"type": "status", "status": "connecting", "botToken": "tok", "channel": "wechat"})");
}

}  // namespace
}  // namespace ovra::app
