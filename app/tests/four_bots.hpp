// One bot of the real program on each platform, driven through its fake:
// how a user's text reaches the bot, and the finished answer the platform
// then holds (growing cards and streams included). For process tests that
// run every channel at once.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "tests/fake_dingtalk/fake_dingtalk.hpp"
#include "tests/fake_feishu/fake_feishu_server.hpp"
#include "tests/fake_ilink/fake_ilink.hpp"
#include "tests/fake_wecom/fake_wecom_server.hpp"

namespace ovra::test::four_bots {

// Both functions work on a fake captured by reference, so the fake must outlive the driver. What
// send returns is the only link between a text and its answer, and nothing else is remembered
// between calls.
struct Driver {
  std::string label;                                                     // the log's word
  std::function<std::string(const std::string&)> send;                   // a user's text; the key of its answer
  std::function<std::optional<std::string>(const std::string&)> answer;  // the finished answer of a key
};

// A template because the fakes' values come in more than one JSON type. A missing or null field
// gives "" instead of a type exception.
template <typename J>
std::string string_of(const J& v) {
  return v.is_string() ? v.template get<std::string>() : std::string();
}

// A credentials file holding `entry` for the one agent "agent-x".
inline Json store(const Json& entry) {
  return Json::object({{"byAgent", Json::object({{"agent-x", entry}})}, {"activeAgentId", "agent-x"}});
}

// `sent` numbers the conversations of the drivers that share it.
inline Driver wecom(FakeWeComServer& fake, std::string bot_id) {
  // The key is the req_id the fake gave the pushed frame, which the bot's reply frames repeat in
  // their headers.
  return {"WeCom",
          [&fake, bot_id](const std::string& text) {
            const FakeJson push =
                fake.push_message_to(bot_id, FakeJson{{"msgtype", "text"}, {"text", {{"content", text}}}});
            return push["headers"]["req_id"].get<std::string>();
          },
          [&fake](const std::string& req_id) -> std::optional<std::string> {
            // Growing frames with the same req_id are passed over until one has finish set, so a
            // partial text is never returned as the answer.
            for (auto f : fake.frames_with_cmd("aibot_respond_msg"))
              if (f["headers"]["req_id"] == req_id && f["body"]["stream"]["finish"] == true)
                return string_of(f["body"]["stream"]["content"]);
            return std::nullopt;
          }};
}

// With `sent` at 0, the first text comes from staff-1 in conversation conv-staff-1, and its key is
// dtv1.card//IM_ROBOT.staff-1. The counter is captured by reference and must outlive the driver.
inline Driver dingtalk(FakeDingTalk& fake, int& sent) {
  return {"DingTalk",
          [&fake, &sent](const std::string& text) {
            const std::string staff = "staff-" + std::to_string(++sent);
            fake.push_callback(FakeDingTalk::text_message(fake, "conv-" + staff, staff, text));
            return "dtv1.card//IM_ROBOT." + staff;
          },
          [&fake](const std::string& space) -> std::optional<std::string> {
            // Updates name a card only by its outTrackId, so the create request that opened the
            // key's space is looked up first. If several match, the last one counts.
            std::string track;
            for (const auto& c : fake.requests(FakeDingTalk::kCardCreate))
              if (c.json()["openSpaceId"] == space) track = string_of(c.json()["outTrackId"]);
            if (track.empty()) return std::nullopt;
            for (const auto& u : fake.requests(FakeDingTalk::kCardUpdate)) {
              const Json body = u.json();
              // Earlier updates of the same card carry partial text; only one with flowStatus "3"
              // is taken as the finished answer.
              if (body["outTrackId"] == track && body["cardData"]["cardParamMap"]["flowStatus"] == "3")
                return string_of(body["cardData"]["cardParamMap"]["msgContent"]);
            }
            return std::nullopt;
          }};
}

inline Driver feishu(FakeFeishuServer& fake, int& sent) {
  return {"Feishu",
          [&fake, &sent](const std::string& text) {
            const std::string chat = "oc_chat_" + std::to_string(++sent);
            // A failed push is reported here at once, instead of showing up later as an answer
            // that never comes.
            EXPECT_FALSE(fake.push_event(FakeFeishuServer::message_event(text, chat, "om_" + chat)).empty());
            return chat;
          },
          [&fake](const std::string& chat) -> std::optional<std::string> {
            // The message's content is itself JSON inside a string, so it is parsed a second time
            // to reach the card's id. Text that does not parse leaves `card` empty, which counts
            // as no answer yet.
            std::string card;
            for (auto m : fake.requests(FeishuOp::create_message))
              if (m.json["receive_id"] == chat)
                card = string_of(json::parse(string_of(m.json["content"])).value_or(Json())["data"]["card_id"]);
            if (card.empty()) return std::nullopt;
            // The closing slash keeps card "c1" from matching the requests of card "c10".
            const std::string prefix = "/open-apis/cardkit/v1/cards/" + card + "/";
            bool closed = false;
            for (const auto& s : fake.requests(FeishuOp::card_settings)) closed |= s.path.rfind(prefix, 0) == 0;
            if (!closed) return std::nullopt;
            // Each content request replaces the text before it, so the last one holds the full
            // answer once the card is closed.
            std::string last;
            for (auto u : fake.requests(FeishuOp::card_element_content))
              if (u.path.rfind(prefix, 0) == 0) last = string_of(u.json["content"]);
            return last;
          }};
}

// A WeChat answer does not grow: the first sendmessage with the key's context token is taken as
// finished. The cursor changes with each text, as in cursor-1, cursor-2.
inline Driver wechat(FakeIlinkService& fake, int& sent) {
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

}  // namespace ovra::test::four_bots
