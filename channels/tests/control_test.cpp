/*
 * Drives the control operations (connect, disconnect, status, events, set_chat_config) through a
 * channel set whose credential files live in a temporary folder. Raw JSON values go in as the page
 * would send them. The results are read back from the returned JSON, the registry's entries and
 * event queue, and the exact text of the credential file. Replies are compared as dumped lines, so
 * key order and spacing are part of what is checked. Draining events empties the queue, so a
 * second drain sees only what came after the first.
 */
#include "channels/channel.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace ovra::channels {
namespace {

using test::read_file;
using test::write_file;

// Member order matters: `set` is built from `dir`, so the folder must be constructed first and is
// destroyed last. The variable is unset only after `set` exists, which works because the default
// base URL is looked up when a connection is made.
struct Fixture {
  test::TempDir dir;
  test::EnvGuard env;
  ChannelSet set = make_channel_set(dir.path());
  Fixture() {
    env.unset("WECHAT_ILINK_BASE_URL");
    // The timer would otherwise turn a waiting Feishu entry "connected" after four seconds and
    // upset the "connecting" expectations on a slow run.
    set.feishu.registry->set_connected_delay(std::chrono::hours(1));
  }
  std::filesystem::path file(const Channel& ch) { return ch.store->path(); }
};

TEST(Control, ValueNormalisation) {
  struct Case {
    Json value;
    const char* text;
    const char* agent;         // Feishu, WeCom, DingTalk
    const char* wechat_agent;  // WeChat
  };
  // Plain values treat 0 and false as missing, while agent ids keep them as "0" and "False".
  // Fractions are cut towards zero for three channels, so -3.7 becomes "-3" and not "-4"; WeChat
  // keeps "-3.7".
  const Case cases[] = {
      {nullptr, "", "", ""},
      {"", "", "", ""},
      {" \u3000", "", "", ""},
      {" A\u00a0", "A", "A", "A"},
      {Json(0), "", "0", "0"},
      {false, "", "False", "False"},
      {42, "42", "42", "42"},
      {42.9, "42.9", "42", "42.9"},
      {-3.7, "-3.7", "-3", "-3.7"},
      {42.0, "42.0", "42", "42.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(value_text(c.value), c.text);
    EXPECT_EQ(agent_id_text(c.value, false), c.agent);
    EXPECT_EQ(agent_id_text(c.value, true), c.wechat_agent);
  }
  // Surrounding blanks go first, then all trailing slashes, so a value made only of slashes ends
  // up empty and counts as no URL.
  EXPECT_EQ(base_url_text(" http://h/api// "), "http://h/api");
  EXPECT_EQ(base_url_text("///"), "");
}

TEST(Control, RefusalsStartAndWriteNothing) {
  Fixture fx;
  struct Case {
    const Channel* ch;
    ConnectArgs args;
    const char* error;
  };
  // Missing is judged after normalisation: blanks, the ideographic space, null, false and the
  // number 0 all refuse the connect. WeChat needs only its token, so its null secret is not what
  // refuses it.
  const Case cases[] = {
      {&fx.set.feishu, {"  ", "s", "", "", "A"}, "请填写 App ID 和 App Secret"},
      {&fx.set.feishu, {"a", nullptr, "", "", "A"}, "请填写 App ID 和 App Secret"},
      {&fx.set.wecom, {" \u3000", "s", "", "", "A"}, "请填写 Bot ID 和 Secret"},
      {&fx.set.wecom, {"b", Json(0), "", "", "A"}, "请填写 Bot ID 和 Secret"},
      {&fx.set.dingtalk, {"c", "", "", "", "A"}, "请填写 Client ID 和 Client Secret"},
      {&fx.set.wechat, {false, nullptr, "", "", "A"}, "请填写 bot_token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(json::dump_line(connect(*c.ch, c.args)), fmt::format(R"({{"ok": false, "error": "{}"}})", c.error));
    EXPECT_TRUE(c.ch->registry->entries().empty());
    EXPECT_EQ(events(*c.ch), Json::array());
    EXPECT_FALSE(std::filesystem::exists(fx.file(*c.ch)));
  }
}

TEST(Control, ConnectBuildsChatSettings) {
  Fixture fx;
  EXPECT_EQ(json::dump_line(connect(fx.set.feishu, {"app", "sec", "", "1", "A", "t"})),
            R"({"ok": true, "status": "connecting"})");
  // With an empty base URL Feishu keeps no chat settings at all, although an agent and a token
  // were given. WeCom below gets a config whose apiBaseUrl is empty.
  EXPECT_EQ(fx.set.feishu.registry->_get_chat_config("app"), nullptr);

  connect(fx.set.wecom, {" bot ", " sec ", "", " 2 ", " A ", " t "});
  auto c = fx.set.wecom.registry->_get_chat_config("bot");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(json::dump_line(c->to_json()), R"({"apiBaseUrl": "", "platform": "2", "defaultAgentId": "A", "token": "t"})");

  connect(fx.set.dingtalk, {"cid", "sec", "https://h/api_dev//", nullptr, 42.9, nullptr});
  c = fx.set.dingtalk.registry->_get_chat_config("cid");
  EXPECT_EQ(json::dump_line(c->to_json()),
            R"({"apiBaseUrl": "https://h/api_dev", "platform": "", "defaultAgentId": "42", "token": ""})");
  // Only the active agent is written here, not the client id or secret. The agent is stored as the
  // cut "42", the same text that status() then has to be asked for.
  EXPECT_EQ(read_file(fx.file(fx.set.dingtalk)), R"({"activeAgentId": "42"})");
  EXPECT_EQ(fx.set.dingtalk.registry->status("42").id, "cid");

  // The third value is the chat API base and the seventh the iLink base. The latter is empty, so
  // the default is used both in the saved credential and in the registry entry.
  connect(fx.set.wechat, {"tok", nullptr, "http://h", "1", 42.9, "t", ""});
  c = fx.set.wechat.registry->_get_chat_config("tok");
  EXPECT_EQ(c->defaultAgentId(), "42.9");
  EXPECT_EQ(read_file(fx.file(fx.set.wechat)),
            R"({"byAgent": {"42.9": {"botToken": "tok", "baseUrl": "https://ilinkai.weixin.qq.com"}}, "activeAgentId": "42.9"})");
  EXPECT_EQ(fx.set.wechat.registry->entries().at(0).base_url, "https://ilinkai.weixin.qq.com");
}

TEST(Control, ConnectRecordsActiveAgent) {
  Fixture fx;
  // No file: a file holding only the active agent.
  connect(fx.set.feishu, {"a", "s", "", "", "A"});
  EXPECT_EQ(read_file(fx.file(fx.set.feishu)), R"({"activeAgentId": "A"})");
  // Current format: credentials kept, active agent changed.
  fx.set.wecom.store->save("A", "b", "s");
  connect(fx.set.wecom, {"other", "x", "", "", "B"});
  EXPECT_EQ(read_file(fx.file(fx.set.wecom)),
            R"({"byAgent": {"A": {"botId": "b", "secret": "s"}}, "activeAgentId": "B"})");
  // Legacy: untouched.
  const std::string legacy = R"({"clientId": "c", "clientSecret": "s"})";
  // A file in the old flat layout must stay byte for byte as it was; adding activeAgentId would
  // mix two layouts.
  write_file(fx.file(fx.set.dingtalk), legacy);
  connect(fx.set.dingtalk, {"c", "s", "", "", "A"});
  EXPECT_EQ(read_file(fx.file(fx.set.dingtalk)), legacy);
  // No agent: nothing written.
  connect(fx.set.wechat, {"tok", nullptr, "", "", ""});
  EXPECT_FALSE(std::filesystem::exists(fx.file(fx.set.wechat)));
}

TEST(Control, WeChatSavesTheGivenBaseUrl) {
  Fixture fx;
  fx.env.set("WECHAT_ILINK_BASE_URL", "http://127.0.0.1:7");
  connect(fx.set.wechat, {" tok ", nullptr, "", "", "A", "", " http://ilink "});
  EXPECT_EQ(fx.set.wechat.store->get("A").base_url, "http://ilink");
  EXPECT_EQ(fx.set.wechat.registry->entries().at(0).base_url, "http://ilink");
  // An empty argument falls back to the environment variable; the first connect shows that a given
  // URL wins over it.
  connect(fx.set.wechat, {"tok2", nullptr, "", "", "B", "", ""});
  EXPECT_EQ(fx.set.wechat.store->get("B").base_url, "http://127.0.0.1:7");
}

TEST(Control, ConnectWriteFailureStartsNothing) {
  Fixture fx;
  // The credential file's folder is a regular file: the write must fail.
  write_file(fx.dir / "blocker", "");
  auto store = std::make_shared<const CredentialStore>(WECOM_STORE, [p = fx.dir / "blocker" / "w.json"] { return p; });
  Channel ch{ConnectionRegistry::create(WECOM_CHANNEL), store};
  EXPECT_THROW(connect(ch, {"b", "s", "", "", "A"}), std::exception);
  // The file is written before the registry start, so a failed write leaves no connection that the
  // file knows nothing about.
  EXPECT_TRUE(ch.registry->entries().empty());
  // Without an agent nothing is written, so the start goes ahead.
  EXPECT_EQ(connect(ch, {"b", "s", "", "", ""})["ok"], true);
}

TEST(Control, ConnectReportsStatus) {
  Fixture fx;
  // Feishu reports the aggregate: another agent's connected app shows.
  auto& f = *fx.set.feishu.registry;
  connect(fx.set.feishu, {"b-app", "s", "http://h", "", "B"});
  // update_entry changes an entry only if the generation matches too, so the handle takes it from
  // the live entry. "connected" outranks "connecting" in the aggregate, which is why the second
  // connect reports it.
  ASSERT_TRUE(f.update_entry({"b-app", f.entries().at(0).generation},
                             [](ConnectionEntry& e) { e.status = ChannelStatus::connected; }));
  EXPECT_EQ(connect(fx.set.feishu, {"a-app", "s", "http://h", "", "A"})["status"], "connected");
  // The others report the agent's own connection.
  auto& w = *fx.set.wecom.registry;
  connect(fx.set.wecom, {"b-bot", "s", "", "", "B"});
  ASSERT_TRUE(w.update_entry({"b-bot", w.entries().at(0).generation},
                             [](ConnectionEntry& e) { e.status = ChannelStatus::connected; }));
  EXPECT_EQ(connect(fx.set.wecom, {"a-bot", "s", "", "", "A"})["status"], "connecting");
  // No agent: the aggregate.
  EXPECT_EQ(connect(fx.set.wecom, {"c-bot", "s", "", "", ""})["status"], "connected");
}

TEST(Control, DisconnectStatusEvents) {
  Fixture fx;
  connect(fx.set.wecom, {"X", "s", "", "", "A"});
  connect(fx.set.wecom, {"Y", "s", "", "", "B"});
  events(fx.set.wecom);
  // An unknown id is no error: both entries stay, yet the "idle" event still goes out. The drain
  // just before leaves that event alone in the queue.
  EXPECT_EQ(json::dump_line(disconnect(fx.set.wecom, "unknown")), R"({"ok": true})");
  EXPECT_EQ(fx.set.wecom.registry->entries().size(), 2u);
  EXPECT_EQ(json::dump_line(events(fx.set.wecom)), R"([{"type": "status", "status": "idle", "channel": "wecom"}])");
  EXPECT_EQ(events(fx.set.wecom), Json::array());
  EXPECT_EQ(json::dump_line(status(fx.set.wecom, " B ")),
            R"({"status": "connecting", "errorMessage": "", "botId": "Y"})");
  disconnect(fx.set.wecom, " X ");
  EXPECT_EQ(fx.set.wecom.registry->entries().size(), 1u);
  // A null id means every connection, whereas " X " above was trimmed and stopped one.
  disconnect(fx.set.wecom, nullptr);
  EXPECT_TRUE(fx.set.wecom.registry->entries().empty());
  EXPECT_EQ(json::dump_line(status(fx.set.wecom, nullptr)),
            R"({"status": "idle", "errorMessage": "", "botId": null})");
}

TEST(Control, SetChatConfig) {
  Fixture fx;
  auto& d = fx.set.dingtalk;
  connect(d, {"X", "s", "http://old", "", 7});
  connect(d, {"Y", "s", "http://old", "", "B"});
  // 7.5 is cut to "7" and so matches X, which was connected with the number 7. Y belongs to agent
  // B and keeps its old URL.
  set_chat_config(d, "http://new/", "3", 7.5, "t");
  EXPECT_EQ(json::dump_line(d.registry->_get_chat_config("X")->to_json()),
            R"({"apiBaseUrl": "http://new", "platform": "3", "defaultAgentId": "7", "token": "t"})");
  EXPECT_EQ(d.registry->_get_chat_config("Y")->apiBaseUrl(), "http://old");
  // A blank base URL means no config, and that clears every connection here, X included, although
  // agent B is named.
  set_chat_config(d, " ", "3", "B", "t");
  EXPECT_EQ(d.registry->_get_chat_config("X"), nullptr);
  EXPECT_EQ(d.registry->_get_chat_config("Y"), nullptr);
}

}  // namespace
}  // namespace ovra::channels
