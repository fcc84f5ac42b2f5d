#include "tests/support/paced_sse_server.hpp"

#include <atomic>
#include <cstdio>
#include <thread>

#include "common/asio.hpp"
#include "common/threads.hpp"
#include "tests/support/http_server.hpp"

namespace ovra::test {

using tcp = net::ip::tcp;
using boost::system::error_code;

struct PacedSseServer::Impl {
  // First member: destroyed last, taking the pending stream coroutines with
  // it while everything they point at still lives.
  net::io_context ioc{1};
  Options options;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  std::uint16_t port = 0;
  std::atomic<int> started{0};

  // A request head larger than this is not a client of ours; the stream ends.
  static constexpr std::size_t kMaxRequestHead = 64 * 1024;

  net::awaitable<void> stream(tcp::socket socket) {
    try {
      error_code ec;
      socket.set_option(tcp::no_delay(true), ec);
      net::streambuf head(kMaxRequestHead);
      co_await net::async_read_until(socket, head, "\r\n\r\n", net::use_awaitable);
      ++started;
      static constexpr std::string_view kHeader =
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
          "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
      co_await net::async_write(socket, net::buffer(kHeader), net::use_awaitable);
      // Paced from the start of the stream: a line that leaves late (this
      // thread was busy) does not push back the ones after it, so the load
      // offered stays one line per pace whatever the machine does.
      net::steady_timer timer(ioc);
      const auto start = std::chrono::steady_clock::now();
      std::string chunk;
      for (int i = 0; i < options.lines; ++i) {
        if (options.pace.count() > 0) {
          timer.expires_at(start + options.pace * (i + 1));
          co_await timer.async_wait(net::use_awaitable);
        }
        const std::string event = options.event(i);
        char size[24];
        const int n = std::snprintf(size, sizeof size, "%zx\r\n", event.size());
        chunk.assign(size, static_cast<std::size_t>(n));
        chunk += event;
        chunk += "\r\n";
        co_await net::async_write(socket, net::buffer(chunk), net::use_awaitable);
      }
      co_await net::async_write(socket, net::buffer(std::string_view("0\r\n\r\n")), net::use_awaitable);
      socket.shutdown(tcp::socket::shutdown_send, ec);
      // Wait for the client to close, so that our side does not reset it.
      char sink[256];
      while (!ec) co_await socket.async_read_some(net::buffer(sink), net::redirect_error(net::use_awaitable, ec));
    } catch (...) {
      // The client left; nothing to report.
    }
  }

  net::awaitable<void> accept_loop() {
    for (;;) {
      error_code ec;
      tcp::socket socket(ioc);
      co_await acceptor.async_accept(socket, net::redirect_error(net::use_awaitable, ec));
      if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;
      net::co_spawn(ioc, stream(std::move(socket)), net::detached);
    }
  }
};

PacedSseServer::PacedSseServer(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen(kListenBacklog);
  impl_->port = impl_->acceptor.local_endpoint().port();
  net::co_spawn(impl_->ioc, impl_->accept_loop(), net::detached);
  impl_->thread = std::thread([impl = impl_.get()] {
    set_thread_name("paced sse");
    impl->ioc.run();
  });
}

PacedSseServer::~PacedSseServer() {
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string PacedSseServer::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

int PacedSseServer::streams_started() const { return impl_->started; }

}  // namespace ovra::test
