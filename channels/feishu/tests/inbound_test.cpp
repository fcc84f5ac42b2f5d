/*
 * Checks how an incoming Feishu event is parsed, how a text is sent, and how the handler joins the
 * two with the chat service. A recording object stands in for Feishu's REST API and lets a test
 * choose the answer to a call. Parsing and sending run on the test's own thread, while
 * on_im_message leaves the answering to a worker, so its tests read events until "reply_sent"
 * appears. The registry's event queue is what the tests observe; reading it empties it, so events
 * left from setting up are read away before the step under test.
 */
#include "channels/feishu/feishu.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "channels/feishu/tests/recording_rest.hpp"
#include "chat/markdown.hpp"
#include "tests/fake_chat/fake_chat.hpp"
#include "tests/support/support.hpp"

namespace ovra::channels::feishu {
namespace {

using namespace std::chrono_literals;
using ovra::test::ChatScript;
using ovra::test::FakeChatService;
using test::RecordingRest;
using test::RestCall;

// Wraps a message the way a receive event carries it, under event.message beside a header. The
// sender is left empty, so nothing that is tested with it may depend on who wrote.
Json envelope(Json message) {
  Json ev = Json::object();
  ev["schema"] = "2.0";
  ev["header"] = Json::object({{"event_type", "im.message.receive_v1"}, {"app_id", "cli_a"}});
  ev["event"] = Json::object({{"sender", Json::object()}, {"message", std::move(message)}});
  return ev;
}

// `content` is JSON text inside the JSON message, written compactly; the raw strings expected in
// the tests rely on that exact form. An empty message_id can be passed and stays in the message as
// an empty string.
Json text_message(std::string text, std::string message_id = "om_1", std::string chat_id = "oc_chat") {
  Json m = Json::object();
  m["message_id"] = message_id;
  m["chat_id"] = chat_id;
  m["chat_type"] = "p2p";
  m["message_type"] = "text";
  m["content"] = json::dump_compact(Json::object({{"text", std::move(text)}}));
  return m;
}

TEST(FeishuInboundParse, ReadsEventsOfEveryShape) {
  Json image = Json::object({{"message_id", "om_2"}, {"chat_id", "oc_2"}, {"message_type", "image"},
                             {"content", "{\"image_key\":\"img_v2_1\"}"}});
  // Has the id as a number and both type fields at once, so one case covers turning 42 into "42"
  // and the choice of msg_type over message_type.
  Json flat = Json::object({{"chat_id", "oc_3"}, {"content", "{\"text\":\"flat\"}"}, {"message_id", 42},
                            {"msg_type", "post"}, {"message_type", "ignored"}});
  Json in_event = Json::object({{"event", Json::object({{"chat_id", "oc_4"}, {"content", "{\"text\":\"ev\"}"}})}});
  // The expected side of one event. `text` is what the user is taken to have said, and `raw` is
  // the content string before it was read.
  struct Case {
    const char* name;
    Json data;
    std::string chat_id, text, message_id, msg_type;
    Json raw;
  };
  // A missing message id is expected as an empty string and a missing type as "text". The "[1, 2]"
  // case keeps its space, which shows that the content is passed on as received and not parsed and
  // written again.
  const std::vector<Case> cases = {
      {"text is the text member, untrimmed", envelope(text_message("  hi  ")), "oc_chat", "  hi  ", "om_1", "text",
       "{\"text\":\"  hi  \"}"},
      {"image content goes as it came, typed by message_type", envelope(image), "oc_2", "{\"image_key\":\"img_v2_1\"}",
       "om_2", "image", "{\"image_key\":\"img_v2_1\"}"},
      {"content JSON that is not an object is used as received",
       envelope(Json::object({{"chat_id", "oc_5"}, {"content", "[1, 2]"}})), "oc_5", "[1, 2]", "", "text",
       "[1, 2]"},
      {"content that is no JSON is used as received",
       envelope(Json::object({{"chat_id", "oc_6"}, {"content", "plain"}})), "oc_6", "plain", "", "text", "plain"},
      {"flat fields at the top, msg_type before message_type", flat, "oc_3", "flat", "42", "post",
       "{\"text\":\"flat\"}"},
      {"chat id and content in the event body", in_event, "oc_4", "ev", "", "text", "{\"text\":\"ev\"}"},
      {"no chat id", envelope(Json::object({{"content", "{\"text\":\"x\"}"}})), "", "x", "", "text",
       "{\"text\":\"x\"}"},
      {"an event as JSON text", Json(json::dump_compact(envelope(text_message("t")))), "oc_chat", "t", "om_1",
       "text", "{\"text\":\"t\"}"},
      {"nothing at all", Json(nullptr), "", "", "", "text", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const InboundMessage m = parse_inbound(c.data);
    EXPECT_EQ(m.chat_id, c.chat_id);
    EXPECT_EQ(m.text, c.text);
    EXPECT_EQ(m.source_message_id, c.message_id);
    EXPECT_EQ(m.msg_type, c.msg_type);
    EXPECT_EQ(m.raw_content, c.raw);
  }
}

TEST(FeishuInboundParse, ReceivedLineQuotesTheText) {
  // Quotes and the line break are escaped, so a message of several lines still takes one console
  // line; the Chinese characters stay as they are.
  EXPECT_EQ(inbound_line("cli_a", "oc_1", "say \"hi\"\n你好"),
            "[Feishu] 收到文本消息 | app_id=cli_a | chat_id=oc_1 | content=\"say \\\"hi\\\"\\n你好\"");
}

// Text sends against a recording client; waits are recorded, not slept.
class FeishuSendTest : public ::testing::Test {
 protected:
  // No lock is needed in these callbacks, because the sends in this fixture run on the test's own
  // thread.
  void SetUp() override {
    registry_ = ConnectionRegistry::create(FEISHU_CHANNEL);
    options_.sleep = [this](std::chrono::milliseconds d) { waits_.push_back(d); };
    options_.console = [this](const std::string& line) { console_.push_back(line); };
  }
  // Uses the normal number of retries. Tests that need another number, or no REST client at all,
  // call _send_feishu_message directly.
  bool send(std::string_view text, std::string_view reply_to = "") {
    return _send_feishu_message(*registry_, "oc_chat", text, FEISHU_SEND_RETRIES, &rest_, reply_to, options_);
  }

  std::shared_ptr<ConnectionRegistry> registry_;
  RecordingRest rest_;
  FeishuOptions options_;
  std::vector<std::chrono::milliseconds> waits_;
  std::vector<std::string> console_;
};

TEST_F(FeishuSendTest, SendsOrRepliesWithMarkdownStrippedText) {
  EXPECT_TRUE(send("**bold** answer"));
  // Two edge cases in one call: an empty text is replaced by a fixed one, and the id to reply to
  // is trimmed, so the "  om_9 " passed here is recorded as "om_9".
  EXPECT_TRUE(send("", "  om_9 "));
  auto calls = rest_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "create");
  EXPECT_EQ(calls[0].target, "oc_chat");
  EXPECT_EQ(calls[0].msg_type, "text");
  EXPECT_EQ(calls[0].content, "{\"text\":\"bold answer\"}");
  EXPECT_EQ(calls[1].op, "reply");
  EXPECT_EQ(calls[1].target, "om_9");
  EXPECT_EQ(calls[1].content, "{\"text\":\"暂无回复\"}");
  const Json events = registry_->events();
  ASSERT_EQ(events.size(), 2u);
  // A send that quotes nothing reports reply_to_message_id as null and not as an empty string.
  EXPECT_EQ(json::dump_compact(events[0]),
            "{\"type\":\"debug\",\"message\":\"飞书消息已发送\",\"chat_id\":\"oc_chat\",\"reply_to_message_id\":null}");
  EXPECT_EQ(events[1]["reply_to_message_id"], "om_9");
  EXPECT_TRUE(waits_.empty());
}

TEST_F(FeishuSendTest, RetriesOnlyTokenRefusalsAndMissingAnswers) {
  struct Case {
    const char* name;
    RecordingRest::Responder responder;
    // Counts the first send too, so a case with 3 attempts has 2 waits between them.
    std::size_t attempts;
    bool result;
    std::string error;
  };
  // The inner lambda copies code and msg because it is called long after this one has returned.
  auto always = [](long long code, std::string msg) {
    return [=](const RestCall&) { return RecordingRest::refused(code, msg); };
  };
  // Counts the calls of the last case, which holds it by reference; the other cases do not touch
  // it, so it is still 0 when that case begins.
  int n = 0;
  // A refusal is tried again for the two token codes or when its message speaks of 401, as the
  // case with the unrelated code 1 shows. A thrown error counts as no answer and is tried again
  // too, while any other refusal ends the send at once.
  const std::vector<Case> cases = {
      {"99991663 three times", always(99991663, "tenant token invalid"), 3, false,
       "飞书发消息失败: code=99991663, msg=tenant token invalid"},
      {"99991661 three times", always(99991661, "Need a token"), 3, false,
       "飞书发消息失败: code=99991661, msg=Need a token"},
      {"401 in the msg", always(1, "HTTP 401 Unauthorized"), 3, false, "飞书发消息失败: code=1, msg=HTTP 401 Unauthorized"},
      {"another code once", always(230002, "bot not in chat"), 1, false,
       "飞书发消息失败: code=230002, msg=bot not in chat"},
      {"no answer three times",
       [](const RestCall&) -> ovra::feishu::ApiResult { throw FeishuError("connection refused"); }, 3, false,
       "飞书回复失败: connection refused"},
      {"a refusal then success",
       [&n](const RestCall&) {
         return ++n == 1 ? RecordingRest::refused(99991663, "tenant token invalid") : RecordingRest::ok();
       },
       2, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder, the waits and the event queue are shared by all cases and have to be emptied
    // before each one, or its counts would include the case before.
    rest_.reset();
    rest_.set_responder(c.responder);
    waits_.clear();
    registry_->events();
    EXPECT_EQ(send("hi"), c.result);
    EXPECT_EQ(rest_.calls().size(), c.attempts);
    // Builds attempts - 1 waits of one second: two for 3 attempts, and an empty list for 1, since
    // nothing is waited for after the last try.
    EXPECT_EQ(waits_, std::vector<std::chrono::milliseconds>(c.attempts - 1, 1000ms));
    const Json events = registry_->events();
    ASSERT_FALSE(events.empty());
    if (c.result) {
      EXPECT_EQ(events.back()["type"], "debug");
    } else {
      EXPECT_EQ(events.back()["type"], "error");
      EXPECT_EQ(events.back()["message"], c.error);
      // However many attempts were made, the failure is reported as one error event, after the
      // last of them.
      EXPECT_EQ(events.size(), 1u);
    }
  }
  // console_ is not cleared between the cases, so its front line still belongs to the first
  // attempt of the first case.
  EXPECT_EQ(console_.front(), "[Feishu] 飞书发消息失败: code=99991663, msg=tenant token invalid (attempt 1)");
}

TEST_F(FeishuSendTest, TextAboveTheMessageLimitGoesOutAsSeveralMessagesInOrder) {
  options_.text_max_bytes = 100;
  std::string text;
  // Ten lines of 7 bytes and thirty of 8 make 310 bytes, more than three messages of 100 bytes can
  // hold.
  for (int i = 0; i < 40; ++i) text += "line " + std::to_string(i) + "\n";
  EXPECT_TRUE(send(text, "om_1"));
  const auto calls = rest_.calls();
  ASSERT_GT(calls.size(), 2u);
  std::string joined;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].op, i == 0 ? "reply" : "create") << "only the first part quotes the message";
    // The limit applies to the JSON content, so the wrapper {"text":""} takes 11 bytes of it and a
    // line break counts as the two characters of its escape.
    EXPECT_LE(calls[i].content.size(), 100u);
    joined += json::parse(calls[i].content).value()["text"].get<std::string>();
  }
  // An exact comparison, breaks included: cutting the text must not drop or add a character at the
  // seams.
  EXPECT_EQ(joined, chat::_strip_markdown(text));
}

