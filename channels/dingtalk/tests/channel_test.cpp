// The DingTalk channel against the fake DingTalk and the fake chat service:
// stream connection, answers into the AI card or as texts, reconnection,
// restart and stop, and no secret anywhere.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "channels/dingtalk/dingtalk.hpp"
#include "channels/dingtalk/stream_client.hpp"
#include "common/clock_jump.hpp"
#include "channels/handled_store.hpp"
#include "common/text.hpp"
#include "tests/fake_chat/fake_chat.hpp"
#include "tests/fake_dingtalk/fake_dingtalk.hpp"
#include "tests/support/support.hpp"
#include "tests/support/ws_server.hpp"

namespace ovra::channels::dingtalk {
namespace {

using namespace std::chrono_literals;
using test::ChatScript;
using test::DingTalkReply;
using test::FakeChatService;
using test::FakeDingTalk;

// The fixture registers this id and secret with the fake DingTalk. The secret and the login token
// are distinctive strings because TearDown searches the captured output for them, so a test that
// needs other credentials should keep them just as easy to find.
constexpr const char* kClientId = "ding-client-1";
constexpr const char* kSecret = "ding-secret-9c1e77";
constexpr const char* kLoginToken = "login-token-51f0";

// Runs the real DingTalk runner under a ConnectionRegistry, with one fake playing DingTalk and
// another the chat service. A test adjusts options_, starts, scripts the fakes' next answers,
// pushes callbacks, and after the acknowledgement reads the recorded requests and the registry's
// events. Runners work on other threads, so results are polled for with a limit. After every test
// TearDown stops the registry, waits for the runners to return, and searches all events and log
// lines for secrets.
class DingTalkChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dt_.add_app(kClientId, kSecret);
    // The added slash makes the base end in "/" while OPEN_CONNECTION_PATH also begins with one,
    // so every test also covers joining the two.
    options_.api.api_url = dt_.api_url() + "/";
    options_.api.timeout = 5s;
    // Millisecond back-offs keep the reconnection tests quick. Tests that must show that no
    // back-off took place raise the base to 10 s, so that a wait would be noticed.
    options_.backoff_base = 20ms;
    options_.backoff_cap = 200ms;
    options_.goaway_grace = 2s;
    registry_ = ConnectionRegistry::create(DINGTALK_CHANNEL);
  }

  // Stopping comes first, so that events and log lines written during the shutdown are searched
  // too. The wait matters for lifetime: the runner lambda uses `this`, and a runner still going
  // after the fixture is destroyed would touch dead members.
  void TearDown() override {
    registry_->stop();
    EXPECT_TRUE(test::poll_until([&] { return runners_ == 0; }, 30s));
    for (const auto& ev : events()) {
      const std::string line = json::dump_line(ev);
      EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
      // "tok-" is how the fake's access tokens begin ("tok-1", "tok-2" in the token test). It does
      // not match "login-token-51f0", which is why the login token has a search of its own below.
      EXPECT_EQ(line.find("tok-"), std::string::npos) << line;
    }
    for (const auto& line : log_.lines()) {
      EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
      EXPECT_EQ(line.find("tok-"), std::string::npos) << line;
      EXPECT_EQ(line.find(kLoginToken), std::string::npos) << line;
    }
  }

  // The runner is made from options_ here, so a test sets its options before it starts. Calling
  // this again with a registry already running the same client id is a restart, which
  // RestartStopsTheOldLoopSilently relies on.
  void start(chat::ChatConfigPtr config) {
    auto runner = make_dingtalk_runner(options_);
    registry_->set_runner([this, runner](RunnerContext ctx) {
      // The count goes up before the runner is entered and down when it has returned, so runners_
      // == 0 after a stop means that no runner is using the fixture any more. During a restart it
      // can briefly be 2.
      ++runners_;
      runner(std::move(ctx));
      --runners_;
    });
    registry_->start(kClientId, kSecret, std::move(config));
  }
  void start() { start(config()); }
  chat::ChatConfigPtr config() { return chat::make_chat_config(chat_.base_url(), "1", "agent-1", kLoginToken); }
  // Started and its stream connection open.
  void start_connected() {
    // The two status events are "connecting" and "connected". The second comes with the ticket, so
    // the client's side of the WebSocket may still be opening when this returns; a test that needs
    // it open sends a ping and waits for the answer. A failed ASSERT here leaves this helper but
    // not the calling test.
    start();
    ASSERT_TRUE(dt_.wait_for_connections(1));
    ASSERT_TRUE(wait_events("status", 2));
  }

  // Moves what the registry hands over into events_ and returns a copy of the whole history.
  // Counts and indexes such as statuses[2] therefore run from the start of the test, however often
  // events were polled before.
  std::vector<Json> events() {
    std::lock_guard g(mu_);
    for (auto& ev : registry_->events()) events_.push_back(std::move(ev));
    return events_;
  }
  std::vector<Json> events_of(std::string_view type) {
    std::vector<Json> out;
    for (auto& ev : events())
      if (ev["type"] == type) out.push_back(ev);
    return out;
  }
  // `n` is the total since the test began, not the number of new events, and more than `n` also
  // passes. Tests that need an exact number check the size afterwards.
  bool wait_events(std::string_view type, std::size_t n) {
    return test::poll_until([&] { return events_of(type).size() >= n; }, 20s);
  }
  // Pushes a text message from a 1:1 conversation and waits for its ack.
  Json answer(std::string_view conversation, std::string_view text) {
    // A null Json means that no acknowledgement came within 20 s, so callers assert on is_null().
    // As a callback is acknowledged after its answer is complete, the requests made for it can be
    // read as soon as this returns.
    const std::string id = dt_.push_callback(FakeDingTalk::text_message(dt_, conversation, "staff-1", text));
    auto ack = dt_.wait_for_ack(id, 20s);
    return ack ? *ack : Json();
  }
  std::vector<Json> bodies(std::string_view path) {
    std::vector<Json> out;
    for (const auto& r : dt_.requests(path)) out.push_back(r.json());
    return out;
  }

  // Members are destroyed in reverse order of declaration, so registry_ is released before the log
  // capture and the two fakes its runners talk to. Keep the fakes declared first.
  FakeDingTalk dt_;
  FakeChatService chat_;
  test::LogCapture log_;
  DingTalkOptions options_;
  std::shared_ptr<ConnectionRegistry> registry_;
  // Atomic because the runner threads change it while the test thread polls it.
  std::atomic<int> runners_{0};
  // Guards events_. It is not recursive, so code that already holds it must not call events().
  std::mutex mu_;
  std::vector<Json> events_;
};

