// ovra-sim without a client: the reply board's bounds, the demo answer as
// the chat client reads it, and the control interface over HTTP, with the
// WeChat side driven by hand as the channel would.
#include "tools/ovra-sim/reply_board.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <thread>
#include <vector>

#include "chat/answer_reader.hpp"
#include "common/json.hpp"
#include "tests/support/support.hpp"
#include "tools/ovra-sim/control_server.hpp"
#include "tools/ovra-sim/demo_answer.hpp"
#include "tools/ovra-sim/simulators.hpp"

namespace ovra::sim {
namespace {

// Covers the life of a growing reply: updates with the same key stay in one item, each replacing
// the text, and final cannot be undone.
TEST(ReplyBoard, GrowingReplyIsOneItemUntilFinalAndStaysFinal) {
  ReplyBoard b;
  b.add_user("hi");
  b.update("s1", "stream", "He", false);
  b.update("s1", "stream", "Hello", false);
  // An unfinished stream does not count as an answer, however much text it has.
  EXPECT_EQ(b.final_replies(), 0u);
  b.update("s1", "stream", "Hello!", true);
  b.update("s1", "stream", "Hello!", false);  // a late repeat does not reopen it
  const Json j = b.to_json();
  ASSERT_EQ(j["items"].size(), 2u);
  EXPECT_EQ(j["items"][1]["text"], "Hello!");
  EXPECT_EQ(j["items"][1]["final"], true);
  // All four calls count, the first one and the late repeat included.
  EXPECT_EQ(j["items"][1]["updates"], 4);
  EXPECT_EQ(j["finalReplies"], 1);
}

TEST(ReplyBoard, KeepsTheNewestItemsAndCutsLongTexts) {
  // Room for three items of five characters. The card and m0 to m2 make four, so the card drops
  // out; its return as a new item then pushes out m0, leaving m1, m2 and the card.
  ReplyBoard b(3, 5);
  b.update("old", "card", "x", false);
  for (int i = 0; i < 3; ++i) b.add_user("m" + std::to_string(i));
  // The card left the board: a later update of it starts a new item.
  b.update("old", "card", "再见，世界和平", true);
  const Json j = b.to_json();
  ASSERT_EQ(j["items"].size(), 3u);
  EXPECT_EQ(j["items"][0]["text"], "m1");
  // Seven characters are cut to five. The limit counts characters, not bytes: these five take
  // fifteen bytes in UTF-8, and none is split.
  EXPECT_EQ(j["items"][2]["text"], "再见，世界");
  EXPECT_EQ(j["items"][2]["cut"], true);
  // A count of 1 shows that the board started afresh instead of remembering the dropped card.
  EXPECT_EQ(j["items"][2]["updates"], 1);
}

TEST(ReplyBoard, AcknowledgementsAndEmptyRepliesAreNoAnswers) {
  ReplyBoard b;
  b.add_reply("ack", "👌");
  // Finishing a card that never had text gives no answer to count.
  b.finish("c", "card");
  EXPECT_EQ(b.final_replies(), 0u);
  b.add_reply("text", "done");
  EXPECT_EQ(b.final_replies(), 1u);
}

// What the chat client makes of the stream: the answer's lines, blank lines
// included, whatever the question holds.
TEST(DemoAnswer, ReadsBackAsItsLines) {
  // The questions cover a real line break, a backslash sequence that must stay literal text,
  // blanks alone, and a long line.
  for (const std::string& q : std::vector<std::string>{"hello", "two\nlines\\x0Ahere", "   ", std::string(500, 'q')}) {
    SCOPED_TRACE(q);
    const auto script = demo_answer_script(q, std::chrono::milliseconds(0), std::chrono::milliseconds(0));
    chat::AnswerReader reader;
    for (const auto& c : script.chunks) reader.feed(c.bytes);
    reader.end_of_body();
    // Each value read holds the answer so far, so the last one overwrites the rest and is the
    // complete text.
    std::string answer;
    while (reader.next_value()) answer = std::string(reader.answer());
    std::string expected;
    // The newline goes in front of a line, except while nothing has been collected: "a", "" and
    // "b" give "a\n\nb", which keeps the blank line.
    for (const auto& l : demo_answer_lines(q)) expected += (expected.empty() ? "" : "\n") + l;
    EXPECT_EQ(answer, expected);
    // The quoted question must start a line of its own and cannot be the first line, since a
    // newline has to precede the "> ".
    EXPECT_NE(answer.find("\n> "), std::string::npos);
  }
}

// Runs real simulators behind a real control server for each test. The member order is a rule:
// control_ refers to sims_ and client_ needs the port of control_, so they are built in this order
// and torn down in reverse.
class ControlTest : public ::testing::Test {
 protected:
  static SimOptions fast() {
    SimOptions o;
    o.answer_pace = std::chrono::milliseconds(0);
    o.answer_jitter = std::chrono::milliseconds(0);
    // A short hold lets an unanswered long poll end quickly.
    o.wechat_hold = std::chrono::milliseconds(200);
    // Small enough that the eleven characters "01234567890" are refused as too long.
    o.max_message = 10;
    return o;
  }
  Simulators sims_{fast()};
  ControlServer control_{sims_};
  httplib::Client client_{"127.0.0.1", control_.port()};

