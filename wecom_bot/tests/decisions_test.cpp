// Decisions that need no socket: back-off, routing, dispatch, log layout,
// file names.
#include "wecom_bot/connection_manager.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "wecom_bot/api_client.hpp"
#include "wecom_bot/message_handler.hpp"
#include "wecom_bot/tests/helpers.hpp"

namespace ovra::wecom {
namespace {

using testing::RecordingLogger;

// Attempt n waits base * 2^(n-1) ms, held at 30000: with base 1000, attempt 5 gives 16000, while
// attempt 6 would give 32000 and is cut to 30000.
TEST(WeComBackoff, DelaysDoubleFromTheBaseAndStopAtThirtySeconds) {
  const long long expected[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000, 30000, 30000};
  long long total = 0;
  for (int n = 1; n <= 10; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(reconnect_delay_ms(n, 1000), expected[n - 1]);
    total += reconnect_delay_ms(n, 1000);
  }
  EXPECT_EQ(total, 181000);
  // 2^999 fits no integer type, so the function has to reach its cap without forming the full
  // product.
  EXPECT_EQ(reconnect_delay_ms(1000, 1000), 30000) << "no overflow for unlimited attempts";
  EXPECT_EQ(reconnect_delay_ms(3, 5), 20);
  // A base already above the cap is cut on the first attempt too.
  EXPECT_EQ(reconnect_delay_ms(1, 50000), 30000);
}

TEST(WeComRouting, FirstMatchingRuleWins) {
  // Plays the lookup of replies still awaiting an acknowledgement. One pending id is shaped like a
  // heartbeat id, to tell the pending rule from the prefix rules.
  const auto pending = [](std::string_view id) { return id == "ping_pending" || id == "r1"; };
  // A push command ranks first, then a pending req_id, then the prefix of the id. So a push
  // carrying the pending id r1 is still a push, and ping_pending is a reply ack although it begins
  // like a heartbeat. xping does not begin with a known prefix and stays unknown even with cmd
  // ping, as do frames without a req_id.
  struct Case {
    const char* frame;
    FrameRoute route;
  } cases[] = {
      {R"({"cmd": "aibot_msg_callback", "headers": {"req_id": "r1"}})", FrameRoute::push_message},
      {R"({"cmd": "aibot_event_callback", "headers": {"req_id": "r1"}})", FrameRoute::push_event},
      {R"({"headers": {"req_id": "r1"}, "errcode": 0})", FrameRoute::reply_ack},
      {R"({"headers": {"req_id": "ping_pending"}})", FrameRoute::reply_ack},
      {R"({"headers": {"req_id": "aibot_subscribe_1_ab"}})", FrameRoute::auth_ack},
      {R"({"headers": {"req_id": "aibot_subscribeX"}})", FrameRoute::auth_ack},
      {R"({"headers": {"req_id": "ping_1_ab"}})", FrameRoute::heartbeat_ack},
      {R"({"cmd": "ping", "headers": {"req_id": "xping"}})", FrameRoute::unknown},
      {R"({"headers": {}})", FrameRoute::unknown},
      {R"({"body": {"msgtype": "text"}})", FrameRoute::unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    EXPECT_EQ(route_frame(Json::parse(c.frame), pending), c.route);
  }
}

// record() answers true once three takeovers lie within the window, whose far edge is excluded.
// With takeovers at 0, 300 and 599 s the first still counts; at 600 s it is exactly ten minutes
// old and has dropped out, leaving two.
TEST(WeComTakeover, TheThirdTakeoverWithinTenMinutesStopsReconnecting) {
  using std::chrono::seconds;
  struct Case {
    const char* name;
    std::vector<seconds> at;  // times of the takeovers
    std::vector<bool> stop;   // what each record() answers
  } cases[] = {
      {"three at once", {seconds(0), seconds(1), seconds(2)}, {false, false, true}},
      {"three just inside the window", {seconds(0), seconds(300), seconds(599)}, {false, false, true}},
      {"the first one has aged out", {seconds(0), seconds(300), seconds(600)}, {false, false, false}},
      {"a long quiet spell, then three", {seconds(0), seconds(3600), seconds(3601), seconds(3602)},
       {false, false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The guard's clock lambda holds `now` by reference, so assigning `now` moves its time without
    // real waiting. Each case builds its own guard, or earlier takeovers would carry over.
    auto now = std::chrono::steady_clock::time_point(std::chrono::hours(5));
    const auto start = now;
    TakeoverGuard guard([&now] { return now; });
    std::vector<bool> got;
    for (const auto t : c.at) {
      now = start + t;
      got.push_back(guard.record());
    }
    EXPECT_EQ(got, c.stop);
  }
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(5));
  TakeoverGuard guard([&now] { return now; });
  guard.record();
  guard.record();
  EXPECT_EQ(guard.recent(), 2);
  // No record() follows the move of the clock, so recent() itself has to leave out entries that
  // have aged.
  now += TAKEOVER_WINDOW;
  EXPECT_EQ(guard.recent(), 0);

  EXPECT_TRUE(is_takeover_notice(Json::parse(
      R"({"cmd": "aibot_event_callback", "body": {"msgtype": "event", "event": {"eventtype": "disconnected_event"}}})")));
  // Each frame misses one condition: another event type, a message command, an event that is a
  // plain string, a body that is an array. The last two also need the check to look at shapes
  // first, since an exception would fail the test.
  for (const char* other : {
           R"({"cmd": "aibot_event_callback", "body": {"event": {"eventtype": "enter_chat"}}})",
           R"({"cmd": "aibot_msg_callback", "body": {"event": {"eventtype": "disconnected_event"}}})",
           R"({"cmd": "aibot_event_callback", "body": {"event": "disconnected_event"}})",
           R"({"cmd": "aibot_event_callback", "body": []})",
       })
    EXPECT_FALSE(is_takeover_notice(Json::parse(other))) << other;
}

// Subscribes to its own events and keeps their names in firing order. The handlers capture `this`,
// so a Recorder must stay at its address after listen().
class Recorder : public EventEmitter {
 public:
  std::vector<std::string> seen;
  void listen(const std::vector<std::string>& names) {
    for (const auto& n : names) on(n, [this, n](const EventArgs&) { seen.push_back(n); });
  }
};

TEST(WeComDispatch, EveryEventName) {
  // Only names listed here are recorded. An event fired under another name would go unnoticed, so
  // a name added to the cases belongs here too.
  const std::vector<std::string> names = {"message", "message.text", "message.image", "message.mixed",
                                          "message.voice", "message.file", "event", "event.enter_chat",
                                          "event.template_card_event", "event.feedback_event",
                                          "event.disconnected_event", "event.something_new"};
  // Events are expected in firing order, the general name before the specific one. An unhandled
  // message type such as video yields only `message` and a debug line, whereas an unfamiliar event
  // type still gets its own name. A body without msgtype fires nothing, even when its event part
  // is complete.
  struct Case {
    const char* frame;
    std::vector<std::string> events;
    const char* log;  // a line that must be written, or ""
  } cases[] = {
      {R"({"cmd": "aibot_msg_callback", "body": {"msgtype": "text"}})", {"message", "message.text"}, ""},
      {R"({"cmd": "aibot_msg_callback", "body": {"msgtype": "image"}})", {"message", "message.image"}, ""},
      {R"({"cmd": "aibot_msg_callback", "body": {"msgtype": "mixed"}})", {"message", "message.mixed"}, ""},
      {R"({"cmd": "aibot_msg_callback", "body": {"msgtype": "voice"}})", {"message", "message.voice"}, ""},
      {R"({"cmd": "aibot_msg_callback", "body": {"msgtype": "file"}})", {"message", "message.file"}, ""},
      {R"({"cmd": "aibot_msg_callback", "body": {"msgtype": "video"}})", {"message"},
       "DEBUG Received unhandled message type: video"},
      {R"({"cmd": "aibot_event_callback", "body": {"msgtype": "event", "event": {"eventtype": "enter_chat"}}})",
       {"event", "event.enter_chat"}, ""},
      {R"({"cmd": "aibot_event_callback", "body": {"msgtype": "event", "event": {"eventtype": "template_card_event"}}})",
       {"event", "event.template_card_event"}, ""},
      {R"({"cmd": "aibot_event_callback", "body": {"msgtype": "event", "event": {"eventtype": "feedback_event"}}})",
       {"event", "event.feedback_event"}, ""},
      {R"({"cmd": "aibot_event_callback", "body": {"msgtype": "event", "event": {"eventtype": "disconnected_event"}}})",
       {"event", "event.disconnected_event"}, ""},
      {R"({"cmd": "aibot_event_callback", "body": {"msgtype": "event", "event": {"eventtype": "something_new"}}})",
       {"event", "event.something_new"}, ""},
      {R"({"cmd": "aibot_event_callback", "body": {"msgtype": "event"}})", {"event"},
       R"(DEBUG Received event callback without eventtype: {"msgtype": "event"})"},
      {R"({"cmd": "aibot_event_callback", "body": {"event": {"eventtype": "enter_chat"}}})", {},
       "WARN Received invalid message format: "},
      {R"({"cmd": "aibot_msg_callback", "body": {}})", {}, "WARN Received invalid message format: "},
      {R"({"cmd": "aibot_msg_callback"})", {}, "WARN Received invalid message format: "},
      {R"({"cmd": "unknown", "body": {"msgtype": "text"}})", {"message", "message.text"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    // A new logger per case keeps a line written for one frame from satisfying the check of the
    // next.
    auto logger = std::make_shared<RecordingLogger>();
    MessageHandler handler(logger);
    Recorder emitter;
    emitter.listen(names);
    handler.handle_frame(Json::parse(c.frame), emitter);
    EXPECT_EQ(emitter.seen, c.events);
    // An empty `log` means that the log is not checked, not that it must stay empty.
    if (*c.log) {
      EXPECT_TRUE(logger->contains(c.log)) << logger->dump();
    }
  }
}

TEST(WeComDispatch, HandlersGetTheWholeFrameAndLongInvalidFramesAreCut) {
  auto logger = std::make_shared<RecordingLogger>();
  MessageHandler handler(logger);
  EventEmitter emitter;
  Json got;
  emitter.on("message.text", [&](const EventArgs& a) { got = a.frame(); });
  // Registered between the other two, so that an emitter stopping at the first exception would
  // leave `after` at 0.
  emitter.on("message.text", [](const EventArgs&) { throw std::runtime_error("boom"); });
  int after = 0;
  emitter.on("message.text", [&](const EventArgs&) { ++after; });
  const Json frame = Json::parse(R"({"cmd": "aibot_msg_callback", "headers": {"req_id": "r"}, "body": {"msgtype": "text", "text": {"content": "hi"}}, "extra": 1})");
  handler.handle_frame(frame, emitter);
  EXPECT_EQ(got, frame);
  EXPECT_EQ(after, 1) << "a failing handler does not stop the next";

  Json big = Json::parse(R"({"cmd": "aibot_msg_callback", "body": {"x": ""}})");
  // The missing msgtype makes this frame invalid, and 500 characters take its encoded form past
  // the 200 that the warning keeps.
  big["body"]["x"] = std::string(500, 'a');
  handler.handle_frame(big, emitter);
  const auto lines = logger->lines();
  ASSERT_FALSE(lines.empty());
  // Equality, unlike contains(), also shows that nothing is appended after the cut.
  EXPECT_EQ(lines.back(), "WARN Received invalid message format: " + encode_frame(big).substr(0, 200));
}

// A push may be 16 MiB: every event and handler of one frame gets the very
// frame received, never a copy of it.
TEST(WeComDispatch, EveryEventOfAFrameSharesTheFrameReceived) {
  MessageHandler handler(std::make_shared<RecordingLogger>());
  EventEmitter emitter;
  // Addresses are kept rather than frames, because an equal copy would pass a comparison by value.
  std::vector<const WsFrame*> seen;
  for (const char* name : {"message", "message.text", "event", "event.enter_chat"})
    emitter.on(name, [&](const EventArgs& a) {
      seen.push_back(&a.frame());
      seen.push_back(a.frame_ptr().get());
    });
  for (const char* text : {R"({"cmd": "aibot_msg_callback", "body": {"msgtype": "text"}})",
                           R"({"cmd": "aibot_event_callback", "body": {"msgtype": "event", "event": {"eventtype": "enter_chat"}}})"}) {
    SCOPED_TRACE(text);
    seen.clear();
    const auto frame = std::make_shared<const WsFrame>(Json::parse(text));
    handler.handle_frame(frame, emitter);
    // Two events for each frame, general and specific, times the two accessors recorded per call.
    ASSERT_EQ(seen.size(), 4u);
    for (const WsFrame* f : seen) EXPECT_EQ(f, frame.get());
  }
}

TEST(WeComDefaultLoggerTest, LineLayoutAndTime) {
  using namespace std::chrono;
  // This is 2023-11-14 22:13:20 UTC. A whole second prints no fraction, any other time prints six
  // digits: 5 microseconds give .000005.
  const auto whole = system_clock::time_point(seconds(1700000000));
  EXPECT_EQ(DefaultLogger::format_time(whole), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(DefaultLogger::format_time(whole + microseconds(5)), "2023-11-14T22:13:20.000005+00:00");
  EXPECT_EQ(DefaultLogger::format_time(whole + milliseconds(250)), "2023-11-14T22:13:20.250000+00:00");

  std::ostringstream out;
  DefaultLogger logger("Tarvik", &out, [&] { return whole; });
  logger.error("File download failed:", std::string("timed out"));
  logger.debug("n", 3);
  EXPECT_EQ(out.str(),
            "[2023-11-14T22:13:20+00:00] [Tarvik] [ERROR] File download failed: timed out\n"
            "[2023-11-14T22:13:20+00:00] [Tarvik] [DEBUG] n 3\n");
  EXPECT_EQ(DefaultLogger().prefix(), "Tarvik");
}

TEST(WeComContentDisposition, FileNames) {
  // filename* beats filename wherever it stands, but yields to it when empty. Escapes are decoded
  // in both forms: %25 becomes %, while a malformed %zz and a + stay as written. %FF is not valid
  // UTF-8 and turns into U+FFFD, the bytes EF BF BD.
  struct Case {
    const char* header;
    std::optional<std::string> name;
  } cases[] = {
      {R"(attachment; filename="a.txt"; filename*=UTF-8''b.txt)", "b.txt"},
      {R"(attachment; filename*=UTF-8''b.txt; filename="a.txt")", "b.txt"},
      {R"(attachment; filename*=utf-8''%E4%B8%AD%E6%96%87.pdf)", "中文.pdf"},
      {R"(attachment; filename="my file.txt")", "my"},
      {R"(attachment; FILENAME=plain.bin)", "plain.bin"},
      {R"(attachment; filename="100%25.txt")", "100%.txt"},
      {R"(attachment; filename=a+b%zz.txt)", "a+b%zz.txt"},
      {R"(attachment; filename*=UTF-8''%FF.txt)", "\xEF\xBF\xBD.txt"},
      {R"(attachment; filename*=UTF-8''; filename=x.txt)", "x.txt"},
      {"inline", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(filename_from_content_disposition(c.header), c.name);
  }
}

}  // namespace
}  // namespace ovra::wecom
