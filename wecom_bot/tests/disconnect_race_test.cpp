// A disconnect that lands while the auth frame of a fresh connection is still
// being written, on an in-memory WebSocket whose writes the test holds.
#include "wecom_bot/connection_manager.hpp"

#include <gtest/gtest.h>

#include "wecom_bot/tests/helpers.hpp"

namespace ovra::wecom {
namespace {

using testing::RecordingLogger;
using namespace std::chrono_literals;

// Writes wait until the test releases them; a close waits behind a held write
// (one writer at a time, as on a real socket) and then ends the pending read
// as a closed connection, as the peer's answering close frame would.
class ScriptedWs : public WsTransport {
 public:
  explicit ScriptedWs(const net::any_io_executor& ex, bool hold_writes)
      : hold_writes_(hold_writes), release_(ex), ended_(ex) {}

  net::awaitable<void> open(std::string) override {
    open_ = true;
    co_return;
  }
  net::awaitable<ReadResult> read() override { co_return co_await ended_.wait(); }
  net::awaitable<void> write_text(std::string) override {
    if (!open_) throw WeComError("WebSocket not connected, unable to send data");
    if (hold_writes_) {
      writing_ = true;
      co_await release_.wait();
      writing_ = false;
    }
  }
  net::awaitable<void> close(int code, std::string) override {
    if (writing_) co_await release_.wait();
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

  bool writing() const { return writing_; }
  void release() { release_.resolve(true); }
  void end(int code, std::string reason) {
    ReadResult r;
    r.status = ReadResult::Status::closed;
    r.close_code = code;
    r.reason = std::move(reason);
    open_ = false;
    ended_.resolve(r);
  }

  std::vector<int> close_codes;

 private:
  bool hold_writes_;
  bool open_ = false;
  bool writing_ = false;
  Completion<bool> release_;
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

}  // namespace
}  // namespace ovra::wecom
