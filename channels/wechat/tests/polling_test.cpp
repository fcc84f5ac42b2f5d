/*
 * Runs the WeChat polling loop and its answering of messages against fake HTTP services, and
 * checks what went over the wire, which events came out and where the loop paused. A test scripts
 * replies on the fakes, adjusts the options, starts the registry, waits for an event or a request
 * count and then compares. The loop and the answers work on other threads, so a test waits for a
 * sign that the step is over before it looks. The last two tests need no loop: they call the
 * sending function and its retry rule directly.
 */
#include "channels/wechat/wechat.hpp"

#include "channels/handled_store.hpp"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>

#include "common/http.hpp"
#include "common/text.hpp"
#include "tests/fake_chat/fake_chat.hpp"
#include "common/clock_jump.hpp"
#include "tests/fake_ilink/fake_ilink.hpp"
#include "tests/support/support.hpp"

namespace ovra::channels::wechat {
namespace {

using namespace std::chrono_literals;
using test::ChatScript;
using test::FakeChatService;
using test::FakeIlinkService;
using test::IlinkReply;

// Serves as the connection's id, as the bearer token of the requests and as the text that TearDown
// searches for in console lines, log lines and event fields.
constexpr const char* kToken = "bot-token-7f3a9c";

// One WeChat channel registry whose runner is the polling loop, pointed at a
// fake iLink service and a fake chat service. Pauses are recorded and last a
// few milliseconds; the poll clock stands still, so every answer counts as
// one that came at once; every event is kept for the checks.
class WeChatPollingTest : public ::testing::Test {
 protected:
  // Fills the options before a test body runs. make_wechat_runner takes them by value, so a test
  // that wants other values must set them before it calls start(); a later change does not reach a
  // loop that is already running.
  void SetUp() override {
    options_.poll_timeout = 5s;
    options_.send_timeout = 5s;
    // Takes the place of the real wait in the loop's pauses. It notes the length that was asked
    // for, then waits only 5 ms on the stop signal, so a pause of an hour costs the test nothing
    // and a stop still ends it.
    options_.sleep = [this](std::chrono::milliseconds d, const StopSignal& stop) {
      {
        std::lock_guard g(mu_);
        // The number of polls so far tells where a pause fell: {1s, 2} is a pause of one second
        // after the second getupdates and before the third.
        pauses_.push_back({d, ilink_.count(FakeIlinkService::kGetUpdates)});
      }
      // Outside the lock, so that the test thread can read the pauses while the loop waits.
      stop.wait_for(5ms);
    };
    // With a clock that stands still, the time a poll took is always 0, below error_pause. Whether
    // the loop pauses then depends on the answer alone, not on how fast the machine is.
    options_.now = [] { return std::chrono::steady_clock::time_point{}; };
    options_.console = [this](const std::string& line) {
      std::lock_guard g(mu_);
      console_.push_back(line);
    };
    registry_ = ConnectionRegistry::create(WECHAT_CHANNEL);
    // Keeps a poll without a scripted answer open for a moment, so that an idle loop does not
    // flood the fake with requests.
    ilink_.set_hold(50ms);
  }