TEST_F(DingTalkChannelTest, OneTextAnswerIsStreamedOnceAndFinished) {
  // A pushed script serves one chat request; tests that expect several alike use set_default
  // instead.
  chat_.push(ChatScript::sse({"**Hello** there"}));
  start_connected();
  const Json ack = answer("conv-1", "  hi  ");
  ASSERT_FALSE(ack.is_null());
  EXPECT_EQ(ack["code"], 200);
  // `data` is JSON text inside the JSON frame, so it has to be parsed a second time to reach
  // "response".
  EXPECT_EQ(Json::parse(ack["data"].get<std::string>())["response"], "OK");

  // The ack came after the whole answer: the finish is already recorded.
  const auto create = bodies(FakeDingTalk::kCardCreate);
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0]["openSpaceId"], "dtv1.card//IM_ROBOT.staff-1");
  EXPECT_EQ(create[0]["cardData"]["cardParamMap"]["msgTitle"], "AI 助手");
  const auto streamed = bodies(FakeDingTalk::kCardStreaming);
  ASSERT_EQ(streamed.size(), 1u);
  EXPECT_EQ(streamed[0]["content"], "**Hello** there");
  EXPECT_EQ(streamed[0]["isFull"], true);
  // outTrackId is what ties an update to its card: the streamed text must carry the id the create
  // call chose.
  EXPECT_EQ(streamed[0]["outTrackId"], create[0]["outTrackId"]);
  const auto updates = bodies(FakeDingTalk::kCardUpdate);
  ASSERT_FALSE(updates.empty());
  // The last update is the finish, marked by flowStatus "3". It repeats the whole text, so the
  // card ends complete even if streaming updates were skipped or refused on the way.
  EXPECT_EQ(updates.back()["cardData"]["cardParamMap"]["flowStatus"], "3");
  EXPECT_EQ(updates.back()["cardData"]["cardParamMap"]["msgContent"], "**Hello** there");
  // With a working card nothing goes through the webhook, neither the "received" notice nor the
  // answer.
  EXPECT_TRUE(dt_.replies("conv-1").empty());

  ASSERT_EQ(chat_.requests().size(), 1u);
  EXPECT_EQ(chat_.requests()[0].param("prompt"), "hi");
  EXPECT_EQ(chat_.requests()[0].param("agent_id"), "agent-1");
  const auto messages = events_of("message");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["content"], "hi");
  EXPECT_EQ(messages[0]["msgtype"], "text");
  EXPECT_EQ(messages[0]["clientId"], kClientId);
  EXPECT_EQ(messages[0]["channel"], "dingtalk");
  // Polled for, because the acknowledgement reaching the fake does not mean that the runner has
  // emitted this event yet.
  ASSERT_TRUE(wait_events("reply_sent", 1));
  EXPECT_TRUE(events_of("error").empty());

  const auto statuses = events_of("status");
  EXPECT_EQ(statuses[0]["status"], "connecting");
  EXPECT_EQ(statuses[1]["status"], "connected");
  EXPECT_EQ(statuses[1]["errorMessage"], "");
  EXPECT_EQ(registry_->status("").status, ChannelStatus::connected);
  // The open call: JSON asked for explicitly, the bot topic subscribed.
  const auto open = dt_.requests(FakeDingTalk::kOpen);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].header("Accept"), "application/json");
  EXPECT_EQ(open[0].json()["subscriptions"][0]["topic"], "/v1.0/im/bot/messages/get");
}

TEST_F(DingTalkChannelTest, RichTextPiecesAreJoinedAndTrimmedAndRawIsCutAt2000) {
  chat_.set_default(ChatScript::sse({"ok"}));
  start_connected();
  Json rich = FakeDingTalk::text_message(dt_, "conv-r", "staff-1", "");
  // The message starts as a text message and is turned into rich text. "text" is erased so that
  // the prompt can come from the pieces alone: the empty one, the blank one (with an ideographic
  // space) and the picture add nothing, while "  你好 " and "\tworld  " are trimmed and joined by a
  // line break.
  rich["msgtype"] = "richText";
  rich.erase("text");
  rich["content"] = Json::object({{"richText", Json::array({Json::object({{"text", ""}}),
                                                            Json::object({{"text", " \u3000 "}}),
                                                            Json::object({{"type", "picture"}}),
                                                            Json::object({{"text", "  你好 "}}),
                                                            Json::object({{"text", "\tworld  "}})})}});
  // 2500 bytes of padding take the dumped message past 2000 characters whatever else it holds, so
  // the cut of `raw` must happen.
  rich["padding"] = std::string(2500, 'p');
  ASSERT_TRUE(dt_.wait_for_ack(dt_.push_callback(rich), 20s));
  ASSERT_EQ(chat_.requests().size(), 1u);
  EXPECT_EQ(chat_.requests()[0].param("prompt"), "你好\nworld");
  const auto messages = events_of("message");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["content"], "你好\nworld");
  EXPECT_EQ(messages[0]["msgtype"], "richText");
  const std::string raw = messages[0]["raw"];
  EXPECT_EQ(text::length(raw), 2000u);
  EXPECT_EQ(raw, text::prefix(json::dump_line(rich), 2000));
}

// The two ways a create call can leave no usable card: the call itself reports failure, or it
// succeeds but the card was not delivered to the conversation. Both must lead to the same plain
// texts.
struct NoCardCase {
  const char* name;
  bool success;
  bool delivered;
};