TEST_F(FeishuSendTest, RateLimitedSendWaitsAndLandsWithoutUsingAnAttempt) {
  // 230020 per chat, then HTTP 429 with the reset, then accepted; the
  // attempts for other failures stay untouched (retries 0 here).
  auto n = std::make_shared<int>(0);
  rest_.set_responder([n](const RestCall&) {
    ++*n;
    // Carries no time to wait, so the sender falls back to its own wait, seen as the 1 s in the
    // list below.
    if (*n == 1) return RecordingRest::refused(230020, "The message sending frequency exceeds the limit.");
    if (*n == 2) {
      ApiResult r = RecordingRest::refused(99991400, "request trigger frequency limit");
      r.http_status = 429;
      // When the answer names a time, that time is used: the second wait is 4 s.
      r.retry_after = 4s;
      return r;
    }
    return RecordingRest::ok();
  });
  EXPECT_TRUE(_send_feishu_message(*registry_, "oc_chat", "hi", 0, &rest_, "", options_));
  EXPECT_EQ(rest_.calls().size(), 3u);
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{1s, 4s}));
}

TEST_F(FeishuSendTest, WithoutRestClientEverySendFails) {
  // Two retries are allowed, yet a single error event is expected and no wait: a missing client is
  // not something that trying again could mend.
  EXPECT_FALSE(_send_feishu_message(*registry_, "oc_chat", "hi", 2, nullptr, "", options_));
  EXPECT_EQ(json::dump_compact(registry_->events()), "[{\"type\":\"error\",\"message\":\"飞书 REST 客户端未初始化\"}]");
}