  // The order matters: the stop comes first so that no new poll starts, then held polls are let
  // go, then the runner and the answers are waited for. The search for the token comes last, when
  // no further event or line can appear, and so covers everything the test produced.
  void TearDown() override {
    registry_->stop();
    ilink_.set_hold(50ms);
    ilink_.release_held();
    // The runner and the workers use this fixture's callbacks.
    EXPECT_TRUE(test::poll_until([&] { return runners_ == 0; }, 20s));
    EXPECT_TRUE(test::poll_until([&] { return workers_done(); }, 20s));
    collect();
    for (const auto& ev : events_) {
      for (const auto& [key, value] : ev.items()) {
        // This field names the connection and holds the token on purpose; in other fields it must
        // not show up.
        if (key == "botToken") continue;
        EXPECT_EQ(json::dump_line(value).find(kToken), std::string::npos) << json::dump_line(ev);
      }
    }
    for (const auto& line : log_.lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    for (const auto& line : console()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  }

  // Wraps the real runner to count the loops that are running, which lets a test wait for the end
  // of a loop after a stop. The count goes down only after the runner has returned, and so after
  // its last use of the fixture's callbacks.
  void start(chat::ChatConfigPtr config) {
    auto runner = make_wechat_runner(options_);
    registry_->set_runner([this, runner](RunnerContext ctx) {
      ++runners_;
      runner(std::move(ctx));
      --runners_;
    });
    // The base URL gets a slash at its end, so the tests that start here also cover the joining of
    // such a URL with the endpoint paths.
    registry_->start(kToken, "", std::move(config), ilink_.base_url() + "/");
  }
  void start() { start(chat::make_chat_config(chat_.base_url(), "1", "agent-1", "login-token-secret")); }

  // Every message handed out must have finished ("reply_sent").
  bool workers_done() {
    // The two counts match because an accepted message gives one "message" event and later one
    // "reply_sent", from the answer or from its refusal. A skipped duplicate gives neither, and a
    // failure in the console callback comes before both.
    collect();
    std::size_t sent = 0, received = 0;
    for (const auto& ev : events_) {
      if (ev["type"] == "reply_sent") ++sent;
      if (ev["type"] == "message") ++received;
    }
    return sent == received;
  }

  // Moves new events to the end of events_, which thereby holds the whole history in order. This
  // relies on the registry handing out an event once; otherwise the counts would grow with each
  // look.
  void collect() {
    std::lock_guard g(mu_);
    for (auto& ev : registry_->events()) events_.push_back(std::move(ev));
  }
  std::vector<Json> events() {
    collect();
    std::lock_guard g(mu_);
    return events_;
  }
  std::vector<Json> events_of(std::string_view type) {
    std::vector<Json> out;
    for (auto& ev : events())
      if (ev["type"] == type) out.push_back(ev);
    return out;
  }
  std::size_t count_of(std::string_view type) { return events_of(type).size(); }
  // Waits for at least n events since the fixture was made, not since the last call. A test with
  // several rounds must therefore raise n from round to round, and one that needs an exact number
  // must check it afterwards.
  bool wait_events(std::string_view type, std::size_t n) {
    return test::poll_until([&] { return count_of(type) >= n; }, 20s);
  }
  std::vector<std::string> console() {
    std::lock_guard g(mu_);
    return console_;
  }
  std::vector<std::pair<std::chrono::milliseconds, std::size_t>> pauses() {
    std::lock_guard g(mu_);
    return pauses_;
  }
  // Lists the texts of the requests that reached the fake, in their order of arrival, whether or
  // not the fake then answered them. A text that was sent twice would appear twice.
  std::vector<std::string> sent_texts() {
    std::vector<std::string> out;
    for (const auto& r : ilink_.requests(FakeIlinkService::kSendMessage))
      out.push_back(r.json()["msg"]["item_list"][0]["text_item"]["text"].get<std::string>());
    return out;
  }
  // Entry k is the cursor that poll k sent, counted from 0, so the effect of the first answer
  // shows in cursors()[1].
  std::vector<std::string> cursors() {
    std::vector<std::string> out;
    for (const auto& r : ilink_.requests(FakeIlinkService::kGetUpdates))
      out.push_back(r.json()["get_updates_buf"].get<std::string>());
    return out;
  }

  FakeIlinkService ilink_;
  FakeChatService chat_;
  test::LogCapture log_;
  WeChatOptions options_;
  std::shared_ptr<ConnectionRegistry> registry_;
  // Raised and lowered on the runner's thread and read on the test's, hence atomic.
  std::atomic<int> runners_{0};

  // Guards the lists below, which the loop's callbacks fill from its own thread. Members are
  // destroyed in reverse order, so these go before registry_ does; a loop still running then would
  // write into dead objects, which is why TearDown waits.
  std::mutex mu_;
  std::vector<Json> events_;
  std::vector<std::string> console_;
  std::vector<std::pair<std::chrono::milliseconds, std::size_t>> pauses_;  // length, getupdates so far
};

Json msg(std::string_view from, std::string_view ctx, std::string_view text) {
  return FakeIlinkService::text_message(from, ctx, text);
}

TEST_F(WeChatPollingTest, AnswersATextWithTheStrippedAgentReply) {
  chat_.push(ChatScript::sse({"**Hello** `there`"}));
  // The spaces around the text show where trimming applies: the prompt and the event's content
  // lose them, the raw message keeps them.
  ilink_.push_updates(Json::array({msg("u1@im.wechat", "ctx-1", " 你好 ")}), "c1");
  start();
  // "reply_sent" is the last thing an answer emits, after its sends, so from here on the requests
  // to both fakes are complete.
  ASSERT_TRUE(wait_events("reply_sent", 1));

  ASSERT_EQ(chat_.request_count(), 1u);
  EXPECT_EQ(chat_.requests()[0].param("prompt"), "你好");
  EXPECT_EQ(chat_.requests()[0].param("agent_id"), "agent-1");

  const auto sends = ilink_.requests(FakeIlinkService::kSendMessage);
  ASSERT_EQ(sends.size(), 1u);
  const Json body = sends[0].json();
  const Json& m = body["msg"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.items()) keys.push_back(k);
  // Compares the order of the fields as well as their names: Json keeps the order in which
  // _send_text_message added them.
  EXPECT_EQ(keys, (std::vector<std::string>{"from_user_id", "to_user_id", "client_id", "message_type",
                                             "message_state", "context_token", "item_list"}));
  EXPECT_EQ(m["from_user_id"], "");
  EXPECT_EQ(m["to_user_id"], "u1@im.wechat");
  EXPECT_EQ(m["message_type"], 2);
  EXPECT_EQ(m["message_state"], 2);
  EXPECT_EQ(m["context_token"], "ctx-1");
  EXPECT_EQ(json::dump_compact(m["item_list"]), R"([{"type":1,"text_item":{"text":"Hello there"}}])");
  EXPECT_EQ(json::dump_compact(body["base_info"]), R"({"channel_version":"1.0.3"})");
  EXPECT_EQ(sends[0].header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(sends[0].header("AuthorizationType"), "ilink_bot_token");

  // Status "connected" first, then the message event, then the end marker.
  const auto evs = events();
  ASSERT_GE(evs.size(), 4u);
  // The "idle" comes from the stop step with which start() begins, before there is any connection.
  EXPECT_EQ(json::dump_compact(evs[0]), R"({"type":"status","status":"idle","channel":"wechat"})");
  EXPECT_EQ(evs[1]["status"], "connecting");
  EXPECT_EQ(json::dump_compact(evs[2]),
            std::string(R"({"type":"status","status":"connected","errorMessage":"","botToken":")") + kToken +
                R"(","channel":"wechat"})");
  const auto messages = events_of("message");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["content"], "你好");
  EXPECT_EQ(messages[0]["botToken"], kToken);
  // The message is far below the 2,000 characters at which raw is cut, so it comes through whole.
  EXPECT_EQ(messages[0]["raw"], json::dump_line(msg("u1@im.wechat", "ctx-1", " 你好 ")));
  EXPECT_EQ(json::dump_compact(events_of("reply_sent")[0]),
            std::string(R"({"type":"reply_sent","botToken":")") + kToken + R"(","channel":"wechat"})");
  EXPECT_EQ(count_of("error"), 0u);

  const auto lines = console();
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 can match only at the very start, so a result of 0 means that the line
  // begins with this text. The same idiom serves as the prefix check further down.
  EXPECT_EQ(lines[0].rfind("[WeChat][INBOUND] from_user_id=u1@im.wechat context_token=ctx-1 text='你好' raw={", 0), 0u)
      << lines[0];
  EXPECT_EQ(registry_->status("agent-1").status, ChannelStatus::connected);
}

TEST_F(WeChatPollingTest, ABotTokenPastedByTheUserStaysOutOfConsoleAndEvents) {
  chat_.push(ChatScript::sse({"ok"}));
  const std::string text = std::string("my token is ") + kToken;
  ilink_.push_updates(Json::array({msg("u", "c", text)}));
  start();
  ASSERT_TRUE(wait_events("reply_sent", 1));
  // The agent still gets what the user wrote; TearDown checks every console
  // line and event field for the token.
  EXPECT_EQ(chat_.requests().at(0).param("prompt"), text);
  const auto messages = events_of("message");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["content"], "my token is ***");
  // poll_once replaces the token before it cuts raw to length. The other way round, a cut through
  // the middle of a token could leave its first part in the event.
  EXPECT_NE(messages[0]["raw"].get<std::string>().find("my token is ***"), std::string::npos);
  EXPECT_NE(console().at(0).find("text='my token is ***'"), std::string::npos) << console().at(0);
}

// The first answer's " c1 " is trimmed to "c1". The next three bring an empty value, no field at
// all and only blanks, and none of them may replace it. So the six polls send "", c1 four times,
// then c2.
TEST_F(WeChatPollingTest, CursorStartsEmptyAndFollowsNonEmptyValues) {
  ilink_.push_updates(Json::array(), " c1 ");
  ilink_.push_updates(Json::array(), "");
  ilink_.push(FakeIlinkService::kGetUpdates, IlinkReply::json(Json::object({{"ret", 0}})));
  ilink_.push_updates(Json::array(), "   ");
  ilink_.push_updates(Json::array(), "c2");
  start();
  // The cursor of the fifth answer shows only in the sixth request.
  ASSERT_TRUE(ilink_.wait_for(FakeIlinkService::kGetUpdates, 6));
  const auto c = cursors();
  // The loop goes on polling meanwhile, so there may be more than six; only the first six are
  // fixed by the script.
  EXPECT_EQ(std::vector<std::string>(c.begin(), c.begin() + 6),
            (std::vector<std::string>{"", "c1", "c1", "c1", "c1", "c2"}));
  // These answers came at once too, but each is a getupdates answer with ret 0, and such a one is
  // followed by the next poll without a pause.
  EXPECT_TRUE(pauses().empty());
  EXPECT_EQ(count_of("error") + count_of("debug"), 0u);

  // Every request names the channel version and a fresh UIN.
  std::set<std::string> uins;
  // One snapshot for both the loop and the count: a second call could return more requests, and
  // the sizes would no longer compare.
  const auto reqs = ilink_.requests(FakeIlinkService::kGetUpdates);
  for (const auto& r : reqs) {
    EXPECT_EQ(json::dump_compact(r.json()["base_info"]), R"({"channel_version":"1.0.3"})");
    uins.insert(r.header("X-WECHAT-UIN"));
  }
  EXPECT_EQ(uins.size(), reqs.size());
}

TEST_F(WeChatPollingTest, NonZeroRetIsReportedAndItsMessagesStillAnswered) {
  chat_.set_default(ChatScript::sse({"ok"}));
  Json answer = Json::object();
  answer["ret"] = -1;
  answer["errmsg"] = "喂";
  answer["msgs"] = Json::array({msg("a", "ca", "one"), msg("b", "cb", "two")});
  // The new cursor is taken over although ret is not 0; otherwise the next poll would ask from the
  // old position again.
  answer["get_updates_buf"] = "c9";
  ilink_.push(FakeIlinkService::kGetUpdates, IlinkReply::json(answer));
  start();
  ASSERT_TRUE(wait_events("reply_sent", 2));
  const auto debug = events_of("debug");
  ASSERT_EQ(debug.size(), 1u);
  // The answer is quoted in the event up to 300 characters, the limit poll_once sets for quoted
  // answers.
  EXPECT_EQ(debug[0]["message"], "微信 getupdates ret!=0: " + text::prefix(json::dump_line(answer), 300));
  EXPECT_EQ(ilink_.count(FakeIlinkService::kSendMessage), 2u);
  ASSERT_TRUE(ilink_.wait_for(FakeIlinkService::kGetUpdates, 2));
  EXPECT_EQ(cursors()[1], "c9");
  // It came at once: the loop pauses after handing the messages out.
  const auto p = pauses();
  ASSERT_EQ(p.size(), 1u);
  // One poll at the time of the pause, so it lies between the first and the second.
  EXPECT_EQ(p[0].second, 1u);
}

TEST_F(WeChatPollingTest, ALongAnswerGoesOutAsSeveralTextsInOrder) {
  std::string answer;
  // Ten lines of 64 and seventy of 65 characters make 5,190 without what separates them: more than
  // two pieces of 2,000 can hold, and within the room of three.
  for (int i = 0; i < 80; ++i) answer += "第" + std::to_string(i) + "行 " + std::string(60, 'x') + "\\x0A";
  chat_.push(ChatScript::sse({answer}));
  ilink_.push_updates(Json::array({msg("u1@im.wechat", "ctx-1", "long")}), "c1");
  start();
  ASSERT_TRUE(wait_events("reply_sent", 1));
  const auto texts = sent_texts();
  ASSERT_EQ(texts.size(), 3u);
  std::string joined;
  for (const auto& t : texts) {
    // Counts characters, as the limit does. A byte count would be higher, since each 第 and 行 takes
    // three bytes in UTF-8.
    EXPECT_LE(text::length(t), 2000u);
    // The added line end keeps the last line of one piece from running into the first line of the
    // next.
    joined += t + "\n";
  }
  for (int i = 0; i < 80; ++i) EXPECT_NE(joined.find("第" + std::to_string(i) + "行 "), std::string::npos) << i;
  EXPECT_LT(joined.find("第0行"), joined.find("第79行"));
}

TEST_F(WeChatPollingTest, AnExpiredLoginSetsErrorAndPollsOnlyAfterTheLongPause) {
  // An odd length that no other pause uses, so that it cannot be mistaken for the ordinary pause
  // after a failure.
  options_.session_expired_pause = 7777ms;
  Json expired = Json::object({{"ret", -14}, {"errmsg", "session timeout"}});
  ilink_.push(FakeIlinkService::kGetUpdates, IlinkReply::json(expired));
  // Here the code stands in errcode and ret is absent. An absent ret counts as 0, so the loop has
  // to look for the expired login before it judges ret, or this answer would pass as a success.
  ilink_.push(FakeIlinkService::kGetUpdates, IlinkReply::json(Json::object({{"errcode", -14}})));
  ilink_.push_updates(Json::array(), "c1");
  start();
  ASSERT_TRUE(wait_events("error", 2));
  for (const auto& e : events_of("error")) EXPECT_EQ(e["message"], "微信登录已过期，请重新扫码登录");
  const auto p = pauses();
  ASSERT_GE(p.size(), 2u);
  // One long pause after each refused poll, and no ordinary one on top: poll_once waits by itself
  // and then reports that no further pause is needed.
  EXPECT_EQ(p[0], std::make_pair(std::chrono::milliseconds(7777), std::size_t{1}));
  EXPECT_EQ(p[1], std::make_pair(std::chrono::milliseconds(7777), std::size_t{2}));
  // A poll that is taken again brings the bot back.
  ASSERT_TRUE(test::poll_until([&] { return registry_->status("agent-1").status == ChannelStatus::connected; }));
  // By now the connection is back to "connected", so the error state in between can be found only
  // in the events.
  bool saw_error_status = false;
  for (const auto& e : events_of("status")) saw_error_status |= e["status"] == "error";
  EXPECT_TRUE(saw_error_status);
}

TEST_F(WeChatPollingTest, HttpErrorIsReportedPausesAndKeepsTheCursor) {
  ilink_.push_updates(Json::array(), "c1");
  // 400 characters, so that the cut of the quoted body at 300 shows in the event.
  ilink_.push(FakeIlinkService::kGetUpdates, IlinkReply::error(500, std::string(400, 'x')));
  start();
  // The pause comes before the third request, so once that has arrived the pause is on record.
  ASSERT_TRUE(ilink_.wait_for(FakeIlinkService::kGetUpdates, 3));
  const auto errors = events_of("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["message"], "微信 getupdates HTTP 500: " + std::string(300, 'x'));
  const auto p = pauses();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].first, 1s);
  EXPECT_EQ(p[0].second, 2u);  // after the failed second request, before the third
  EXPECT_EQ(cursors()[2], "c1");
}

// A long poll that runs out is the normal case of a server with nothing to tell. poll_once returns
// before it looks at how quickly the answer came, so even under the clock that stands still there
// is no pause.
TEST_F(WeChatPollingTest, TimeoutPollsAgainAtOnceWithoutAnEvent) {
  options_.poll_timeout = 300ms;
  ilink_.push_updates(Json::array(), "c1");
  ilink_.push(FakeIlinkService::kGetUpdates, IlinkReply::stalled());
  start();
  ASSERT_TRUE(ilink_.wait_for(FakeIlinkService::kGetUpdates, 3));
  EXPECT_EQ(cursors()[2], "c1");
  EXPECT_TRUE(pauses().empty());
  EXPECT_EQ(count_of("error") + count_of("debug"), 0u);
}

TEST_F(WeChatPollingTest, AClockJumpCutsTheLongPollInFlightShortAndPollsAgain) {
  // A long poll that went down with the network during a sleep: only its
  // time-out (here far beyond the test) would end it.
  options_.poll_timeout = 1h;
  ilink_.push_updates(Json::array(), "c1");
  ilink_.push(FakeIlinkService::kGetUpdates, IlinkReply::stalled());
  start();
  ASSERT_TRUE(ilink_.wait_for(FakeIlinkService::kGetUpdates, 2));
  // poll_once clears the cut flag before it sends its request. A jump fired before that would be
  // forgotten and the poll would last its full hour, so the test waits until the second poll is
  // open.
  ASSERT_TRUE(test::poll_until([&] { return ilink_.in_flight(FakeIlinkService::kGetUpdates) == 1; }));
  // The loop's subscriber ignores the length of the jump; any value would cut the poll.
  clock_jump::Watcher::instance().fire(std::chrono::minutes(10));
  ASSERT_TRUE(ilink_.wait_for(FakeIlinkService::kGetUpdates, 3));
  EXPECT_EQ(cursors()[2], "c1") << "the cursor of the cut poll";
  EXPECT_TRUE(pauses().empty());
  EXPECT_EQ(count_of("error") + count_of("debug"), 0u);
}

TEST_F(WeChatPollingTest, UnreadableAnswersAreLoggedReportedAndPaused) {
  ilink_.push(FakeIlinkService::kGetUpdates, IlinkReply::raw("{oops"));
  ilink_.push(FakeIlinkService::kGetUpdates, IlinkReply::raw("[]"));
  ilink_.push(FakeIlinkService::kGetUpdates, IlinkReply::raw(""));  // an empty object: no failure
  start();
  ASSERT_TRUE(ilink_.wait_for(FakeIlinkService::kGetUpdates, 4));
  const auto errors = events_of("error");
  // "{oops" fails to parse and "[]" parses but is no object. Both throw in answer_object and are
  // reported by the loop's catch.
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& e : errors)
    EXPECT_EQ(e["message"].get<std::string>().rfind("微信轮询异常: ", 0), 0u) << e["message"];
  // The empty answer is no failure, but it came at once: paused as well.
  EXPECT_EQ(pauses().size(), 3u);
  EXPECT_TRUE(log_.contains("[WeChat] 轮询异常"));
}

TEST_F(WeChatPollingTest, AnswerNestedWithoutLimitIsAnUnreadableAnswer) {
  // 200 KB of arrays: reading it used to work, copying it then overflowed
  // the stack and ended the process.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // The outer object is well formed; only its depth makes it unreadable, so the failure must come
  // from the parser and not from a missing field.
  ilink_.push(FakeIlinkService::kGetUpdates, IlinkReply::raw(R"({"ret": 0, "msgs": )" + deep + "}"));
  chat_.push(ChatScript::sse({"still here"}));
  // A normal message after it shows that the loop survived and goes on answering.
  ilink_.push_updates(Json::array({msg("u1", "ctx-1", "hi")}), "c1");
  start();
  ASSERT_TRUE(wait_events("reply_sent", 1));
  const auto errors = events_of("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["message"], "微信轮询异常: invalid JSON in the iLink answer");
  EXPECT_EQ(sent_texts(), std::vector<std::string>{"still here"});
}

// A server that answers at once with a refusal or with something that is not
// an iLink answer would otherwise be polled in a busy loop.
TEST_F(WeChatPollingTest, AnswersThatComeAtOnceWithoutUpdatesPauseTheLoop) {
  struct Case {
    const char* name;
    IlinkReply reply;
    bool pauses;
  };
  // The first three pause through the return value of poll_once, the HTML page through the
  // exception that the loop catches. The bare cursor does not pause: an absent ret counts as 0,
  // and get_updates_buf alone is enough to make an updates answer.
  const std::vector<Case> cases = {
      {"ret other than 0 (a refusal)", IlinkReply::json(Json::object({{"ret", -2}, {"errmsg", "refused"}})), true},
      {"an empty object (a wrong base URL)", IlinkReply::raw("{}"), true},
      {"an empty body", IlinkReply::raw(""), true},
      {"not JSON", IlinkReply::raw("<html>gateway</html>"), true},
      {"no updates, ret 0", IlinkReply::json(Json::object({{"ret", 0}, {"msgs", Json::array()}})), false},
      {"only a cursor", IlinkReply::json(Json::object({{"get_updates_buf", "c"}})), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard g(mu_);
      // The cases share one fixture, so the pauses of the previous one have to go; the polls are
      // counted from `before` for the same reason.
      pauses_.clear();
    }
    ilink_.set_default(FakeIlinkService::kGetUpdates, c.reply);
    // The answers must come without delay, as from a server that refuses at once.
    ilink_.set_hold(0ms);
    const std::size_t before = ilink_.count(FakeIlinkService::kGetUpdates);
    start();
    ASSERT_TRUE(ilink_.wait_for(FakeIlinkService::kGetUpdates, before + 4));
    registry_->stop();
    // Only when the loop has ended do the numbers of polls and pauses stand still, and only then
    // may the next case start a loop with another reply.
    ASSERT_TRUE(test::poll_until([&] { return runners_ == 0; }));
    const std::size_t polls = ilink_.count(FakeIlinkService::kGetUpdates) - before;
    const auto p = pauses();
    if (c.pauses) {
      // One pause after every round but perhaps the one the stop ended.
      EXPECT_GE(p.size() + 1, polls);
      for (const auto& [length, _] : p) EXPECT_EQ(length, 1s);
    } else {
      EXPECT_TRUE(p.empty());
    }
  }
}

TEST_F(WeChatPollingTest, StopEndsThePauseAtOnce) {
  options_.sleep = nullptr;  // the real wait on the stop signal
  options_.error_pause = 1h;
  ilink_.set_default(FakeIlinkService::kGetUpdates, IlinkReply::json(Json::object({{"ret", -14}})));
  start();
  // The stop has to meet a loop that has begun its first round, not one that is yet to start.
  ASSERT_TRUE(ilink_.wait_for(FakeIlinkService::kGetUpdates, 1));
  registry_->stop(std::string_view(kToken));
  ASSERT_TRUE(test::poll_until([&] { return runners_ == 0; }));
  // Still one poll: after the pause the loop asks whether the connection is active before it polls
  // again.
  EXPECT_EQ(ilink_.count(FakeIlinkService::kGetUpdates), 1u);
}

TEST_F(WeChatPollingTest, FailureWhileHandingOutMessagesKeepsTheCursorReached) {
  // The console callback runs before the "message" event and before the answer is submitted, so
  // this failure leaves no "reply_sent" to wait for. The test waits for the next poll instead.
  options_.console = [](const std::string& line) {
    if (line.find("boom") != std::string::npos) throw std::runtime_error("console gone");
  };
  ilink_.push_updates(Json::array({msg("u", "c", "boom")}), "c-new");
  start();
  ASSERT_TRUE(ilink_.wait_for(FakeIlinkService::kGetUpdates, 2));
  // poll_once moves the cursor on before it goes through the messages, so what is thrown in
  // between does not take it back and the same batch is not asked for again.
  EXPECT_EQ(cursors()[1], "c-new");
  const auto errors = events_of("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["message"], "微信轮询异常: console gone");
  EXPECT_EQ(pauses().size(), 1u);
}

TEST_F(WeChatPollingTest, UnreachableServiceIsAPollingFailure) {
  std::string closed;
  {
    // Lives just long enough to give a base URL; once it is gone, nothing should answer there.
    FakeIlinkService gone;
    closed = gone.base_url();
  }
  // Does what start() does, but with the dead URL, as start() points to the running fake.
  auto runner = make_wechat_runner(options_);
  registry_->set_runner([this, runner](RunnerContext ctx) {
    ++runners_;
    runner(std::move(ctx));
    --runners_;
  });
  registry_->start(kToken, "", nullptr, closed);
  // Two pauses show that the loop tries again after a failure instead of ending.
  ASSERT_TRUE(test::poll_until([&] { return pauses().size() >= 2; }));
  const auto errors = events_of("error");
  ASSERT_GE(errors.size(), 2u);
  EXPECT_EQ(errors[0]["message"].get<std::string>().rfind("微信轮询异常: ", 0), 0u);
  // Errors name no connection: emit_message fills in only the type and the text.
  EXPECT_FALSE(errors[0].contains("botToken"));
}

TEST_F(WeChatPollingTest, FixedRepliesWithoutAskingTheAgent) {
  struct Case {
    const char* name;
    Json message;
    bool configured;
    const char* reply;  // nullptr: nothing sent
  };
  // A message whose only item is of type 2 and has no text, while sender and context token are
  // there to reply to.
  Json image = msg("u", "c", "");
  image["item_list"] = Json::array({Json::object({{"type", 2}})});
  Json image_no_ctx = image;
  image_no_ctx.erase("context_token");
  const Case cases[] = {
      {"no text", image, true, "暂仅支持文本类消息，请发送文字。"},
      {"no text, no context token", image_no_ctx, true, nullptr},
      {"not configured", msg("u", "c", "hi"), false, "未配置对话接口，无法智能回复。"},
      {"not configured, no sender", msg("", "c", "hi"), false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counts run on through all cases, so each case compares with where it began.
    const auto sends_before = ilink_.count(FakeIlinkService::kSendMessage);
    const auto done_before = count_of("reply_sent");
    registry_->stop();
    // The old loop must be gone before the message is queued. Otherwise it could take the message
    // and answer it under the previous case's chat configuration.
    ASSERT_TRUE(test::poll_until([&] { return runners_ == 0; }));
    ilink_.push_updates(Json::array({c.message}));
    // An empty base URL is what makes a configuration count as not configured; the other values
    // play no part in that.
    start(c.configured ? chat::make_chat_config(chat_.base_url(), "1", "a", "t")
                       : chat::make_chat_config("", "1", "a", "t"));
    // Comes also when nothing is sent, so the cases without a reply can wait for it as well.
    ASSERT_TRUE(wait_events("reply_sent", done_before + 1));
    const auto texts = sent_texts();
    if (c.reply == nullptr) {
      EXPECT_EQ(texts.size(), sends_before);
    } else {
      ASSERT_EQ(texts.size(), sends_before + 1);
      EXPECT_EQ(texts.back(), c.reply);
    }
  }
  // A missing text or configuration is settled before the agent would be asked.
  EXPECT_EQ(chat_.request_count(), 0u);
  EXPECT_EQ(count_of("error"), 0u);
}

// Here there is no configuration object at all, whereas the case above has one with an empty URL.
// Both must lead to the same reply.
TEST_F(WeChatPollingTest, WithoutAChatConfigTheAnswerIsNotConfigured) {
  ilink_.push_updates(Json::array({msg("u", "c", "hi")}));
  start(nullptr);
  ASSERT_TRUE(wait_events("reply_sent", 1));
  EXPECT_EQ(sent_texts(), std::vector<std::string>{"未配置对话接口，无法智能回复。"});
}

TEST_F(WeChatPollingTest, AnswerTextFallbacks) {
  struct Case {
    const char* name;
    ChatScript script;
    const char* sent;
  };
  // An empty answer yields no pieces and becomes the fixed text. "***" is nothing but Markdown
  // marks, so its one piece is blank after stripping and is dropped; the answer then goes out
  // unstripped. The failure of the chat service arrives as an answer text and is sent like any
  // other.
  const Case cases[] = {
      {"empty answer", ChatScript::sse({}), "暂无回复"},
      {"empty after stripping", ChatScript::sse({"***"}), "***"},
      {"chat service failure is the answer", ChatScript::error(500), nullptr},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chat_.push(c.script);
    ilink_.push_updates(Json::array({msg("u", "c", "q")}));
    // Later rounds are picked up by the loop that is already running.
    if (n == 0) start();
    ++n;
    ASSERT_TRUE(wait_events("reply_sent", n));
    const auto texts = sent_texts();
    ASSERT_EQ(texts.size(), n);
    if (c.sent != nullptr) EXPECT_EQ(texts.back(), c.sent);
    else EXPECT_EQ(texts.back().rfind("接口异常: ", 0), 0u) << texts.back();
  }
}

TEST_F(WeChatPollingTest, MissingContextTokenAsksTheAgentButSendsNothing) {
  chat_.push(ChatScript::sse({"answer"}));
  Json m = msg("u", "", "question");
  ilink_.push_updates(Json::array({m}));
  start();
  ASSERT_TRUE(wait_events("reply_sent", 1));
  // The agent is asked first; whether a reply is possible counts only once there is an answer to
  // send.
  EXPECT_EQ(chat_.request_count(), 1u);
  EXPECT_EQ(ilink_.count(FakeIlinkService::kSendMessage), 0u);
  const auto errors = events_of("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(json::dump_compact(errors[0]),
            R"({"type":"error","message":"缺少 from_user_id/context_token，无法回复微信消息","channel":"wechat"})");
  // An empty context token shows as "-" in the console line.
  EXPECT_EQ(console().at(0).find("context_token=- text='question'") != std::string::npos, true) << console().at(0);
}

TEST_F(WeChatPollingTest, SendFailuresAreReportedAndTheHandlingStillEnds) {
  chat_.set_default(ChatScript::sse({"ok"}));
  // Four kinds of failure in the order of the messages: a ret other than 0, an HTTP status, an
  // unreadable body and no answer in time. None is tried again, so each message uses up exactly
  // one scripted reply and gives one error.
  ilink_.push(FakeIlinkService::kSendMessage, IlinkReply::json(Json::parse(R"({"ret": 1, "errmsg": "拒绝"})")));
  ilink_.push(FakeIlinkService::kSendMessage, IlinkReply::error(502, "bad gateway"));
  ilink_.push(FakeIlinkService::kSendMessage, IlinkReply::raw("not json"));
  // Short, because the last send waits it out in full; it applies to all sends, as the options are
  // copied at start().
  options_.send_timeout = 300ms;
  ilink_.push(FakeIlinkService::kSendMessage, IlinkReply::stalled());
  start();
  for (std::size_t i = 1; i <= 4; ++i) {
    ilink_.push_updates(Json::array({msg("u", "c", "q" + std::to_string(i))}));
    ASSERT_TRUE(wait_events("reply_sent", i));  // one at a time, so the scripted answers keep their order
  }
  std::vector<std::string> messages;
  for (const auto& e : events_of("error")) messages.push_back(e["message"]);
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0], R"(微信 sendmessage 失败: {"ret": 1, "errmsg": "拒绝"})");
  EXPECT_EQ(messages[1], "微信 sendmessage HTTP 502: bad gateway");
  EXPECT_EQ(messages[2].rfind("微信 sendmessage 异常: ", 0), 0u) << messages[2];
  EXPECT_EQ(messages[3].rfind("微信 sendmessage 异常: ", 0), 0u) << messages[3];
  EXPECT_NE(messages[3].find("timed out"), std::string::npos) << messages[3];
}

// iLink read the request and closed without an answer: it may have taken
// the text, so it is not sent again (the user must never see it twice), and
// the page hears of the failure.
TEST_F(WeChatPollingTest, AnAnswerWhoseSendGotNoAnswerIsNotSentTwice) {
  chat_.set_default(ChatScript::sse({"ok"}));
  // Were the text sent again, it would happen within milliseconds and show up in the list of sent
  // texts.
  options_.send_retry_pause = 5ms;
  ilink_.drop_next(FakeIlinkService::kSendMessage, 1);
  ilink_.push_updates(Json::array({msg("u", "c", "q")}));
  start();
  ASSERT_TRUE(wait_events("reply_sent", 1));
  // The fake records the request although it closes without an answer, so one entry means one try.
  EXPECT_EQ(sent_texts(), (std::vector<std::string>{"ok"}));
  EXPECT_EQ(count_of("error"), 1u);
}

TEST_F(WeChatPollingTest, FailureWhileAnsweringRepliesWithTheFailure) {
  // Replaces the chat client; what it throws ends up in the catch of _process_message. The token
  // in the text checks that both the event and the reply to the user are scrubbed.
  options_.fetch_reply = [](std::string_view, const chat::ChatConfig&) -> std::string {
    throw std::runtime_error(std::string("agent exploded near ") + kToken);
  };
  ilink_.push_updates(Json::array({msg("u", "c", "q")}));
  start();
  ASSERT_TRUE(wait_events("reply_sent", 1));
  const auto errors = events_of("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["message"], "微信处理消息异常: agent exploded near ***");
  EXPECT_EQ(sent_texts(), std::vector<std::string>{"接口异常: agent exploded near ***"});
}

TEST_F(WeChatPollingTest, EverySendDrawsAFreshClientIdAndUin) {
  chat_.set_default(ChatScript::sse({"a"}));
  Json batch = Json::array();
  // Five short answers make one send each, so five different ids and five different UINs are
  // expected.
  for (int i = 0; i < 5; ++i) batch.push_back(msg("u" + std::to_string(i), "c", "q"));
  ilink_.push_updates(batch);
  start();
  ASSERT_TRUE(wait_events("reply_sent", 5));
  std::set<std::string> ids, uins;
  for (const auto& r : ilink_.requests(FakeIlinkService::kSendMessage)) {
    const std::string id = r.json()["msg"]["client_id"];
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id.rfind("bot-", 0), 0u);
    ids.insert(id);
    uins.insert(r.header("X-WECHAT-UIN"));
  }
  EXPECT_EQ(ids.size(), 5u);
  EXPECT_EQ(uins.size(), 5u);
}

TEST_F(WeChatPollingTest, StopEndsTheLongPollAtOnce) {
  ilink_.set_hold(20s);  // the poll would stay open far longer than the test
  start();
  ASSERT_TRUE(ilink_.wait_for(FakeIlinkService::kGetUpdates, 1));
  const auto stopped_at = std::chrono::steady_clock::now();
  registry_->stop(std::string_view(kToken));
  ASSERT_TRUE(test::poll_until([&] { return runners_ == 0; }, 10s));
  // Well below the 20 seconds of the hold, so the poll cannot have ended by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 10s);
  EXPECT_EQ(ilink_.count(FakeIlinkService::kGetUpdates), 1u);
  // A stopped connection leaves the registry's list; it does not stay there as an idle one.
  EXPECT_TRUE(registry_->entries().empty());
  EXPECT_TRUE(events_of("error").empty());  // a stop is no polling failure
  std::size_t idles = 0;
  for (const auto& e : events_of("status"))
    if (e["status"] == "idle") ++idles;
  EXPECT_EQ(idles, 2u);  // the start's own stop step and the stop
}

// Past its limits a connection answers with the busy reply at once; a stop
// refuses what waits and cuts off what runs, each with its own short text.
TEST_F(WeChatPollingTest, BusyRepliesAndAStopEndEveryMessageWithAText) {
  AnswerScheduler::Options so;
  so.cutoff = 50ms;
  registry_->set_answer_scheduler(AnswerScheduler::create(so));
  options_.answer_workers = 1;
  options_.answer_waiting = 1;
  // Sends part of an answer and then nothing more, so q1 keeps the only worker busy until the
  // stop, and there is a partial text to deliver when it is cut.
  chat_.set_default(ChatScript::sse({"**部分**回答"}).then_stall());
  ilink_.push_updates(Json::array({msg("u1", "c1", "q1"), msg("u2", "c2", "q2"), msg("u3", "c3", "q3")}));
  start();
  // u1 is being answered, u2 waits, u3 is refused.
  ASSERT_TRUE(wait_events("reply_sent", 1));
  // q1 must have reached the agent before the stop. If it were still waiting for its turn, it
  // would be refused like q2 and there would be no partial answer.
  ASSERT_TRUE(chat_.wait_for_requests(1));
  ASSERT_EQ(sent_texts(), std::vector<std::string>{std::string(BUSY_REPLY)});
  const auto busy = events_of("error");
  ASSERT_EQ(busy.size(), 1u);
  // The event names the limits: one answer running, one waiting.
  EXPECT_EQ(busy[0]["message"], busy_event_text("WeChat", 1, 1));
  EXPECT_EQ(busy[0]["channel"], "wechat");

  registry_->stop(std::string_view(kToken));
  ASSERT_TRUE(wait_events("reply_sent", 3));
  // After the stop, the refusal of q2 and the end of q1 go out independently, so only the set of
  // texts is fixed and not their order. Within u1 the order does count and is checked below.
  std::multiset<std::string> texts;
  for (const auto& t : sent_texts()) texts.insert(t);
  EXPECT_EQ(texts, (std::multiset<std::string>{std::string(BUSY_REPLY), std::string(NOT_ANSWERED_REPLY), "部分回答",
                                               std::string(CUT_OFF_NOTE)}));
  // The cut answer comes first, then its note, to the same user.
  std::vector<std::string> to_u1;
  for (const auto& r : ilink_.requests(FakeIlinkService::kSendMessage))
    if (r.json()["msg"]["to_user_id"] == "u1") to_u1.push_back(r.json()["msg"]["item_list"][0]["text_item"]["text"]);
  EXPECT_EQ(to_u1, (std::vector<std::string>{"部分回答", std::string(CUT_OFF_NOTE)}));
  EXPECT_EQ(chat_.request_count(), 1u);  // the waiting and the refused ones never asked
}

// iLink may hand recent messages out again (a later getupdates, or a bot
// that starts again from an empty cursor): a message with an id (its
// message_id, else its seq) is answered once; one without is answered as
// often as it comes.
TEST_F(WeChatPollingTest, AMessageHandedOutAgainIsAnsweredOnceAlsoAfterARestart) {
  test::TempDir dir;
  const auto journal = dir / "wechat_handled.log";
  registry_->set_handled_store(std::make_shared<HandledStore>(journal));
  chat_.set_default(ChatScript::sse({"答"}));
  Json with_id = msg("u1@im.wechat", "ctx-1", "one");
  // With both fields present the message_id wins: the id is "7001", and seq is not looked at.
  with_id["message_id"] = 7001;
  with_id["seq"] = 1;
  Json with_seq = msg("u2@im.wechat", "ctx-2", "two");
  // Without a message_id the id becomes "seq:42". The prefix keeps it apart from a message whose
  // message_id is 42.
  with_seq["seq"] = 42;
  Json without = msg("u3@im.wechat", "ctx-3", "three");
  without["message_id"] = 0;  // no id, as a zero
  without["seq"] = "";
  const Json all = Json::array({with_id, with_seq, without});
  ilink_.push_updates(all, "c1");
  start();
  ASSERT_TRUE(wait_events("reply_sent", 3));
  // The same three messages again: only the one without an id is answered, which brings the total
  // from 3 to 4. The batch after the restart adds one more in the same way, making 5.
  ilink_.push_updates(all, "c2");
  ASSERT_TRUE(wait_events("reply_sent", 4));

  registry_->stop();
  ASSERT_TRUE(test::poll_until([&] { return runners_ == 0; }));
  // A new store on the same file knows only what the first one wrote there, so the duplicates
  // after this point are recognised from the journal.
  registry_->set_handled_store(std::make_shared<HandledStore>(journal));  // as after a restart
  ilink_.push_updates(all, "c1");
  start();
  ASSERT_TRUE(wait_events("reply_sent", 5));

  std::vector<std::string> skipped;
  auto collect_skipped = [&] {
    skipped.clear();
    for (const auto& ev : events_of("debug"))
      if (ev["message"] == DUPLICATE_SKIPPED_TEXT) skipped.push_back(ev["messageId"]);
    // Two duplicates in the second batch and two after the restart.
    return skipped.size() >= 4;
  };
  ASSERT_TRUE(test::poll_until(collect_skipped));
  EXPECT_EQ(skipped, (std::vector<std::string>{"7001", "seq:42", "7001", "seq:42"}));
  EXPECT_EQ(count_of("message"), 5u);
  std::multiset<std::string> to;
  for (const auto& r : ilink_.requests(FakeIlinkService::kSendMessage)) to.insert(r.json()["msg"]["to_user_id"]);
  EXPECT_EQ(to, (std::multiset<std::string>{"u1@im.wechat", "u2@im.wechat", "u3@im.wechat", "u3@im.wechat",
                                             "u3@im.wechat"}));
  // The journal names the bot by a digest, never by its token.
  EXPECT_EQ(test::read_file(journal).find(kToken), std::string::npos);
}

TEST_F(WeChatPollingTest, RestartUnderTheSameTokenReplacesTheLoop) {
  // Long enough that a poll stays open until the test answers it, which lets the test decide which
  // loop is waiting when.
  ilink_.set_hold(5s);
  start();
  ASSERT_TRUE(ilink_.wait_for(FakeIlinkService::kGetUpdates, 1));
  // Moves the first loop on to a cursor of its own, by which its polls can be told from those of
  // the second loop.
  ilink_.push_updates(Json::array(), "old-cursor");  // answers the first loop's poll
  ASSERT_TRUE(ilink_.wait_for(FakeIlinkService::kGetUpdates, 2));
  start();  // the first loop is now waiting in its second poll
  // The old loop's second poll and the new loop's first are both with the fake before any further
  // answer is queued.
  ASSERT_TRUE(test::poll_until([&] { return ilink_.in_flight(FakeIlinkService::kGetUpdates) == 2; }));
  // One answer for each of the two polls. They are alike and carry no cursor, so it does not
  // matter which poll gets which.
  ilink_.push_updates(Json::array(), "");
  ilink_.push_updates(Json::array(), "");
  ASSERT_TRUE(test::poll_until([&] { return runners_ == 1; }));
  ASSERT_TRUE(ilink_.wait_for(FakeIlinkService::kGetUpdates, 4));
  const auto c = cursors();
  // The new loop began with an empty cursor; the old one's cursor was never
  // used again after its last poll.
  EXPECT_EQ(c[2], "");
  // The cursor is a local variable of the loop and ends with it, so the one poll that was already
  // out is the only one to carry it.
  EXPECT_EQ(std::count(c.begin(), c.end(), "old-cursor"), 1);
  const auto entries = registry_->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].status, ChannelStatus::connected);
  EXPECT_EQ(registry_->status("").status, ChannelStatus::connected);
}