  // Checks the status and returns the parsed body. ASSERT macros need a void function, so a failed
  // request is reported by EXPECT and then left by hand before the result is dereferenced. A body
  // that is not JSON comes back as null.
  Json get(const std::string& path, int expect = 200) {
    auto r = client_.Get(path.c_str());
    EXPECT_TRUE(r);
    if (!r) return Json();
    EXPECT_EQ(r->status, expect) << path << ": " << r->body;
    return json::parse(r->body).value_or(Json());
  }
  bool poll_until_connected(const std::string& channel) {
    return test::poll_until([&] { return sims_.connected(channel); }, std::chrono::seconds(10));
  }
  Json post(const std::string& path, const std::string& body, int expect) {
    auto r = client_.Post(path.c_str(), body, "application/json");
    EXPECT_TRUE(r);
    if (!r) return Json();
    EXPECT_EQ(r->status, expect) << path << ": " << r->body;
    return json::parse(r->body).value_or(Json());
  }
};

TEST_F(ControlTest, ServesThePageAndTheDemoSettings) {
  auto page = client_.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("console.js"), std::string::npos);
  ASSERT_TRUE(client_.Get("/console.js"));
  EXPECT_EQ(client_.Get("/nothing-here")->status, 404);

  const Json info = get("/api/info");
  for (const auto c : Simulators::kChannels) EXPECT_TRUE(info["channels"].contains(std::string(c))) << c;
  // The chat address is published in two places, which must agree.
  EXPECT_EQ(info["chat"]["apiBaseUrl"], info["endpoints"]["API_BASE_URL"]);
  const auto settings = sims_.client_settings();
  ASSERT_EQ(settings.size(), 5u);
  for (const auto& [k, v] : settings) EXPECT_EQ(v.rfind("127.0.0.1") == std::string::npos, false) << k;
}

// No bot connects in this test, so the blank and the overlong text also show that the text is
// checked before the connection.
TEST_F(ControlTest, RefusesWhatItCannotDeliver) {
  struct Case {
    std::string path, body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/api/wecom/send", R"({"text": "hi"})", 409, "no WeCom bot is connected to the simulator"},
      {"/api/wechat/send", R"({"text": "hi"})", 409, "no WeChat bot is connected to the simulator"},
      {"/api/feishu/send", R"({"text": "  "})", 409, "the message is empty"},
      {"/api/dingtalk/send", R"({"text": "01234567890"})", 409, "the message is longer than 10 characters"},
      {"/api/dingtalk/send", R"({"txt": "hi"})", 400, "expected a JSON object with a text"},
      {"/api/dingtalk/send", "not json", 400, "expected a JSON object with a text"},
      {"/api/line/send", R"({"text": "hi"})", 404, "unknown channel: line"},
      {"/api/wechat/scan", "", 409, "no login QR code has been asked for yet"},
      {"/api/wecom/send", std::string(kMaxRequestBody + 1, ' '), 413, "the request body is too large"},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters because one of the bodies is larger than the request limit.
    SCOPED_TRACE(c.path + " " + c.body.substr(0, 40));
    const Json r = post(c.path, c.body, c.status);
    // The default is true, so an answer that lacks "ok" fails as well.
    EXPECT_EQ(r.value("ok", true), false);
    EXPECT_EQ(r.value("error", ""), c.error);
  }
  EXPECT_EQ(get("/api/wecom/replies")["items"].size(), 0u);
}

// A web page must not drive the demo: not by making its own name resolve to
// 127.0.0.1 (DNS rebinding, a foreign Host) nor by a plain form post.
TEST_F(ControlTest, AnswersOnlyLoopbackHostsAndJsonBodies) {
  const std::string port = std::to_string(control_.port());
  struct Case {
    const char* method;
    const char* path;
    std::string host;  // "": the client's own (127.0.0.1:<port>)
    const char* content_type;
    int status;
  };
  // The host name is compared without regard to case, and the port must be present and right. The
  // 409 row is the positive case for POST: it passes the host and content type checks and is
  // refused only because no bot is connected. The scan row shows that the content type is checked
  // even when there is no code to scan.
  const std::vector<Case> cases = {
      {"GET", "/api/info", "", "", 200},
      {"GET", "/api/info", "localhost:" + port, "", 200},
      {"GET", "/api/info", "LocalHost:" + port, "", 200},
      {"GET", "/api/info", "[::1]:" + port, "", 200},
      {"GET", "/api/info", "evil.example:" + port, "", 403},
      {"GET", "/", "evil.example", "", 403},
      {"GET", "/api/info", "127.0.0.1", "", 403},
      {"GET", "/api/info", "127.0.0.1:1", "", 403},
      {"GET", "/api/info", "127.0.0.1.evil.example:" + port, "", 403},
      {"POST", "/api/wecom/send", "evil.example:" + port, "application/json", 403},
      {"POST", "/api/wecom/send", "", "application/json; charset=utf-8", 409},
      {"POST", "/api/wecom/send", "", "text/plain", 415},
      {"POST", "/api/wecom/send", "", "application/x-www-form-urlencoded", 415},
      {"POST", "/api/wecom/send", "", "multipart/form-data; boundary=x", 415},
      {"POST", "/api/wechat/scan", "", "text/plain", 415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " Host=" + c.host + " Content-Type=" + c.content_type);
    httplib::Headers headers;
    // httplib adds its own Host only when none is given, so a header set here is what the server
    // sees.
    if (!c.host.empty()) headers.emplace("Host", c.host);
    const auto r = std::string(c.method) == "GET"
                       ? client_.Get(c.path, headers)
                       : client_.Post(c.path, headers, R"({"text": "hi"})", c.content_type);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status == 403) {
      // The settings hold a member named "token", so its absence shows that a refused host learns
      // none of them.
      EXPECT_EQ(r->body.find("token"), std::string::npos);
    }
  }
}