// The inbound handler against a recording REST client and the fake chat
// service, with shortened intervals.
class FeishuInboundTest : public ::testing::Test {
 protected:
  // Unlike the send fixture this one does not replace the sleep function, so waits are real and
  // are kept short through the options.
  void SetUp() override {
    registry_ = ConnectionRegistry::create(FEISHU_CHANNEL);
    registry_->set_connected_delay(1h);
    auto o = std::make_shared<FeishuOptions>();
    o->retry_wait = 1ms;
    o->stream_min_interval = 1h;  // only growth and the first text push
    o->stream_min_gap = 0ms;      // the fake chat service sends its lines at once
    // The worker writes lines from its own thread, so console_ is filled and read under the lock.
    o->console = [this](const std::string& line) {
      std::lock_guard g(mu_);
      console_.push_back(line);
    };
    options_ = o;
  }

  // Registers an entry for "cli_a" whose handles hold `rest_`.
  EntryHandle connect(chat::ChatConfigPtr config) {
    registry_->start("cli_a", "secret-value", config);
    // A handle names the entry by app id and generation, so the generation is read back after the
    // start and not assumed.
    const auto entries = registry_->entries();
    EntryHandle h{"cli_a", entries.at(0).generation};
    // The REST client is put into the entry by hand, since no runner is set in this fixture to do
    // it. The pointer is copied now, so a test that replaces rest_ has to do so before calling
    // connect().
    registry_->update_entry(h, [&](ConnectionEntry& e) {
      e.handles = std::make_shared<FeishuHandles>(FeishuHandles{nullptr, rest_});
    });
    // Throws away the events of the start, so the first event a test sees comes from the message
    // it hands in.
    registry_->events();
    return h;
  }
  chat::ChatConfigPtr config() { return chat::make_chat_config(chat_.base_url(), "1", "agent-1", "login-secret"); }

