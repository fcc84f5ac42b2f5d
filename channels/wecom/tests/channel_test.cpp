// The WeCom channel against the fake WeCom endpoint and the fake chat
// service: statuses and events of a connection, streamed answers, the fixed
// replies, the welcome, reconnecting and stopping.
#include "channels/wecom/wecom.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "channels/handled_store.hpp"
#include "channels/tests/reply_text.hpp"
#include "chat/markdown.hpp"
#include "tests/fake_chat/fake_chat.hpp"
#include "tests/fake_wecom/fake_wecom_server.hpp"
#include "tests/support/support.hpp"

namespace ovra::channels::wecom {
namespace {

using namespace std::chrono_literals;
using test::ChatScript;
using test::FakeChatService;
using test::AckPlan;
using test::FakeWeComServer;

constexpr const char* kBot = "bot-1";
constexpr const char* kSecret = "secret-1";

// Keeps the client's log lines, each with its milliseconds since construction, for failure
// messages and for checks on the log text. The lock is needed because the runner's thread writes
// while the test thread dumps.
class Lines : public bot::Logger {
 public:
  void write(bot::LogLevel level, std::string_view message, const std::vector<std::string>&) override {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0_);
    std::lock_guard g(mu_);
    lines_.push_back(std::to_string(ms.count()) + " " + std::string(bot::level_name(level)) + " " +
                     std::string(message));
  }
  std::string dump() const {
    std::lock_guard g(mu_);
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s;
  }

 private:
  const std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::now();
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class WeComChannelTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the runner normally leaves its loop while the fake
  // server, the fake chat service and the log still exist. The wait is bounded: after 20 s
  // teardown goes on without it. A test that never started has no registry to stop.
  ~WeComChannelTest() override {
    if (registry) {
      registry->stop();
      // The runner holds the registry until it has left its loop.
      test::poll_until([&] { return registry.use_count() == 1; }, 20s);
    }
  }

  WeComOptions options() {
    WeComOptions o;
    o.ws_url = server.url();
    // A short interval keeps ordinary reconnects quick; the client logs it as "Reconnecting in
    // 20ms", which the takeover test looks for.
    o.reconnect_interval = 20;
    o.logger = lines;
    // The runner calls this between building the client and connecting it, so the timeout already
    // holds for the first connection. A test that assigns its own configure_client replaces this
    // one and has to set the timeout again if it needs it.
    o.configure_client = [](bot::WSClient& c) { c.ws_manager().set_reply_ack_timeout(2.0); };
    return o;
  }

  chat::ChatConfigPtr config() { return chat::make_chat_config(chat.base_url(), "7", "agent-1", "tok-1"); }

  // `o` counts only when `with_defaults` is false; with true it is dropped and options() is used.
  // Tests with changed options therefore pass `std::move(o), false`.
  void start(WeComOptions o = {}, bool with_defaults = true) {
    registry = ConnectionRegistry::create(WECOM_CHANNEL, make_wecom_runner(with_defaults ? options() : std::move(o)));
    registry->start(kBot, kSecret, config());
  }
  // Returns at the first "connected" event, while the second one of the same authentication may
  // still be on its way. A failed ASSERT here leaves only this helper, not the test that called
  // it.
  void start_connected() {
    start();
    ASSERT_TRUE(wait_event([](const Json& e) { return e["type"] == "status" && e["status"] == "connected"; }))
        << lines->dump();
  }

  // Moves the registry's new events into `seen` and returns a copy of everything gathered so far.
  // The copy lets callers loop over it, and call events() again inside that loop, without holding
  // the lock. A registry must exist.
  std::vector<Json> events() {
    std::lock_guard g(mu);
    for (auto& e : registry->events()) seen.push_back(e);
    return seen;
  }
  // Looks at the whole history on each poll, so an event from long ago satisfies it at once; to
  // wait for a later one, clear `seen` or compare counts. Predicates may call count_events(),
  // which takes `mu` again, because they run after events() has released it. Those that ignore
  // their argument still need at least one event to be called.
  bool wait_event(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds limit = 20s) {
    return test::poll_until(
        [&] {
          for (const auto& e : events())
            if (pred(e)) return true;
          return false;
        },
        limit);
  }
  // A total over everything in `seen`, so tests with several steps compare it with a count taken
  // before the step.
  int count_events(const std::string& type) {
    int n = 0;
    for (const auto& e : events()) n += e["type"] == type;
    return n;
  }

  // The reply frames of one push, in arrival order.
  std::vector<Json> replies_to(const Json& push, const std::string& cmd = "aibot_respond_msg") {
    std::vector<Json> out;
    // Answers carry the request id of the push they belong to, which keeps them apart when several
    // pushes are answered at once.
    for (const auto& f : server.frames_with_cmd(cmd))
      if (f["headers"]["req_id"] == push["headers"]["req_id"]) out.push_back(f);
    return out;
  }
  // True as soon as the newest reply frame finishes its stream. An answer split over several
  // streams also has such a frame at each split, so tests of long answers wait for "reply_sent"
  // instead.
  bool wait_finished(const Json& push) {
    return server.wait_until([&] {
      auto r = replies_to(push);
      return !r.empty() && r.back()["body"]["stream"]["finish"] == true;
    });
  }

  static Json text_body(const std::string& text) {
    return Json::object({{"msgtype", "text"}, {"text", Json::object({{"content", text}})}});
  }

  // A small receive buffer: a client whose frames the server stops reading
  // stalls after a few kilobytes.
  FakeWeComServer server{FakeWeComServer::Options{false, "", "", kBot, kSecret, 8192}};
  FakeChatService chat;
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  std::shared_ptr<ConnectionRegistry> registry;
  std::mutex mu;
  std::vector<Json> seen;
};

TEST_F(WeComChannelTest, AuthenticationGivesTwoConnectedEventsAfterTheConnectingOnes) {
  start_connected();
  // The second "connected" comes with the authentication, some time after the first.
  ASSERT_TRUE(test::poll_until([&] {
    int connected = 0;
    for (const auto& e : events()) connected += e["type"] == "status" && e["status"] == "connected";
    return connected >= 2;
  })) << lines->dump();
  std::vector<Json> status;
  for (const auto& e : events())
    if (e["type"] == "status") status.push_back(e);
  // The four statuses are indexed below, so their number is asserted first. Events that carry
  // "errorMessage" come from _set_conn_status; the last one, without it, is what the
  // "authenticated" handler emits itself. Other tests use that difference to count each
  // authentication once.
  ASSERT_GE(status.size(), 4u);
  EXPECT_EQ(status[0], Json::parse(R"({"type": "status", "status": "connecting", "botId": "bot-1", "channel": "wecom"})"));
  EXPECT_EQ(status[1], Json::parse(R"({"type": "status", "status": "connecting", "errorMessage": "", "botId": "bot-1",
                                      "channel": "wecom"})"));
  EXPECT_EQ(status[2], Json::parse(R"({"type": "status", "status": "connected", "errorMessage": "", "botId": "bot-1",
                                      "channel": "wecom"})"));
  EXPECT_EQ(status[3], Json::parse(R"({"type": "status", "status": "connected", "botId": "bot-1", "channel": "wecom"})"));
  EXPECT_EQ(registry->status("agent-1").status, ChannelStatus::connected);
  // One subscribe frame means one authentication: the doubled status events don't come from a
  // reconnect.
  const auto auth = server.frames_with_cmd("aibot_subscribe");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0]["body"]["secret"], kSecret);
  // The secret goes to the server in the subscribe frame but must not appear in an event, whatever
  // its type.
  for (const auto& e : events()) EXPECT_EQ(e.dump().find(kSecret), std::string::npos) << e.dump();
}