// The WeChat side as the channel uses it: a QR login, then a long poll that
// receives the user's message, and the bot's answer posted back.
TEST_F(ControlTest, WeChatLoginMessageAndReplyOverILink) {
  const std::string base = get("/api/info")["channels"]["wechat"]["baseUrl"];
  httplib::Client ilink(base.c_str());
  auto qr = ilink.Get("/ilink/bot/get_bot_qrcode?bot_type=3");
  ASSERT_TRUE(qr);
  const std::string code = json::parse(qr->body).value()["qrcode"];
  EXPECT_EQ(json::parse(ilink.Get(("/ilink/bot/get_qrcode_status?qrcode=" + code).c_str())->body).value()["status"],
            "wait");
  // The scan queues one "scaned" reply and makes "confirmed" the default, so the two status
  // requests below must see them in that order.
  EXPECT_EQ(post("/api/wechat/scan", "", 200)["ok"], true);
  EXPECT_EQ(json::parse(ilink.Get("/ilink/bot/get_qrcode_status")->body).value()["status"], "scaned");
  const Json confirmed = json::parse(ilink.Get("/ilink/bot/get_qrcode_status")->body).value();
  EXPECT_EQ(confirmed["status"], "confirmed");
  EXPECT_FALSE(confirmed.value("bot_token", "").empty());
  EXPECT_EQ(confirmed["baseurl"], base);
  post("/api/wechat/scan", "", 409);  // scanned once

  // A poll in flight: the bot is there, and the message reaches that poll.
  std::string polled;
  // The long poll blocks until a message arrives or the hold ends, so it needs its own thread and
  // its own client.
  std::thread poller([&] {
    httplib::Client c(base.c_str());
    c.set_read_timeout(10, 0);
    if (auto r = c.Post("/ilink/bot/getupdates", R"({"get_updates_buf": ""})", "application/json")) polled = r->body;
  });
  // Without this wait the send could come before the poll and be refused with 409.
  ASSERT_TRUE(poll_until_connected("wechat"));
  EXPECT_EQ(post("/api/wechat/send", R"({"text": "你好"})", 200)["ok"], true);
  // The thread writes polled, so it may be read only after the join.
  poller.join();
  const Json updates = json::parse(polled).value_or(Json());
  ASSERT_EQ(updates["msgs"].size(), 1u) << polled;
  EXPECT_EQ(updates["msgs"][0]["item_list"][0]["text_item"]["text"], "你好");

  // This is the path the WeChat callback reads: msg, item_list, text_item, text.
  Json msg = Json::object({{"msg", Json::object({{"item_list", Json::array({Json::object(
                                                      {{"type", 1}, {"text_item", Json::object({{"text", "答"}})}})})}})}});
  ASSERT_TRUE(ilink.Post("/ilink/bot/sendmessage", json::dump_compact(msg), "application/json"));
  const Json replies = get("/api/wechat/replies");
  // The user's message was recorded by the send and the answer by the sendmessage request, so they
  // stand in that order.
  ASSERT_EQ(replies["items"].size(), 2u);
  EXPECT_EQ(replies["items"][0]["role"], "user");
  EXPECT_EQ(replies["items"][1]["text"], "答");
  EXPECT_EQ(replies["finalReplies"], 1);
}

}  // namespace
}  // namespace ovra::sim