  // Events until a "reply_sent" (or the limit).
  Json events_until_reply_sent() {
    Json all = Json::array();
    // The result of the wait is not checked: on a timeout the events gathered so far are returned,
    // and the caller's comparison fails showing them. The events are collected across rounds
    // because a read empties the queue.
    ovra::test::poll_until([&] {
      for (auto& e : registry_->events()) all.push_back(e);
      for (auto& e : all)
        if (e["type"] == "reply_sent") return true;
      return false;
    });
    return all;
  }
  // Turns an event into "type:message", or just "type" when it has no message field, so that a
  // whole sequence can be compared in one step. A sent text becomes "debug:飞书消息已发送", and the
  // status event becomes "status".
  static std::vector<std::string> types(const Json& events) {
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e["type"].get<std::string>() + (e.contains("message") ? ":" + e["message"].get<std::string>() : ""));
    return out;
  }

  std::shared_ptr<ConnectionRegistry> registry_;
  std::shared_ptr<RecordingRest> rest_ = std::make_shared<RecordingRest>();
  FeishuOptionsPtr options_;
  FakeChatService chat_;
  std::mutex mu_;
  std::vector<std::string> console_;
};

TEST_F(FeishuInboundTest, MessageIsAcknowledgedThenAnsweredWithAStreamingCard) {
  chat_.push(ChatScript::sse({"Hello", ", world"}));
  const EntryHandle h = connect(config());
  on_im_message(registry_, h, envelope(text_message(" hi ")), options_);
  const Json events = events_until_reply_sent();

  // Order matters here: the message is reported before anything is sent, the acknowledgement goes
  // out before the chat service is called, and reply_sent closes the list.
  EXPECT_EQ(types(events), (std::vector<std::string>{"status", "message", "debug:飞书消息已发送", "debug:正在调用对话接口",
                                                     "debug:飞书流式卡片回复已完成", "reply_sent"}));
  EXPECT_EQ(json::dump_compact(events[0]), "{\"type\":\"status\",\"status\":\"connected\",\"appId\":\"cli_a\"}");
  // The text keeps its spaces in `content`, and `raw` holds the content string as it came, so its
  // quotes appear escaped once more.
  EXPECT_EQ(json::dump_compact(events[1]),
            "{\"type\":\"message\",\"message_id\":\"om_1\",\"chat_id\":\"oc_chat\",\"msg_type\":\"text\","
            "\"content\":\" hi \",\"raw\":\"{\\\"text\\\":\\\" hi \\\"}\",\"appId\":\"cli_a\"}");
  EXPECT_EQ(events[2]["reply_to_message_id"], "om_1");
  // The URL is reported for tracing and must not carry the login token; the console line further
  // down is held to the same rule.
  EXPECT_EQ(events[3]["url"].get<std::string>().find("login-secret"), std::string::npos);
  EXPECT_EQ(registry_->entries().at(0).status, ChannelStatus::connected);

  const auto calls = rest_->calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0].op, "reply");  // the acknowledgement quotes the user's message, before anything else
  EXPECT_EQ(calls[0].content, "{\"text\":\"👌\"}");
  EXPECT_EQ(calls[1].op, "card");
  EXPECT_EQ(calls[2].op, "create");
  EXPECT_EQ(calls[2].msg_type, "interactive");
  // Looks at the last update, not at the number of them: the second piece adds 7 characters, too
  // few to be pushed by itself, so it arrives with the final text.
  EXPECT_EQ(rest_->calls("content").back().content, "Hello, world");
  EXPECT_EQ(chat_.requests().at(0).param("prompt"), " hi ");

  std::lock_guard g(mu_);
  EXPECT_EQ(console_.at(0), "[Feishu] 收到文本消息 | app_id=cli_a | chat_id=oc_chat | content=\" hi \"");
  EXPECT_EQ(console_.at(1).rfind("[Feishu] 请求 URL: " + chat_.base_url(), 0), 0u);
  EXPECT_EQ(console_.at(1).find("login-secret"), std::string::npos);
  EXPECT_EQ(console_.at(2), "[Feishu] prompt:  hi ");
  EXPECT_EQ(console_.at(3), "[Feishu] 流式卡片回复已完成");
}

