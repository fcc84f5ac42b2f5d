// Stream frames, acknowledgements, the open call's body and answer, the
// text of an incoming message and the invalid-token check.
#include <gtest/gtest.h>

#include "channels/dingtalk/dingtalk.hpp"
#include "channels/dingtalk/openapi.hpp"
#include "channels/dingtalk/stream_frames.hpp"

namespace ovra::channels::dingtalk {
namespace {

// The subscription list is compared whole, so an extra topic fails here just as a changed one
// does. The ua value is checked for its type alone, which leaves its text free to change.
TEST(StreamFramesTest, OpenBodySubscribesTheBotTopicOnly) {
  const Json body = open_request_body("cid", "sec");
  EXPECT_EQ(body["clientId"], "cid");
  EXPECT_EQ(body["clientSecret"], "sec");
  EXPECT_EQ(body["subscriptions"],
            Json::parse(R"([{"type":"CALLBACK","topic":"/v1.0/im/bot/messages/get"}])"));
  EXPECT_TRUE(body["ua"].is_string());
}

TEST(StreamFramesTest, OpenAnswerNeedsEndpointAndTicket) {
  const auto ok = parse_open_answer(R"({"endpoint":"wss://h:443/connect","ticket":"t-1"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(stream_url(*ok), "wss://h:443/connect?ticket=t-1");
  // Either field missing or empty makes the answer unusable, and so does text that is not a JSON
  // object. An error body from the server falls under the same rule because it has neither field.
  for (const char* bad : {"", "[]", "{}", R"({"endpoint":"wss://h"})", R"({"endpoint":"","ticket":"t"})",
                          R"({"code":"authFailed","message":"鉴权失败"})", "<xml/>"})
    EXPECT_FALSE(parse_open_answer(bad)) << bad;
}

// A space must become %20 and a plus %2B, since a bare plus in a query can be read as a space. The
// endpoint already has a query here, so the ticket joins with an ampersand instead of a second
// question mark. The redacted form drops user info, query and fragment along with the ticket
// value.
TEST(StreamFramesTest, TicketIsEncodedAndJoinsAnExistingQuery) {
  EXPECT_EQ(stream_url({"ws://127.0.0.1:5/c?x=1", "a b+c"}), "ws://127.0.0.1:5/c?x=1&ticket=a%20b%2Bc");
  EXPECT_EQ(redacted_stream_url("wss://h/connect"), "wss://h/connect?ticket=");
  EXPECT_EQ(redacted_stream_url("wss://u:p@h/connect?x=1#f"), "wss://h/connect?ticket=");
}

TEST(StreamFramesTest, NoTicketInTextsAboutAnUnusableOpenAnswer) {
  // A usable endpoint needs a ws or wss scheme and a well-formed host: https, an empty host and an
  // unclosed IPv6 bracket are each turned down. Plain ws passes, as the loopback address below
  // shows.
  for (const char* endpoint : {"not a url", "https://h/connect", "ws://", "ws:///c", "wss://[::1/c", ""})
    EXPECT_FALSE(usable_stream_endpoint(endpoint)) << endpoint;
  for (const char* endpoint : {"wss://h/connect", "ws://127.0.0.1:5/c?x=1"})
    EXPECT_TRUE(usable_stream_endpoint(endpoint)) << endpoint;

  // The slash makes the raw ticket differ from its encoded form SECRET%2F1, so both spellings have
  // to be found. After "ticket=" the value is cut to nothing; elsewhere in the text it becomes
  // three asterisks.
  const OpenTicket t{"wss://h/c", "SECRET/1"};
  EXPECT_EQ(scrub_ticket("Invalid WebSocket URL: wss://h/c?ticket=SECRET%2F1", t),
            "Invalid WebSocket URL: wss://h/c?ticket=");
  EXPECT_EQ(scrub_ticket("refused SECRET/1 and SECRET%2F1", t), "refused *** and ***");

  struct Case { const char* body; const char* text; };
  // Code and message may be quoted, the ticket may not. The last body lacks its closing brace and
  // so cannot be parsed; only its length is reported, because the raw text would show the ticket.
  const Case cases[] = {
      {R"({"endpoint": "", "ticket": "SECRET"})", "the answer has no endpoint and ticket"},
      {R"({"code": "authFailed", "message": "鉴权失败", "ticket": "SECRET"})",
       "the answer has no endpoint and ticket code=authFailed message=鉴权失败"},
      {R"({"endpoint": "wss://h", "ticket": "SECRET")", "the answer has no endpoint and ticket (not a JSON object, 42 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_unusable_open_answer(c.body, 300), c.text) << c.body;
}

// Expected fields of one parsed frame; an empty string stands for a header or data that the frame
// does not have.
struct FrameCase {
  const char* text;
  FrameKind kind;
  const char* topic;
  const char* message_id;
  const char* data;
};

TEST(StreamFramesTest, FramesAreClassified) {
  // Two cases pin conversions: the numeric messageId 7 becomes the text "7", and data sent as an
  // object becomes its compact JSON text. An unfamiliar type still gives a frame, of kind unknown.
  const std::vector<FrameCase> cases = {
      {R"({"specVersion":"1.0","type":"SYSTEM","headers":{"topic":"ping","messageId":"m1","contentType":"application/json","time":"1"},"data":"{\"opaque\":\"o-1\"}"})",
       FrameKind::ping, "ping", "m1", R"({"opaque":"o-1"})"},
      {R"({"type":"SYSTEM","headers":{"topic":"disconnect","messageId":"m2"},"data":"{\"reason\":\"persistent connection is timeout\"}"})",
       FrameKind::disconnect, "disconnect", "m2", R"({"reason":"persistent connection is timeout"})"},
      {R"({"type":"SYSTEM","headers":{"topic":"KEEPALIVE"}})", FrameKind::system_other, "KEEPALIVE", "", ""},
      {R"({"type":"CALLBACK","headers":{"topic":"/v1.0/im/bot/messages/get","messageId":"m3"},"data":"{}"})",
       FrameKind::callback, "/v1.0/im/bot/messages/get", "m3", "{}"},
      {R"({"type":"EVENT","headers":{"topic":"*","messageId":7},"data":{"a":1}})", FrameKind::event, "*", "7",
       R"({"a":1})"},
      {R"({"type":"WHAT","headers":{}})", FrameKind::unknown, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto f = parse_frame(c.text);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, c.kind);
    EXPECT_EQ(f->topic, c.topic);
    EXPECT_EQ(f->message_id, c.message_id);
    EXPECT_EQ(f->data, c.data);
  }
  // Text that is not a JSON object gives no frame at all, unlike an object of unknown type.
  EXPECT_FALSE(parse_frame("not json"));
  EXPECT_FALSE(parse_frame("[1]"));
}

TEST(StreamFramesTest, AcknowledgementsCarryTheMessageIdAndJsonTextData) {
  const auto ping = parse_frame(
      R"({"type":"SYSTEM","headers":{"topic":"ping","messageId":"m1"},"data":"{\"opaque\":\"o-1\"}"})");
  const Json a = Json::parse(ping_ack(*ping));
  EXPECT_EQ(a["code"], 200);
  EXPECT_EQ(a["message"], "OK");
  EXPECT_EQ(a["headers"]["messageId"], "m1");
  EXPECT_EQ(a["headers"]["contentType"], "application/json");
  // Compared as a string: the ping's data must come back as the same JSON text, not as a nested
  // object.
  EXPECT_EQ(a["data"], R"({"opaque":"o-1"})");

  const Json c = Json::parse(callback_ack("m3", 200, "OK"));
  EXPECT_EQ(c["code"], 200);
  EXPECT_EQ(c["headers"]["messageId"], "m3");
  // The data is JSON text inside JSON, hence the second parse below. The type is asserted first
  // because get<std::string>() throws on anything else.
  ASSERT_TRUE(c["data"].is_string());
  EXPECT_EQ(Json::parse(c["data"].get<std::string>()), Json::parse(R"({"response":"OK"})"));

  const Json e = Json::parse(event_ack("m4"));
  EXPECT_EQ(Json::parse(e["data"].get<std::string>())["status"], "SUCCESS");
}

// Empty data and data that is not an object both yield an empty object, so a caller can look up
// keys without checking the kind first.
TEST(StreamFramesTest, CallbackDataIsParsedOnce) {
  StreamFrame f;
  f.data = R"({"msgtype":"text"})";
  EXPECT_EQ(frame_data_object(f)["msgtype"], "text");
  f.data = "";
  EXPECT_EQ(frame_data_object(f), Json::object());
  f.data = "[1]";
  EXPECT_EQ(frame_data_object(f), Json::object());
}

// The status alone does not decide. A 4xx counts as a refusal, even with an empty body, except for
// 408, 429 and a 403 whose code names a rate or count limit; those, 5xx and 200 are not final.
TEST(StreamFramesTest, OnlyARealRefusalOfTheOpenCallIsFinal) {
  struct Case {
    long status;
    const char* body;
    bool refused;
  } cases[] = {
      {401, R"({"code":"authFailed","message":"鉴权失败"})", true},
      {400, R"({"code":"invalidClientIdOrSecret"})", true},
      {403, R"({"code":"Forbidden.AccessDenied.AccessTokenPermissionDenied"})", true},
      {404, "", true},
      {403, R"({"code":"Forbidden.AccessDenied.QpsLimitForAppkeyAndApi"})", false},
      {403, R"({"code":"Forbidden.AccessDenied.ApiCountLimitForOrg"})", false},
      {408, "", false},
      {429, "", false},
      {500, "", false},
      {503, "<html>busy</html>", false},
      {200, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    EXPECT_EQ(is_open_refusal(c.status, c.body), c.refused);
  }
}

// Ideographic and no-break spaces are trimmed like ASCII blanks, and pieces left empty add no
// newline: four pieces give two lines.
TEST(MessageTextTest, PiecesTrimmedJoinedAndTrimmed) {
  // An empty piece, a piece of blanks and two words with blanks around them.
  EXPECT_EQ(message_text(Json::array({"", " \u3000\u00a0 ", "  你好 ", "\tworld\n"})), "你好\nworld");
  EXPECT_EQ(message_text(nullptr), "");
  EXPECT_EQ(message_text(Json::array()), "");
  EXPECT_EQ(message_text(" solo "), "solo");       // not a list: one piece
  EXPECT_EQ(message_text(Json::array({42})), "42");  // text form of a piece
  // A zero-width space is not treated as a blank, so it survives trimming.
  EXPECT_EQ(message_text(Json::array({"\u200b"})), "\u200b");
}

TEST(MessageTextTest, PiecesByMessageType) {
  // The leading blank is kept here; trimming belongs to message_text.
  EXPECT_EQ(extract_text_pieces(Json::parse(R"({"msgtype":"text","text":{"content":" 你好"}})")),
            Json::array({" 你好"}));
  EXPECT_EQ(extract_text_pieces(Json::parse(
                R"({"msgtype":"richText","content":{"richText":[{"text":"a"},{"type":"picture","downloadCode":"d"},{"text":"b"}]}})")),
            Json::array({"a", "b"}));
  // No text gives null rather than an empty list, and message_text turns null into an empty
  // string.
  EXPECT_TRUE(extract_text_pieces(Json::parse(R"({"msgtype":"picture","content":{"downloadCode":"d"}})")).is_null());
  EXPECT_TRUE(extract_text_pieces(Json::object()).is_null());
}

// A 401 is enough by itself, while 400 and 403 need a matching code or message. The permission
// error must not match although its code contains "AccessToken", and a 200 does not match whatever
// its body says.
TEST(OpenApiTest, InvalidTokenAnswersAreRecognised) {
  EXPECT_TRUE(is_invalid_token_answer(401, ""));
  EXPECT_TRUE(is_invalid_token_answer(400, R"({"code":"InvalidAuthentication","message":"x"})"));
  EXPECT_TRUE(is_invalid_token_answer(403, R"({"code":"x","message":"不合法的access_token"})"));
  EXPECT_FALSE(is_invalid_token_answer(403, R"({"code":"Forbidden.AccessDenied.AccessTokenPermissionDenied","message":"no scope"})"));
  EXPECT_FALSE(is_invalid_token_answer(200, R"({"code":"InvalidAuthentication"})"));
  EXPECT_FALSE(is_invalid_token_answer(500, "oops"));
}

}  // namespace
}  // namespace ovra::channels::dingtalk