// Without a logger in the options the bot client's lines go to the
// application's log, tagged, without the secret or an address's query.
TEST_F(WeComChannelTest, TheBotClientLogsIntoTheApplicationLogWithoutSecrets) {
  test::LogCapture log;
  WeComOptions o;
  o.ws_url = server.url() + "/?ticket=one-time-ticket-5c2";
  o.reconnect_interval = 20;
  start(std::move(o), false);
  ASSERT_TRUE(wait_event([](const Json& e) { return e["type"] == "status" && e["status"] == "connected"; }));
  ASSERT_TRUE(test::poll_until([&] { return log.contains("[WeCom] bot_id=bot-1 Authentication successful"); }));
  server.drop_connections();
  ASSERT_TRUE(test::poll_until([&] { return log.contains("Reconnecting in"); }));
  EXPECT_TRUE(log.contains("[WeCom] bot_id=bot-1 Connecting to WebSocket: " + server.url() + "/"));
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    EXPECT_EQ(line.find("one-time-ticket"), std::string::npos) << line;
  }
}

TEST_F(WeComChannelTest, ATextIsAnsweredWithOneGrowingStreamThatFinishesOnce) {
  // `\\x0A` is sent as the four characters backslash, x, 0, A and becomes a line end in the
  // answer. The Markdown marks are spread over the parts so that stripping has to work on text
  // that is still growing.
  chat.push(ChatScript::sse({"## 标题", "\\x0A**第一段**内容", "\\x0A" + std::string(30, 'x'), "\\x0A`end`"}));
  start_connected();
  const Json push = server.push_message(text_body(" 你好 "));
  ASSERT_TRUE(wait_event([](const Json& e) { return e["type"] == "reply_sent"; })) << lines->dump();

  const auto asked = chat.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].param("prompt"), "你好");
  EXPECT_EQ(asked[0].param("agent_id"), "agent-1");

  const auto replies = replies_to(push);
  ASSERT_GE(replies.size(), 2u);
  const std::string id = replies[0]["body"]["stream"]["id"];
  // rfind with position 0 can match only at the start, so this is a "starts with" test. The same
  // form below checks that a push is a prefix of the whole answer.
  EXPECT_EQ(id.rfind("stream_", 0), 0u);
  // The script's text with the marks gone: "## 标题" gives "标题", "**第一段**内容" gives "第一段内容" and
  // "`end`" gives "end".
  const std::string whole = "标题\n第一段内容\n" + std::string(30, 'x') + "\nend";
  for (std::size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(replies[i].dump());
    const Json& s = replies[i]["body"]["stream"];
    EXPECT_EQ(s["id"], id);
    // Only the last frame may carry finish; an earlier one would end the stream for the user with
    // half an answer.
    EXPECT_EQ(s["finish"], i + 1 == replies.size());
    EXPECT_EQ(whole.rfind(s["content"].get<std::string>(), 0), 0u) << "every push is a prefix of the answer";
  }
  EXPECT_EQ(replies.back()["body"]["stream"]["content"], whole);

  Json message;
  for (const auto& e : events())
    if (e["type"] == "message") message = e;
  EXPECT_EQ(message["content"], "你好");
  EXPECT_EQ(message["msgtype"], "text");
  EXPECT_EQ(message["raw"], json::dump_line(push));
  EXPECT_EQ(message["botId"], kBot);
  EXPECT_EQ(message["reqId"], push["headers"]["req_id"]);
  EXPECT_EQ(count_events("error"), 0);
}

// Values that arrive together, while the first push waits for its
// acknowledgement, each meet the throttle. The clock stands still, so growth
// alone decides which go out.
TEST_F(WeComChannelTest, ValuesArrivingTogetherEachMeetTheThrottle) {
  const auto z = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "字";
    return s;
  };
  struct Case {
    const char* name;
    std::vector<std::string> lines;   // each adds its piece to the answer
    std::vector<std::string> frames;  // the contents of the stream's frames, the finished one last
  };
  const Case cases[] = {
      {"values of 5, 10, 30, 31 and 60 characters", {z(5), z(5), z(20), z(1), z(29)}, {z(5), z(30), z(60), z(60)}},
      {"growth of the stripped text", {"**" + z(5) + "**", "**" + z(18) + "**", z(2)}, {z(5), z(25), z(25)}},
  };
  auto o = options();
  o.clock = [] { return std::chrono::steady_clock::time_point{} + std::chrono::hours(1); };
  start(o, false);
  ASSERT_TRUE(wait_event([](const Json& e) { return e["type"] == "status" && e["status"] == "connected"; }));
  int answered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chat.push(ChatScript::sse(c.lines));
    const Json push = server.push_message(text_body("hi"));
    ++answered;
    ASSERT_TRUE(wait_event([&](const Json&) { return count_events("reply_sent") >= answered; })) << lines->dump();
    std::vector<std::string> frames;
    for (const auto& r : replies_to(push)) frames.push_back(r["body"]["stream"]["content"]);
    EXPECT_EQ(frames, c.frames);
  }
}