TEST_F(FeishuInboundTest, WithoutChatIdNothingIsSent) {
  const EntryHandle h = connect(config());
  on_im_message(registry_, h, envelope(Json::object({{"content", "{\"text\":\"x\"}"}})), options_);
  // Read at once, without polling: the status, the message and this error have to be reported
  // before on_im_message returns.
  EXPECT_EQ(types(registry_->events()),
            (std::vector<std::string>{"status", "message", "error:未解析到 chat_id，无法回复"}));
  std::this_thread::sleep_for(50ms);  // a worker, if one were wrongly started, would have sent by now
  EXPECT_TRUE(rest_->calls().empty());
  EXPECT_TRUE(registry_->events().empty());
}

TEST_F(FeishuInboundTest, WithoutChatServiceNoAcknowledgementAndAFixedText) {
  // Two ways of having no chat service, a null config and one with an empty address, have to
  // behave alike.
  for (auto cfg : {chat::ChatConfigPtr(), chat::make_chat_config("", "1", "agent-1", "t")}) {
    // A new recorder for each round, set before connect() copies the pointer, so the call count
    // below starts from zero.
    rest_ = std::make_shared<RecordingRest>();
    const EntryHandle h = connect(cfg);
    on_im_message(registry_, h, envelope(text_message("hi")), options_);
    EXPECT_EQ(types(events_until_reply_sent()),
              (std::vector<std::string>{"status", "message", "debug:飞书消息已发送", "reply_sent"}));
    const auto calls = rest_->calls();
    // The single call is the fixed text itself; an acknowledgement would have shown up as a second
    // one.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, "create");
    EXPECT_EQ(calls[0].content, "{\"text\":\"未配置对话接口，无法智能回复。\"}");
  }
  EXPECT_EQ(chat_.request_count(), 0u);
}

