// What lands while a frame is still being written: a disconnect during the
// auth frame of a fresh connection, a clearing during a reply. On an
// in-memory WebSocket whose writes the test holds.
#include "wecom_bot/connection_manager.hpp"

#include <gtest/gtest.h>

#include "wecom_bot/tests/helpers.hpp"
#include "wecom_bot/tests/scripted_ws.hpp"

namespace ovra::wecom {
namespace {

using testing::RaceFixture;
using testing::ScriptedWs;

// The first auth frame is held mid-write, so disconnect() runs while connect() is still suspended
// inside that write. Releasing it afterwards makes the coroutine resume on a connection that has
// already been given up.
TEST(WeComDisconnectRace, DisconnectWhileTheFirstAuthFrameIsWritten) {
  RaceFixture f;
  f.hold_first = true;
  f.spawn_connect();
  f.settle();
  ASSERT_EQ(f.sockets.size(), 1u);
  ASSERT_TRUE(f.sockets[0]->writing());
  f.manager.disconnect();
  f.sockets[0]->release();
  f.settle();
  // The whole vector is compared, so a second close issued once the write resumes would fail here
  // just like a missing one.
  EXPECT_EQ(f.sockets[0]->close_codes, std::vector<int>{1000});
  EXPECT_TRUE(f.disconnects.empty()) << "no close handling after a manual disconnect\n" << f.logger->dump();
  EXPECT_EQ(f.sockets.size(), 1u) << "no reconnect";
  EXPECT_FALSE(f.manager.is_connected());
}

// Three sockets take part: 0 is opened and lost, 1 belongs to the automatic reconnect and is
// stopped during its auth write, 2 comes from the new connect().
TEST(WeComDisconnectRace, DisconnectAndConnectWhileAReconnectWritesItsAuthFrame) {
  RaceFixture f;
  f.spawn_connect();
  f.settle();
  ASSERT_EQ(f.sockets.size(), 1u);
  f.sockets[0]->end(1001, "bye");  // lost: the receive task reconnects
  f.settle();
  ASSERT_EQ(f.sockets.size(), 2u) << f.logger->dump();
  ASSERT_TRUE(f.sockets[1]->writing());
  f.manager.disconnect();
  f.spawn_connect();  // starts over at once
  // Settling before socket 1 is released lets the new connect() run first, so the stopped
  // reconnect wakes up when a successor already exists and must not disturb it.
  f.settle();
  f.sockets[1]->release();
  f.settle();
  ASSERT_EQ(f.sockets.size(), 3u) << f.logger->dump();
  f.sockets[2]->release();
  f.settle();
  EXPECT_EQ(f.disconnects, std::vector<std::string>{"bye"}) << f.logger->dump();
  EXPECT_EQ(f.sockets.size(), 3u) << "the stopped reconnect leaves nothing behind that reconnects again";
  EXPECT_TRUE(f.manager.is_connected());
  EXPECT_TRUE(f.sockets[2]->is_open());
}

TEST(WeComDisconnectRace, ClearingDuringAReplyWriteFailsItsCallerAndTheNextWaitsForItsAck) {
  RaceFixture f;
  f.spawn_connect();
  f.settle();
  ScriptedWs& ws = *f.sockets.at(0);
  // Held only now, after the auth frame has gone out, so the reply is the write that gets stuck.
  ws.hold();
  auto a = f.reply("r", "a");
  f.settle();
  ASSERT_TRUE(ws.writing());
  f.manager._clear_pending_messages("WebSocket connection closed (x)");
  f.settle();
  EXPECT_EQ(*a, "WebSocket connection closed (x), reply for reqId: r cancelled") << "at once, mid-write";

  // Reply b reuses request id r while a is still being written. An acknowledgement names only the
  // request id, so sending b at once would let the answer to a be taken for b's.
  auto b = f.reply("r", "b");
  ws.release();
  f.settle();
  const auto contents = [&] {
    std::vector<std::string> out;
    for (const auto& fr : ws.written)
      if (fr["cmd"] == "aibot_respond_msg") out.push_back(fr["body"]["stream"]["content"]);
    return out;
  };
  EXPECT_EQ(contents(), std::vector<std::string>{"a"}) << "b waits for the acknowledgement of the written a";
  ASSERT_TRUE(f.manager.has_pending_ack("r"));
  const Json ack = Json::parse(R"({"headers": {"req_id": "r"}, "errcode": 0, "errmsg": "ok"})");
  // The first acknowledgement belongs to a, whose caller already has its error; it only lets b go
  // out. The second one completes b and empties the queue.
  f.manager._handle_reply_ack("r", ack);
  f.settle();
  EXPECT_EQ(contents(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*b, "(pending)");
  f.manager._handle_reply_ack("r", ack);
  f.settle();
  EXPECT_EQ(*b, "ok");
  EXPECT_EQ(f.manager.reply_queue_size("r"), 0u);
}

}  // namespace
}  // namespace ovra::wecom
