// What lands while a frame is still being written: a disconnect during the
// auth frame of a fresh connection, a clearing during a reply. On an
// in-memory WebSocket whose writes the test holds.
#include "wecom_bot/connection_manager.hpp"

#include <gtest/gtest.h>

#include "wecom_bot/tests/helpers.hpp"

namespace ovra::wecom {
namespace {

using testing::RecordingLogger;
using namespace std::chrono_literals;

// Writes wait while the test holds them; a close waits behind a held write
// (one writer at a time, as on a real socket) and then ends the pending read
// as a closed connection, as the peer's answering close frame would.
class ScriptedWs : public WsTransport {
 public:
  ScriptedWs(const net::any_io_executor& ex, bool hold_writes) : ex_(ex), ended_(ex) {
    if (hold_writes) hold();
  }

  net::awaitable<void> open(std::string) override {
    open_ = true;
    co_return;
  }
  net::awaitable<ReadResult> read() override { co_return co_await ended_.wait(); }
  net::awaitable<void> write_text(std::string text) override {
    if (!open_) throw WeComError("WebSocket not connected, unable to send data");
    if (auto gate = gate_; gate && !gate->settled()) {
      writing_ = true;
      co_await gate->wait();
      writing_ = false;
    }
    written.push_back(Json::parse(text));
  }
  net::awaitable<void> write_binary(std::string data) override { co_await write_text(std::move(data)); }
  net::awaitable<void> close(int code, std::string) override {
    if (auto gate = gate_; writing_ && gate) co_await gate->wait();
    if (!open_) co_return;
    close_codes.push_back(code);
    end(1000, "");
  }
  bool is_open() const override { return open_; }
  void cancel() override {
    ReadResult r;
    r.status = ReadResult::Status::cancelled;
    open_ = false;
    ended_.resolve(r);
  }

  void hold() { gate_ = std::make_shared<Completion<bool>>(ex_); }
  void release() {
    if (gate_) gate_->resolve(true);
  }
  bool writing() const { return writing_; }
  void end(int code, std::string reason) {
    ReadResult r;
    r.status = ReadResult::Status::closed;
    r.close_code = code;
    r.reason = std::move(reason);
    open_ = false;
    ended_.resolve(r);
  }

  std::vector<Json> written;  // frames whose write has completed
  std::vector<int> close_codes;

 private:
  net::any_io_executor ex_;
  bool open_ = false;
  bool writing_ = false;
  std::shared_ptr<Completion<bool>> gate_;
  Completion<ReadResult> ended_;
};

struct RaceFixture {
  RaceFixture() : manager(ioc.get_executor(), logger, 60000, 1, 10, std::string("ws://scripted")) {
    manager.set_credentials("bot", "secret");
    manager.set_transport_factory([this](const net::any_io_executor& ex) {
      // The first connection answers at once; every later one holds its
      // auth frame until the test releases it.
      auto ws = std::make_shared<ScriptedWs>(ex, !sockets.empty() || hold_first);
      sockets.push_back(ws);
      return ws;
    });
    manager.on_disconnected = [this](const std::string& reason) { disconnects.push_back(reason); };
  }
  void settle() { ioc.run_for(50ms); }
  // Queues a reply; the returned text turns into "ok" or the failure.
  std::shared_ptr<std::string> reply(std::string req_id, std::string content) {
    auto outcome = std::make_shared<std::string>("(pending)");
    net::co_spawn(
        ioc,
        [this, outcome, req_id, content]() -> net::awaitable<void> {
          try {
            co_await manager.send_reply(req_id, make_stream_body("s", content, false));
            *outcome = "ok";
          } catch (const std::exception& e) {
            *outcome = e.what();
          }
        },
        net::detached);
    return outcome;
  }
  void spawn_connect() {
    net::co_spawn(ioc, manager.connect(), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }

  bool hold_first = false;
  net::io_context ioc;
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  std::vector<std::shared_ptr<ScriptedWs>> sockets;
  std::vector<std::string> disconnects;
  WsConnectionManager manager;
};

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
  EXPECT_EQ(f.sockets[0]->close_codes, std::vector<int>{1000});
  EXPECT_TRUE(f.disconnects.empty()) << "no close handling after a manual disconnect\n" << f.logger->dump();
  EXPECT_EQ(f.sockets.size(), 1u) << "no reconnect";
  EXPECT_FALSE(f.manager.is_connected());
}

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
  ws.hold();
  auto a = f.reply("r", "a");
  f.settle();
  ASSERT_TRUE(ws.writing());
  f.manager._clear_pending_messages("WebSocket connection closed (x)");
  f.settle();
  EXPECT_EQ(*a, "WebSocket connection closed (x), reply for reqId: r cancelled") << "at once, mid-write";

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