TEST_F(FeishuInboundTest, EmptyMessageIdAcknowledgesWithAnOrdinaryMessage) {
  chat_.push(ChatScript::sse({"ok"}));
  const EntryHandle h = connect(config());
  on_im_message(registry_, h, envelope(text_message("hi", "")), options_);
  const Json events = events_until_reply_sent();
  const auto calls = rest_->calls();
  ASSERT_FALSE(calls.empty());
  // There is no message to quote, so the acknowledgement is created in the chat as a message of
  // its own.
  EXPECT_EQ(calls[0].op, "create");
  EXPECT_EQ(calls[0].content, "{\"text\":\"👌\"}");
  EXPECT_TRUE(rest_->calls("reply").empty());
  // An empty id is reported as null, so a reader of the events does not take it for a real one.
  EXPECT_TRUE(events[1]["message_id"].is_null());
}

TEST_F(FeishuInboundTest, RefusedCardUpdateFallsBackToTextFromAFreshRequest) {
  // A default rather than a single script, because the answer is asked for twice: once for the
  // card and once for the text.
  chat_.set_default(ChatScript::sse({"a", std::string(20, 'b'), std::string(20, 'b'), "end"}));
  rest_->set_responder([](const RestCall& c) {
    // "a" goes out as sequence 1, the first twenty letters as 2 and the next twenty as 3, so the
    // refusal hits a card that already shows text.
    if (c.op == "content" && c.sequence == 3) return RecordingRest::refused(300317, "sequence out of order");
    return RecordingRest::ok(c.op == "card" ? "card-1" : "");
  });
  const EntryHandle h = connect(config());
  on_im_message(registry_, h, envelope(text_message("hi")), options_);
  const Json events = events_until_reply_sent();
  EXPECT_EQ(types(events), (std::vector<std::string>{"status", "message", "debug:飞书消息已发送", "debug:正在调用对话接口",
                                                     "debug:飞书消息已发送", "reply_sent"}));
  EXPECT_TRUE(rest_->calls("settings").empty());
  EXPECT_EQ(rest_->calls("create").back().content, "{\"text\":\"a" + std::string(40, 'b') + "end\"}");
  EXPECT_EQ(chat_.request_count(), 2u);
  std::lock_guard g(mu_);
  // 1 + 20 + 20 + 3 = 44 characters: the length is that of the fresh answer, not of what the card
  // had received.
  EXPECT_NE(std::find(console_.begin(), console_.end(), "[Feishu] 对话接口返回长度=44"), console_.end());
  EXPECT_NE(std::find(console_.begin(), console_.end(), "[Feishu] 发往飞书(文本): 成功"), console_.end());
}

