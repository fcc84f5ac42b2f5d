/*
 * Pins down the text the client puts on the wire and the values it reads back from frames, without
 * opening a connection. Builders produce Json bodies, make_frame wraps them with a command and a
 * request id, and encode_frame turns the result into text that is compared as a string, so member
 * order and spacing count as much as values. Most checks are tables run in a loop, with
 * SCOPED_TRACE naming the failing row. The rest covers request ids, errcode reading and URL
 * parsing; the managers built there are only asked for their URL.
 */
#include "wecom_bot/types.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "wecom_bot/connection_manager.hpp"

namespace ovra::wecom {
namespace {

Json J(const char* text) { return Json::parse(text); }

TEST(WeComFrames, BodiesKeepMemberOrderAndOnlyWhenRules) {
  const Json items = J(R"([{"msgtype": "image"}])");
  const Json fb = J(R"({"id": "f1"})");
  // Feedback sits between two other members here, which tells a replacement in place from a
  // removal followed by an append: the latter would move it behind task_id.
  const Json card = J(R"({"card_type": "text_notice", "feedback": {"id": "old"}, "task_id": "t"})");
  const Json card_no_fb = J(R"({"card_type": "text_notice", "task_id": "t"})");
  // Optional members are left out rather than written as null or empty. The unfinished stream
  // drops msg_item although items is passed, and an empty list or object counts the same as no
  // value.
  struct Case {
    const char* name;
    Json body;
    const char* wire;
  } cases[] = {
      {"stream, unfinished: msg_item left out", make_stream_body("s1", "hi", false, items),
       R"({"msgtype": "stream", "stream": {"id": "s1", "finish": false, "content": "hi"}})"},
      {"stream, finished with items and feedback", make_stream_body("s1", "hi", true, items, fb),
       R"({"msgtype": "stream", "stream": {"id": "s1", "finish": true, "content": "hi", "msg_item": [{"msgtype": "image"}], "feedback": {"id": "f1"}}})"},
      {"stream, finished with an empty list and empty feedback",
       make_stream_body("s1", "hi", true, Json::array(), Json::object()),
       R"({"msgtype": "stream", "stream": {"id": "s1", "finish": true, "content": "hi"}})"},
      {"template card, feedback replaces in place", make_template_card_body(card, fb),
       R"({"msgtype": "template_card", "template_card": {"card_type": "text_notice", "feedback": {"id": "f1"}, "task_id": "t"}})"},
      {"template card, feedback appended last", make_template_card_body(card_no_fb, fb),
       R"({"msgtype": "template_card", "template_card": {"card_type": "text_notice", "task_id": "t", "feedback": {"id": "f1"}}})"},
      {"template card, empty feedback leaves the card alone", make_template_card_body(card_no_fb, Json::object()),
       R"({"msgtype": "template_card", "template_card": {"card_type": "text_notice", "task_id": "t"}})"},
      {"stream with card", make_stream_with_card_body("s", "c", false, nullptr, fb, card_no_fb, fb),
       R"({"msgtype": "stream_with_template_card", "stream": {"id": "s", "finish": false, "content": "c", "feedback": {"id": "f1"}}, "template_card": {"card_type": "text_notice", "task_id": "t", "feedback": {"id": "f1"}}})"},
      {"stream with an empty card", make_stream_with_card_body("s", "c", true, nullptr, nullptr, Json::object()),
       R"({"msgtype": "stream_with_template_card", "stream": {"id": "s", "finish": true, "content": "c"}})"},
      {"card update with users", make_update_card_body(card_no_fb, {"u1", "u2"}),
       R"({"response_type": "update_template_card", "template_card": {"card_type": "text_notice", "task_id": "t"}, "userids": ["u1", "u2"]})"},
      {"card update without users", make_update_card_body(card_no_fb),
       R"({"response_type": "update_template_card", "template_card": {"card_type": "text_notice", "task_id": "t"}})"},
      {"proactive message: chatid first", make_send_message_body("c1", J(R"({"msgtype": "markdown"})")),
       R"({"chatid": "c1", "msgtype": "markdown"})"},
      {"proactive message: the body's chatid wins but stays first",
       make_send_message_body("c1", J(R"({"msgtype": "markdown", "chatid": "c2"})")),
       R"({"chatid": "c2", "msgtype": "markdown"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_frame(c.body), c.wire);
  }
}

TEST(WeComFrames, WireFormEscapesNonAscii) {
  const Json body = make_stream_body("s", "你好 😀", true);
  const WsFrame frame = make_frame(WsCmd::RESPONSE, "r1", &body);
  const std::string wire = encode_frame(frame);
  EXPECT_EQ(wire,
            R"({"cmd": "aibot_respond_msg", "headers": {"req_id": "r1"}, "body": {"msgtype": "stream", "stream": {"id": "s", "finish": true, "content": "\u4f60\u597d \ud83d\ude00"}}})");
  // The loop variable is unsigned on purpose: where plain char is signed, a byte such as 0xe4
  // would be negative and pass the comparison.
  for (unsigned char c : wire) EXPECT_LT(c, 0x80);
  EXPECT_EQ(Json::parse(wire)["body"]["stream"]["content"], "你好 😀");
}

// encode_stream_reply produces its text without a built frame, so it has to agree with the general
// encoder on every detail. No expected text is written down; equality of the two paths is the
// rule, and a change to one encoder needs the same change in the other.
TEST(WeComFrames, StreamRepliesWrittenDirectlyMatchTheBuiltFrame) {
  struct Case { const char* req_id; const char* stream_id; std::string content; bool finish; };
  // The rows aim at escaping: quotes and a backslash in the ids, control characters, multi-byte
  // text, a byte that is not valid UTF-8, plus empty and long content.
  const Case cases[] = {
      {"r1", "s1", "", false},
      {"r1", "s1", "plain text", true},
      {"req \"quoted\"", "stream\\1", "line\nbreak\ttab\x01 and / slash", false},
      {"r2", "s2", "你好 😀 mixed", true},
      {"r3", "s3", "broken \xff utf-8", false},
      {"r4", "s4", std::string(5000, 'x'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req_id + std::string(" ") + std::to_string(c.finish));
    const WsFrame built = make_frame(WsCmd::RESPONSE, c.req_id, make_stream_body(c.stream_id, c.content, c.finish));
    EXPECT_EQ(encode_stream_reply(WsCmd::RESPONSE, c.req_id, c.stream_id, c.content, c.finish), encode_frame(built));
  }
}

TEST(WeComFrames, AuthAndHeartbeatFrames) {
  const WsFrame auth = make_auth_frame("bot", "sec");
  EXPECT_EQ(auth["cmd"], "aibot_subscribe");
  // regex_match has to cover the whole id, so extra characters before or after the pattern fail
  // too.
  EXPECT_TRUE(std::regex_match(req_id_of(auth), std::regex("aibot_subscribe_[0-9]{13}_[0-9a-f]{8}")));
  EXPECT_EQ(encode_frame(auth["body"]), R"({"bot_id": "bot", "secret": "sec"})");
  const WsFrame ping = make_heartbeat_frame();
  EXPECT_EQ(ping.size(), 2u) << "a heartbeat has no body";
  EXPECT_TRUE(std::regex_match(req_id_of(ping), std::regex("ping_[0-9]{13}_[0-9a-f]{8}")));
}

TEST(WeComFrames, RandomStringsAndRequestIds) {
  EXPECT_EQ(generate_random_string(0), "");
  EXPECT_EQ(generate_random_string(5).size(), 5u);
  EXPECT_TRUE(std::regex_match(generate_random_string(), std::regex("[0-9a-f]{8}")));
  // Two ids made back to back from one prefix must differ, because acknowledgements are matched to
  // their replies by request id.
  const std::string a = generate_req_id("stream"), b = generate_req_id("stream");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind("stream_", 0), 0u);
}

// Success needs an integer zero. The string "0" prints the same code text yet counts as a failure,
// as does 0.0, and a missing errcode is shown as None.
TEST(WeComFrames, ErrcodeAndRequestIdReading) {
  struct Case {
    const char* frame;
    bool ok;
    const char* code_text;
  } cases[] = {
      {R"({"errcode": 0})", true, "0"},
      {R"({"errcode": "0"})", false, "0"},
      {R"({})", false, "None"},
      {R"({"errcode": 40058})", false, "40058"},
      {R"({"errcode": 0.0})", false, "0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    EXPECT_EQ(errcode_ok(J(c.frame)), c.ok);
    EXPECT_EQ(errcode_text(J(c.frame)), c.code_text);
  }
  // A missing req_id and missing headers both read as an empty string instead of throwing, so
  // callers can test any frame.
  EXPECT_EQ(req_id_of(J(R"({"headers": {"req_id": "x"}})")), "x");
  EXPECT_EQ(req_id_of(J(R"({"headers": {}})")), "");
  EXPECT_EQ(req_id_of(J(R"({"cmd": "ping"})")), "");
}

TEST(WeComFrames, EmptyUrlMeansTheDefaultEndpoint) {
  net::io_context ioc;
  WsConnectionManager m(ioc.get_executor(), nullptr, 30000, 1000, 10, std::string());
  EXPECT_EQ(m.ws_url(), "wss://openws.work.weixin.qq.com");
  WsConnectionManager absent(ioc.get_executor(), nullptr);
  EXPECT_EQ(absent.ws_url(), DEFAULT_WS_URL);
  const auto u = parse_url(DEFAULT_WS_URL);
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->secure());
  // The default URL names neither port nor path; the parser fills in 443 for wss and "/" as the
  // target.
  EXPECT_EQ(u->port, "443");
  EXPECT_EQ(u->target, "/");
  const auto local = parse_url("ws://127.0.0.1:8080/path?x=1");
  ASSERT_TRUE(local);
  // An explicit port stays in the Host header, and the query string stays part of the target.
  EXPECT_EQ(local->host_header(), "127.0.0.1:8080");
  EXPECT_EQ(local->target, "/path?x=1");
  // A scheme other than WebSocket and an empty host both give no result.
  EXPECT_FALSE(parse_url("ftp://x"));
  EXPECT_FALSE(parse_url("ws://:80"));
}

}  // namespace
}  // namespace ovra::wecom