TEST_F(DingTalkChannelTest, WithoutACardOnlyTheNoticeAndOneText) {
  start_connected();
  const std::vector<NoCardCase> cases = {{"success false", false, true}, {"delivery failed", true, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dt_.set_card_outcome(c.success, c.delivered);
    // "\\x0A" is four literal characters in the stream, which the answer shows as a line break.
    // The heading and bold marks are gone from the expected text. The last value adds well over 20
    // characters, enough to trigger a streaming update if there were a card.
    chat_.push(ChatScript::sse({"## Answer", "\\x0A**bold** part one", "-and part two, long enough to grow past 20"}));
    // A conversation per case keeps the replies of the first case out of the second one's
    // comparison.
    const std::string conv = "conv-nc-" + std::to_string(++n);
    ASSERT_FALSE(answer(conv, "question").is_null());
    EXPECT_EQ(dt_.replies(conv),
              (std::vector<std::string>{"收到，正在处理～", "Answer\nbold part one-and part two, long enough to grow past 20"}));
  }
  // A create call that reported success without delivery must not be followed by updates to a card
  // nobody sees.
  EXPECT_EQ(dt_.count(FakeDingTalk::kCardStreaming), 0u);
  EXPECT_EQ(dt_.count(FakeDingTalk::kCardUpdate), 0u);
  EXPECT_TRUE(wait_events("reply_sent", 2));
  EXPECT_TRUE(events_of("error").empty());
}

TEST_F(DingTalkChannelTest, ALongAnswerWithoutACardArrivesWholeInTextsTheWebhookTakes) {
  start_connected();
  dt_.set_card_outcome(false, true);
  // Webhooks are reported to refuse bodies above about 20,000 bytes.
  dt_.answer_when(FakeDingTalk::kWebhook, [](const test::DingTalkRequest& r) -> std::optional<DingTalkReply> {
    // nullopt leaves the request to the fake's usual answer, so only bodies above the limit are
    // refused.
    if (r.body.size() <= 20000) return std::nullopt;
    return DingTalkReply::json(Json::object({{"errcode", 400}, {"errmsg", "message too large"}}));
  });
  std::string expected, streamed;  // about 60 KB, Chinese and ASCII
  // The lines come to 59,290 bytes without their line breaks: 87 fixed bytes each plus 1,870
  // digits. As JSON writes a line break as two bytes, three bodies of 20,000 cannot hold the
  // answer. It takes at least four texts, which with the notice gives the minimum of 5 replies
  // below.
  for (int i = 0; i < 660; ++i) {
    const std::string line = "第" + std::to_string(i) + "行 " + std::string(80, 'x');
    expected += (expected.empty() ? "" : "\n") + line;
    // The stream ends in a line break while `expected` does not, so the comparison also covers
    // dropping the trailing one.
    streamed += line + "\\x0A";
  }
  chat_.push(ChatScript::sse({streamed}));
  ASSERT_FALSE(answer("conv-long", "long").is_null());
  ASSERT_TRUE(wait_events("reply_sent", 1));
  EXPECT_TRUE(events_of("error").empty());
  const auto replies = dt_.replies("conv-long");
  ASSERT_GE(replies.size(), 5u);
  EXPECT_EQ(replies[0], "收到，正在处理～");
  std::string joined;
  for (std::size_t i = 1; i < replies.size(); ++i) {
    // Every line begins with "第" and has it nowhere else, so a text beginning with it was cut
    // between lines.
    EXPECT_TRUE(text::starts_with(replies[i], "第")) << "cut inside a line: " << replies[i].substr(0, 40);
    // The line break at a cut is not sent, so joining the texts with one must give back the exact
    // answer, with nothing lost, doubled or reordered.
    joined += (i > 1 ? "\n" : "") + replies[i];
  }
  EXPECT_EQ(joined, expected);
  // Looks at the requests, not just the outcome: an oversized body that was refused and then split
  // would still deliver the text, but would fail here.
  for (const auto& r : dt_.requests(FakeDingTalk::kWebhook)) EXPECT_LE(r.body.size(), 20000u);
}

// The status alone would read as a lasting refusal; the code naming a QPS limit is what makes it
// worth another try. is_open_refusal draws the same line for the open call.
DingTalkReply rate_refusal() {
  return DingTalkReply::json(Json::object({{"code", "Forbidden.AccessDenied.QpsLimitForAppkeyAndApi"},
                                           {"message", "The request has failed due to flow control."}}),
                             403);
}

TEST_F(DingTalkChannelTest, AFinishRefusedForRateIsRetriedWithGrowingPauses) {
  std::vector<std::chrono::milliseconds> pauses;
  // Replaces the real wait, so the test records the pauses and takes no seconds itself. Two
  // refusals give 1 s and then 2 s.
  options_.sleep = [&pauses](std::chrono::milliseconds d) { pauses.push_back(d); };
  chat_.push(ChatScript::sse({"**Hello** there"}));
  start_connected();
  // Queued answers are used in order, and the first update of a card is not the finish but the one
  // that shows it as being written. It needs a success of its own here, or the first refusal would
  // fall on it instead of on the finish.
  dt_.push(FakeDingTalk::kCardUpdate, DingTalkReply::json(Json::object({{"success", true}, {"result", true}})));
  dt_.push(FakeDingTalk::kCardUpdate, rate_refusal());
  dt_.push(FakeDingTalk::kCardUpdate, rate_refusal());
  ASSERT_FALSE(answer("conv-r", "hi").is_null());
  const auto updates = bodies(FakeDingTalk::kCardUpdate);
  ASSERT_EQ(updates.size(), 4u) << "inputting, two refused finishes, the finish that lands";
  EXPECT_EQ(updates.back()["cardData"]["cardParamMap"]["flowStatus"], "3");
  EXPECT_EQ(updates.back()["cardData"]["cardParamMap"]["msgContent"], "**Hello** there");
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{1s, 2s}));
  EXPECT_TRUE(dt_.replies("conv-r").empty());
  EXPECT_TRUE(wait_events("reply_sent", 1));
  EXPECT_TRUE(events_of("error").empty());
}

TEST_F(DingTalkChannelTest, AnUpdateRefusedForRateHoldsTheNextOnesBack) {
  // The clock stands still: only growth would let updates through, and the
  // hold after the refusal never runs out before the finish.
  options_.clock = [] { return std::chrono::steady_clock::time_point{} + 1h; };
  chat_.push(ChatScript::sse({"first part, long enough to show", "\\x0Asecond part, long enough to grow",
                              "\\x0Athird part, long enough to grow too"})
                 .pace(30ms));
  start_connected();
  // The first value's update meets this refusal. The second and third each add more than 20
  // characters and would normally be shown, but the hold keeps them back, so the count stays at 1.
  // The finish goes to another path and still delivers all three.
  dt_.push(FakeDingTalk::kCardStreaming, rate_refusal());
  ASSERT_FALSE(answer("conv-h", "hi").is_null());
  EXPECT_EQ(dt_.count(FakeDingTalk::kCardStreaming), 1u) << "only the refused update";
  const auto updates = bodies(FakeDingTalk::kCardUpdate);
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back()["cardData"]["cardParamMap"]["msgContent"],
            "first part, long enough to show\nsecond part, long enough to grow\nthird part, long enough to grow too");
  EXPECT_TRUE(events_of("error").empty());
}

// The handler keeps its copy of the growing answer and its length by what
// each value adds; the updates and the finish must show the same texts as if
// every value were taken whole.
TEST_F(DingTalkChannelTest, GrowingAnswerIsCountedInCodePointsAndAFailureTextReplacesIt) {
  // The clock stands still: only growth of 20 code points lets updates through.
  options_.clock = [] { return std::chrono::steady_clock::time_point{} + 1h; };
  // Seven code points but 21 bytes. Counted in bytes, each value would pass the threshold of 20;
  // counted in code points, it takes three more values: after 7 is shown, 14 and 21 add too little
  // and 28 adds 21.
  const std::string seven = "一二三四五六七";
  auto times = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += seven;
    return out;
  };
  const std::string failure = "接口异常: a line of the event stream is longer than 1 MiB";
  struct Case {
    const char* name;
    ChatScript script;
    std::vector<std::string> streamed;
    std::string closing;
  };
  // In the second case the answer and the failure text share their first six characters, so taking
  // the failure for a continuation of the answer would show a mixed text. The line that causes the
  // failure is 3 << 19 bytes, or 1.5 MiB.
  const std::vector<Case> cases = {
      {"ten values of 7 code points (21 bytes): an update at 7, 28, 49 and 70",
       ChatScript::sse(std::vector<std::string>(10, seven)),
       {times(1), times(4), times(7), times(10)},
       times(10)},
      {"an answer that starts like the failure text, then a line past 1 MiB",
       ChatScript::sse({"接口异常: b"}).then("data: " + std::string(std::size_t{3} << 19, 'x') + "\n"),
       {"接口异常: b", failure},
       failure},
  };
  start_connected();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chat_.push(c.script);
    // The fake keeps the requests of earlier cases, so each case compares just the updates past
    // this count. The previous answer was acknowledged, so the count is stable here.
    const std::size_t before = dt_.count(FakeDingTalk::kCardStreaming);
    ASSERT_FALSE(answer("conv-g" + std::to_string(++n), "hi").is_null());
    std::vector<std::string> streamed;
    const auto all = bodies(FakeDingTalk::kCardStreaming);
    for (std::size_t i = before; i < all.size(); ++i) streamed.push_back(all[i]["content"].get<std::string>());
    EXPECT_EQ(streamed, c.streamed);
    const auto updates = bodies(FakeDingTalk::kCardUpdate);
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates.back()["cardData"]["cardParamMap"]["flowStatus"], "3");
    EXPECT_EQ(updates.back()["cardData"]["cardParamMap"]["msgContent"], c.closing);
  }
}

