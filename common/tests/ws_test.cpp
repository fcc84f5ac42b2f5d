// The shared WebSocket transport against a hand-rolled peer on 127.0.0.1 that
// misbehaves on cue: never answers the upgrade, refuses it with explanatory
// header fields, or completes it and then stops reading.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "common/random.hpp"
#include "common/ws.hpp"

namespace ovra::ws {
namespace {

using namespace std::chrono_literals;
using tcp = net::ip::tcp;

// In each mode the peer first reads the whole upgrade request, and the socket then stays open
// until the Peer is destroyed. The client therefore meets silence or a full buffer, not a
// connection closed by the other side.
enum class PeerMode { never_answer, refuse, accept_then_stop_reading };

// Accepts one connection and plays its part on a thread of its own.
class Peer {
 public:
  // Port 0 lets the system choose a free port. The acceptor is listening before the thread starts,
  // so a client may connect as soon as the constructor returns.
  explicit Peer(PeerMode mode) : acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, mode] { run(mode); });
  }
  // The thread uses the members, so it has to be joined before they are destroyed. Setting stop_
  // first is what lets hold() return, within about 10 ms.
  ~Peer() {
    stop_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    if (socket_) socket_->close(ec);
    thread_.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/ws"; }

 private:
  void run(PeerMode mode) {
    boost::system::error_code ec;
    socket_.emplace(io_);
    acceptor_.accept(*socket_, ec);
    if (ec) return;
    std::string request;
    char buf[1024];
    // One read may bring any part of the request, so reading goes on until the blank line that
    // ends an HTTP header.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const auto n = socket_->read_some(net::buffer(buf), ec);
      if (ec) return;
      request.append(buf, n);
    }
    if (mode == PeerMode::never_answer) return hold();
    if (mode == PeerMode::refuse) {
      // Content-Length: 0 tells the client that the answer is complete, though the connection
      // stays open.
      const std::string res =
          "HTTP/1.1 514 Auth Failed\r\nHandshake-Status: 514\r\nHandshake-Msg: too many connections\r\n"
          "Handshake-Autherrcode: 1000040350\r\nContent-Length: 0\r\n\r\n";
      net::write(*socket_, net::buffer(res), ec);
      return hold();
    }
    const auto at = request.find("Sec-WebSocket-Key: ");
    // 19 is the length of "Sec-WebSocket-Key: ", so the key runs from there to the end of its
    // line.
    const auto key = request.substr(at + 19, request.find("\r\n", at) - at - 19);
    // The WebSocket standard has the server append this fixed text to the client's key and return
    // the Base64 of the SHA-1 digest. A client refuses the upgrade when the value does not match.
    const std::string magic = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(magic.data()), magic.size(), digest);
    const std::string res = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: " +
                            random::base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)) +
                            "\r\n\r\n";
    net::write(*socket_, net::buffer(res), ec);
    // Small receive buffer so the client's writes stall soon.
    socket_->set_option(net::socket_base::receive_buffer_size(4096), ec);
    hold();
  }
  // Parks the thread without reading from the socket, which is what makes a client's writes pile
  // up.
  void hold() {
    while (!stop_) std::this_thread::sleep_for(10ms);
  }

  net::io_context io_;
  tcp::acceptor acceptor_;
  std::optional<tcp::socket> socket_;
  // Written by the test's thread and read by the peer's, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(WsTransport, OpeningAgainstAPeerThatNeverAnswersTimesOut) {
  Peer peer(PeerMode::never_answer);
  net::io_context io;
  TransportSettings settings;
  settings.open_timeout = 300ms;
  auto ws = make_ws_transport(io.get_executor(), settings);
  // net::detached drops an exception that leaves the coroutine, so the error is caught inside and
  // kept out here for the checks after run().
  std::optional<WsError> error;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    try {
      co_await ws->open(peer.url());
    } catch (const WsError& e) {
      error = e;
    }
  }, net::detached);
  // run() returns once no work is left, so a timer or operation that the transport left pending
  // would hold the test up here.
  io.run();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), WsError::Kind::timeout);
  EXPECT_NE(std::string(error->what()).find("timed out"), std::string::npos);
}

TEST(WsTransport, CancelEndsARunningOpening) {
  Peer peer(PeerMode::never_answer);
  net::io_context io;
  auto ws = make_ws_transport(io.get_executor(), {});  // default 30 s opening limit
  std::optional<WsError> error;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    try {
      co_await ws->open(peer.url());
    } catch (const WsError& e) {
      error = e;
    }
  }, net::detached);
  // Cancelling after 100 ms gives the opening time to start waiting for the peer's answer.
  net::steady_timer t(io, 100ms);
  t.async_wait([&](auto) { ws->cancel(); });
  io.run();
  ASSERT_TRUE(error);
  // Any kind but timeout will do: it shows that cancel() ended the opening and not the time limit.
  EXPECT_NE(error->kind(), WsError::Kind::timeout);
}

TEST(WsTransport, RefusedUpgradeHandsUpStatusAndHeaders) {
  Peer peer(PeerMode::refuse);
  net::io_context io;
  auto ws = make_ws_transport(io.get_executor(), {});
  std::optional<WsError> error;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    try {
      co_await ws->open(peer.url());
    } catch (const WsError& e) {
      error = e;
    }
  }, net::detached);
  io.run();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), WsError::Kind::handshake);
  EXPECT_EQ(error->status(), 514u);
  // The peer sent "Handshake-Status", so the lookup shows that header names are handed up in lower
  // case.
  EXPECT_EQ(error->headers().at("handshake-status"), "514");
  EXPECT_EQ(error->headers().at("handshake-autherrcode"), "1000040350");
}

TEST(WsTransport, AWriteToAPeerThatStopsReadingEndsTheConnection) {
  Peer peer(PeerMode::accept_then_stop_reading);
  net::io_context io;
  TransportSettings settings;
  settings.write_timeout = 300ms;
  auto ws = make_ws_transport(io.get_executor(), settings);
  std::optional<WsError> write_error;
  std::optional<ReadResult> read_result;
  int writes = 0;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    co_await ws->open(peer.url());
    // A second coroutine reads while the first one writes. When the write fails, the pending read
    // must end as well, with a closed result and not an exception; otherwise run() would not
    // return.
    net::co_spawn(co_await net::this_coro::executor, [&]() -> net::awaitable<void> {
      read_result = co_await ws->read();
    }, net::detached);
    // A thousand chunks of 256 KiB make 250 MiB, far more than the socket buffers hold, so a write
    // has to stall long before the loop ends. The bound on the loop keeps a broken time limit from
    // writing without end.
    const std::string chunk(256 * 1024, 'x');
    try {
      for (; writes < 1000; ++writes) co_await ws->write_binary(chunk);
    } catch (const WsError& e) {
      write_error = e;
    }
  }, net::detached);
  io.run();
  ASSERT_TRUE(write_error) << "all writes went through";
  EXPECT_EQ(write_error->kind(), WsError::Kind::timeout);
  EXPECT_FALSE(ws->is_open());
  ASSERT_TRUE(read_result);
  EXPECT_EQ(read_result->status, ReadResult::Status::closed);
  // 1006 is the standard's code for a connection that ended without a close frame. The peer never
  // sent one, so the transport has to supply the code itself, and the reason names the write that
  // timed out.
  EXPECT_EQ(read_result->close_code, 1006);
  EXPECT_NE(read_result->reason.find("write timed out"), std::string::npos);
}

}  // namespace
}  // namespace ovra::ws