TEST_F(WeComChannelTest, FixedRepliesNoticesAndEmptyAnswers) {
  struct Case {
    const char* name;
    Json body;
    const char* reply;        // the finished reply
    bool message_event;       // "message" and "reply_sent" follow
    const char* error_event;  // "" for none
    // Removes the chat configuration before the push. Nothing puts it back, so a case with this
    // flag has to come after those that need the chat service.
    bool clear_config = false;
  };
  const Json image = Json::parse(R"({"msgtype": "image", "image": {"url": "http://127.0.0.1:1/x"}})");
  const Json only_images =
      Json::parse(R"({"msgtype": "mixed", "mixed": {"msg_item": [{"msgtype": "image"}, {"msgtype": "image"}]}})");
  const std::vector<Case> cases = {
      {"image notice", image, "暂不支持图片消息，请发送文字。", false, ""},
      {"voice notice", Json::parse(R"({"msgtype": "voice", "voice": {"content": "hi"}})"), "暂不支持语音消息，请发送文字。",
       false, ""},
      {"file notice", Json::parse(R"({"msgtype": "file", "file": {}})"), "暂不支持文件消息，请发送文字。", false, ""},
      {"mixed without text", only_images, "暂仅支持文本类消息，请发送文字。", true, ""},
      {"an answer of Markdown marks only", text_body("marks"), "暂无回复", true, "对话接口返回内容为空"},
      {"cleared chat config", text_body("hi"), "未配置对话接口，无法智能回复。", true, "", true},
  };
  // One script is enough, since just the "marks" case reaches the chat service. Its answer is six
  // asterisks, which strip to nothing: the text that came in is not empty, but the reply is.
  chat.push(ChatScript::sse({"**", "****"}));
  start_connected();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.clear_config) registry->set_chat_config(nullptr);
    // All cases share one connection and one event history, so each is judged by what it adds to
    // these counts.
    const int messages = count_events("message"), sent = count_events("reply_sent"), errors = count_events("error");
    const Json push = server.push_message(c.body);
    ASSERT_TRUE(wait_finished(push)) << lines->dump();
    if (c.message_event) {
      // "reply_sent" may follow the finished frame with a delay, so the counts below would be too
      // early without this wait. The notices for images, voice and files emit neither event and
      // have nothing to wait for.
      ASSERT_TRUE(wait_event([&](const Json&) { return count_events("reply_sent") > sent; }));
    }
    const auto replies = replies_to(push);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["body"]["stream"]["content"], c.reply);
    EXPECT_EQ(count_events("message"), messages + (c.message_event ? 1 : 0));
    EXPECT_EQ(count_events("reply_sent"), sent + (c.message_event ? 1 : 0));
    if (*c.error_event) {
      ASSERT_EQ(count_events("error"), errors + 1);
      // The error event comes before "reply_sent", which closes the message even when the answer
      // was empty.
      EXPECT_EQ(events().back()["type"], "reply_sent");
      // Checks each error event since the start, not just the newest. That works because a single
      // case in the table expects one; a second case with another text would fail here.
      for (const auto& e : events()) {
        if (e["type"] == "error") {
          EXPECT_EQ(e["message"], c.error_event);
        }
      }
    } else {
      EXPECT_EQ(count_events("error"), errors);
    }
  }
  EXPECT_EQ(chat.request_count(), 1u) << "only the Markdown case asked the chat service";
}

TEST_F(WeComChannelTest, AMixedMessageAsksWithItsTextItemsOnSeparateLines) {
  chat.push(ChatScript::sse({"ok"}));
  start_connected();
  const Json push = server.push_message(Json::parse(R"({"msgtype": "mixed", "mixed": {"msg_item": [
      {"msgtype": "text", "text": {"content": "A"}}, {"msgtype": "image", "image": {"url": "u"}},
      {"msgtype": "text", "text": {"content": "B"}}]}})"));
  ASSERT_TRUE(wait_finished(push));
  ASSERT_EQ(chat.request_count(), 1u);
  // The image between the two texts leaves no trace: "A" and "B" are joined by one line end,
  // without an empty line for the skipped item.
  EXPECT_EQ(chat.requests()[0].param("prompt"), "A\nB");
  EXPECT_EQ(replies_to(push).back()["body"]["stream"]["content"], "ok");
}

struct StreamSeen {
  std::string id;
  std::string last;           // the content of its last frame
  bool finished = false;
  std::size_t frames = 0;
  std::size_t largest = 0;    // bytes of its largest frame's content
  std::vector<std::string> contents;
};

// The streams of a push's replies, in the order they began.
std::vector<StreamSeen> streams_of(const std::vector<Json>& replies) {
  std::vector<StreamSeen> out;
  for (const auto& r : replies) {
    const Json& st = r["body"]["stream"];
    const std::string id = st["id"];
    // A new id opens a new entry, and only the newest entry is compared. Frames of two streams
    // that alternated would therefore show up as more entries than there are ids, and the tests'
    // stream counts would notice.
    if (out.empty() || out.back().id != id) out.push_back({id});
    auto& s = out.back();
    s.last = st["content"];
    s.contents.push_back(s.last);
    // Ends up with the flag of the stream's last frame, as each frame overwrites it. A stream that
    // was given up without a finishing frame stays false.
    s.finished = st.value("finish", false);
    ++s.frames;
    s.largest = std::max(s.largest, s.last.size());
  }
  return out;
}

using test::without_space;

// A long answer in paced lines: "第N行" and 70 more characters each.
ChatScript long_answer(int lines, std::string* whole) {
  std::vector<std::string> parts;
  for (int i = 0; i < lines; ++i) {
    const std::string line = "第" + std::to_string(i) + "行 " + std::string(70, 'x');
    parts.push_back((i == 0 ? "" : "\\x0A") + line);
    *whole += (i == 0 ? "" : "\n") + line;
  }
  return ChatScript::sse(parts).pace(1ms);
}

TEST_F(WeComChannelTest, ALongAnswerGoesOnInNewStreamsWithinTheSizeOfAnUpdate) {
  // Like WeCom, the fake refuses an update above 20,480 bytes by itself.
  std::string whole;
  chat.push(long_answer(800, &whole));  // about 63 KB
  start_connected();
  const Json push = server.push_message(text_body("long"));
  ASSERT_TRUE(wait_event([](const Json& e) { return e["type"] == "reply_sent"; }, 60s)) << lines->dump();
  const auto streams = streams_of(replies_to(push));
  ASSERT_GE(streams.size(), 4u);
  std::string joined;
  for (const auto& st : streams) {
    SCOPED_TRACE(st.id);
    EXPECT_TRUE(st.finished);
    EXPECT_LE(st.largest, 20480u);
    joined += st.last;
  }
  EXPECT_EQ(without_space(joined), without_space(whole)) << "whole and in order";
  // What WeCom took is what was sent: no frame was refused.
  const auto taken = server.streams(push["headers"]["req_id"]);
  ASSERT_EQ(taken.size(), streams.size());
  for (const auto& st : taken) EXPECT_EQ(st.refused, 0) << st.id;
  EXPECT_EQ(server.shown_text(push["headers"]["req_id"]), joined);
  EXPECT_EQ(count_events("error"), 0);
}