TEST_F(DingTalkChannelTest, AFinishThatKeepsFailingEndsInTheWholeAnswerAsTextAndAnError) {
  options_.sleep = [](std::chrono::milliseconds) {};
  chat_.push(ChatScript::sse({"## Answer", "\\x0A**bold** part"}));
  start_connected();
  dt_.push(FakeDingTalk::kCardUpdate, DingTalkReply::json(Json::object({{"success", true}, {"result", true}})));
  // Four refusals use up every try of the finish. With the successful first update that makes the
  // 5 calls expected below; a change in the number of tries must change both numbers.
  for (int i = 0; i < 4; ++i) dt_.push(FakeDingTalk::kCardUpdate, rate_refusal());
  ASSERT_FALSE(answer("conv-f", "hi").is_null());
  EXPECT_EQ(dt_.count(FakeDingTalk::kCardUpdate), 5u);
  // The card exists, so no notice was sent, and the fallback is a single text with the markdown
  // marks removed. The answer did reach the user, which is why reply_sent is expected beside the
  // error.
  EXPECT_EQ(dt_.replies("conv-f"), std::vector<std::string>{"Answer\nbold part"});
  ASSERT_TRUE(wait_events("reply_sent", 1));
  const auto errors = events_of("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0]["message"].get<std::string>().find("AI 卡片完成失败: card finish: HTTP 403"), std::string::npos)
      << errors[0].dump();
}

TEST_F(DingTalkChannelTest, FixedRepliesForNonTextAndMissingChatSettings) {
  start(chat::make_chat_config("", "1", "agent-1", kLoginToken));
  ASSERT_TRUE(dt_.wait_for_connections(1));
  Json picture = FakeDingTalk::text_message(dt_, "conv-p", "staff-1", "");
  picture["msgtype"] = "picture";
  picture.erase("text");
  picture["content"] = Json::object({{"downloadCode", "dc"}});
  ASSERT_TRUE(dt_.wait_for_ack(dt_.push_callback(picture), 20s));
  EXPECT_EQ(dt_.replies("conv-p"), std::vector<std::string>{"暂仅支持文本类消息，请发送文字。"});

  ASSERT_FALSE(answer("conv-n", "hello").is_null());
  EXPECT_EQ(dt_.replies("conv-n"), std::vector<std::string>{"未配置对话接口，无法智能回复。"});

  // The settings are read again for each message.
  registry_->set_chat_config(config());
  chat_.push(ChatScript::sse({"now configured"}));
  ASSERT_FALSE(answer("conv-n", "again").is_null());
  // One chat request and one card for three messages: the fixed replies used neither the chat
  // service nor a card, though each counts as a reply_sent.
  EXPECT_EQ(chat_.requests().size(), 1u);
  EXPECT_EQ(dt_.count(FakeDingTalk::kCardCreate), 1u);
  EXPECT_TRUE(wait_events("reply_sent", 3));
}

TEST_F(DingTalkChannelTest, FailedReplyGivesAnErrorEventAndTheFailureText) {
  start_connected();
  dt_.set_card_outcome(false, true);
  // The fake records a text even when it answers it with an error code, so both failed sends can
  // be seen in replies().
  dt_.set_webhook_errcode(310000);
  chat_.push(ChatScript::sse({"answer"}));
  ASSERT_FALSE(answer("conv-e", "q").is_null());
  ASSERT_TRUE(wait_events("error", 1));
  const auto errors = events_of("error");
  EXPECT_NE(errors[0]["message"].get<std::string>().find("errcode 310000"), std::string::npos) << errors[0];
  EXPECT_EQ(errors[0]["clientId"], kClientId);
  const auto replies = dt_.replies("conv-e");
  ASSERT_EQ(replies.size(), 2u);  // the notice (refused), then the failure text
  EXPECT_EQ(replies[0], "收到，正在处理～");
  EXPECT_TRUE(text::starts_with(replies[1], "接口异常: sessionWebhook errcode 310000")) << replies[1];
  EXPECT_TRUE(log_.contains("[DingTalk] 回复异常"));
  // reply_sent marks the end of handling a message, not a successful delivery: it comes although
  // the webhook refused both texts.
  EXPECT_TRUE(wait_events("reply_sent", 1));
}

TEST_F(DingTalkChannelTest, RefusedOpenReportsErrorThenIdleWithTheText) {
  registry_ = ConnectionRegistry::create(DINGTALK_CHANNEL);
  auto runner = make_dingtalk_runner(options_);
  // Set up by hand because start() passes the right secret. The counter is kept the same way, so
  // the wait below and TearDown work as usual.
  registry_->set_runner([this, runner](RunnerContext ctx) {
    ++runners_;
    runner(std::move(ctx));
    --runners_;
  });
  registry_->start(kClientId, "wrong-secret", config());
  ASSERT_TRUE(wait_events("status", 2));
  // No stop was called: a refusal for good ends run() by itself, so the runner returns instead of
  // trying again.
  EXPECT_TRUE(test::poll_until([&] { return runners_ == 0; }));
  const auto statuses = events_of("status");
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1]["status"], "error");
  EXPECT_EQ(statuses[1]["errorMessage"], OPEN_FAILED_TEXT);
  // The "error" event is passing, while the registry settles at idle and keeps the text, so a
  // later status query still tells why the connection ended.
  const StatusReport r = registry_->status("agent-1");
  EXPECT_EQ(r.status, ChannelStatus::idle);
  EXPECT_EQ(r.error_message, OPEN_FAILED_TEXT);
  EXPECT_TRUE(log_.contains("[DingTalk] 事件循环异常"));
  EXPECT_EQ(dt_.accepted_connections(), 0u);
}

