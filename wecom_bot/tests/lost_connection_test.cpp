// However the receive loop of a wanted connection ends, the bot comes back:
// a read that fails, a failure while a frame is routed, a read that ends
// without anyone stopping it. On the in-memory WebSocket.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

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

}  // namespace
}  // namespace ovra::wecom