TEST_F(WeComChannelTest, AStreamNearItsLifetimeIsFinishedAndTheAnswerGoesOn) {
  auto o = options();
  // Every look at the clock is 100 s later: streams grow old within a few
  // frames.
  auto t = std::make_shared<std::atomic<long long>>(0);
  // Returns 0 s, 100 s, 200 s and so on. With the lifetime of 330 s, a stream whose first frame
  // was stamped 100 s is too old at the fourth later look: 500 - 100 = 400 s.
  o.clock = [t] { return std::chrono::steady_clock::time_point{} + std::chrono::seconds(t->fetch_add(100)); };
  std::string whole;
  // Thirty lines are 2,389 bytes, far below the limit of an update, so a second stream can only
  // come from the age of the first.
  chat.push(long_answer(30, &whole));
  registry = ConnectionRegistry::create(WECOM_CHANNEL, make_wecom_runner(o));
  registry->start(kBot, kSecret, config());
  ASSERT_TRUE(wait_event([](const Json& e) { return e["type"] == "status" && e["status"] == "connected"; }));
  const Json push = server.push_message(text_body("slow"));
  ASSERT_TRUE(wait_event([](const Json& e) { return e["type"] == "reply_sent"; }, 60s)) << lines->dump();
  const auto streams = streams_of(replies_to(push));
  ASSERT_GE(streams.size(), 2u);
  std::string joined;
  for (const auto& st : streams) {
    EXPECT_TRUE(st.finished) << st.id;
    joined += st.last;
  }
  EXPECT_EQ(without_space(joined), without_space(whole));
}

TEST_F(WeComChannelTest, AFrameRefusedAsExpiredDoesNotEndTheAnswer) {
  // Shared with the plan rather than captured by reference: the plan stays in the server, which
  // outlives the locals of this test.
  auto refused = std::make_shared<std::atomic<bool>>(false);
  server.set_ack_plan([refused](const test::FakeJson& f) {
    const auto stream = f.value("body", test::FakeJson::object()).value("stream", test::FakeJson::object());
    // The exchange stands last in the condition, so a frame that doesn't match leaves the flag
    // alone, and its old value lets exactly one frame be refused. Three lines make 236 bytes and
    // four make 315, so the limit of 300 leaves room for accepted frames before the refusal.
    // Finishing frames are never refused.
    if (stream.is_object() && !stream.value("finish", true) && stream.value("content", std::string()).size() > 300 &&
        !refused->exchange(true))
      return AckPlan::error(846608, "stream message update expired");
    return AckPlan::ok();
  });
  std::string whole;
  chat.push(long_answer(20, &whole));
  start_connected();
  const Json push = server.push_message(text_body("hi"));
  ASSERT_TRUE(wait_event([](const Json& e) { return e["type"] == "reply_sent"; }, 60s)) << lines->dump();
  // Without a refusal the remaining checks would say nothing about expired streams.
  ASSERT_TRUE(refused->load());
  const auto streams = streams_of(replies_to(push));
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_FALSE(streams[0].finished) << "the expired stream stays as the user saw it";
  EXPECT_TRUE(streams[1].finished);
  // The new stream starts after the last text WeCom took: the frame before
  // the refused one.
  ASSERT_GE(streams[0].frames, 2u);
  // The server records the refused frame too, as the stream's last one. With five frames the
  // refused one is at index 4 and the last accepted text at index 3.
  const std::string taken = streams[0].contents[streams[0].frames - 2];
  // Starting the second stream from the refused text would lose what only that frame carried;
  // starting it from the beginning would repeat what was already shown. Either breaks this
  // equality.
  EXPECT_EQ(without_space(taken + streams[1].last), without_space(whole));
  EXPECT_EQ(count_events("error"), 0);
}

// A slow answer against streams that WeCom expires sooner than the channel
// counts on (the fake's lifetime shortened): each refused frame is followed
// by a new stream from the text WeCom took last, so the user still sees the
// whole answer, in order.
TEST_F(WeComChannelTest, StreamsThatWeComExpiresEarlyStillCarryTheWholeAnswer) {
  server.set_stream_limits(20480, 300ms);
  std::vector<std::string> parts;
  std::string whole;
  for (int i = 0; i < 24; ++i) {
    const std::string line = "第" + std::to_string(i) + "行 " + std::string(30, 'y');
    parts.push_back((i == 0 ? "" : "\\x0A") + line);
    whole += (i == 0 ? "" : "\n") + line;
  }
  chat.push(ChatScript::sse(parts).pace(50ms));
  start_connected();
  const Json push = server.push_message(text_body("slow"));
  ASSERT_TRUE(wait_event([](const Json& e) { return e["type"] == "reply_sent"; }, 60s)) << lines->dump();
  const auto taken = server.streams(push["headers"]["req_id"]);
  ASSERT_GE(taken.size(), 2u);
  int expired = 0;
  for (const auto& st : taken) expired += st.expired;
  EXPECT_GE(expired, 1) << "the answer outlived at least one stream";
  EXPECT_TRUE(taken.back().finished);
  EXPECT_EQ(without_space(server.shown_text(push["headers"]["req_id"])), without_space(whole));
  EXPECT_EQ(count_events("error"), 0) << lines->dump();
}

TEST_F(WeComChannelTest, AChatServiceFailureIsStreamedLikeAnAnswer) {
  chat.push(ChatScript::error(500, "boom"));
  start_connected();
  const Json push = server.push_message(text_body("hi"));
  ASSERT_TRUE(wait_finished(push));
  // The user gets the failure as the text of a normal finished stream, so the wait for the finish
  // flag works here as well.
  const std::string last = replies_to(push).back()["body"]["stream"]["content"];
  EXPECT_EQ(last.rfind("接口异常", 0), 0u) << last;
}

TEST_F(WeComChannelTest, AUserEnteringTheChatGetsTheWelcome) {
  start_connected();
  const Json enter = server.push_event(Json::parse(R"({"msgtype": "event", "event": {"eventtype": "enter_chat"}})"));
  ASSERT_TRUE(server.wait_until([&] { return !replies_to(enter, "aibot_respond_welcome_msg").empty(); }));
  EXPECT_EQ(replies_to(enter, "aibot_respond_welcome_msg")[0]["body"],
            Json::parse(R"({"msgtype": "text", "text": {"content": "您好！我是智能助手，有什么可以帮您的吗？"}})"));
  EXPECT_TRUE(replies_to(enter).empty()) << "no stream reply for a welcome";
}

