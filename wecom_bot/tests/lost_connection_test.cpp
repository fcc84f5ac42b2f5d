// However the receive loop of a wanted connection ends, the bot comes back:
// a read that fails, a failure while a frame is routed, a read that ends
// without anyone stopping it. On the in-memory WebSocket.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "common/clock_jump.hpp"
#include "wecom_bot/tests/scripted_ws.hpp"

namespace ovra::wecom {
namespace {

using testing::RaceFixture;
using testing::ScriptedWs;

struct EndCase {
  const char* name;
  std::function<void(RaceFixture&, ScriptedWs&)> end;
  const char* reason;  // what the close handling reports
  const char* error;   // what on_error reports ("" for none)
};

TEST(WeComLostConnection, EveryEndOfTheReceiveLoopLeadsToAReconnect) {
  const EndCase cases[] = {
      {"read failure", [](RaceFixture&, ScriptedWs& ws) { ws.fail("stream truncated"); }, "stream truncated",
       "stream truncated"},
      {"failure while routing a frame",
       [](RaceFixture& f, ScriptedWs& ws) {
         f.manager.on_message = [](const FramePtr&) { throw std::runtime_error("handler broke"); };
         ws.deliver(R"({"cmd": "aibot_msg_callback", "headers": {"req_id": "m1"}, "body": {"msgtype": "text"}})");
       },
       "handler broke", "handler broke"},
      {"read ended without a stop", [](RaceFixture&, ScriptedWs& ws) { ws.cancel_read_only(); },
       "code: 1006", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RaceFixture f;
    f.hold_later = false;
    f.spawn_connect();
    f.settle();
    ASSERT_EQ(f.sockets.size(), 1u);
    ScriptedWs& first = *f.sockets[0];
    auto pending = f.reply("r1", "partial answer");
    f.settle();
    ASSERT_EQ(*pending, "(pending)");

    c.end(f, first);
    f.settle();
    f.settle();
    ASSERT_EQ(f.sockets.size(), 2u) << "a new connection\n" << f.logger->dump();
    EXPECT_FALSE(first.is_open()) << "the old socket is let go";
    EXPECT_TRUE(f.sockets[1]->is_open());
    EXPECT_TRUE(f.manager.is_connected());
    ASSERT_EQ(f.disconnects.size(), 1u) << f.logger->dump();
    EXPECT_EQ(f.disconnects[0], c.reason);
    EXPECT_EQ(*pending, std::string("WebSocket connection closed (") + c.reason + "), reply for reqId: r1 cancelled");
    if (*c.error) {
      ASSERT_EQ(f.errors.size(), 1u);
      EXPECT_EQ(f.errors[0], c.error);
      EXPECT_TRUE(f.logger->contains(std::string("ERROR WebSocket error: ") + c.error));
    } else {
      EXPECT_TRUE(f.errors.empty());
    }
    EXPECT_TRUE(f.logger->contains("INFO Reconnecting in 1ms (attempt 1)..."));
    // The new connection authenticates like the first.
    ASSERT_EQ(f.sockets[1]->written.size(), 1u);
    EXPECT_EQ(f.sockets[1]->written[0]["cmd"], "aibot_subscribe");
  }
}

// After a sleep the heartbeat (here a minute apart, two misses allowed)
// would find a dead connection minutes later; a clock jump checks it now.
TEST(WeComLostConnection, AfterAClockJumpAConnectionThatStaysSilentIsReplacedAtOnce) {
  RaceFixture f;
  f.hold_later = false;
  f.manager.set_probe_timeout(std::chrono::milliseconds(1000));
  const auto run_for = [&f](int ms) { f.ioc.run_for(std::chrono::milliseconds(ms)); };
  f.spawn_connect();
  f.settle();
  ASSERT_EQ(f.sockets.size(), 1u);
  ScriptedWs& first = *f.sockets[0];
  ASSERT_EQ(first.written.size(), 1u);  // the auth frame

  // Answering: the check's heartbeat is acknowledged and the connection stays.
  clock_jump::Watcher::instance().fire(std::chrono::minutes(10));
  f.run_until([&] { return first.written.size() >= 2; });
  ASSERT_EQ(first.written.size(), 2u);
  EXPECT_EQ(first.written[1]["cmd"], "ping");
  const std::string ping_id = first.written[1]["headers"]["req_id"];
  first.deliver(R"({"headers": {"req_id": ")" + ping_id + R"("}, "errcode": 0})");
  run_for(1200);
  EXPECT_EQ(f.sockets.size(), 1u) << f.logger->dump();
  EXPECT_TRUE(first.is_open());

  // Silent (the peer gone without a word): dropped once the check's
  // heartbeat goes unanswered, and opened again after the first back-off.
  auto pending = f.reply("r1", "partial answer");
  clock_jump::Watcher::instance().fire(std::chrono::minutes(10));
  f.run_until([&] { return f.sockets.size() >= 2 && f.sockets[1]->is_open(); });
  ASSERT_EQ(f.sockets.size(), 2u) << f.logger->dump();
  EXPECT_FALSE(first.is_open());
  EXPECT_TRUE(f.sockets[1]->is_open());
  ASSERT_EQ(f.disconnects.size(), 1u);
  EXPECT_EQ(f.disconnects[0], "code: 1006");
  EXPECT_EQ(*pending, "WebSocket connection closed (code: 1006), reply for reqId: r1 cancelled");
  EXPECT_TRUE(f.logger->contains("WARN No answer within 1000ms after a clock jump, connection considered dead"));
  EXPECT_TRUE(f.logger->contains("INFO Reconnecting in 1ms (attempt 1)..."));
}

// A half-open connection (our frames leave, nothing comes back) fails every
// reply on its acknowledgement time-out: two in a row with no acknowledgement
// received in between drop it at once, long before the heartbeat would; an
// acknowledgement in between shows our frames arrive and starts the count
// again. A push does not: with only the direction towards WeCom dead, pushes
// keep coming while every reply is lost.
TEST(WeComLostConnection, AckTimeOutsInARowWithoutAnAckReplaceTheConnection) {
  struct Case {
    const char* name;
    const char* between;  // a frame that arrives after the first time-out
    std::size_t sockets;  // connections opened after two time-outs
  };
  const Case cases[] = {
      {"silent", nullptr, 2},
      {"a push in between",
       R"({"cmd": "aibot_msg_callback", "headers": {"req_id": "m1"}, "body": {"msgid": "m1", "msgtype": "text"}})", 2},
      {"an ack in between", R"({"headers": {"req_id": "ping_x"}, "errcode": 0})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RaceFixture f;
    f.hold_later = false;
    f.manager.set_reply_ack_timeout(0.1);
    f.manager.set_probe_timeout(std::chrono::minutes(10));  // only the time-outs judge here
      f.spawn_connect();
    f.settle();
    ASSERT_EQ(f.sockets.size(), 1u);
    ScriptedWs& first = *f.sockets[0];

    auto a = f.reply("r1", "one");
    f.run_until([&] { return *a != "(pending)"; });
    EXPECT_EQ(*a, "Reply ack timeout (0.1s) for reqId: r1");
    EXPECT_EQ(f.manager.ack_timeouts_in_a_row(), 1);
    // The first time-out checks the connection with a heartbeat.
    f.run_until([&] { return first.written.size() >= 3; });
    ASSERT_GE(first.written.size(), 3u);
    EXPECT_EQ(first.written[2]["cmd"], "ping");
    if (c.between != nullptr) first.deliver(c.between);

    auto b = f.reply("r2", "two");
    f.run_until([&] { return *b != "(pending)"; });
    const bool dropped = c.sockets == 2;
    if (dropped) f.run_until([&] { return f.sockets.size() >= 2 && f.sockets[1]->is_open(); });
    f.settle();
    EXPECT_EQ(f.sockets.size(), c.sockets) << f.logger->dump();
    EXPECT_EQ(first.is_open(), !dropped);
    EXPECT_EQ(f.logger->contains("WARN 2 reply ack timeouts in a row without any acknowledgement received, connection "
                                 "considered dead"),
              dropped);
    if (dropped) {
      EXPECT_TRUE(f.logger->contains("INFO Reconnecting in 1ms (attempt 1)..."));
      EXPECT_EQ(f.manager.ack_timeouts_in_a_row(), 0) << "a new connection starts the count again";
    } else {
      EXPECT_EQ(f.manager.ack_timeouts_in_a_row(), 1);
      // A third one with nothing in between is the second in a row.
      auto d = f.reply("r3", "three");
      f.run_until([&] { return f.sockets.size() >= 2 && f.sockets[1]->is_open(); });
      EXPECT_EQ(f.sockets.size(), 2u) << f.logger->dump();
    }
  }
}

// A reconnect wait after a loss ends at a clock jump (the network may be
// back); one after a takeover keeps its length, for the other client.
TEST(WeComLostConnection, AClockJumpEndsAReconnectWaitButNotOneAfterATakeover) {
  struct Case {
    const char* name;
    bool takeover;
    std::size_t sockets_after_jump;
  };
  const Case cases[] = {{"after a loss", false, 2}, {"after a takeover", true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RaceFixture f;
    f.hold_later = false;
    // A long first back-off: the connection comes back early only by the jump.
    WsConnectionManager manager(f.ioc.get_executor(), f.logger, 60000, 3'600'000, 10, std::string("ws://scripted"));
    manager.set_credentials("bot", "secret");
    manager.set_takeover_delay(std::chrono::hours(1));
    std::vector<std::shared_ptr<ScriptedWs>> sockets;
    manager.set_transport_factory([&sockets](const net::any_io_executor& ex) {
      auto ws = std::make_shared<ScriptedWs>(ex, false);
      sockets.push_back(ws);
      return ws;
    });
    net::co_spawn(f.ioc, manager.connect(), net::detached);
    f.settle();
    ASSERT_EQ(sockets.size(), 1u);
    if (c.takeover)
      sockets[0]->deliver(
          R"({"cmd": "aibot_event_callback", "headers": {"req_id": "e1"}, "body": {"msgtype": "event", "event": {"eventtype": "disconnected_event"}}})");
    else
      sockets[0]->end(1006, "");
    f.settle();
    ASSERT_EQ(sockets.size(), 1u) << "waiting" << f.logger->dump();
    clock_jump::Watcher::instance().fire(std::chrono::minutes(10));
    f.settle();
    EXPECT_EQ(sockets.size(), c.sockets_after_jump) << f.logger->dump();
    manager.disconnect();
    f.settle();
  }
}

}  // namespace
}  // namespace ovra::wecom
