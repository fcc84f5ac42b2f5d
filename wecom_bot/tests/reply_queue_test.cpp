// The per-request reply queue against the fake server.
#include "wecom_bot/connection_manager.hpp"

#include <gtest/gtest.h>

#include "tests/fake_wecom/fake_wecom_server.hpp"
#include "wecom_bot/tests/helpers.hpp"

namespace ovra::wecom {
namespace {

using test::AckPlan;
using test::FakeJson;
using test::FakeWeComServer;
using testing::Harness;
using namespace std::chrono_literals;

// Replies are acknowledged only when the test says so.
struct QueueFixture {
  // The plan is set before connecting and holds back acknowledgements for replies alone. The
  // authentication frame still gets its ok, which the wait below depends on.
  QueueFixture() : h(server.url()) {
    server.set_ack_plan([](const FakeJson& f) {
      return f.value("cmd", "") == "aibot_respond_msg" ? AckPlan::none() : AckPlan::ok();
    });
    h.connect();
    EXPECT_TRUE(h.wait_for("authenticated"));
  }
  // Returns a future without waiting for the acknowledgement, so a test can line up several
  // replies first. The strings are captured by value, since the caller's temporaries may be gone
  // when the loop runs the lambda.
  std::future<WsFrame> send(const std::string& req_id, const std::string& content) {
    return h.loop.start([=, this] {
      return h.manager->send_reply(req_id, make_stream_body("s", content, false));
    });
  }
  std::vector<FakeJson> replies() { return server.frames_with_cmd("aibot_respond_msg"); }
  // Counts the frames since the server started, so callers pass a running total: with a and other
  // already seen, the arrival of b is 3.
  bool replies_reach(std::size_t n) { return server.wait_until([&] { return replies().size() >= n; }); }
  // Waits until the manager awaits an acknowledgement for `req_id`: the
  // server may see a frame before the client has finished writing it.
  void ack(const std::string& req_id, int errcode = 0, const std::string& errmsg = "ok", bool wait_pending = true) {
    if (wait_pending) {
      EXPECT_TRUE(test::poll_until([&] { return h.loop.call([&] { return h.manager->has_pending_ack(req_id); }); }));
    }
    // The frame carries no cmd and names only the request id. Nothing in it tells which of several
    // replies with that id it answers.
    server.push_frame({{"headers", {{"req_id", req_id}}}, {"errcode", errcode}, {"errmsg", errmsg}});
  }
  // Waits a bounded time, so a reply that never settles gives a text mismatch and not a hang. It
  // takes the result out of the future, so call it once per future.
  static std::string failure(std::future<WsFrame>& f) {
    if (f.wait_for(10s) != std::future_status::ready) return "(still pending)";
    try {
      f.get();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(succeeded)";
  }

  // Must stay above h: the harness is built from server.url(), and members are destroyed in
  // reverse order, so the server outlives the client.
  FakeWeComServer server;
  Harness h;
};

TEST(WeComReplyQueue, OneFrameInFlightPerRequestIdInCallOrder) {
  QueueFixture q;
  auto a = q.send("r", "a");
  auto b = q.send("r", "b");
  auto c = q.send("r", "c");
  auto other = q.send("x", "other");
  ASSERT_TRUE(q.replies_reach(2));
  // Gives a wrongly sent b the time to arrive. Without the pause, a count of 2 would prove little.
  std::this_thread::sleep_for(50ms);
  auto seen = q.replies();
  ASSERT_EQ(seen.size(), 2u) << "b waits for a's acknowledgement; x goes out on its own";
  EXPECT_EQ(seen[0]["body"]["stream"]["content"], "a");
  EXPECT_EQ(seen[1]["body"]["stream"]["content"], "other");

  q.ack("r");
  ASSERT_EQ(a.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(a.get()["headers"]["req_id"], "r");
  ASSERT_TRUE(q.replies_reach(3));
  EXPECT_EQ(q.replies()[2]["body"]["stream"]["content"], "b");
  q.ack("r");
  ASSERT_TRUE(q.replies_reach(4));
  EXPECT_EQ(q.replies()[3]["body"]["stream"]["content"], "c");
  q.ack("r");
  q.ack("x");
  EXPECT_EQ(b.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(c.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(other.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(q.h.logger->contains("DEBUG Reply ack received for reqId: r"));
  // A frame in flight still counts towards the length, so b going out with c behind it is logged
  // as 2.
  EXPECT_TRUE(q.h.logger->contains("DEBUG Reply message sent via WebSocket, reqId: r, queue length: 2"));
  EXPECT_TRUE(test::poll_until([&] { return q.h.loop.call([&] { return q.h.manager->reply_queue_size("r"); }) == 0; }));
}

TEST(WeComReplyQueue, AckErrorFailsOnlyThatReply) {
  QueueFixture q;
  auto a = q.send("r", "a");
  auto b = q.send("r", "b");
  ASSERT_TRUE(q.replies_reach(1));
  q.ack("r", 846608, "stream message update expired");
  EXPECT_EQ(QueueFixture::failure(a), "Reply ack error: errcode=846608, errmsg=stream message update expired");
  EXPECT_TRUE(q.h.logger->contains(
      "WARN Reply ack error: reqId=r, errcode=846608, errmsg=stream message update expired"));
  // A refused reply frees its place just as an accepted one does, so b goes out without a further
  // push.
  ASSERT_TRUE(q.replies_reach(2));
  q.ack("r");
  EXPECT_EQ(QueueFixture::failure(b), "(succeeded)");
}

TEST(WeComReplyQueue, TimeOutMovesOnAndALateAckServesTheNextFrame) {
  QueueFixture q;
  // Set before the first send, so it covers both replies. It keeps the wait for a short, but b
  // must also get its acknowledgement within 0.1 s of going out.
  q.h.loop.call([&] { q.h.manager->set_reply_ack_timeout(0.1); });
  auto a = q.send("r", "a");
  auto b = q.send("r", "b");
  EXPECT_EQ(QueueFixture::failure(a), "Reply ack timeout (0.1s) for reqId: r");
  ASSERT_TRUE(q.replies_reach(2)) << "the next frame follows at once";
  EXPECT_TRUE(q.h.logger->contains("WARN Reply ack timeout (0.1s) for reqId: r"));
  q.ack("r");  // meant for a, taken as b's
  EXPECT_EQ(QueueFixture::failure(b), "(succeeded)");
  EXPECT_EQ(q.replies().size(), 2u) << "a timed-out frame is never sent again";
  // An acknowledgement with nothing pending is routed like any frame.
  q.ack("r", 0, "ok", false);
  // The frame passes through the server and the loop before it is logged, so the log is polled.
  EXPECT_TRUE(test::poll_until([&] { return q.h.logger->contains("WARN Received unknown frame: "); }));
}

TEST(WeComReplyQueue, FullQueueRejectsUntilTheHeadSettles) {
  QueueFixture q;
  std::vector<std::future<WsFrame>> pending;
  // The first reply goes out and the other 99 wait behind it. The one in flight counts towards the
  // limit, so these 100 fill the queue and the next is refused.
  for (int i = 0; i < 100; ++i) pending.push_back(q.send("r", std::to_string(i)));
  auto rejected = q.send("r", "one too many");
  EXPECT_EQ(QueueFixture::failure(rejected), "Reply queue for reqId r exceeds max size (100)");
  EXPECT_TRUE(q.h.logger->contains("WARN Reply queue for reqId r exceeds max size (100), rejecting new message"));
  ASSERT_TRUE(q.replies_reach(1));
  q.ack("r");
  ASSERT_EQ(pending[0].wait_for(5s), std::future_status::ready);
  auto accepted = q.send("r", "accepted again");
  // Running into the time-out is the wanted result here: the reply was taken into the queue,
  // neither refused nor settled.
  EXPECT_EQ(accepted.wait_for(100ms), std::future_status::timeout);
  // Disconnect cancels every queued and in-flight reply, each exactly once.
  q.h.loop.call([&] { q.h.manager->disconnect(); });
  // Starts at 1 because reply 0 was acknowledged above and is no longer there to be cancelled.
  for (std::size_t i = 1; i < pending.size(); ++i)
    ASSERT_EQ(QueueFixture::failure(pending[i]), "Connection manually closed, reply for reqId: r cancelled") << i;
  EXPECT_EQ(QueueFixture::failure(accepted), "Connection manually closed, reply for reqId: r cancelled");
}

// Covers both states at once: a and c are in flight under different ids, while b is still queued
// behind a. Waiting for two frames makes sure that a and c have reached the server before it
// closes.
TEST(WeComReplyQueue, ConnectionLossCancelsQueuedAndInFlightReplies) {
  QueueFixture q;
  auto a = q.send("r", "a");
  auto b = q.send("r", "b");
  auto c = q.send("x", "c");
  ASSERT_TRUE(q.replies_reach(2));
  q.server.close_connections(1001, "bye");
  EXPECT_EQ(QueueFixture::failure(a), "WebSocket connection closed (bye), reply for reqId: r cancelled");
  EXPECT_EQ(QueueFixture::failure(b), "WebSocket connection closed (bye), reply for reqId: r cancelled");
  EXPECT_EQ(QueueFixture::failure(c), "WebSocket connection closed (bye), reply for reqId: x cancelled");
  // No acknowledgement may stay pending after the loss, or a later one could be matched to a reply
  // that has already failed.
  EXPECT_EQ(q.h.loop.call([&] { return q.h.manager->pending_ack_count(); }), 0u);
}

TEST(WeComReplyQueue, WriteFailureReachesTheCallerAndTheNextItemFollows) {
  // Nothing in this test calls connect, so both writes fail locally and no server is needed.
  Harness h("ws://127.0.0.1:9");
  auto a = h.loop.start([&] { return h.manager->send_reply("r", Json::object()); });
  auto b = h.loop.start([&] { return h.manager->send_reply("r", Json::object()); });
  EXPECT_EQ(QueueFixture::failure(a), "WebSocket not connected, unable to send data");
  EXPECT_EQ(QueueFixture::failure(b), "WebSocket not connected, unable to send data");
  // Two log entries show that the second reply was tried on its own after the first had failed.
  EXPECT_EQ(h.logger->count("ERROR Failed to send reply for reqId r: WebSocket not connected, unable to send data"), 2);
}

// An empty id works as a queue key like any other: it is sent unchanged, not replaced by a
// generated one, and its acknowledgement is matched in the same way.
TEST(WeComReplyQueue, EmptyRequestIdGoesOutAsIs) {
  QueueFixture q;
  auto a = q.send("", "a");
  ASSERT_TRUE(q.replies_reach(1));
  EXPECT_EQ(q.replies()[0]["headers"]["req_id"], "");
  q.ack("");
  EXPECT_EQ(QueueFixture::failure(a), "(succeeded)");
}

}  // namespace
}  // namespace ovra::wecom