TEST_F(DingTalkChannelTest, TicketsOfUnusableOpenAnswersReachNoLogLineOrEvent) {
  // The first answer names an endpoint that is no address, the second has
  // none at all; the third, the fake's own, connects.
  dt_.push(FakeDingTalk::kOpen, DingTalkReply::json(Json::object({{"endpoint", "not a url"}, {"ticket", "SECRET-1"}})));
  dt_.push(FakeDingTalk::kOpen, DingTalkReply::json(Json::object({{"endpoint", ""}, {"ticket", "SECRET-2"}})));
  start();
  ASSERT_TRUE(dt_.wait_for_connections(1));
  EXPECT_EQ(dt_.count(FakeDingTalk::kOpen), 3u);
  EXPECT_TRUE(log_.contains("[DingTalk] stream connection to not a url?ticket= failed: "));
  EXPECT_TRUE(log_.contains("[DingTalk] open connection failed: the answer has no endpoint and ticket"));
  // These tickets do not contain "tok-", so TearDown's search would miss them.
  for (const auto& line : log_.lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
  for (const auto& ev : events()) EXPECT_EQ(json::dump_line(ev).find("SECRET"), std::string::npos);
}

TEST_F(DingTalkChannelTest, PingsAreEchoedWhileAnAnswerIsProduced) {
  // The answer takes a while: its second part comes 1.5 s after the first.
  chat_.push(ChatScript::sse({"first part"}).then("data: , second part\n\n", 1500ms));
  start_connected();
  // Pushed directly, because answer() would wait for the acknowledgement and the ping has to be
  // sent before that.
  const std::string cb = dt_.push_callback(FakeDingTalk::text_message(dt_, "conv-ping", "staff-1", "slow"));
  ASSERT_TRUE(dt_.wait_for(FakeDingTalk::kCardStreaming, 1, 20s));  // the answer is under way
  const std::string ping = dt_.ping();
  const auto ping_ack = dt_.wait_for_ack(ping, 20s);
  ASSERT_TRUE(ping_ack);
  // Holds because the second part is still to come, 1.5 s after the first. A ping that waited
  // behind the answer would find the callback acknowledged already.
  EXPECT_FALSE(dt_.ack_of(cb)) << "the callback is acknowledged only when its answer is complete";
  EXPECT_EQ((*ping_ack)["code"], 200);
  EXPECT_EQ(Json::parse((*ping_ack)["data"].get<std::string>()), Json::parse(R"({"opaque":")" + ping + R"("})"));
  ASSERT_TRUE(dt_.wait_for_ack(cb, 20s));
  const auto updates = bodies(FakeDingTalk::kCardUpdate);
  EXPECT_EQ(updates.back()["cardData"]["cardParamMap"]["msgContent"], "first part, second part");
}

TEST_F(DingTalkChannelTest, AnswersGoOneAtATimeInArrivalOrder) {
  // The pace makes every answer take time, so the three callbacks overlap and would finish out of
  // order if they were run side by side.
  chat_.set_default(ChatScript::sse({"a"}).pace(100ms));
  start_connected();
  std::vector<std::string> ids;
  for (const char* q : {"q1", "q2", "q3"})
    ids.push_back(dt_.push_callback(FakeDingTalk::text_message(dt_, "conv-o", "staff-1", q)));
  for (const auto& id : ids) ASSERT_TRUE(dt_.wait_for_ack(id, 20s));
  const auto asked = chat_.requests();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].param("prompt"), "q1");
  EXPECT_EQ(asked[1].param("prompt"), "q2");
  EXPECT_EQ(asked[2].param("prompt"), "q3");
  // Acks in arrival order.
  std::vector<std::string> acked;
  for (const auto& [conn, frame] : dt_.received()) {
    const std::string id = frame["headers"]["messageId"];
    // received() holds every frame the client sent, so it is filtered down to these callbacks
    // before the order is compared.
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) acked.push_back(id);
  }
  EXPECT_EQ(acked, ids);
}

// One answer at a time and a bounded queue: past it the busy reply at once
// (and an OK acknowledgement, so DingTalk does not send it again); a stop
// finishes the running card with what it has, adds the cut-off note, and
// tells the waiting one it was not answered.
TEST_F(DingTalkChannelTest, BusyRepliesAndAStopEndEveryCallbackWithAText) {
  AnswerScheduler::Options so;
  so.cutoff = 50ms;
  registry_->set_answer_scheduler(AnswerScheduler::create(so));
  // Room for one running and one waiting answer: q1 runs, q2 waits, and q3 is one too many and
  // gets the busy reply.
  options_.max_waiting_answers = 1;
  chat_.set_default(ChatScript::sse({"部分回答"}).then_stall());
  start_connected();
  dt_.push_callback(FakeDingTalk::text_message(dt_, "conv-r", "staff-1", "q1"));
  // q1 must be running before q2 is pushed. Were it still waiting, q2 would meet a full queue and
  // get the busy reply in place of q3.
  ASSERT_TRUE(dt_.wait_for(FakeDingTalk::kCardStreaming, 1, 20s));
  dt_.push_callback(FakeDingTalk::text_message(dt_, "conv-w", "staff-1", "q2"));
  const std::string busy = dt_.push_callback(FakeDingTalk::text_message(dt_, "conv-b", "staff-1", "q3"));
  auto ack = dt_.wait_for_ack(busy, 20s);
  ASSERT_TRUE(ack);
  EXPECT_EQ(Json::parse((*ack)["data"].get<std::string>())["response"], "OK");
  ASSERT_TRUE(dt_.wait_for_replies("conv-b", 1, 20s));
  EXPECT_EQ(dt_.replies("conv-b"), std::vector<std::string>{std::string(BUSY_REPLY)});
  ASSERT_TRUE(wait_events("error", 1));
  EXPECT_EQ(events_of("error")[0]["message"], busy_event_text("DingTalk", 1, 1));
  EXPECT_EQ(events_of("error")[0]["clientId"], kClientId);

  registry_->stop();
  ASSERT_TRUE(dt_.wait_for_replies("conv-w", 1, 20s));
  EXPECT_EQ(dt_.replies("conv-w"), std::vector<std::string>{std::string(NOT_ANSWERED_REPLY)});
  ASSERT_TRUE(dt_.wait_for_replies("conv-r", 1, 20s));
  // The card itself is finished with the partial text, and the note goes out separately as a text
  // through the webhook.
  EXPECT_EQ(dt_.replies("conv-r"), std::vector<std::string>{std::string(CUT_OFF_NOTE)});
  const auto updates = bodies(FakeDingTalk::kCardUpdate);
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back()["cardData"]["cardParamMap"]["flowStatus"], "3");
  EXPECT_EQ(updates.back()["cardData"]["cardParamMap"]["msgContent"], "部分回答");
  // One for each callback: cut off, never started and turned away as busy. The chat service still
  // saw just q1.
  EXPECT_TRUE(wait_events("reply_sent", 3));
  EXPECT_EQ(chat_.requests().size(), 1u);
}

TEST_F(DingTalkChannelTest, DisconnectNoticeOpensAReplacementAtOnceAndLosesNoMessage) {
  options_.backoff_base = 10s;  // a back-off would stall the test: none may happen
  options_.goaway_grace = 60s;  // the old socket goes when its answer is acknowledged, not at the grace's end
  chat_.set_default(ChatScript::sse({"fine"}));
  start_connected();
  // An answer under way on the old connection when the notice comes.
  chat_.push(ChatScript::sse({"slow"}).then("data: , done\n\n", 800ms));
  // The index names the connection to push on, counted from 0 in the order the fake accepted them.
  // After the notice, 1 is the replacement.
  const std::string on_old = dt_.push_callback(FakeDingTalk::text_message(dt_, "conv-d2", "staff-1", "old"), 0);
  ASSERT_TRUE(dt_.wait_for(FakeDingTalk::kCardStreaming, 1, 20s));
  const std::string notice = dt_.disconnect_notice(0);
  ASSERT_TRUE(dt_.wait_for_connections(2));
  ASSERT_TRUE(dt_.wait_for_ack(notice));
  const std::string on_new = dt_.push_callback(FakeDingTalk::text_message(dt_, "conv-d1", "staff-1", "new"), 1);
  ASSERT_TRUE(dt_.wait_for_ack(on_new, 20s));
  ASSERT_TRUE(dt_.wait_for_ack(on_old, 20s));
  EXPECT_EQ(chat_.requests().size(), 2u);
  for (const auto& [conn, frame] : dt_.received()) {
    if (frame["headers"]["messageId"] == on_old) {
      EXPECT_EQ(conn, 0u) << "acknowledged on the socket it came from";
    }
  }
  const auto used = dt_.tickets_used();
  ASSERT_EQ(used.size(), 2u);
  EXPECT_NE(used[0], used[1]);
  // Every ticket issued was also used: the replacement cost exactly one open call.
  EXPECT_EQ(dt_.tickets_issued(), used);
  // Its answer acknowledged, the old socket is closed by us.
  EXPECT_TRUE(test::poll_until([&] { return dt_.open_connections() == 1; }, 20s));
  // 1000 is the WebSocket code for a normal closure. One entry shows that the client closed the
  // old socket itself and left the new one alone.
  EXPECT_EQ(dt_.client_close_codes(), std::vector<int>{1000});
  EXPECT_TRUE(events_of("error").empty());
}