TEST_F(FeishuInboundTest, CardThatCannotBeFinishedIsFollowedByTheWholeAnswerWithoutAskingAgain) {
  // The bold marks show which form is sent: the text that follows the card has them removed.
  chat_.set_default(ChatScript::sse({"**a**", std::string(20, 'b'), "end"}));
  rest_->set_responder([](const RestCall& c) {
    // Closing the card fails on every try while its updates are accepted, so the whole answer has
    // been read by the time the card is given up.
    if (c.op == "settings") return RecordingRest::refused(10002, "internal error");
    return RecordingRest::ok(c.op == "card" ? "card-1" : "");
  });
  const EntryHandle h = connect(config());
  on_im_message(registry_, h, envelope(text_message("hi")), options_);
  events_until_reply_sent();
  EXPECT_EQ(rest_->calls("settings").size(), static_cast<std::size_t>(FEISHU_FINISH_ATTEMPTS));
  EXPECT_EQ(rest_->calls("create").back().content, "{\"text\":\"a" + std::string(20, 'b') + "end\"}");
  // The answer already read is used again; a second request could bring a different text from the
  // one the card shows.
  EXPECT_EQ(chat_.request_count(), 1u);
}

TEST_F(FeishuInboundTest, EmptyTextAnswerAfterARefusedCardSendsTheEmptyAnswerText) {
  // A stream without a single line. The card is refused as well, so the empty answer reaches the
  // text path, which reports an error and still sends a fixed text to the user.
  chat_.set_default(ChatScript::sse({}));
  rest_->set_responder([](const RestCall& c) {
    return c.op == "card" ? RecordingRest::refused(99991672, "No permission") : RecordingRest::ok();
  });
  const EntryHandle h = connect(config());
  on_im_message(registry_, h, envelope(text_message("hi")), options_);
  EXPECT_EQ(types(events_until_reply_sent()),
            (std::vector<std::string>{"status", "message", "debug:飞书消息已发送", "debug:正在调用对话接口",
                                      "error:对话接口返回内容为空", "debug:飞书消息已发送", "reply_sent"}));
  EXPECT_EQ(rest_->calls("create").back().content, "{\"text\":\"暂无回复\"}");
}

TEST_F(FeishuInboundTest, FailureWhileAnsweringIsReportedAndStillEndsWithReplySent) {
  rest_->set_responder([](const RestCall& c) -> ovra::feishu::ApiResult {
    // A thrown error takes another way than a refusal: there is no fresh text request, and the
    // error's message goes into the chat. Only the card call throws, so the acknowledgement and
    // this last text still get through.
    if (c.op == "card") throw FeishuError("connection refused");
    return RecordingRest::ok();
  });
  const EntryHandle h = connect(config());
  on_im_message(registry_, h, envelope(text_message("hi")), options_);
  const Json events = events_until_reply_sent();
  EXPECT_EQ(types(events),
            (std::vector<std::string>{"status", "message", "debug:飞书消息已发送", "debug:正在调用对话接口",
                                      "error:对话接口失败: connection refused", "debug:飞书消息已发送", "reply_sent"}));
  EXPECT_EQ(rest_->calls("create").back().content, "{\"text\":\"接口异常: connection refused\"}");
}

TEST_F(FeishuInboundTest, WithoutRestClientTheChatServiceIsStillAsked) {
  chat_.push(ChatScript::sse({"ok"}));
  // Starts the entry without connect(), which would have given it a REST client.
  registry_->start("cli_a", "secret-value", config());
  const EntryHandle h{"cli_a", registry_->entries().at(0).generation};
  registry_->events();
  on_im_message(registry_, h, envelope(text_message("hi")), options_);
  // The missing client is reported twice, for the acknowledgement and for the answer, and neither
  // stops the handler: the chat service is asked in between and reply_sent still comes.
  EXPECT_EQ(types(events_until_reply_sent()),
            (std::vector<std::string>{"status", "message", "error:飞书 REST 客户端未初始化", "debug:正在调用对话接口",
                                      "error:飞书 REST 客户端未初始化", "reply_sent"}));
  EXPECT_EQ(chat_.request_count(), 1u);
}

}  // namespace
}  // namespace ovra::channels::feishu