// A sendmessage that got no answer is sent again, with the same client id,
// only while iLink cannot have taken it; any answer stands as it came.
TEST(WeChatSendRetryTest, OnlyUnansweredTransportFailuresAreSentAgain) {
  struct Case {
    const char* name;
    std::function<void(FakeIlinkService&)> script;
    bool cut;  // the answer was cut off (a stop) before the send
    std::size_t tries;
    // Texts the fake counts as delivered, as opposed to requests it merely received.
    std::vector<std::string> delivered;
    std::string error_prefix;  // "" for no error event
  };
  // Each case ends after one try. A dropped connection and an answer that does not come in time
  // leave open whether the text was taken, while the HTTP error and the ret are answers. The case
  // after a stop scripts two drops, so that a second try, if there were one, would fail too and be
  // counted.
  const std::vector<Case> cases = {
      {"closed after the request was read (iLink may have taken it)",
       [](FakeIlinkService& f) { f.drop_next(FakeIlinkService::kSendMessage, 1); }, false, 1, {},
       "微信 sendmessage 异常: "},
      {"closed after a stop", [](FakeIlinkService& f) { f.drop_next(FakeIlinkService::kSendMessage, 2); }, true, 1,
       {}, "微信 sendmessage 异常: "},
      {"HTTP error", [](FakeIlinkService& f) { f.push(FakeIlinkService::kSendMessage, IlinkReply::error(500, "boom")); },
       false, 1, {}, "微信 sendmessage HTTP 500: boom"},
      {"ret -2",
       [](FakeIlinkService& f) { f.push(FakeIlinkService::kSendMessage, IlinkReply::json(Json::object({{"ret", -2}}))); },
       false, 1, {}, R"(微信 sendmessage 失败: {"ret": -2})"},
      {"no answer in time", [](FakeIlinkService& f) { f.push(FakeIlinkService::kSendMessage, IlinkReply::stalled()); },
       false, 1, {}, "微信 sendmessage 异常: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake for each case, so its counts start at zero.
    FakeIlinkService ilink;
    c.script(ilink);
    // No runner is set: the sending function uses the registry only to emit its events.
    const auto registry = ConnectionRegistry::create(WECHAT_CHANNEL);
    WeChatOptions options;
    options.send_timeout = 300ms;
    options.send_retry_pause = 5ms;
    const auto cut = std::make_shared<std::atomic<bool>>(c.cut);
    const bool ok = _send_text_message(*registry, ilink.base_url(), kToken, "u1", "ctx1", "hello", options, cut);

    // The return value and the error event must agree: true without an event, false with one.
    EXPECT_EQ(ok, c.error_prefix.empty());
    EXPECT_EQ(ilink.count(FakeIlinkService::kSendMessage), c.tries);
    EXPECT_EQ(ilink.delivered(), c.delivered);
    std::set<std::string> ids;
    for (const auto& r : ilink.requests(FakeIlinkService::kSendMessage)) ids.insert(r.json()["msg"]["client_id"]);
    // All tries of one text carry the same client id, so the set has one element however many
    // requests there were.
    EXPECT_EQ(ids.size(), 1u);
    std::vector<std::string> errors;
    for (const auto& ev : registry->events())
      if (ev["type"] == "error") errors.push_back(ev["message"]);
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(errors.empty()) << errors.front();
    } else {
      // One event for the failed send as a whole, not one for each try.
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].rfind(c.error_prefix, 0), 0u) << errors[0];
      EXPECT_EQ(errors[0].find(kToken), std::string::npos) << errors[0];
    }
  }
}