TEST_F(DingTalkChannelTest, NoticesOnYoungConnectionsBackOffInsteadOfLooping) {
  options_.backoff_base = 10s;
  options_.backoff_cap = 60s;
  options_.goaway_grace = 60s;
  // Without jitter the wait is exact. The base of 10 s is doubled for the second notice in a row
  // and stays under the cap of 60 s, hence the 20000 ms looked for in the log.
  options_.jitter = [] { return 0.0; };
  start_connected();
  ASSERT_TRUE(dt_.wait_for_ack(dt_.disconnect_notice(0)));
  ASSERT_TRUE(dt_.wait_for_connections(2));  // the first notice: a replacement at once
  // The replacement gets a notice too, long before it was up a minute.
  ASSERT_TRUE(dt_.wait_for_ack(dt_.disconnect_notice(1)));
  ASSERT_TRUE(test::poll_until([&] { return log_.contains("replacement in 20000 ms"); }, 20s));
  // Still two connections and two open calls: the second notice only scheduled a replacement. The
  // old socket does not wait for it, so for a while none is open.
  EXPECT_EQ(dt_.accepted_connections(), 2u);
  EXPECT_EQ(dt_.count(FakeDingTalk::kOpen), 2u);
  // Neither old socket had anything in flight: both are closed at once.
  EXPECT_TRUE(test::poll_until([&] { return dt_.open_connections() == 0; }, 20s))
      << dt_.open_connections() << " open, " << dt_.client_close_codes().size() << " closed by us";
  EXPECT_TRUE(events_of("error").empty());
}

TEST_F(DingTalkChannelTest, OpenCallsThatGoUnansweredAreRetriedWhileConnecting) {
  options_.api.timeout = 500ms;
  // A 503 is outside the 4xx range that can refuse for good, so the client must go on trying.
  dt_.push(FakeDingTalk::kOpen, DingTalkReply::raw("upstream unavailable", 503));
  DingTalkReply slow = DingTalkReply::raw("{}");
  slow.delay = 1500ms;  // past the call's time-out: no answer
  dt_.push(FakeDingTalk::kOpen, slow);
  // Not start_connected(), whose wait for two status events would already be satisfied by
  // "connecting" and the first retry.
  start();
  ASSERT_TRUE(dt_.wait_for_connections(1));
  ASSERT_TRUE(wait_events("status", 4));
  const auto statuses = events_of("status");
  ASSERT_EQ(statuses.size(), 4u);
  EXPECT_EQ(statuses[0]["status"], "connecting");
  const std::string retry(OPEN_RETRY_TEXT);
  EXPECT_EQ(statuses[1]["status"], "connecting");
  EXPECT_EQ(statuses[1]["errorMessage"], retry + ": HTTP 503: upstream unavailable");
  EXPECT_EQ(statuses[2]["status"], "connecting");
  EXPECT_TRUE(text::starts_with(statuses[2]["errorMessage"].get<std::string>(), retry + ": ")) << statuses[2];
  EXPECT_EQ(statuses[2]["errorMessage"].get<std::string>().find("HTTP"), std::string::npos) << "no answer at all";
  EXPECT_EQ(statuses[3]["status"], "connected");
  EXPECT_EQ(statuses[3]["errorMessage"], "");
  EXPECT_EQ(registry_->status("agent-1").status, ChannelStatus::connected);
  EXPECT_EQ(dt_.count(FakeDingTalk::kOpen), 3u);
  chat_.push(ChatScript::sse({"up"}));
  EXPECT_FALSE(answer("conv-up", "q").is_null());
  EXPECT_TRUE(events_of("error").empty());
}

// A close frame ends the WebSocket in an orderly way, while a cut connection surfaces as a read
// error. Both must lead to the same recovery.
struct LossCase {
  const char* name;
  bool drop;  // cut the TCP connection; else a close frame
};

TEST_F(DingTalkChannelTest, LostConnectionsAreOpenedAgainWithAFreshTicket) {
  start_connected();
  const std::vector<LossCase> cases = {{"close frame", false}, {"connection cut", true}};
  std::size_t accepted = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.drop) dt_.drop_connection();
    else dt_.close_connection();
    ASSERT_TRUE(dt_.wait_for_connections(++accepted));
  }
  const auto used = dt_.tickets_used();
  ASSERT_EQ(used.size(), 3u);
  // A set drops duplicates, so three entries mean that no ticket was used twice. Tickets are
  // one-time, so each new connection needs its own open call.
  EXPECT_EQ(std::set<std::string>(used.begin(), used.end()).size(), 3u);
  // Still answering on the newest connection.
  chat_.push(ChatScript::sse({"back"}));
  EXPECT_FALSE(answer("conv-l", "q").is_null());
  EXPECT_EQ(registry_->status("").status, ChannelStatus::connected);
  // While each was opened again, the status said so, although the open
  // calls kept working.
  ASSERT_TRUE(wait_events("status", 6));
  const auto statuses = events_of("status");
  ASSERT_EQ(statuses.size(), 6u);
  // The events run connecting, connected, then a pair per loss: 2 and 3 for the close frame, 4 and
  // 5 for the cut. The even ones carry the reason, and the "connected" after each clears it.
  for (std::size_t i : {2u, 4u}) {
    EXPECT_EQ(statuses[i]["status"], "connecting") << statuses[i];
    EXPECT_TRUE(text::starts_with(statuses[i]["errorMessage"].get<std::string>(),
                                  std::string(STREAM_LOST_TEXT) + ": "))
        << statuses[i];
    EXPECT_EQ(statuses[i + 1]["status"], "connected") << statuses[i + 1];
    EXPECT_EQ(statuses[i + 1]["errorMessage"], "");
  }
}

struct UnopenableCase {
  const char* name;
  test::LoopbackWsServer::AcceptMode mode;  // never_answer: a proxy or firewall that swallows it
  bool refuse;                              // nothing listens on the port
};