TEST_F(WeComChannelTest, TakeoversWaitOutTheBackOffAndTheThirdWithinTenMinutesStopsTheBot) {
  WeComOptions o = options();
  // Replaces the function set by options(), so the acknowledgement timeout is set here again next
  // to the shorter takeover delay.
  o.configure_client = [](bot::WSClient& c) {
    c.ws_manager().set_reply_ack_timeout(2.0);
    c.ws_manager().set_takeover_delay(300ms);  // production: the back-off's cap of 30 s
  };
  start(std::move(o), false);
  const auto authenticated = [&] {
    int n = 0;  // the authentication's own "connected" event has no errorMessage
    for (const auto& e : events())
      n += e["type"] == "status" && e["status"] == "connected" && !e.contains("errorMessage");
    return n;
  };
  const auto replaced = [&] {
    int n = 0;
    for (const auto& e : events()) n += e["type"] == "debug" && e["message"] == REPLACED_NOTICE;
    return n;
  };
  const Json notice = Json::parse(R"({"msgtype": "event", "event": {"eventtype": "disconnected_event"}})");
  for (int k = 1; k <= bot::TAKEOVER_LIMIT; ++k) {
    SCOPED_TRACE(k);
    // Each notice has to reach an authenticated connection. Pushing the next one before the bot is
    // back would make the number of takeovers depend on timing.
    ASSERT_TRUE(test::poll_until([&] { return authenticated() == k; })) << lines->dump();
    server.push_event(notice);
    ASSERT_TRUE(test::poll_until([&] { return replaced() == k; }));
  }
  const std::string text = taken_over_text();
  ASSERT_TRUE(wait_event([](const Json& e) { return e["type"] == "error"; })) << lines->dump();
  EXPECT_NE(text.find("另一个客户端正在使用此机器人"), std::string::npos);

  // Each takeover ends the connection; the bot comes back only after the
  // longer wait, twice, and then stays down with the reason.
  EXPECT_EQ(server.handshakes(), bot::TAKEOVER_LIMIT);
  const std::string log = lines->dump();
  EXPECT_NE(log.find("Reconnecting in 300ms (attempt 1)..."), std::string::npos) << log;
  // The ordinary interval must not appear at all: a bot that came back after 20 ms would at once
  // push the other client out again.
  EXPECT_EQ(log.find("Reconnecting in 20ms"), std::string::npos) << log;
  std::vector<Json> tail;
  const auto all = events();
  // The last five events are one complete takeover: the replaced notice, the two idle events (the
  // status change, then the one with the reason), the error status and the error event. The wait
  // above was for the error event, which its handler emits last, so all five are there.
  for (std::size_t i = all.size() >= 5 ? all.size() - 5 : 0; i < all.size(); ++i) tail.push_back(all[i]);
  ASSERT_EQ(tail.size(), 5u);
  EXPECT_EQ(tail[0]["message"], REPLACED_NOTICE);
  EXPECT_EQ(tail[1]["status"], "idle");
  EXPECT_EQ(tail[2]["message"], "taken over by a newer connection of this bot");
  EXPECT_EQ(tail[3], Json::object({{"type", "status"}, {"status", "error"}, {"errorMessage", text}, {"botId", kBot},
                                   {"channel", "wecom"}}));
  EXPECT_EQ(tail[4], Json::object({{"type", "error"}, {"message", text}, {"botId", kBot}, {"channel", "wecom"}}));
  // The status outlasts the connection because the runner's loop goes on after the client has
  // given up, so the page can still show the reason.
  const StatusReport r = registry->status("agent-1");
  EXPECT_EQ(r.status, ChannelStatus::error);
  EXPECT_EQ(r.error_message, text);

  // The runner kept its loop for the stop step: the client's own disconnect
  // still runs there.
  registry->stop(std::string_view(kBot));
  ASSERT_TRUE(test::poll_until([&] { return registry.use_count() == 1; }));
  // This line is logged by the client's own disconnect, which the stop step posts to the loop. It
  // would be absent if the loop had already ended when the client gave up.
  EXPECT_NE(lines->dump().find("WebSocket connection manually closed"), std::string::npos) << lines->dump();
}

TEST_F(WeComChannelTest, ReconnectAttemptsAreReportedAndTheBotComesBack) {
  // Set before the start, so that the very first opening fails and the attempts count up from
  // there.
  server.refuse_connections(true);
  start();
  ASSERT_TRUE(wait_event([](const Json& e) { return e["type"] == "debug" && e["message"] == "企业微信重连中（第 3 次）"; }))
      << lines->dump();
  server.refuse_connections(false);
  const auto all = events();
  // The handler emits the attempt first and then sets the status, so the event right after the
  // message must be the "connecting" one.
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].value("message", "") != "企业微信重连中（第 3 次）") continue;
    EXPECT_EQ(all[i]["botId"], kBot);
    ASSERT_LT(i + 1, all.size());
    EXPECT_EQ(all[i + 1]["type"], "status");
    EXPECT_EQ(all[i + 1]["status"], "connecting");
  }
  // The third reconnect is announced only after three openings have failed: the first one and two
  // retries.
  EXPECT_GE(count_events("error"), 3) << "every failed opening is an error event";
  ASSERT_TRUE(wait_event([](const Json& e) { return e["type"] == "status" && e["status"] == "connected"; }));

  // A connection the server closes goes "idle" with the reason, then comes
  // back on its own.
  seen.clear();
  server.close_connections(1000, "bye");
  ASSERT_TRUE(wait_event([](const Json& e) { return e["type"] == "status" && e["status"] == "connected"; }))
      << lines->dump();
  // Of the two idle events this is the one the "disconnected" handler emits itself: it has the
  // close reason in "message" and no "errorMessage".
  EXPECT_TRUE(wait_event([](const Json& e) {
    return e == Json::parse(R"({"type": "status", "status": "idle", "botId": "bot-1", "message": "bye", "channel": "wecom"})");
  }));
  // The "connected" seen above may be the first connection's second one,
  // still queued when the events were cleared: wait for the new handshake.
  ASSERT_TRUE(test::poll_until([&] { return server.handshakes() >= 2; })) << lines->dump();
  // The refused openings never got as far as a handshake, so only the first success and the return
  // after the close count.
  EXPECT_EQ(server.handshakes(), 2);
}