// The failures that the fake cannot stage (a refused connection, the
// connect time-out) decide by the same rule.
TEST(WeChatSendRetryTest, RetryRuleTellsUnsentFromPossiblyTaken) {
  struct Case {
    const char* name;
    http::Outcome outcome;
    http::TimeoutKind timeout;
    long status;
    int curl_code;
    bool retry;
  };
  // Only failures before the request was out whole allow another try. The connect time-out is
  // decided by its kind, not by its curl code; the reset within the answer is ruled out by its
  // status 200 before the code is looked at. A bad certificate is not among the listed codes and
  // falls to the default, which is no retry.
  const std::vector<Case> cases = {
      {"connection refused", http::Outcome::transport, http::TimeoutKind::none, 0, CURLE_COULDNT_CONNECT, true},
      {"no name", http::Outcome::transport, http::TimeoutKind::none, 0, CURLE_COULDNT_RESOLVE_HOST, true},
      {"connect time-out", http::Outcome::timeout, http::TimeoutKind::connect, 0, CURLE_OPERATION_TIMEDOUT, true},
      {"empty reply", http::Outcome::transport, http::TimeoutKind::none, 0, CURLE_GOT_NOTHING, false},
      {"reset before the answer", http::Outcome::transport, http::TimeoutKind::none, 0, CURLE_RECV_ERROR, false},
      {"reset within the answer", http::Outcome::transport, http::TimeoutKind::none, 200, CURLE_RECV_ERROR, false},
      {"wait for the answer ran out", http::Outcome::timeout, http::TimeoutKind::idle, 0, 0, false},
      {"bad certificate", http::Outcome::transport, http::TimeoutKind::none, 0, CURLE_PEER_FAILED_VERIFICATION, false},
      {"HTTP status", http::Outcome::http_status, http::TimeoutKind::none, 503, 0, false},
      {"stopped", http::Outcome::cancelled, http::TimeoutKind::none, 0, 0, false},
  };
  for (const auto& c : cases) {
    // Built by hand from the four fields that the rule reads, so no network is involved.
    http::Result r;
    r.outcome = c.outcome;
    r.timeout = c.timeout;
    r.status = c.status;
    r.curl_code = c.curl_code;
    EXPECT_EQ(_send_may_retry(r), c.retry) << c.name;
  }
}

}  // namespace
}  // namespace ovra::channels::wechat