TEST_F(DingTalkChannelTest, AStreamThatCannotBeOpenedShowsConnectingWithTheReasonUntilItOpens) {
  // Bounds the case where the upgrade is never answered; the refused connection fails without it.
  options_.ws_open_timeout = 300ms;
  const UnopenableCase cases[] = {
      {"upgrade never answered", test::LoopbackWsServer::AcceptMode::never_answer, false},
      {"connection refused", test::LoopbackWsServer::AcceptMode::normal, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string endpoint;
    // Optional so that the server can be destroyed within the case. It is started even for the
    // refused case, because that is how a port with nothing listening on it is found; the address
    // is taken before the reset.
    std::optional<test::LoopbackWsServer> sink;
    sink.emplace();
    sink->set_accept_mode(c.mode);
    endpoint = sink->url() + "/connect";
    if (c.refuse) sink.reset();  // its port is free again: connections are refused
    // The first open call hands out the endpoint that cannot be opened; the
    // next ones the fake's own.
    dt_.push(FakeDingTalk::kOpen, DingTalkReply::json(Json::object({{"endpoint", endpoint}, {"ticket", "tk-1"}})));
    start();
    ASSERT_TRUE(dt_.wait_for_connections(1));
    // The ticket alone already reports "connected", so the failed WebSocket has to take that back
    // with the retry text, and the second attempt sets it again.
    ASSERT_TRUE(wait_events("status", 4));
    const auto statuses = events_of("status");
    ASSERT_EQ(statuses.size(), 4u);
    EXPECT_EQ(statuses[0]["status"], "connecting");
    EXPECT_EQ(statuses[1]["status"], "connected") << "the open call answered";
    EXPECT_EQ(statuses[2]["status"], "connecting");
    const std::string why = statuses[2]["errorMessage"];
    EXPECT_TRUE(text::starts_with(why, std::string(STREAM_RETRY_TEXT) + ": ")) << why;
    EXPECT_EQ(why.find("tk-1"), std::string::npos) << why;
    EXPECT_EQ(statuses[3]["status"], "connected");
    EXPECT_EQ(registry_->status("agent-1").status, ChannelStatus::connected);
    if (!c.refuse) {
      // Shows that the client did get a TCP connection, so the failure was the unanswered upgrade
      // and not a refused port.
      EXPECT_GE(sink->tcp_accepts(), 1);
    }

    // The cases share one fixture, so the first runner must be gone before the next starts, or its
    // late events would mix with the new ones.
    registry_->stop();
    ASSERT_TRUE(test::poll_until([&] { return runners_ == 0; }, 30s));
    ASSERT_TRUE(test::poll_until([&] { return dt_.open_connections() == 0; }, 20s));
    // Empties both the registry's pending events and the history, so the next case counts its
    // statuses from 0. The registry is called directly because events() takes mu_ itself and would
    // deadlock here.
    std::lock_guard g(mu_);
    registry_->events();
    events_.clear();
  }
}

TEST_F(DingTalkChannelTest, AfterTheMachineSleptTheStreamIsReplacedAtOnce) {
  // A connection that went dead during a sleep says nothing: only the dead
  // limit (here far beyond the test) would find it. A clock jump replaces it
  // now, while the old one may still carry answers.
  options_.backoff_base = 10s;
  start_connected();
  const auto statuses_before = events_of("status").size();
  // Stands in for the system clock jumping ten minutes, as after a sleep. The watcher is shared by
  // the whole process and reaches the client through its subscription, which leads to renew().
  clock_jump::Watcher::instance().fire(std::chrono::minutes(10));
  ASSERT_TRUE(dt_.wait_for_connections(2));
  // Nothing was in flight on the old connection, so it closes without waiting. Had the replacement
  // gone through the back-off, its base of 10 s would have applied first.
  EXPECT_TRUE(test::poll_until([&] { return dt_.open_connections() == 1; }, 20s));
  EXPECT_EQ(dt_.client_close_codes(), std::vector<int>{1000});
  chat_.push(ChatScript::sse({"awake"}));
  const std::string id = dt_.push_callback(FakeDingTalk::text_message(dt_, "conv-w", "staff-1", "q"), 1);
  EXPECT_TRUE(dt_.wait_for_ack(id, 20s));
  // The bot went on being reachable: no status change, no error.
  EXPECT_EQ(events_of("status").size(), statuses_before);
  EXPECT_TRUE(events_of("error").empty());
  EXPECT_EQ(registry_->status("").status, ChannelStatus::connected);
}

TEST_F(DingTalkChannelTest, SilentConnectionIsDroppedAtTheDeadLimitAndReopened) {
  // The test sends no frame after connecting, so the second connection can only come from the
  // client giving up on the silent first one.
  options_.dead_after = 300ms;
  start_connected();
  ASSERT_TRUE(dt_.wait_for_connections(2));
  EXPECT_TRUE(log_.contains("no frame for 300 ms"));
}

TEST_F(DingTalkChannelTest, AccessTokenIsCachedAndFetchedAgainWhenRefused) {
  chat_.set_default(ChatScript::sse({"t"}));
  start_connected();
  ASSERT_FALSE(answer("conv-t", "one").is_null());
  ASSERT_FALSE(answer("conv-t", "two").is_null());
  EXPECT_EQ(dt_.count(FakeDingTalk::kToken), 1u);
  dt_.revoke_tokens();
  ASSERT_FALSE(answer("conv-t", "three").is_null());
  EXPECT_EQ(dt_.count(FakeDingTalk::kToken), 2u);
  // The refused create was sent again with the new token; the card went on.
  const auto creates = dt_.requests(FakeDingTalk::kCardCreate);
  // Four creates for three answers: "one", "two", "three" refused with the old token, and "three"
  // again with the new one. Indexes 2 and 3 are that pair.
  ASSERT_EQ(creates.size(), 4u);
  EXPECT_EQ(creates[2].header("x-acs-dingtalk-access-token"), "tok-1");
  EXPECT_EQ(creates[3].header("x-acs-dingtalk-access-token"), "tok-2");
  // The refusal was cured within the call, so the answer did not fall back to plain text.
  EXPECT_TRUE(dt_.replies("conv-t").empty());
  const auto token_body = dt_.requests(FakeDingTalk::kToken)[0].json();
  EXPECT_EQ(token_body["appKey"], kClientId);
}

TEST_F(DingTalkChannelTest, RestartStopsTheOldLoopSilently) {
  start_connected();
  start();  // same client id
  ASSERT_TRUE(dt_.wait_for_connections(2));
  // Both conditions are needed: the old socket has closed and the old runner has returned. Either
  // alone could hold while the old loop is still winding down.
  EXPECT_TRUE(test::poll_until([&] { return dt_.open_connections() == 1 && runners_ == 1; }));
  ASSERT_TRUE(test::poll_until([&] { return registry_->status("").status == ChannelStatus::connected; }));
  EXPECT_TRUE(events_of("error").empty());
  for (const auto& ev : events_of("status")) EXPECT_NE(ev["status"], "error") << ev;
  const auto entries = registry_->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].status, ChannelStatus::connected);
  EXPECT_EQ(entries[0].error_message, "");
  chat_.push(ChatScript::sse({"new loop"}));
  EXPECT_FALSE(answer("conv-rs", "q").is_null());
}

