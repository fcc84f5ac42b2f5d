// An in-memory WebSocket for the connection manager's tests, and a manager
// on a loop that the test runs by hand: the test delivers messages, holds
// writes, and ends reads the way a real connection can end (a close, a
// failure, a cancelled read).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/asio.hpp"
#include "wecom_bot/connection_manager.hpp"
#include "wecom_bot/tests/helpers.hpp"

namespace ovra::wecom::testing {

// Writes wait while the test holds them; a close waits behind a held write
// (one writer at a time, as on a real socket) and then ends the pending read
// as a closed connection, as the peer's answering close frame would.
class ScriptedWs : public WsTransport {
 public:
  ScriptedWs(const net::any_io_executor& ex, bool hold_writes)
      : ex_(ex), signal_(ex, net::steady_timer::time_point::max()) {
    if (hold_writes) hold();
  }

  net::awaitable<void> open(std::string) override {
    open_ = true;
    co_return;
  }
  net::awaitable<ReadResult> read() override {
    while (inbox_.empty() && !last_) {
      signal_.expires_at(net::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await signal_.async_wait(net::redirect_error(net::use_awaitable, ec));
    }
    if (!inbox_.empty()) {
      ReadResult r = std::move(inbox_.front());
      inbox_.pop_front();
      co_return r;
    }
    co_return *last_;
  }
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
    ++cancels;
    ReadResult r;
    r.status = ReadResult::Status::cancelled;
    open_ = false;
    finish(std::move(r));
  }

  void hold() { gate_ = std::make_shared<Completion<bool>>(ex_); }
  void release() {
    if (gate_) gate_->resolve(true);
  }
  bool writing() const { return writing_; }
  // One text message for the next read.
  void deliver(std::string text) {
    ReadResult r;
    r.status = ReadResult::Status::message;
    r.data = std::move(text);
    inbox_.push_back(std::move(r));
    signal_.cancel();
  }
  // The peer's close frame (or a lost transport, code 1006).
  void end(int code, std::string reason) {
    ReadResult r;
    r.status = ReadResult::Status::closed;
    r.close_code = code;
    r.reason = std::move(reason);
    open_ = false;
    finish(std::move(r));
  }
  // A read that fails while the socket still counts as open.
  void fail(std::string error) {
    ReadResult r;
    r.status = ReadResult::Status::failed;
    r.error = std::move(error);
    finish(std::move(r));
  }
  // A read that ends as cancelled although nobody asked the reader to stop.
  void cancel_read_only() {
    ReadResult r;
    r.status = ReadResult::Status::cancelled;
    finish(std::move(r));
  }

  std::vector<Json> written;  // frames whose write has completed
  std::vector<int> close_codes;
  int cancels = 0;

 private:
  void finish(ReadResult r) {
    if (!last_) last_ = std::move(r);
    signal_.cancel();
  }

  net::any_io_executor ex_;
  bool open_ = false;
  bool writing_ = false;
  std::shared_ptr<Completion<bool>> gate_;
  std::deque<ReadResult> inbox_;
  std::optional<ReadResult> last_;
  net::steady_timer signal_;
};

// A manager whose every connection is a ScriptedWs, on a loop that only
// runs inside settle().
struct RaceFixture {
  RaceFixture() : manager(ioc.get_executor(), logger, 60000, 1, 10, std::string("ws://scripted")) {
    manager.set_credentials("bot", "secret");
    manager.set_transport_factory([this](const net::any_io_executor& ex) {
      // The first connection answers at once; every later one holds its
      // auth frame until the test releases it, unless told otherwise.
      auto ws = std::make_shared<ScriptedWs>(ex, hold_later && (!sockets.empty() || hold_first));
      sockets.push_back(ws);
      return ws;
    });
    manager.on_disconnected = [this](const std::string& reason) { disconnects.push_back(reason); };
    manager.on_error = [this](const WeComError& e) { errors.push_back(e.what()); };
  }
  void settle() { ioc.run_for(std::chrono::milliseconds(50)); }
  // Runs the loop until `cond` holds (a safety net, not a timing goal).
  void run_until(const std::function<bool()>& cond) {
    for (int i = 0; i < 400 && !cond(); ++i) ioc.run_for(std::chrono::milliseconds(5));
  }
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
  bool hold_later = true;
  net::io_context ioc;
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  std::vector<std::shared_ptr<ScriptedWs>> sockets;
  std::vector<std::string> disconnects;
  std::vector<std::string> errors;
  WsConnectionManager manager;
};

}  // namespace ovra::wecom::testing
