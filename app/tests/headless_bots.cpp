/*
 * Prepares the files and environment that lead the real program to four faked platforms and a fake
 * chat service, and builds the drivers that talk to its bots. A test calls store_headless_bots
 * before it starts the program with the filled `env`, and then uses the drivers: send pushes a
 * text into the fake and returns a key, and answer searches the fake's records for that key. Each
 * search starts afresh, so await_answer can simply repeat it until a finished answer is there.
 * Drivers hold references to their fakes and counters, which must outlive them.
 */
#include "app/tests/headless_bots.hpp"

#include <gtest/gtest.h>

#include "tests/fake_chat/fake_chat.hpp"
#include "tests/fake_dingtalk/fake_dingtalk.hpp"
#include "tests/fake_feishu/fake_feishu_server.hpp"
#include "tests/fake_ilink/fake_ilink.hpp"
#include "tests/fake_wecom/fake_wecom_server.hpp"
#include "tests/support/support.hpp"

namespace ovra::test {

void store_headless_bots(const std::filesystem::path& data_dir, std::map<std::string, std::string>& env,
                         const HeadlessBots& bots, const HeadlessFakes& fakes, const AddressOf& address) {
  // An empty std::function throws when called, so without an `address` the fake's own address is
  // used unchanged.
  const auto at = [&address](const std::string& a) { return address ? address(a) : a; };
  std::filesystem::create_directories(data_dir);
  write_file(data_dir / "user_data.json",
             json::dump_line(Json::object({{"userId", bots.user_id}, {"token", bots.login_token}})));
  // The app's id and secret come from the fake's own options, so the stored pair matches what the
  // fake was set up with.
  write_file(data_dir / "feishu_credentials.json",
             json::dump_line(bot_store(bots.feishu_agent, Json::object({{"appId", fakes.feishu.options().app_id},
                                                                        {"appSecret", fakes.feishu.options().app_secret}}))));
  write_file(data_dir / "wecom_credentials.json",
             json::dump_line(bot_store(bots.wecom_agent,
                                       Json::object({{"botId", bots.wecom_bot}, {"secret", bots.wecom_secret}}))));
  write_file(data_dir / "dingtalk_credentials.json",
             json::dump_line(bot_store(bots.dingtalk_agent, Json::object({{"clientId", bots.ding_client},
                                                                          {"clientSecret", bots.ding_secret}}))));
  // The order matters: bot_store makes the first entry the active agent, so wechat_agent has to
  // lead the list. The list is therefore never empty either, which bot_store relies on.
  std::vector<std::pair<std::string, Json>> wechat = {
      {bots.wechat_agent, Json::object({{"botToken", bots.wechat_token}, {"baseUrl", at(fakes.ilink.base_url()) + "/"}})}};
  // The iLink address is stored with each bot and not in `env`, so every bot can have a service of
  // its own. Agents must differ, since a repeated name would replace the earlier entry. The
  // `ilink` pointer must be set.
  for (const auto& b : bots.more_wechat)
    wechat.emplace_back(b.agent, Json::object({{"botToken", b.token}, {"baseUrl", at(b.ilink->base_url()) + "/"}}));
  write_file(data_dir / "wechat_credentials.json", json::dump_line(bot_store(wechat)));
  // The client id and secret registered here are the ones just written to the file, so the two
  // sides agree before the program starts.
  fakes.dingtalk.add_app(bots.ding_client, bots.ding_secret);
  // The names are removed, not set to "", so a display that the caller had put into the map is not
  // passed on.
  env.erase("DISPLAY");
  env.erase("WAYLAND_DISPLAY");
  env["WEBVIEW_URL"] = "about:blank";
  env["API_BASE_URL"] = at(fakes.chat.base_url());
  env["WECOM_WS_URL"] = at(fakes.wecom.url());
  env["FEISHU_DOMAIN"] = at(fakes.feishu.domain());
  env["DINGTALK_API_URL"] = at(fakes.dingtalk.api_url());
}

// The result of poll_until is not needed: `got` is overwritten by each try, so it holds the answer
// after a success and is empty when the time runs out.
std::optional<std::string> await_answer(const Driver& bot, const std::string& key, std::chrono::milliseconds limit) {
  std::optional<std::string> got;
  poll_until([&] { return (got = bot.answer(key)).has_value(); }, limit);
  return got;
}

// `bot_id` chooses which bot gets the text, so several WeCom drivers can share one fake. No
// counter is needed, because each push brings its own req_id.
Driver wecom_driver(FakeWeComServer& fake, std::string bot_id) {
  return {"WeCom",
          [&fake, bot_id](const std::string& text) {
            const FakeJson push =
                fake.push_message_to(bot_id, FakeJson{{"msgtype", "text"}, {"text", {{"content", text}}}});
            return push["headers"]["req_id"].get<std::string>();
          },
          [&fake](const std::string& req_id) -> std::optional<std::string> {
            for (auto f : fake.frames_with_cmd("aibot_respond_msg"))
              if (f["headers"]["req_id"] == req_id && f["body"]["stream"]["finish"] == true)
                return string_of(f["body"]["stream"]["content"]);
            return std::nullopt;
          }};
}

// Each text gets a new staff id and so a card space of its own: the third text on a shared counter
// uses staff-3, and its card cannot be mistaken for that of staff-2.
Driver dingtalk_driver(FakeDingTalk& fake, int& sent) {
  return {"DingTalk",
          [&fake, &sent](const std::string& text) {
            const std::string staff = "staff-" + std::to_string(++sent);
            fake.push_callback(FakeDingTalk::text_message(fake, "conv-" + staff, staff, text));
            return "dtv1.card//IM_ROBOT." + staff;
          },
          [&fake](const std::string& space) -> std::optional<std::string> {
            std::string track;
            for (const auto& c : fake.requests(FakeDingTalk::kCardCreate))
              if (c.json()["openSpaceId"] == space) track = string_of(c.json()["outTrackId"]);
            // No card yet is a normal state while polling, so it gives an empty result and not a
            // failure.
            if (track.empty()) return std::nullopt;
            for (const auto& u : fake.requests(FakeDingTalk::kCardUpdate)) {
              const Json body = u.json();
              if (body["outTrackId"] == track && body["cardData"]["cardParamMap"]["flowStatus"] == "3")
                return string_of(body["cardData"]["cardParamMap"]["msgContent"]);
            }
            return std::nullopt;
          }};
}

// The chat id serves as the key, and the message id is built from it: the first text has chat
// oc_chat_1 and message om_oc_chat_1.
Driver feishu_driver(FakeFeishuServer& fake, int& sent) {
  return {"Feishu",
          [&fake, &sent](const std::string& text) {
            const std::string chat = "oc_chat_" + std::to_string(++sent);
            EXPECT_FALSE(fake.push_event(FakeFeishuServer::message_event(text, chat, "om_" + chat)).empty());
            return chat;
          },
          [&fake](const std::string& chat) -> std::optional<std::string> {
            std::string card;
            for (auto m : fake.requests(FeishuOp::create_message))
              if (m.json["receive_id"] == chat)
                card = string_of(json::parse(string_of(m.json["content"])).value_or(Json())["data"]["card_id"]);
            if (card.empty()) return std::nullopt;
            const std::string prefix = "/open-apis/cardkit/v1/cards/" + card + "/";
            // A settings request for the card is taken as the sign that its text is complete.
            // Until one arrives the content is withheld, even if some has already been written.
            bool closed = false;
            for (const auto& s : fake.requests(FeishuOp::card_settings)) closed |= s.path.rfind(prefix, 0) == 0;
            if (!closed) return std::nullopt;
            std::string last;
            for (auto u : fake.requests(FeishuOp::card_element_content))
              if (u.path.rfind(prefix, 0) == 0) last = string_of(u.json["content"]);
            return last;
          }};
}

Driver wechat_driver(FakeIlinkService& fake, int& sent) {
  return {"WeChat",
          [&fake, &sent](const std::string& text) {
            const std::string r = std::to_string(++sent);
            fake.push_updates(Json::array({FakeIlinkService::text_message("wx-" + r + "@im.wechat", "ctx-" + r, text)}),
                              "cursor-" + r);
            return "ctx-" + r;
          },
          [&fake](const std::string& ctx) -> std::optional<std::string> {
            for (const auto& s : fake.requests(FakeIlinkService::kSendMessage))
              if (s.json()["msg"]["context_token"] == ctx)
                return string_of(s.json()["msg"]["item_list"][0]["text_item"]["text"]);
            return std::nullopt;
          }};
}

}  // namespace ovra::test