// DingTalk's duplicates: the same callback (same msgId, a new frame) on the
// same connection and after the channel started again on the same data
// directory is acknowledged with "OK" each time and answered once.
TEST_F(DingTalkChannelTest, ACallbackDeliveredAgainIsAcknowledgedButAnsweredOnce) {
  test::TempDir dir;
  const auto journal = dir / "dingtalk_handled.log";
  registry_->set_handled_store(std::make_shared<HandledStore>(journal));
  chat_.push(ChatScript::sse({"only once"}));
  start_connected();
  // One message object is pushed three times, so its msgId stays the same while the fake gives
  // each push a new frame id.
  const Json message = FakeDingTalk::text_message(dt_, "conv-dup", "staff-1", "hi");
  auto deliver = [&] {
    const auto ack = dt_.wait_for_ack(dt_.push_callback(message), 20s);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ((*ack)["code"], 200);
    EXPECT_EQ(Json::parse((*ack)["data"].get<std::string>())["response"], "OK");
  };
  deliver();
  deliver();

  registry_->stop();
  ASSERT_TRUE(test::poll_until([&] { return runners_ == 0 && dt_.open_connections() == 0; }));
  // A new store object on the same journal has nothing in memory from the first one, so what it
  // knows of the message must come from the file. It is set before start(), when the old runner is
  // gone.
  registry_->set_handled_store(std::make_shared<HandledStore>(journal));  // as after a restart
  start();
  ASSERT_TRUE(dt_.wait_for_connections(2));
  // An answered ping shows that the WebSocket is open on both sides, so the delivery below goes
  // out on the new connection.
  ASSERT_TRUE(dt_.wait_for_ack(dt_.ping(), 20s));
  deliver();

  EXPECT_EQ(bodies(FakeDingTalk::kCardCreate).size(), 1u);
  EXPECT_EQ(chat_.requests().size(), 1u);
  EXPECT_EQ(events_of("message").size(), 1u);
  EXPECT_EQ(events_of("reply_sent").size(), 1u);
  std::size_t skipped = 0;
  for (const auto& ev : events_of("debug")) {
    if (ev["message"] != DUPLICATE_SKIPPED_TEXT) continue;
    ++skipped;
    EXPECT_EQ(ev["messageId"], message["msgId"]);
    EXPECT_EQ(ev["clientId"], kClientId);
  }
  // Three deliveries less the one answered. The last skip is the one that proves the journal was
  // read back.
  EXPECT_EQ(skipped, 2u);
}

// A duplicate may also come as a new frame with the same frame messageId and
// a msgId not seen before; it is acknowledged and not answered. Frame ids and
// msgIds are kept apart: a msgId equal to an earlier frame's id is new.
TEST_F(DingTalkChannelTest, AFrameIdTakenOnBeforeIsSkippedAndIsNotMistakenForAMsgId) {
  registry_->set_handled_store(std::make_shared<HandledStore>(std::filesystem::path()));
  start_connected();
  // A callback frame like the fake's own, with the given frame id and msgId.
  auto push = [&](const std::string& frame_id, const std::string& msg_id, std::string_view text) {
    Json data = FakeDingTalk::text_message(dt_, "conv-frame", "staff-1", text);
    data["msgId"] = msg_id;
    Json frame = Json::object();
    frame["specVersion"] = "1.0";
    frame["type"] = "CALLBACK";
    frame["headers"] = Json::object({{"messageId", frame_id},
                                     {"topic", "/v1.0/im/bot/messages/get"},
                                     {"contentType", "application/json"}});
    frame["data"] = json::dump_compact(data);
    dt_.push_raw(json::dump_compact(frame));
  };
  // Counts acknowledgements per frame id. The steps reuse "frame-a", so waiting for any
  // acknowledgement of it would be satisfied by the first and not wait for the second.
  auto acks_of = [&](const std::string& frame_id) {
    std::size_t n = 0;
    for (const auto& [conn, frame] : dt_.received()) {
      const Json* h = json::find(frame, "headers");
      if (h != nullptr && json::text_of_value(json::find(*h, "messageId")) == frame_id) ++n;
    }
    return n;
  };
  // Two scripts for three pushes: one of the three is not meant to reach the chat service, which
  // the request count below confirms.
  chat_.push(ChatScript::sse({"first"}));
  chat_.push(ChatScript::sse({"second"}));
  struct Step {
    std::string frame_id, msg_id;
    std::size_t acks_after;
  };
  const std::vector<Step> steps = {
      {"frame-a", "msg-1", 1},  // new: answered
      {"frame-a", "msg-2", 2},  // the frame again with a new msgId: skipped
      {"frame-b", "frame-a", 1},  // a msgId spelled like the earlier frame id: answered
  };
  for (const auto& step : steps) {
    push(step.frame_id, step.msg_id, "q " + step.msg_id);
    // Waiting for the exact count finishes each step before the next is pushed, so a skip is
    // decided against ids that were already recorded.
    ASSERT_TRUE(test::poll_until([&] { return acks_of(step.frame_id) == step.acks_after; }, 20s)) << step.msg_id;
  }
  for (const auto& [conn, frame] : dt_.received()) {
    if (frame["headers"].value("messageId", "").rfind("frame-", 0) != 0) continue;
    EXPECT_EQ(frame["code"], 200);
    EXPECT_EQ(Json::parse(frame["data"].get<std::string>())["response"], "OK");
  }
  ASSERT_TRUE(wait_events("reply_sent", 2));
  EXPECT_EQ(chat_.requests().size(), 2u);
  EXPECT_EQ(events_of("message").size(), 2u);
  EXPECT_EQ(events_of("reply_sent").size(), 2u);
  std::size_t skipped = 0;
  for (const auto& ev : events_of("debug")) {
    if (ev["message"] != DUPLICATE_SKIPPED_TEXT) continue;
    ++skipped;
    EXPECT_EQ(ev["clientId"], kClientId);
  }
  // Just the second step. The third shares its msgId with an earlier frame id and still had to be
  // answered, which shows that the two kinds of id are looked up separately.
  EXPECT_EQ(skipped, 1u);
}

TEST_F(DingTalkChannelTest, StopEndsTheConnectionAndAnUnknownIdStillEmitsIdle) {
  start_connected();
  // "connected" comes with the ticket, before the WebSocket is open on our
  // side; a stop before that cancels the opening instead of closing.
  ASSERT_TRUE(dt_.wait_for_ack(dt_.ping(), 20s));
  // An id with no connection leaves the running one in place, but still emits the idle status
  // checked as statuses[2] below.
  registry_->stop(std::string_view("someone-else"));
  EXPECT_EQ(registry_->entries().size(), 1u);
  registry_->stop(std::string_view(kClientId));
  EXPECT_TRUE(test::poll_until([&] { return runners_ == 0 && dt_.open_connections() == 0; }));
  // An orderly goodbye: the stream connection ends with our close frame.
  EXPECT_TRUE(test::poll_until([&] { return !dt_.client_close_codes().empty(); }));
  EXPECT_EQ(dt_.client_close_codes(), std::vector<int>{1000});
  const auto statuses = events_of("status");
  ASSERT_GE(statuses.size(), 4u);
  // After "connecting" and "connected", index 2 belongs to the unknown id. The whole object is
  // compared, so the event must name no client; index 3 is the real connection's stop.
  EXPECT_EQ(statuses[2], Json::parse(R"({"type":"status","status":"idle","channel":"dingtalk"})"));
  EXPECT_EQ(statuses[3]["status"], "idle");
  EXPECT_TRUE(registry_->entries().empty());
  EXPECT_TRUE(events_of("error").empty());
}

}  // namespace
}  // namespace ovra::channels::dingtalk