TEST_F(WeComChannelTest, SeveralMessagesAreAnsweredAtOnceWithTheirOwnStreams) {
  // A default rather than four queued scripts: the order in which the four requests arrive isn't
  // fixed, and each has to get the same answer. The pace of 30 ms keeps the answers overlapping.
  chat.set_default(ChatScript::sse({"第一", "\\x0A第二", "\\x0A第三"}).pace(30ms));
  start_connected();
  std::vector<Json> pushes;
  for (int i = 0; i < 4; ++i) pushes.push_back(server.push_message(text_body("q" + std::to_string(i))));
  ASSERT_TRUE(wait_event([&](const Json&) { return count_events("reply_sent") == 4; })) << lines->dump();
  std::set<std::string> ids;
  for (const auto& p : pushes) {
    const auto replies = replies_to(p);
    ASSERT_FALSE(replies.empty());
    int finished = 0;
    for (const auto& r : replies) {
      // Within one push the id stays the same, and the set below shows that no two pushes share
      // one. Together they rule out that parallel answers mix their streams.
      EXPECT_EQ(r["body"]["stream"]["id"], replies[0]["body"]["stream"]["id"]);
      finished += r["body"]["stream"]["finish"] == true;
    }
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(replies.back()["body"]["stream"]["content"], "第一\n第二\n第三");
    ids.insert(replies[0]["body"]["stream"]["id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 4u);
}

// WeCom may push a message again around a reconnect: the same msgid on a
// new connection, or after the channel started again on the same data
// directory, gets no second answer; a notice is not sent twice either.
TEST_F(WeComChannelTest, AMessagePushedAgainOnANewConnectionIsAnsweredOnce) {
  test::TempDir dir;
  const auto journal = dir / "wecom_handled.log";
  chat.push(ChatScript::sse({"只回答一次"}));
  // Put together by hand instead of with start(), because the handled store has to be in place
  // before the connection starts.
  registry = ConnectionRegistry::create(WECOM_CHANNEL, make_wecom_runner(options()));
  registry->set_handled_store(std::make_shared<HandledStore>(journal));
  registry->start(kBot, kSecret, config());
  // The second of the two "connected" events of an authentication.
  auto authenticated = [&](int n) {
    return test::poll_until([&] {
      int seen = 0;
      for (const auto& e : events())
        seen += e["type"] == "status" && e["status"] == "connected" && !e.contains("errorMessage");
      return seen >= n;
    });
  };
  auto skipped = [&] {
    std::vector<std::string> ids;
    // Keeps the order in which the duplicates were skipped, so the final comparison also shows
    // which push each skip belongs to.
    for (const auto& e : events())
      if (e["type"] == "debug" && e["message"] == DUPLICATE_SKIPPED_TEXT) ids.push_back(e["messageId"]);
    return ids;
  };
  ASSERT_TRUE(authenticated(1)) << lines->dump();

  Json body = text_body("你好");
  body["msgid"] = "msg-dup-1";
  const Json first = server.push_message(body);
  ASSERT_TRUE(wait_finished(first)) << lines->dump();
  Json image = Json::object({{"msgtype", "image"}, {"image", Json::object({{"url", "https://x/y"}})}});
  image["msgid"] = "msg-img-1";
  const Json first_image = server.push_message(image);
  // The same msgid again on the same connection, right behind the first: the second push is
  // skipped even though the first notice may not have been sent yet.
  const Json image_again = server.push_message(image);
  ASSERT_TRUE(wait_finished(first_image)) << lines->dump();
  ASSERT_TRUE(test::poll_until([&] { return skipped().size() == 1; })) << json::dump_line(events());

  server.drop_connections();
  ASSERT_TRUE(authenticated(2)) << lines->dump();
  const Json again = server.push_message(body);
  ASSERT_TRUE(test::poll_until([&] { return skipped().size() == 2; })) << json::dump_line(events());

  registry->stop();
  // The old runner has to be gone before a second store opens the same journal; otherwise both
  // runs could work on it at the same time.
  ASSERT_TRUE(test::poll_until([&] { return registry.use_count() == 1; }, 20s));
  // The new store object has nothing in memory from the first run, so it can know "msg-dup-1" only
  // from the journal.
  registry->set_handled_store(std::make_shared<HandledStore>(journal));  // as after a restart
  registry->start(kBot, kSecret, config());
  ASSERT_TRUE(authenticated(3)) << lines->dump();
  const Json after_restart = server.push_message(body);
  ASSERT_TRUE(test::poll_until([&] { return skipped().size() >= 3; })) << json::dump_line(events());

  // The image repeated at once, the text after the reconnect and the text after the restart, in
  // this order and with nothing else skipped.
  EXPECT_EQ(skipped(), (std::vector<std::string>{"msg-img-1", "msg-dup-1", "msg-dup-1"}));
  EXPECT_EQ(replies_to(first_image).size(), 1u);
  EXPECT_TRUE(replies_to(image_again).empty());
  EXPECT_TRUE(replies_to(again).empty());
  EXPECT_TRUE(replies_to(after_restart).empty());
  EXPECT_EQ(chat.requests().size(), 1u);
  EXPECT_EQ(count_events("message"), 1);
  EXPECT_EQ(count_events("reply_sent"), 1);
}

// Past the limits the busy reply is a finished stream at once; a stop lets
// the running answer finish its stream with what it has and the note, and
// the waiting one gets its own short reply, all before the close frame.
TEST_F(WeComChannelTest, BusyRepliesAndAStopEndEveryMessageWithAFinishedStream) {
  AnswerScheduler::Options so;
  so.cutoff = 50ms;
  so.max_per_key = 1;
  so.max_waiting_per_key = 1;
  chat.set_default(ChatScript::sse({"部分回答"}).then_stall());
  registry = ConnectionRegistry::create(WECOM_CHANNEL, make_wecom_runner(options()));
  registry->set_answer_scheduler(AnswerScheduler::create(so));
  registry->start(kBot, kSecret, config());
  ASSERT_TRUE(wait_event([](const Json& e) { return e["type"] == "status" && e["status"] == "connected"; }));
  const Json running = server.push_message(text_body("q1"));
  ASSERT_TRUE(chat.wait_for_requests(1));
  const Json waiting = server.push_message(text_body("q2"));
  const Json busy = server.push_message(text_body("q3"));
  ASSERT_TRUE(wait_finished(busy));
  ASSERT_EQ(replies_to(busy).size(), 1u);
  EXPECT_EQ(replies_to(busy)[0]["body"]["stream"]["content"], BUSY_REPLY);
  ASSERT_TRUE(wait_event([](const Json& e) {
    return e["type"] == "error" && e["message"] == busy_event_text("WeCom", 1, 1) && e["botId"] == kBot;
  }));

  registry->stop(std::string_view(kBot));
  EXPECT_TRUE(test::poll_until([&] { return registry.use_count() == 1; }, 20s)) << "the runner ended";
  ASSERT_FALSE(replies_to(waiting).empty());
  EXPECT_EQ(replies_to(waiting).back()["body"]["stream"]["content"], NOT_ANSWERED_REPLY);
  EXPECT_EQ(replies_to(waiting).back()["body"]["stream"]["finish"], true);
  // The cut answer: its stream finished with the text so far, then the note
  // in a stream of its own.
  std::vector<Json> finished;
  for (const auto& r : replies_to(running))
    if (r["body"]["stream"]["finish"] == true) finished.push_back(r["body"]["stream"]);
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[0]["content"], "部分回答");
  EXPECT_EQ(finished[1]["content"], CUT_OFF_NOTE);
  EXPECT_NE(finished[0]["id"], finished[1]["id"]);
  EXPECT_EQ(server.client_close_codes(), std::vector<int>{1000});
  EXPECT_EQ(chat.request_count(), 1u);
}

TEST_F(WeComChannelTest, StopClosesTheConnectionAndEndsTheRunner) {
  // 200 parts at 50 ms take about 10 s, so the answer is still streaming when the stop arrives.
  std::vector<std::string> many(200, "line");
  chat.push(ChatScript::sse(many).pace(50ms));
  start_connected();
  server.push_message(text_body("hi"));
  // Stopping earlier could end the runner before the chat service was asked, and there would be no
  // unfinished request to give up.
  ASSERT_TRUE(chat.wait_for_requests(1));
  registry->stop(std::string_view(kBot));
  EXPECT_TRUE(test::poll_until([&] { return registry.use_count() == 1; }, 20s)) << "the runner ended";
  EXPECT_TRUE(server.wait_until([&] { return server.open_connections() == 0; }));
  // A stop is an orderly goodbye: the server is sent a close frame.
  EXPECT_EQ(server.client_close_codes(), std::vector<int>{1000});
  // The reader of the unfinished answer gave up its request.
  EXPECT_TRUE(test::poll_until([&] { return chat.aborted_streams() == 1; }, 20s));
  EXPECT_EQ(registry->status("").status, ChannelStatus::idle);
}

// A server that stops reading while an answer streams: the stalled write
// runs into its deadline, the connection counts as lost, the bot
// reconnects, and each answer ends with its "reply_sent".
TEST_F(WeComChannelTest, AServerThatStopsReadingMidReplyLosesTheConnectionAndTheBotRecovers) {
  // As many answers as one bot runs at once, whose first values alone
  // (512 kB each) are far more than the socket buffers hold once the server
  // stops reading.
  std::string words;
  while (words.size() < 512 * 1024) words += "lorem ipsum ";
  std::vector<std::string> values(3, "\\x0A" + words);
  constexpr int kMessages = static_cast<int>(ANSWERS_PER_BOT);
  // No answer starts before all the messages have reached the chat
  // service. Otherwise a client that reads slowly (a slow build, a busy
  // machine) may meet the stalled write's deadline with pushes still unread,
  // and those are lost with the connection: never answered, no "reply_sent".
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
  };
  auto gate = std::make_shared<Gate>();
  chat.set_handler([gate, script = ChatScript::sse(values).pace(20ms)](const test::RecordedRequest&) {
    std::unique_lock lock(gate->mu);
    ++gate->arrived;
    gate->cv.notify_all();
    gate->cv.wait_for(lock, 30s, [&] { return gate->arrived >= kMessages; });
    return std::optional<ChatScript>(script);
  });
  WeComOptions o = options();
  o.configure_client = [](bot::WSClient& c) {
    c.ws_manager().set_reply_ack_timeout(0.5);
    c.ws_manager().set_write_timeout(300ms);
  };
  o.stream_max_bytes = 4 * 1024 * 1024;  // whole values in one frame each, as before streams were split
  server.set_stream_limits(0, 0ms);      // and the fake takes them
  start(std::move(o), false);
  ASSERT_TRUE(wait_event([](const Json& e) { return e["type"] == "status" && e["status"] == "connected"; }));
  server.stop_reading(true);
  std::vector<Json> pushes;
  for (int i = 0; i < kMessages; ++i) pushes.push_back(server.push_message(text_body("long answer " + std::to_string(i))));
  ASSERT_TRUE(wait_event([](const Json& e) { return e["type"] == "status" && e["status"] == "idle"; }, 30s))
      << lines->dump();
  server.stop_reading(false);
  ASSERT_TRUE(wait_event([&](const Json&) { return count_events("reply_sent") == kMessages; }, 60s)) << lines->dump();
  // Each answer cut off by the lost connection finishes its stream on a new
  // one, or, when those fail too (16 frames of 1.5 MB against the 300 ms
  // write limit of this test, on a slow build), is reported as failed.
  int finished = 0;
  for (const auto& p : pushes) {
    const auto r = replies_to(p);
    finished += !r.empty() && r.back()["body"]["stream"]["finish"] == true;
  }
  EXPECT_GE(finished + count_events("error"), kMessages) << lines->dump();
  // Connected again after the loss.
  ASSERT_TRUE(test::poll_until(
      [&] {
        bool lost = false;
        for (const auto& e : events()) {
          if (e["type"] != "status") continue;
          if (e["status"] == "idle") lost = true;
          else if (lost && e["status"] == "connected") return true;
        }
        return false;
      },
      30s))
      << lines->dump();
  EXPECT_GE(server.handshakes(), 2);
}

// The connection drops while an answer streams (a frame waits for its
// acknowledgement): the bot reconnects and finishes the same stream on the
// same request, which replaces what the user saw, so a lost frame that had
// reached WeCom shows no copy. When WeCom refuses that frame on the new
// connection, the answer goes to the same conversation as one proactive
// message instead.
class WeComLostAnswerTest : public WeComChannelTest {
 protected:
  void run(bool refused_after) {
    const std::string whole = "第一段\n第二段" + std::string(30, 'y') + "\n第三段";
    chat.push(ChatScript::sse({"第一段", "\\x0A第二段" + std::string(30, 'y'), "\\x0A**第三段**"}).pace(150ms));
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    // The second update is never acknowledged: the drop finds it in flight.
    server.set_ack_plan([dropped, refused_after](const test::FakeJson& f) {
      if (f.value("cmd", "") != "aibot_respond_msg") return AckPlan::ok();
      if (dropped->load()) return refused_after ? AckPlan::error(40008, "invalid req_id") : AckPlan::ok();
      return f.dump().find("第二段") != std::string::npos ? AckPlan::none() : AckPlan::ok();
    });
    start_connected();
    Json body = text_body("你好");
    body["chattype"] = "single";
    body["from"] = Json::object({{"userid", "user-7"}});
    const Json push = server.push_message(body);
    ASSERT_TRUE(server.wait_until([&] {
      for (const auto& r : replies_to(push))
        if (r.dump().find("第二段") != std::string::npos) return true;
      return false;
    })) << lines->dump();
    dropped->store(true);
    server.drop_connections();
    ASSERT_TRUE(wait_event([](const Json& e) { return e["type"] == "reply_sent"; })) << lines->dump();
    EXPECT_GE(server.handshakes(), 2);
    EXPECT_EQ(count_events("error"), 0) << json::dump_line(events());

    const auto replies = replies_to(push);
    ASSERT_GE(replies.size(), 2u);
    const auto& last = replies.back()["body"]["stream"];
    EXPECT_EQ(last["id"], replies.front()["body"]["stream"]["id"]) << "the same stream, never a second one";
    EXPECT_EQ(last["finish"], true);
    EXPECT_EQ(last["content"], whole);
    const auto sent = server.frames_with_cmd("aibot_send_msg");
    if (refused_after) {
      ASSERT_EQ(sent.size(), 1u) << lines->dump();
      EXPECT_EQ(sent[0]["body"]["chatid"], "user-7");
      EXPECT_EQ(sent[0]["body"]["msgtype"], "markdown");
      EXPECT_EQ(sent[0]["body"]["markdown"]["content"], whole);
    } else {
      EXPECT_TRUE(sent.empty()) << lines->dump();
    }
    test::poll_until([] { return false; }, 300ms);  // nothing more follows
    EXPECT_EQ(count_events("reply_sent"), 1);
    EXPECT_EQ(server.frames_with_cmd("aibot_send_msg").size(), sent.size());
  }
};

TEST_F(WeComLostAnswerTest, TheSameStreamIsFinishedOnTheNewConnection) { run(false); }
TEST_F(WeComLostAnswerTest, RefusedThereTheAnswerArrivesAsOneProactiveMessage) { run(true); }

// Frames leave but no acknowledgement comes back (the heartbeat's neither),
// while pushes still arrive: the first reply's time-out has the connection
// checked, the check finds it dead, the bot reconnects, and the answer's
// stream is finished on the new connection.
TEST_F(WeComChannelTest, AnAnswerWhoseAcksStopComingIsFinishedAfterTheReconnect) {
  chat.push(ChatScript::sse({"回答", "\\x0A全部内容"}));
  // Only a finished stream is acknowledged: the first update times out, and
  // the finished one is sent only on the new connection.
  server.set_ack_plan([](const test::FakeJson& f) {
    const bool finish = f.value("cmd", "") == "aibot_respond_msg" && f.contains("body") &&
                        f["body"].contains("stream") && f["body"]["stream"].value("finish", false);
    return finish ? AckPlan::ok() : AckPlan::none();
  });
  WeComOptions o = options();
  o.configure_client = [](bot::WSClient& c) {
    c.ws_manager().set_reply_ack_timeout(0.3);
    c.ws_manager().set_probe_timeout(300ms);
  };
  start(std::move(o), false);
  ASSERT_TRUE(wait_event([](const Json& e) { return e["type"] == "status" && e["status"] == "connected"; }));
  Json body = text_body("你好");
  body["chatid"] = "group-9";
  body["chattype"] = "group";
  body["from"] = Json::object({{"userid", "user-7"}});
  const Json push = server.push_message(body);
  // A push during the check is no sign that our frames arrive.
  ASSERT_TRUE(server.wait_until([&] { return !replies_to(push).empty(); }));
  server.push_event(Json::object({{"msgtype", "event"}, {"event", Json::object({{"eventtype", "feedback_event"}})}}));
  ASSERT_TRUE(wait_event([](const Json& e) { return e["type"] == "reply_sent"; })) << lines->dump();

  const auto replies = replies_to(push);
  ASSERT_GE(replies.size(), 2u);
  EXPECT_EQ(replies.back()["body"]["stream"]["id"], replies.front()["body"]["stream"]["id"]);
  EXPECT_EQ(replies.back()["body"]["stream"]["finish"], true);
  EXPECT_EQ(replies.back()["body"]["stream"]["content"], "回答\n全部内容");
  EXPECT_TRUE(server.frames_with_cmd("aibot_send_msg").empty());
  EXPECT_GE(server.handshakes(), 2) << "the silent connection was replaced";
  EXPECT_EQ(count_events("error"), 0) << json::dump_line(events());
  EXPECT_EQ(count_events("reply_sent"), 1);
}

// A server that accepts TCP and never answers the upgrade: every opening
// runs into its deadline and is retried; once the server answers, the bot
// connects; a stop ends it while an opening hangs.
TEST_F(WeComChannelTest, AServerThatAcceptsAndNeverSpeaksIsRetriedAndAStopStillEndsTheBot) {
  server.hold_handshakes(true);
  WeComOptions o = options();
  // Replaces the function set by options(). The short limit lets each silent opening fail after
  // 200 ms and makes room for the next attempt.
  o.configure_client = [](bot::WSClient& c) { c.ws_manager().set_open_timeout(200ms); };
  start(std::move(o), false);
  ASSERT_TRUE(wait_event([](const Json& e) { return e["type"] == "debug" && e["message"] == "企业微信重连中（第 2 次）"; }))
      << lines->dump();
  // The second reconnect is announced after two openings ran out of time: both were accepted as
  // TCP connections, and neither got through the upgrade.
  EXPECT_GE(server.accepted_connections(), 2);
  EXPECT_EQ(server.handshakes(), 0);
  server.hold_handshakes(false);
  ASSERT_TRUE(wait_event([](const Json& e) { return e["type"] == "status" && e["status"] == "connected"; }, 30s))
      << lines->dump();

  // Held again before the connection is dropped; the other way round, the reconnect could slip
  // through and the stop would meet a working connection.
  server.hold_handshakes(true);
  const int accepted = server.accepted_connections();
  server.drop_connections();
  // A further accepted connection shows that the client is reconnecting and that its upgrade goes
  // unanswered. Stopping before this would test the pause between attempts instead.
  ASSERT_TRUE(server.wait_until([&] { return server.accepted_connections() > accepted; }));
  registry->stop(std::string_view(kBot));
  EXPECT_TRUE(test::poll_until([&] { return registry.use_count() == 1; }, 20s)) << "the runner ended";
}

}  // namespace
}  // namespace ovra::channels::wecom
